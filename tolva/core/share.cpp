// The client side of the local control endpoint: how a front end reaches its daemon.
#include "tolva/core/share.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vq-asio/sleep.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using vq::Error;
using vq::Result;

asio::awaitable<Result<CtlStream>> connect_control_pipe(fs::path dir) {
  auto ex = co_await asio::this_coro::executor;
  if (std::optional<CtlStream> in_process = connect_in_process(ex)) {
    co_return std::move(*in_process);
  }
  Result<CtlStream> opened = co_await dial_control_pipe(dir);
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
      co_await vq::aio::sleep_for(std::chrono::seconds(2));
      continue;
    }
    co_return Error::msg(r.why.value_or(""));
  }
}

}  // namespace tolva
