#include "tolva/daemon/ctl.hpp"

#include <algorithm>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/wake_timer.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Result;
using vq::net::WakeTimer;

// ---- the bus ------------------------------------------------------------------------------------

struct EventSubscriber::Waiter {
  std::shared_ptr<WakeTimer> timer;
};

std::shared_ptr<EventBus> EventBus::make(std::size_t capacity) {
  return std::shared_ptr<EventBus>(new EventBus(capacity));
}

bool EventBus::send(nlohmann::json event) {
  std::lock_guard lock(mutex_);
  if (closed_ || subs_.empty()) return false;
  for (EventSubscriber* sub : subs_) sub->offer(event, capacity_);
  return true;
}

std::shared_ptr<EventSubscriber> EventBus::subscribe(const asio::any_io_executor& ex) {
  auto sub = std::shared_ptr<EventSubscriber>(new EventSubscriber(shared_from_this(), ex));
  std::lock_guard lock(mutex_);
  if (closed_) {
    sub->closed_ = true;
  } else {
    subs_.push_back(sub.get());
  }
  return sub;
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

void EventBus::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (EventSubscriber* sub : subs_) sub->end();
  subs_.clear();
}

void EventBus::drop(EventSubscriber* sub) {
  std::lock_guard lock(mutex_);
  std::erase(subs_, sub);
}

EventSubscriber::EventSubscriber(std::shared_ptr<EventBus> bus, const asio::any_io_executor& ex)
    : bus_(std::move(bus)), waiter_(std::make_shared<Waiter>()) {
  (void)ex;
}

EventSubscriber::~EventSubscriber() { bus_->drop(this); }

void EventSubscriber::offer(const nlohmann::json& event, std::size_t capacity) {
  held_.push_back(event);
  while (held_.size() > capacity) held_.pop_front();
  if (waiter_->timer) waiter_->timer->wake();
}

void EventSubscriber::end() {
  closed_ = true;
  if (waiter_->timer) waiter_->timer->wake();
}

asio::awaitable<std::optional<nlohmann::json>> EventSubscriber::next() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<WakeTimer> timer;
    {
      std::lock_guard lock(bus_->mutex_);
      if (!held_.empty()) {
        nlohmann::json event = std::move(held_.front());
        held_.pop_front();
        co_return std::optional<nlohmann::json>(std::move(event));
      }
      if (closed_) co_return std::nullopt;
      timer = std::make_shared<WakeTimer>(ex, std::nullopt);
      waiter_->timer = timer;
    }
    co_await WakeTimer::wait(timer);
    {
      std::lock_guard lock(bus_->mutex_);
      if (waiter_->timer == timer) waiter_->timer.reset();
    }
    // Cancelled by the caller (its other source won): leave the event for the next call, even
    // when a wake came at the same moment.
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    if (timer->cancelled() || cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
}

// ---- publishing -------------------------------------------------------------------------------

void emit_event(const AuthState* state, nlohmann::json event) {
  if (state != nullptr) state->events->send(std::move(event));
}

bool has_event_subscribers(const AuthState* state) { return event_subscriber_count(state) > 0; }

std::size_t event_subscriber_count(const AuthState* state) {
  return state != nullptr ? state->events->subscriber_count() : 0;
}

asio::awaitable<Result<void>> write_resp(CtlStream& stream, bool ok,
                                         std::optional<std::string> why) {
  vq::msg::Resp resp;
  resp.ok = ok;
  resp.why = std::move(why);
  co_return co_await vq::msg::write_msg(stream, resp);
}

// ---- the `events` request ------------------------------------------------------------------------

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
  using namespace asio::experimental::awaitable_operators;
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
