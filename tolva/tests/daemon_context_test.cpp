// Two whole daemons in one process, each with its own context and data directory, on loopback:
// the password of one is not the other's, a proof to one lets the other in, a file copies, and
// each connection log holds only its own side.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/core/config.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/files/files_recv.hpp"
#include "tolva/linux/control_socket.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::Result;
using vq::test::TempDir;

constexpr std::string_view kPairPassword = "pair-pass-7";

// Two different UDP ports free a moment ago; the daemons bind them again.
std::pair<std::uint16_t, std::uint16_t> free_ports() {
  asio::io_context io;
  auto first = vq::net::bind_udp_v6(io.get_executor(), 0);
  auto second = vq::net::bind_udp_v6(io.get_executor(), 0);
  if (!first || !second) return {0, 0};
  return {first->local_endpoint().port(), second->local_endpoint().port()};
}

// A data directory whose daemon listens on `port` and has no reachable directory server.
void write_config(const fs::path& dir, std::uint16_t port) {
  const nlohmann::json config = {
      {"server", "127.0.0.1:9"}, {"server_fp", std::string(64, '0')}, {"port", port}};
  std::ofstream(dir / "tolva.json") << config.dump(2);
}

// The control socket of the daemon of `dir`, once it answers (at most 10 s). Always the socket:
// the in-process connection reaches whichever daemon registered last.
asio::awaitable<std::optional<tolva::CtlStream>> control(const fs::path& dir) {
  const asio::local::stream_protocol::endpoint endpoint(tolva::control_socket_path(dir).native());
  for (int i = 0; i < 200; ++i) {
    asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return tolva::socket_stream(std::move(socket));
    co_await vq::aio::sleep_for(std::chrono::milliseconds(50));
  }
  co_return std::nullopt;
}

// One request and its first reply as JSON text ("" when there was none); the stream stays open.
asio::awaitable<std::string> ask(tolva::CtlStream& stream, const tolva::IpcReq& request) {
  if (!co_await vq::msg::write_msg(stream, request)) co_return "";
  Result<std::optional<nlohmann::json>> reply = co_await vq::msg::read_msg<nlohmann::json>(stream);
  co_return reply&&* reply ? (**reply).dump() : "";
}

asio::awaitable<std::string> ask_once(const fs::path& dir, tolva::IpcReq request) {
  std::optional<tolva::CtlStream> stream = co_await control(dir);
  if (!stream) co_return "no control socket";
  co_return co_await ask(*stream, request);
}

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The directions of the entries in a `conn_log` reply, once each, joined by ",".
std::string log_directions(const std::string& reply) {
  std::set<std::string> dirs;
  const nlohmann::json parsed = nlohmann::json::parse(reply, nullptr, false);
  if (parsed.is_object()) {
    for (const auto& e : parsed.value("entries", nlohmann::json::array())) {
      dirs.insert(e.value("dir", ""));
    }
  }
  std::string out;
  for (const std::string& d : dirs) out += (out.empty() ? "" : ",") + d;
  return out;
}

TEST(TwoDaemons, OneProvesItsPasswordToTheOtherAndCopiesAFile) {
  ::setenv("TOLVA_NO_UPDATE_CHECK", "1", 1);
  TempDir a_dir;
  TempDir b_dir;
  TempDir files;
  const auto [a_port, b_port] = free_ports();
  ASSERT_NE(a_port, 0);
  ASSERT_NE(b_port, 0);
  write_config(a_dir.path(), a_port);
  write_config(b_dir.path(), b_port);
  const std::string b_peer = "127.0.0.1:" + std::to_string(b_port);
  const fs::path source = files.path() / "源.txt";
  std::ofstream(source, std::ios::binary) << std::string(300000, 'x') << "末尾";
  const fs::path dest = files.path() / "到这里";
  fs::create_directories(dest);

  asio::io_context io;
  std::vector<std::string> ended;
  for (const fs::path& dir : {a_dir.path(), b_dir.path()}) {
    Result<tolva::Config> config = tolva::load_config(dir);
    ASSERT_TRUE(config) << config.error().text();
    asio::co_spawn(io, tolva::run_daemon(std::move(*config), dir),
                   [&ended](std::exception_ptr e, Result<void> r) {
                     ended.push_back(e ? "exception" : r ? "ok" : r.error().text());
                   });
  }

  struct Seen {
    std::string set_password;
    std::string refused;
    std::string proved;
    std::string opened;
    std::optional<Result<tolva::ReceiveTotals>> received;
    std::string a_log;
    std::string b_log;
  } seen;
  asio::thread_pool blocking(1);
  const tolva::IpcReq set_password{
      tolva::ipc::Settings{nlohmann::json{{"password", kPairPassword}, {"auth", "password"}}}};
  const tolva::IpcReq open{
      tolva::ipc::Open{b_peer, vq::msg::Req{vq::msg::req::Get{source.string()}}}};
  const tolva::IpcReq prove{tolva::ipc::Auth{b_peer, std::string(kPairPassword)}};
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        seen.set_password = co_await ask_once(b_dir.path(), set_password);
        seen.refused = co_await ask_once(a_dir.path(), open);
        seen.proved = co_await ask_once(a_dir.path(), prove);
        std::optional<tolva::CtlStream> stream = co_await control(a_dir.path());
        if (stream) {
          seen.opened = co_await ask(*stream, open);
          seen.received = co_await tolva::receive_files(*stream, dest, blocking.get_executor());
        }
        const tolva::IpcReq conn_log{tolva::ipc::ConnLog{}};
        seen.a_log = co_await ask_once(a_dir.path(), conn_log);
        seen.b_log = co_await ask_once(b_dir.path(), conn_log);
        done = true;
      },
      [&](std::exception_ptr) {
        // The daemons' tasks keep one another alive until their nodes stop.
        vq::net::stop_all_nodes();
        io.stop();
      });
  io.run_for(std::chrono::seconds(60));

  EXPECT_TRUE(done);
  EXPECT_TRUE(ended.empty()) << ended.front();
  EXPECT_NE(seen.set_password.find(R"("password_set":true)"), std::string::npos)
      << seen.set_password;
  // Only B has a password: A's own policy does not let A's request in at B.
  EXPECT_NE(seen.refused.find(R"("ok":false)"), std::string::npos) << seen.refused;
  EXPECT_NE(seen.refused.find(R"("auth":"password)"), std::string::npos) << seen.refused;
  EXPECT_EQ(seen.proved, R"({"ok":true,"why":null})");
  EXPECT_NE(seen.opened.find(R"("ok":true)"), std::string::npos) << seen.opened;
  ASSERT_TRUE(seen.received.has_value());
  ASSERT_TRUE(*seen.received) << seen.received->error().text();
  EXPECT_EQ((*seen.received)->files, 1u);
  EXPECT_EQ(file_text(dest / "源.txt"), file_text(source));
  // A only dialled out and B only took connections in: one shared log would show both in each.
  EXPECT_EQ(log_directions(seen.a_log) + " | " + log_directions(seen.b_log), "out | in")
      << seen.a_log << "\n"
      << seen.b_log;
}

}  // namespace
