// A first-come, first-served counting semaphore for coroutines, and the mutex that is its
// one-permit form: a waiter does not hold up its thread, and a release hands the permit straight
// to the longest waiter, so no newcomer can overtake it.
#pragma once

#include <cstddef>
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
class AsyncSemaphore {
 public:
  // Holds one permit until it is destroyed or assigned over; empty when none was got.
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
    friend class AsyncSemaphore;
    explicit Guard(AsyncSemaphore* m) : m_(m) {}
    AsyncSemaphore* m_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : free_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Empty when every permit is held.
  Guard try_lock() {
    std::lock_guard lk(mutex_);
    if (free_ == 0) return Guard();
    --free_;
    return Guard(this);
  }

  std::size_t available() const {
    std::lock_guard lk(mutex_);
    return free_;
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

  // Takes a free permit (null), or queues a waiter.
  std::shared_ptr<Waiter> enqueue(const boost::asio::any_io_executor& ex) {
    std::lock_guard lk(mutex_);
    if (free_ > 0) {
      --free_;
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
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    next->ready.try_send(boost::system::error_code{});
  }

  mutable std::mutex mutex_;
  std::size_t free_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

class AsyncMutex : public AsyncSemaphore {
 public:
  AsyncMutex() : AsyncSemaphore(1) {}
};

}  // namespace vq::aio
