// A coroutine spawned on an executor that its owner can cancel from any thread and join.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <spdlog/logger.h>

#include "vq-asio/channel.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"

namespace vq::aio {

struct TaskOptions {
  // When set, a failure (an exception other than the cancellation) is logged under this name,
  // see LogFailure.
  std::string name;
  std::shared_ptr<spdlog::logger> logger;
  // Poked once the task has ended.
  std::shared_ptr<Notify> on_end;
};

// The task runs on a strand of the executor it is given, so cancel() can reach it from any
// thread. Dropping or replacing the handle cancels a task that still runs (it is not waited for).
// `T` is what the coroutine returns.
template <class T = void>
class Task {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

 public:
  Task() = default;
  // A task not started yet, so that it can be handed out before it runs.
  explicit Task(const boost::asio::any_io_executor& ex) : s_(std::make_shared<State>(ex)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      cancel();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Task() { cancel(); }

  static Task spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body,
                    TaskOptions options = {}) {
    Task t(ex);
    t.start(std::move(body), std::move(options));
    return t;
  }

  // Once per task.
  void start(boost::asio::awaitable<T> body, TaskOptions options = {}) const {
    std::shared_ptr<State> s = s_;
    s->on_end = std::move(options.on_end);
    if (!options.name.empty()) s->log.emplace(std::move(options.name), std::move(options.logger));
    boost::asio::co_spawn(s->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(
                              s->signal.slot(), [s](std::exception_ptr e, auto&&... value) {
                                {
                                  std::lock_guard lk(s->mu);
                                  s->failure = e;
                                  if constexpr (sizeof...(value) == 1) {
                                    if (!e) s->value.emplace(std::move(value)...);
                                  }
                                }
                                s->finished.store(true);
                                s->ended.close();
                                if (s->on_end) s->on_end->notify();
                                if (s->log) (*s->log)(e);
                              }));
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Any thread. Cancels the task at its next wait; a finished task is not affected.
  void cancel() const {
    if (!s_) return;
    boost::asio::dispatch(s_->strand, [s = s_] {
      if (!s->finished.load()) s->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }

  bool finished() const { return s_ && s_->finished.load(); }

  // Once finished: the exception it ended with (its cancellation among them), or null.
  std::exception_ptr failure() const {
    std::lock_guard lk(s_->mu);
    return s_->failure;
  }

  // Once finished without a failure: what it returned.
  const Stored& value() const requires(!std::is_void_v<T>) {
    std::lock_guard lk(s_->mu);
    return *s_->value;
  }

  // Completes once the task has ended. Cancellable.
  boost::asio::awaitable<void> join() const {
    std::shared_ptr<State> s = s_;
    if (!s || s->finished.load()) co_return;
    co_await s->ended.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

  // Completes once the task has ended or `limit` has passed: whether it has ended.
  boost::asio::awaitable<bool> join_for(std::chrono::steady_clock::duration limit) const {
    using namespace vq::aio::race_operators;
    std::shared_ptr<State> s = s_;
    if (!s) co_return true;
    if (!s->finished.load()) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
      co_await (s->ended.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    }
    co_return s->finished.load();
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex)
        : strand(boost::asio::make_strand(ex)), ended(strand) {}

    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;  // used on the strand only
    // Closed when the task ends; a receive then completes at once.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ended;
    std::atomic<bool> finished{false};
    std::mutex mu;
    std::exception_ptr failure;
    std::optional<Stored> value;
    std::shared_ptr<Notify> on_end;
    std::optional<LogFailure> log;
  };

  std::shared_ptr<State> s_;
};

}  // namespace vq::aio
