// The small thread pool on which password key derivation runs, away from the runtime's workers.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tolva/core/blocking.hpp"

namespace tolva {

// At most this many derivations run at once; more wait in the pool's queue, so peers that open
// many exchanges cannot take more than these threads.
inline constexpr int kBlockingThreads = 2;

// One per daemon run, held by its authorisation state; its threads are joined when it goes.
class PasswordPool {
 public:
  PasswordPool() : pool_(kBlockingThreads) {}
  boost::asio::any_io_executor executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

// Runs `job` on `pool` and resumes the caller on its own executor with the job's result, or
// rethrows what the job threw. Without a pool (a bare exchange in a test) the job runs here.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> derive_on(PasswordPool* pool, F job) {
  if (pool == nullptr) co_return job();
  co_return co_await run_blocking(pool->executor(), std::move(job));
}

}  // namespace tolva
