// The small concurrency pieces of a desktop session: a wake-up signal, bounded queues that a
// receiver polls in its own order, and spawned tasks that can be cancelled and joined.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// A level-triggered wake-up for one waiter: notifications that come while nobody waits are
// kept as one. Waiters look at their sources again after every wake, so a merged or spurious
// wake costs nothing. Any thread.
class Wake {
 public:
  explicit Wake(const boost::asio::any_io_executor& ex) : ch_(ex, 1) {}
  void notify() { ch_.try_send(boost::system::error_code{}); }
  // Cancellable.
  boost::asio::awaitable<void> wait() { co_await ch_.async_receive(boost::asio::use_awaitable); }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

template <class T>
struct QueueState {
  QueueState(std::size_t cap, std::shared_ptr<Wake> ready_wake, std::shared_ptr<Wake> room_wake)
      : capacity(cap), ready(std::move(ready_wake)), room(std::move(room_wake)) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_gone = false;
  const std::shared_ptr<Wake> ready;  // poked on every put and when the last sender goes
  const std::shared_ptr<Wake> room;   // poked on every take and when the receiver goes; may be null

  void poke_ready() {
    if (ready) ready->notify();
  }
  void poke_room() {
    if (room) room->notify();
  }
};

// A sending end; copies are further senders. The queue closes for the receiver once every
// sender is gone and it is empty.
template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) { attach(); }
  QueueSender(const QueueSender& o) : s_(o.s_) { attach(); }
  QueueSender(QueueSender&& o) noexcept : s_(std::move(o.s_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~QueueSender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  void reset() {
    if (!s_) return;
    bool last = false;
    {
      std::lock_guard lk(s_->mu);
      last = --s_->senders == 0;
    }
    if (last) s_->poke_ready();
    s_.reset();
  }

  // Never waits: false when the queue is full or its receiver is gone (the item is dropped).
  bool try_send(T item) const {
    if (!s_) return false;
    {
      std::lock_guard lk(s_->mu);
      if (s_->receiver_gone || s_->items.size() >= s_->capacity) return false;
      s_->items.push_back(std::move(item));
    }
    s_->poke_ready();
    return true;
  }

  // Waits for room; false when the receiver is gone. Only for queues made with a room wake,
  // and for one waiting sender at a time.
  boost::asio::awaitable<bool> send(T item) {
    for (;;) {
      {
        std::lock_guard lk(s_->mu);
        if (s_->receiver_gone) co_return false;
        if (s_->items.size() < s_->capacity) {
          s_->items.push_back(std::move(item));
          break;
        }
      }
      co_await s_->room->wait();
    }
    s_->poke_ready();
    co_return true;
  }

 private:
  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }

  std::shared_ptr<QueueState<T>> s_;
};

// The one receiving end. Dropping it makes every later send fail.
template <class T>
class QueueReceiver {
 public:
  struct Taken {
    std::optional<T> item;
    bool closed = false;  // no item and none will come
  };

  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~QueueReceiver() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  Taken try_receive() {
    Taken t;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->items.empty()) {
        t.item.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
      } else {
        t.closed = s_->senders == 0;
      }
    }
    if (t.item) s_->poke_room();
    return t;
  }

  // The next item, or none once the queue is closed. Only when this queue alone pokes its
  // ready wake.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      Taken t = try_receive();
      if (t.item) co_return std::move(t.item);
      if (t.closed) co_return std::nullopt;
      co_await s_->ready->wait();
    }
  }

  // Until an item or the close may have come, for a receiver that races the queue against
  // other events and then takes with try_receive: cancelling it loses nothing.
  boost::asio::awaitable<void> wait() { co_await s_->ready->wait(); }

  void close() {
    if (!s_) return;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
      s_->items.clear();
    }
    s_->poke_room();
    s_.reset();
  }

 private:
  std::shared_ptr<QueueState<T>> s_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity,
                                                       std::shared_ptr<Wake> ready,
                                                       std::shared_ptr<Wake> room = nullptr) {
  auto s = std::make_shared<QueueState<T>>(capacity, std::move(ready), std::move(room));
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

// What a task that ended by an exception (cancellation among them) reports.
vq::Error task_failure(std::exception_ptr e);

// A task spawned on an executor with its own cancellation signal. Cancel and join from the
// executor that spawned it.
class SessionTask {
 public:
  SessionTask() = default;

  // `on_end`, when given, is poked once the task has ended.
  static SessionTask spawn(const boost::asio::any_io_executor& ex,
                           boost::asio::awaitable<vq::Result<void>> work,
                           std::shared_ptr<Wake> on_end = nullptr) {
    SessionTask t;
    t.s_ = std::make_shared<State>(ex, std::move(on_end));
    boost::asio::co_spawn(
        ex, std::move(work),
        boost::asio::bind_cancellation_slot(
            t.s_->signal.slot(), [s = t.s_](std::exception_ptr e, vq::Result<void> r) {
              {
                std::lock_guard lk(s->mu);
                s->result = e ? vq::Result<void>(task_failure(e)) : std::move(r);
              }
              s->done.notify();
              if (s->on_end) s->on_end->notify();
            }));
    return t;
  }

  explicit operator bool() const { return s_ != nullptr; }

  void cancel() {
    if (!s_) return;
    boost::asio::dispatch(s_->ex, [s = s_] {
      if (!s->finished()) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool finished() const { return s_ && s_->finished(); }

  // Only once finished.
  vq::Result<void> result() const {
    std::lock_guard lk(s_->mu);
    return *s_->result;
  }

  boost::asio::awaitable<vq::Result<void>> join() {
    while (!s_->finished()) co_await s_->done.wait();
    co_return result();
  }

 private:
  struct State {
    State(const boost::asio::any_io_executor& executor, std::shared_ptr<Wake> end)
        : ex(executor), done(executor), on_end(std::move(end)) {}
    bool finished() {
      std::lock_guard lk(mu);
      return result.has_value();
    }
    boost::asio::any_io_executor ex;
    boost::asio::cancellation_signal signal;
    std::mutex mu;
    std::optional<vq::Result<void>> result;
    Wake done;
    std::shared_ptr<Wake> on_end;
  };

  std::shared_ptr<State> s_;
};

}  // namespace tolva
