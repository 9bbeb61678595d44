// The broadcast of daemon events to the user interfaces that subscribed to them.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-asio/channel.hpp"

namespace tolva {

class EventSubscriber;

// A broadcast of JSON events: every subscriber has its own position, one that falls more than
// `capacity` events behind loses the oldest, and an event sent while nobody listens is dropped.
class EventBus : public std::enable_shared_from_this<EventBus> {
 public:
  static constexpr std::size_t kCapacity = 64;
  static std::shared_ptr<EventBus> make(std::size_t capacity = kCapacity);

  // Never waits; false when nobody is subscribed (the event is dropped).
  bool send(nlohmann::json event);
  std::shared_ptr<EventSubscriber> subscribe(const boost::asio::any_io_executor& ex);
  std::size_t subscriber_count() const;
  // Ends every subscription once its held events are read.
  void close();

 private:
  friend class EventSubscriber;
  struct Sub {
    EventSubscriber* owner;
    vq::aio::Sender<nlohmann::json> events;
  };

  explicit EventBus(std::size_t capacity) : capacity_(capacity) {}
  void drop(EventSubscriber* sub);

  std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<Sub> subs_;
  bool closed_ = false;
};

class EventSubscriber {
 public:
  ~EventSubscriber();
  // The next event, or none once the bus closed. Events lost while behind are skipped.
  // Cancellable: a wait that lost a race took nothing.
  boost::asio::awaitable<std::optional<nlohmann::json>> next();

 private:
  friend class EventBus;
  EventSubscriber(std::shared_ptr<EventBus> bus, vq::aio::Receiver<nlohmann::json> events)
      : bus_(std::move(bus)), events_(std::move(events)) {}

  std::shared_ptr<EventBus> bus_;
  vq::aio::Receiver<nlohmann::json> events_;
};

struct AuthState;

// Publishing through the authorisation state's bus; without a state (before start-up) nothing
// is published.
void emit_event(const AuthState* state, nlohmann::json event);
bool has_event_subscribers(const AuthState* state);
std::size_t event_subscriber_count(const AuthState* state);

}  // namespace tolva
