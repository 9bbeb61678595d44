// One wait that any thread may end early: the building block of the node's signals.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vq::net {

class WakeTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // None: no deadline.
  WakeTimer(const boost::asio::any_io_executor& ex, std::optional<Clock::time_point> deadline);

  // Any thread: marks the waiter woken and ends its wait (a wait not yet started ends at once).
  void wake();
  // Until the deadline, a wake or a cancellation of the awaiting operation (e.g. by `||`);
  // returns whether it was woken. A cancellation never touches the timer outside the mutex,
  // since a wake may touch it at the same moment.
  static boost::asio::awaitable<bool> wait(std::shared_ptr<WakeTimer> self);
  // Whether the wait ended by a cancellation (read after wait).
  bool cancelled() const;

 private:
  mutable std::mutex mutex_;
  boost::asio::steady_timer timer_;
  bool woken_ = false;
  bool cancelled_ = false;
};

}  // namespace vq::net
