// Blocking calls moved off the runtime's threads onto a pool, resuming the caller afterwards.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vq::aio {

namespace detail {

// A job handed to the pool: runs there and is destroyed there, before the caller resumes.
struct PoolJob {
  virtual ~PoolJob() = default;
  virtual void run() noexcept = 0;
};

// The one handler chain for every job type: each job only adds its own small coroutine, not a
// copy of Asio's post and resume machinery.
boost::asio::awaitable<void> run_on_pool(boost::asio::any_io_executor pool,
                                         std::unique_ptr<PoolJob> job);

}  // namespace detail

// Runs `job` on `pool` and resumes the caller on its own executor with the job's result, or
// rethrows what the job threw. The job's captures are destroyed on the pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::any_io_executor pool,
                                                              F job) {
  using R = std::invoke_result_t<F&>;
  using V = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // The job writes into this frame from the pool: the frame lives until the caller resumes,
  // and the post back orders those writes before the reads below.
  std::optional<V> result;
  std::exception_ptr failure;
  struct Job final : detail::PoolJob {
    Job(F w, std::optional<V>& r, std::exception_ptr& f)
        : work(std::move(w)), result(r), failure(f) {}
    void run() noexcept override {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
        } else {
          result.emplace(work());
        }
      } catch (...) {
        failure = std::current_exception();
      }
    }
    F work;
    std::optional<V>& result;
    std::exception_ptr& failure;
  };
  co_await detail::run_on_pool(std::move(pool),
                               std::make_unique<Job>(std::move(job), result, failure));
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace vq::aio
