// Bounded channels between coroutines and plain threads: cancellable awaitable receives and sends,
// blocking twins for media threads, and try-operations for a receiver that polls its sources in
// its own order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vq::aio {

// A level-triggered wake-up for one waiter: notifications that come while nobody waits are kept
// as one. Waiters look at their sources again after every wake, so a merged or spurious wake
// costs nothing, and several channels may share one. It stays safe to notify, and to drop, while
// the execution context it was made for shuts down and after it is gone: senders often end in
// the teardown of the tasks that hold them, after the waiting receive was dropped.
class Notify {
 public:
  explicit Notify(const boost::asio::any_io_executor& ex);
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // A waiter still parked is woken with operation_aborted.
  ~Notify();
  // Any thread; does nothing once the context has shut down.
  void notify();
  // One waiter at a time. Cancellable.
  boost::asio::awaitable<void> wait();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// What a send does when the queue is full.
enum class Overflow {
  reject,       // the new item is refused (try_send says full; send waits for room)
  drop_oldest,  // the oldest queued item gives way; sends never wait
};

enum class Sent { placed, full, closed };

inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

namespace detail {

// Asio's own channels cannot be waited on from a thread without a running executor, lose their
// queue when the receiving side closes them, and cannot be looked at without taking; so the items
// sit here under a mutex, and Notify (an Asio channel) carries the wake-ups to coroutines.
template <class T>
struct ChannelState {
  ChannelState(std::size_t cap, Overflow o) : capacity(cap == 0 ? 1 : cap), overflow(o) {}

  std::mutex mu;
  std::condition_variable changed;  // blocking waiters on either side
  std::deque<T> items;
  const std::size_t capacity;
  const Overflow overflow;
  std::size_t senders = 0;
  bool receiver_gone = false;
  std::uint64_t dropped = 0;      // given way under Overflow::drop_oldest
  std::shared_ptr<Notify> ready;  // poked on every put and when the last sender goes
  std::shared_ptr<Notify> room;   // poked on every take and when the receiver goes

  // Both with the lock released.
  void poke(const std::shared_ptr<Notify>& n) {
    changed.notify_all();
    if (n) n->notify();
  }
};

// A wait that woke in the same turn as the cancellation (the other branch of a `||` won, and
// the result of this one is dropped) must not go on to take or place an item.
inline boost::asio::awaitable<void> throw_if_cancelled() {
  const boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
  if (cs.cancelled() != boost::asio::cancellation_type::none) {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
  }
}

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               Overflow overflow = Overflow::reject);

// A sending end; copies are further senders. The channel closes for the receiver once every
// sender is gone and its queue is empty. Any thread.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Lets go of this end; the last one to go closes the channel.
  void reset() {
    if (!s_) return;
    std::shared_ptr<Notify> ready;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) ready = s_->ready;
    }
    s_->poke(ready);
    s_.reset();
  }

  // Never waits: full under Overflow::reject (the item is dropped), closed once the receiver
  // is gone or this end was reset.
  Sent try_send(T item) const {
    if (!s_) return Sent::closed;
    std::unique_lock lk(s_->mu);
    if (s_->receiver_gone) return Sent::closed;
    if (!has_room_locked(*s_) && s_->overflow == Overflow::reject) return Sent::full;
    put_locked(*s_, lk, std::move(item));
    return Sent::placed;
  }

  // Waits for room; false when the receiver is gone. Cancellable: a cancelled send placed
  // nothing, also one that lost a `||` in the same turn as its wake-up. One waiting coroutine per
  // channel at a time.
  boost::asio::awaitable<bool> send(T item) const {
    std::shared_ptr<detail::ChannelState<T>> s = s_;
    if (!s) co_return false;
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      std::shared_ptr<Notify> room;
      {
        std::unique_lock lk(s->mu);
        if (s->receiver_gone) co_return false;
        if (has_room_locked(*s) || s->overflow == Overflow::drop_oldest) {
          put_locked(*s, lk, std::move(item));
          co_return true;
        }
        if (!s->room) s->room = std::make_shared<Notify>(ex);
        // A take after this point pokes `room`, so no room made meanwhile is missed.
        room = s->room;
      }
      co_await room->wait();
      co_await detail::throw_if_cancelled();
    }
  }

  // The blocking twin of send, for plain threads.
  bool blocking_send(T item) const {
    if (!s_) return false;
    std::unique_lock lk(s_->mu);
    s_->changed.wait(lk, [&] {
      return s_->receiver_gone || has_room_locked(*s_) || s_->overflow == Overflow::drop_oldest;
    });
    if (s_->receiver_gone) return false;
    put_locked(*s_, lk, std::move(item));
    return true;
  }

  bool has_room() const {
    std::lock_guard lk(s_->mu);
    return s_->items.size() < s_->capacity;
  }

  bool receiver_gone() const {
    std::lock_guard lk(s_->mu);
    return s_->receiver_gone;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, Overflow);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { attach(); }

  static bool has_room_locked(const detail::ChannelState<T>& s) {
    return s.items.size() < s.capacity;
  }

  // Gives way to the oldest item when full; unlocks.
  static void put_locked(detail::ChannelState<T>& s, std::unique_lock<std::mutex>& lk, T item) {
    if (!has_room_locked(s)) {
      s.items.pop_front();
      ++s.dropped;
    }
    s.items.push_back(std::move(item));
    std::shared_ptr<Notify> ready = s.ready;
    lk.unlock();
    s.poke(ready);
  }

  void attach() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// The one receiving end. Dropping it empties the queue and makes every later send fail.
