// The broadcast of daemon events to the user interfaces that subscribed to them.
#include "tolva/auth/event_bus.hpp"

#include "tolva/auth/auth.hpp"

namespace tolva {

namespace asio = boost::asio;

std::shared_ptr<EventBus> EventBus::make(std::size_t capacity) {
  return std::shared_ptr<EventBus>(new EventBus(capacity));
}

bool EventBus::send(nlohmann::json event) {
  std::lock_guard lock(mutex_);
  if (closed_ || subs_.empty()) return false;
  for (const Sub& sub : subs_) sub.events.try_send(event);
  return true;
}

std::shared_ptr<EventSubscriber> EventBus::subscribe(const asio::any_io_executor& ex) {
  (void)ex;
  auto [events, held] =
      vq::aio::make_channel<nlohmann::json>(capacity_, vq::aio::Overflow::drop_oldest);
  auto sub =
      std::shared_ptr<EventSubscriber>(new EventSubscriber(shared_from_this(), std::move(held)));
  std::lock_guard lock(mutex_);
  // After close the sending end goes at once: the subscription is over before it began.
  if (!closed_) subs_.push_back(Sub{sub.get(), std::move(events)});
  return sub;
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subs_.size();
}

void EventBus::close() {
  std::vector<Sub> ended;
  std::lock_guard lock(mutex_);
  closed_ = true;
  ended.swap(subs_);
}

void EventBus::drop(EventSubscriber* sub) {
  std::lock_guard lock(mutex_);
  std::erase_if(subs_, [sub](const Sub& s) { return s.owner == sub; });
}

EventSubscriber::~EventSubscriber() { bus_->drop(this); }

asio::awaitable<std::optional<nlohmann::json>> EventSubscriber::next() {
  co_return co_await events_.receive();
}

void emit_event(const AuthState* state, nlohmann::json event) {
  if (state != nullptr) state->events->send(std::move(event));
}

bool has_event_subscribers(const AuthState* state) { return event_subscriber_count(state) > 0; }

std::size_t event_subscriber_count(const AuthState* state) {
  return state != nullptr ? state->events->subscriber_count() : 0;
}

}  // namespace tolva
