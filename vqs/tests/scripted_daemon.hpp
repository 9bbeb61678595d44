// A scripted daemon for the client tests: every connection the client opens is one end of a
// socket pair whose other end runs the next script on the same io_context.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "tolva/linux/control_socket.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record_json.hpp"
#include "vqs/control.hpp"

namespace vqs::testing {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Script = std::function<Task<void>(Socket&)>;

// The requests the client wrote, in order, and the scripts still to run.
struct ScriptedDaemon {
  asio::io_context io;
  std::deque<Script> scripts;
  std::vector<nlohmann::json> requests;
  int connections = 0;

  ScriptedDaemon() {
    set_connector([this](fs::path) -> Task<Result<CtlStream>> {
      ++connections;
      if (scripts.empty()) {
        co_return vq::Error::io(vq::IoKind::not_found, "No such file or directory (os error 2)");
      }
      Socket client(io);
      auto server = std::make_shared<Socket>(io);
      asio::local::connect_pair(client, *server);
      Script script = std::move(scripts.front());
      scripts.pop_front();
      asio::co_spawn(
          io, [server, script]() -> Task<void> { co_await script(*server); }, asio::detached);
      co_return tolva::socket_stream(std::move(client));
    });
  }
  ~ScriptedDaemon() { set_connector({}); }

  // Reads one request, then answers each reply in turn (raw frames are written as given).
  void answer(std::vector<nlohmann::json> replies) {
    scripts.push_back([this, replies](Socket& s) -> Task<void> {
      auto req = co_await vq::msg::read_msg_max<nlohmann::json>(s, 1 << 20);
      if (req && *req) requests.push_back(**req);
      for (const auto& r : replies) co_await vq::msg::write_msg(s, r);
    });
  }
  // Reads one request, then writes the bytes and closes.
  void answer_bytes(std::string bytes) {
    scripts.push_back([this, bytes](Socket& s) -> Task<void> {
      auto req = co_await vq::msg::read_msg_max<nlohmann::json>(s, 1 << 20);
      if (req && *req) requests.push_back(**req);
      co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    });
  }
  void add(Script script) { scripts.push_back(std::move(script)); }

  template <class T>
  T run(Task<T> task) {
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    io.restart();
    io.run();
    return f.get();
  }
};

inline std::string frame(std::string_view body) {
  std::string out(4, '\0');
  auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out + std::string(body);
}

}  // namespace vqs::testing