template <class T>
class Receiver {
 public:
  struct Taken {
    std::optional<T> item;
    bool closed = false;  // no item and none will come
  };

  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  explicit operator bool() const { return s_ != nullptr; }

  // Never waits.
  Taken try_receive() {
    Taken t;
    std::shared_ptr<Notify> room;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->items.empty()) {
        t.item.emplace(std::move(s_->items.front()));
        s_->items.pop_front();
        room = s_->room;
      } else {
        t.closed = s_->senders == 0;
      }
    }
    if (t.item) s_->poke(room);
    return t;
  }

  // The next item, or none once the channel is closed. Cancellable: a cancelled receive took
  // nothing, also one that lost a `||` to a branch that ended in the same turn as its wake-up,
  // so racing it against a timer or a close loses no item.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      Taken t = try_receive();
      if (t.item) co_return std::move(t.item);
      if (t.closed) co_return std::nullopt;
      co_await wait();
      co_await detail::throw_if_cancelled();
    }
  }

  // Until an item or the close may have come, for a receiver that races the channel against
  // other events and then takes with try_receive. Cancellable; cancelling it loses nothing.
  boost::asio::awaitable<void> wait() {
    const boost::asio::any_io_executor ex = co_await boost::asio::this_coro::executor;
    std::shared_ptr<Notify> ready;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->items.empty() || s_->senders == 0) co_return;
      // Made only when needed: it belongs to the waiter's execution context.
      if (!s_->ready) s_->ready = std::make_shared<Notify>(ex);
      ready = s_->ready;
    }
    co_await ready->wait();
  }

  // From now on puts and the close poke `n`, so that one waiter can watch several channels.
  void notify_on(std::shared_ptr<Notify> n) {
    {
      std::lock_guard lk(s_->mu);
      s_->ready = n;
    }
    // What came before is announced as well.
    if (n) n->notify();
  }

  // Blocking twin of receive, for plain threads.
  std::optional<T> blocking_receive() {
    std::unique_lock lk(s_->mu);
    s_->changed.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take_locked(lk);
  }

  // Blocking; none also when the wait timed out.
  template <class Rep, class Period>
  std::optional<T> receive_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lk(s_->mu);
    s_->changed.wait_for(lk, timeout, [&] { return !s_->items.empty() || s_->senders == 0; });
    return take_locked(lk);
  }

  // Blocking, for a consumer that only wants the newest run: drops every queued item in front of
  // the last one that `restarts` accepts (an item that needs nothing before it), and counts them
  // in `skipped`.
  template <class Pred>
  std::optional<T> blocking_receive_skipping(Pred restarts, std::size_t& skipped) {
    skipped = 0;
    std::unique_lock lk(s_->mu);
    s_->changed.wait(lk, [&] { return !s_->items.empty() || s_->senders == 0; });
    std::size_t last = 0;
    for (std::size_t i = s_->items.size(); i-- > 1;) {
      if (restarts(s_->items[i])) {
        last = i;
        break;
      }
    }
    for (; skipped < last; ++skipped) s_->items.pop_front();
    return take_locked(lk);
  }

  // True once every sender is gone and every item was taken.
  bool ended() const {
    std::lock_guard lk(s_->mu);
    return s_->senders == 0 && s_->items.empty();
  }

  // Items that gave way to newer ones under Overflow::drop_oldest.
  std::uint64_t dropped() const {
    std::lock_guard lk(s_->mu);
    return s_->dropped;
  }

  void close() {
    if (!s_) return;
    std::shared_ptr<Notify> room;
    std::shared_ptr<Notify> ready;
    std::deque<T> items;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_gone = true;
      items.swap(s_->items);
      room = s_->room;
      ready = std::move(s_->ready);
    }
    s_->poke(room);
    s_.reset();
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, Overflow);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  std::optional<T> take_locked(std::unique_lock<std::mutex>& lk) {
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(s_->items.front()));
    s_->items.pop_front();
    std::shared_ptr<Notify> room = s_->room;
    lk.unlock();
    s_->poke(room);
    return item;
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

// One channel: its first sender and its only receiver. A capacity of 0 counts as 1; `unbounded`
// never fills.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, Overflow overflow) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity, overflow);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vq::aio
