// The small thread pool on which password key derivation runs, away from the runtime's workers.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/core/blocking.hpp"

namespace tolva {

// At most this many derivations run at once; more wait in the pool's queue, so peers that open
// many exchanges cannot take more than these threads.
inline constexpr int kBlockingThreads = 2;

// The pool's executor; the pool starts on first use and lives until the process ends.
boost::asio::any_io_executor blocking_executor();

// Runs `job` on the pool and resumes the caller on its own executor with the job's result, or
// rethrows what the job threw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F job) {
  return run_blocking(blocking_executor(), std::move(job));
}

}  // namespace tolva
