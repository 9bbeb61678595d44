// The control request `events`.
#include "tolva/daemon/ctl.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/wake_timer.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Result;
using vq::net::WakeTimer;

// ---- the `events` request
// ------------------------------------------------------------------------

namespace {

asio::awaitable<Result<void>> write_event(CtlStream& stream, const nlohmann::json& event) {
  co_return co_await vq::msg::write_msg_body(stream, event.dump());
}

// What ended a wait: an event (or the bus's end), or bytes / the end from the client.
struct Woke {
  bool from_bus = false;
  std::optional<nlohmann::json> event;
  bool client_gone = false;
};

asio::awaitable<Woke> wait_bus(EventSubscriber& sub) {
  Woke w;
  w.from_bus = true;
  w.event = co_await sub.next();
  co_return w;
}

asio::awaitable<Woke> wait_client(CtlStream& stream, std::array<std::uint8_t, 256>& scratch) {
  auto [ec, n] =
      co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
  Woke w;
  w.client_gone = ec || n == 0;
  co_return w;
}

}  // namespace

asio::awaitable<Result<void>> serve_events(std::shared_ptr<AuthState> state, CtlStream& stream) {
  if (!state) {
    const nlohmann::json error = {{"ev", "error"}, {"why", "后台还没起来"}};
    co_return co_await write_event(stream, error);
  }
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<EventSubscriber> sub = state->events->subscribe(ex);
  target_logger("tolva::ctl")
      ->info("界面连上来订事件了（现在 {} 个）", state->events->subscriber_count());
  const nlohmann::json hello = {{"ev", "hello"}};
  if (Result<void> w = co_await write_event(stream, hello); !w) co_return w;
  for (const nlohmann::json& ask : pending_asks(*state)) {
    if (Result<void> w = co_await write_event(stream, ask); !w) co_return w;
  }
  std::array<std::uint8_t, 256> scratch{};
  std::minstd_rand coin(std::random_device{}());
  using namespace vq::aio::race_operators;
  for (;;) {
    std::variant<Woke, Woke> woke;
    if (coin() & 1) {
      woke = co_await (wait_bus(*sub) || wait_client(stream, scratch));
    } else {
      woke = co_await (wait_client(stream, scratch) || wait_bus(*sub));
    }
    Woke w = std::visit([](Woke& x) { return std::move(x); }, woke);
    if (w.from_bus) {
      if (!w.event) co_return Result<void>{};
      if (Result<void> written = co_await write_event(stream, *w.event); !written) {
        co_return written;
      }
    } else if (w.client_gone) {
      co_return Result<void>{};
    }
  }
}

}  // namespace tolva
