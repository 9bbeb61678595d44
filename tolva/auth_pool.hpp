// The small thread pool on which password key derivation runs, away from the runtime's workers.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolva {

// At most this many derivations run at once; more wait in the pool's queue, so peers that open
// many exchanges cannot take more than these threads.
inline constexpr int kBlockingThreads = 2;

// The pool's executor; the pool starts on first use and lives until the process ends.
boost::asio::any_io_executor blocking_executor();

// Runs `job` on the pool and resumes the caller on its own executor with the job's result, or
// rethrows what the job threw. The result type must be default-constructible.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  using R = std::invoke_result_t<F&>;
  // A plain handler chain rather than a coroutine on the pool: GCC 12 destroys the captures of a
  // coroutine lambda handed to co_spawn twice.
  auto initiate = [](auto handler, F work) {
    auto home = boost::asio::get_associated_executor(handler);
    auto guard = boost::asio::make_work_guard(home);
    boost::asio::post(blocking_executor(), [handler = std::move(handler), work = std::move(work),
                                            guard = std::move(guard)]() mutable {
      std::exception_ptr failure;
      R result{};
      try {
        result = work();
      } catch (...) {
        failure = std::current_exception();
      }
      auto back = guard.get_executor();
      boost::asio::post(back, [handler = std::move(handler), failure,
                               result = std::move(result)]() mutable {
        std::move(handler)(failure, std::move(result));
      });
      guard.reset();
    });
  };
  co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                 void(std::exception_ptr, R)>(
      initiate, boost::asio::use_awaitable, std::move(job));
}

}  // namespace tolva
