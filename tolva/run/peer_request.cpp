// The small helpers every peer service shares: its blocking pool, the plain reply and the
// polite end of a stream.
#include "tolva/run/peer_request.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/run/daemon_context.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Result;
using vq::net::Stream;
using namespace vq::aio::race_operators;

asio::any_io_executor peer_blocking_pool(DaemonContext& ctx) { return ctx.blocking.get_executor(); }

std::string not_in_this_version(std::string_view svc) {
  return fmt::format("这个版本的 tolva 还没有{}", svc);
}

asio::awaitable<Result<void>> write_resp(Stream& stream, bool ok, std::optional<std::string> why) {
  vq::msg::Resp resp{ok, std::move(why)};
  co_return co_await vq::msg::write_msg(stream, resp);
}

asio::awaitable<Result<void>> refuse_in_service(Stream& stream, std::string why) {
  Result<void> written = co_await write_resp(stream, false, std::move(why));
  if (written) stream.finish();
  co_return written;
}

asio::awaitable<void> finish_and_wait(Stream& stream, std::chrono::steady_clock::duration limit) {
  stream.finish();
  auto ex = co_await asio::this_coro::executor;
  auto drain = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  };
  asio::steady_timer timer(ex, limit);
  co_await (drain() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace tolva
