// A first-come, first-served mutex for coroutines: a waiter does not hold up its thread, and a
// release hands the mutex straight to the longest waiter, so no newcomer can overtake it.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vq::aio {

// Any thread. A waiter resumes on the executor of the coroutine that asked.
class AsyncMutex {
 public:
  // Holds the mutex until it is destroyed or assigned over; empty when the mutex was not got.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        if (m_) m_->unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() {
      if (m_) m_->unlock();
    }
    explicit operator bool() const { return m_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Empty when the mutex is held.
  Guard try_lock() {
    std::lock_guard lk(mutex_);
    if (held_) return Guard();
    held_ = true;
    return Guard(this);
  }

  // Cancelled through the awaiting coroutine's own cancellation: throws the wait's error. A
  // cancelled waiter passes on a turn it was given meanwhile.
  boost::asio::awaitable<Guard> lock() {
    std::shared_ptr<Waiter> waiter = enqueue(co_await boost::asio::this_coro::executor);
    if (!waiter) co_return Guard(this);
    auto [ec] =
        co_await waiter->ready.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      abandon(waiter);
      throw boost::system::system_error(ec);
    }
    co_return Guard(this);
  }

  // Cancelled through `slot`: an empty guard. A cancelled waiter passes on a turn it was given
  // meanwhile.
  boost::asio::awaitable<Guard> lock(boost::asio::cancellation_slot slot) {
    std::shared_ptr<Waiter> waiter = enqueue(co_await boost::asio::this_coro::executor);
    if (!waiter) co_return Guard(this);
    auto [ec] = co_await waiter->ready.async_receive(boost::asio::bind_cancellation_slot(
        slot, boost::asio::as_tuple(boost::asio::use_awaitable)));
    if (ec) {
      abandon(waiter);
      co_return Guard();
    }
    co_return Guard(this);
  }

 private:
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : ready(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ready;
    bool granted = false;  // under mutex_
  };

  // Takes the free mutex (null), or queues a waiter.
  std::shared_ptr<Waiter> enqueue(const boost::asio::any_io_executor& ex) {
    std::lock_guard lk(mutex_);
    if (!held_) {
      held_ = true;
      return nullptr;
    }
    waiters_.push_back(std::make_shared<Waiter>(ex));
    return waiters_.back();
  }

  // A wait that ended without the turn: leaves the queue, or passes on a turn that came after the
  // cancellation but before the waiter resumed.
  void abandon(const std::shared_ptr<Waiter>& waiter) {
    bool granted = false;
    {
      std::lock_guard lk(mutex_);
      granted = waiter->granted;
      if (!granted) std::erase(waiters_, waiter);
    }
    if (granted) unlock();
  }

  void unlock() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    next->ready.try_send(boost::system::error_code{});
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace vq::aio
