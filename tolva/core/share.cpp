#include "tolva/core/share.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/pipe_socket.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/run_command.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using vq::CommandOutput;
using vq::Error;
using vq::Result;
using vq::run_command;

namespace {

std::string opt_text(std::optional<long> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The main process of the running tolva.service, from systemd; none when it is not running.
std::optional<long> service_process_id() {
  Result<CommandOutput> r =
      run_command({"systemctl", "show", "--property=MainPID", "--value", "tolva.service"});
  if (!r || r->status != 0) return std::nullopt;
  const std::string& out = r->out;
  long value = 0;
  for (char c : out) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
  }
  if (value <= 0) return std::nullopt;
  return value;
}

Result<void> pipe_server_is_service(int fd) {
  std::optional<long> server;
  if (std::optional<PeerCred> cred = socket_peer_cred(fd)) server = cred->pid;
  const std::optional<long> service = service_process_id();
  if (server && service && *server == *service) return {};
  return Error::io(vq::IoKind::permission_denied,
                   fmt::format("本机命令管道 {} 不是 tolva 服务开的（对面进程 {}，服务进程 {}）",
                               "tolva-service", opt_text(server), opt_text(service)));
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<Result<CtlStream>> open_socket(const fs::path& dir) {
  auto ex = co_await asio::this_coro::executor;
  const asio::local::stream_protocol::endpoint endpoint(control_socket_path(dir).native());
  const bool service = is_service_dir(dir);
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (service) {
        if (Result<void> ok = pipe_server_is_service(socket.native_handle()); !ok) {
          co_return ok.error();
        }
      }
      co_return socket_stream(std::move(socket));
    }
    // A full listen backlog is the busy pipe.
    if (ec != asio::error::try_again && ec != asio::error::would_block) {
      co_return vq::msg::io_error(ec);
    }
    co_await pause(std::chrono::milliseconds(20));
  }
  co_return Error::io(vq::IoKind::timed_out, "本机命令管道一直忙");
}

}  // namespace

asio::awaitable<Result<CtlStream>> connect_control_pipe(fs::path dir) {
  auto ex = co_await asio::this_coro::executor;
  if (std::optional<CtlStream> in_process = connect_in_process(ex)) {
    co_return std::move(*in_process);
  }
  Result<CtlStream> opened = co_await open_socket(dir);
  if (!opened) {
    co_return opened.error().context(
        fmt::format("连不上本机的 tolva（{}）：后台没起来？", control_socket_path(dir).string()));
  }
  co_return opened;
}

asio::awaitable<Result<vq::msg::Reply>> request_daemon(fs::path dir, IpcReq request) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    Result<CtlStream> stream = co_await connect_control_pipe(dir);
    if (!stream) co_return stream.error();
    if (Result<void> sent = co_await vq::msg::write_msg(*stream, request); !sent) {
      co_return sent.error();
    }
    Result<std::optional<vq::msg::Reply>> reply =
        co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, 65536);
    if (!reply) co_return reply.error();
    if (!*reply) co_return Error::io(vq::IoKind::unexpected_eof, "tolva 没回");
    vq::msg::Reply r = std::move(**reply);
    if (r.ok) co_return r;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (r.auth && *r.auth == vq::msg::kAuthPasswordOrAsk && waited < std::chrono::seconds(30)) {
      *stream = CtlStream();
      co_await pause(std::chrono::seconds(2));
      continue;
    }
    co_return Error::msg(r.why.value_or(""));
  }
}

}  // namespace tolva
