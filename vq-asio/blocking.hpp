// Blocking calls moved off the runtime's threads onto a pool, resuming the caller afterwards.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq::aio {

namespace detail {

// void results travel as this, so that one handler signature serves every job.
struct NoValue {};

template <class F>
using BlockingValue =
    std::conditional_t<std::is_void_v<std::invoke_result_t<F&>>, NoValue, std::invoke_result_t<F&>>;

template <class F>
auto run_job(F& job) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
    job();
    return NoValue{};
  } else {
    return job();
  }
}

}  // namespace detail

// Runs `job` on `pool` and resumes the caller on its own executor with the job's result, or
// rethrows what the job threw. The job's captures are destroyed on the pool.
// A plain handler chain rather than a coroutine on the pool: GCC 12 destroys the captures of a
// coroutine lambda handed to co_spawn twice.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool,
                                                              F job) {
  using V = detail::BlockingValue<F>;
  auto initiate = [](auto handler, boost::asio::any_io_executor on, F work) {
    auto guard = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    boost::asio::post(on, [handler = std::move(handler), work = std::move(work),
                           guard = std::move(guard)]() mutable {
      std::exception_ptr failure;
      std::optional<V> result;
      try {
        result.emplace(detail::run_job(work));
      } catch (...) {
        failure = std::current_exception();
      }
      { [[maybe_unused]] F spent = std::move(work); }
      auto back = guard.get_executor();
      boost::asio::post(
          back, [handler = std::move(handler), failure, result = std::move(result)]() mutable {
            std::move(handler)(failure, std::move(result));
          });
      guard.reset();
    });
  };
  std::optional<V> got =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                           void(std::exception_ptr, std::optional<V>)>(
          initiate, boost::asio::use_awaitable, std::move(pool), std::move(job));
  if constexpr (!std::is_void_v<std::invoke_result_t<F&>>) co_return std::move(*got);
}

}  // namespace vq::aio
