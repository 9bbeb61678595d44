// One wait that any thread may end early.
#include "vq-net/wake_timer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq::net {

namespace asio = boost::asio;

// The largest time point stands for no deadline, so the timer then ends only by a wake or a
// cancellation.
WakeTimer::WakeTimer(const asio::any_io_executor& ex, std::optional<Clock::time_point> deadline)
    : timer_(ex, deadline.value_or(Clock::time_point::max())) {}

void WakeTimer::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  // Moving the expiry ends a pending wait, and a wait started later finds the time already past.
  // woken_ is set under the same lock, so wait returns true either way.
  timer_.expires_at(Clock::now());
}

bool WakeTimer::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

asio::awaitable<bool> WakeTimer::wait(std::shared_ptr<WakeTimer> self) {
  auto initiate = [](auto handler, std::shared_ptr<WakeTimer> w) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto handler_ex = asio::get_associated_executor(handler, w->timer_.get_executor());
    // Held while the slot is filled and the wait starts. async_wait never runs its handler inside
    // the call, so the mutex is not taken twice.
    std::lock_guard lock(w->mutex_);
    if (slot.is_connected()) {
      slot.assign([w](asio::cancellation_type) {
        std::lock_guard inner(w->mutex_);
        w->cancelled_ = true;
        w->timer_.cancel();
      });
    }
    w->timer_.async_wait(asio::bind_executor(
        handler_ex, [handler = std::move(handler), slot](boost::system::error_code ec) mutable {
          // Emptied before the coroutine resumes: the stored lambda owns a reference to the
          // WakeTimer and must not answer a later cancellation.
          if (slot.is_connected()) slot.clear();
          std::move(handler)(ec);
        }));
  };
  // Either end of the wait is a normal outcome, so the error code is not thrown.
  constexpr auto token = asio::as_tuple(asio::use_awaitable);
  co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiate, token,
                                                                                  self);
  std::lock_guard lock(self->mutex_);
  co_return self->woken_;
}

}  // namespace vq::net
