// The broadcast of daemon events to the user interfaces that subscribed to them.
#include "tolva/auth/event_bus.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "tolva/auth/auth.hpp"
#include "vq-net/wake_timer.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::net::WakeTimer;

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

void emit_event(const AuthState* state, nlohmann::json event) {
  if (state != nullptr) state->events->send(std::move(event));
}

bool has_event_subscribers(const AuthState* state) { return event_subscriber_count(state) > 0; }

std::size_t event_subscriber_count(const AuthState* state) {
  return state != nullptr ? state->events->subscriber_count() : 0;
}

}  // namespace tolva
