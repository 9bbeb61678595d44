// One life of a daemon on a runtime of its own: the in-process daemon of the C library and each
// run of the service share it.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tolva {

// A stop asked from outside the run; any thread.
class RuntimeStop {
 public:
  void request();
  // Blocks until a stop is asked or `done` holds (checked under the lock at each wake).
  void wait(const std::function<bool()>& done);
  void wake();

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
};

struct RuntimeOutcome {
  bool ended = false;               // the body returned (else a stop was asked first)
  std::exception_ptr failure;       // the body ended with an exception
  std::optional<std::string> made;  // the runtime could not be built: why
};

struct RuntimeOptions {
  const char* worker_name = "tolva-rt";  // at most 15 bytes
  int workers = 2;
  // Runs first on every worker thread.
  std::function<void()> on_worker = {};
};

// Runs the body on one strand of a fresh runtime (the daemon's tasks were written for one I/O
// thread) until it returns or `stop` (may be null) is asked. Then every node stops on that
// strand without a word to its peers (at most 2 s), so that the next run can bind the same
// port; the runtime stops, its workers get 2 s to return (one stuck in blocking work is left
// behind with the runtime), and the tasks still queued are dropped with what they own.
RuntimeOutcome run_on_runtime(const RuntimeOptions& options,
                              const std::function<boost::asio::awaitable<void>()>& body,
                              RuntimeStop* stop);

}  // namespace tolva
