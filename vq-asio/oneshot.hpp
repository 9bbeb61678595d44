// Two small signals for coroutines: a watch that wakes every waiter once it is set, and a
// one-shot channel whose receiver waits with a time limit and tells a sender that went away
// without a word from a wait that ran out.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace vq::aio {

// Set once, never cleared. Notify-all, beside the notify-one WakeSignal. Any thread.
class ShutdownWatch {
 public:
  ShutdownWatch() = default;
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

  void set() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lk(mutex_);
      set_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  bool is_set() const {
    std::lock_guard lk(mutex_);
    return set_;
  }

  // Completes once the watch is set, at once when it already is. Cancellable (for `||`).
  boost::asio::awaitable<void> wait() {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lk(mutex_);
      if (set_) co_return;
      waiter = std::make_shared<Waiter>(co_await boost::asio::this_coro::executor, 1);
      waiters_.push_back(waiter);
    }
    auto [ec] = co_await waiter->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) {
      std::lock_guard lk(mutex_);
      std::erase(waiters_, waiter);
      throw boost::system::system_error(ec);
    }
  }

 private:
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  bool set_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

struct OneShotClosed {};
struct OneShotExpired {};

namespace detail {

// A cancelled channel receive leaves an Asio channel refusing later sends, so the one-shot keeps
// its value itself and wakes its receiver by cancelling the receiver's timer on its executor.
template <class T>
struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool closed = false;
  std::shared_ptr<boost::asio::steady_timer> waiter;

  void finish(std::optional<T> v) {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lk(m);
      if (closed || value) return;
      if (v) {
        value = std::move(v);
      } else {
        closed = true;
      }
      wake = waiter;
    }
    if (wake) boost::asio::post(wake->get_executor(), [wake] { wake->cancel(); });
  }
};

}  // namespace detail

// Sends one value; dropped without sending, it closes the channel.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&&) noexcept = default;
  ~OneShotSender() {
    if (st_) st_->finish(std::nullopt);
  }
  void send(T value) {
    if (!st_) return;
    st_->finish(std::optional<T>(std::move(value)));
    st_.reset();
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  using Outcome = std::variant<T, OneShotClosed, OneShotExpired>;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}

  // The value, the sender gone without one, or the time limit passed (the value may still come
  // for a later wait). Cancellable (for `||`).
  boost::asio::awaitable<Outcome> receive(std::chrono::steady_clock::duration limit) {
    auto timer =
        std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    timer->expires_after(limit);
    {
      std::lock_guard lk(st_->m);
      if (ready_locked()) co_return take_locked();
      st_->waiter = timer;
    }
    // Ends at the limit, or cancelled by a send or by the caller.
    co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    boost::asio::cancellation_state cs = co_await boost::asio::this_coro::cancellation_state;
    std::lock_guard lk(st_->m);
    if (st_->waiter == timer) st_->waiter.reset();
    if (ready_locked()) co_return take_locked();
    if (cs.cancelled() != boost::asio::cancellation_type::none) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    co_return Outcome{OneShotExpired{}};
  }

 private:
  bool ready_locked() const { return st_->value.has_value() || st_->closed; }
  Outcome take_locked() {
    if (!st_->value) return Outcome{OneShotClosed{}};
    Outcome out{std::in_place_index<0>, std::move(*st_->value)};
    st_->value.reset();
    st_->closed = true;  // one value only
    return out;
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot(boost::asio::any_io_executor ex) {
  (void)ex;
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

}  // namespace vq::aio
