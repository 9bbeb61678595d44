// Outside programs waited for without a thread: the process is watched through a pidfd and its
// outputs are read as they come, so a hung program holds no worker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// How a program ended: its exit code (none when a signal ended it) and both outputs as read
// until it exited.
struct ChildEnd {
  std::optional<int> code;
  std::string out;
  std::string err;
};

struct ChildState;

// One started program. The watch runs on its own whether or not anyone waits, so the program
// is reaped when it exits, also after every waiter has given up; it is never killed.
class RunningChild {
 public:
  explicit RunningChild(std::shared_ptr<ChildState> state) : state_(std::move(state)) {}
  int pid() const;
  // Completes once the program has exited; cancellable, and then later waits still complete.
  boost::asio::awaitable<ChildEnd> wait() const;

 private:
  std::shared_ptr<ChildState> state_;
};

// Standard input from the null device, both outputs captured, no shell. Fails only when the
// program cannot be started.
vq::Result<RunningChild> start_child(boost::asio::any_io_executor ex,
                                     std::vector<std::string> args);

// Starts `args` and waits at most `limit` for its end; nothing when it could not start or was
// still running (it is left to run on).
boost::asio::awaitable<std::optional<ChildEnd>> run_child_for(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit);

}  // namespace tolva
