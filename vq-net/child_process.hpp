// Outside programs waited for without a thread: the process is watched through a pidfd and its
// outputs are read as they come, so a hung program holds no worker.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "vq-net/error.hpp"

namespace vq::net {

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
  // Started with kill_when_abandoned, a wait that does not complete kills the program.
  boost::asio::awaitable<ChildEnd> wait() const;
  // SIGKILL through the pidfd, so a reaped program's reused pid is never hit; the watch still
  // reaps it and completes the waits.
  void kill() const;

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

// ---- children with an environment of their own, killed when given up ----------------------

struct ChildOptions {
  // Set in the child's copy of this process's environment (replacing a value there).
  std::vector<std::pair<std::string, std::string>> env_set;
  // Left out of it.
  std::vector<std::string> env_unset;
  // A wait() that is cancelled or destroyed before the end kills the program.
  bool kill_when_abandoned = false;
};

// This process's environment with the options' changes, "NAME=value" each.
std::vector<std::string> child_environment(const ChildOptions& options);

vq::Result<RunningChild> start_child(boost::asio::any_io_executor ex, std::vector<std::string> args,
                                     const ChildOptions& options);
// ---- streaming children ------------------------------------------------------------------

// A program whose standard output is read as a stream while it runs: started with the exact
// argument vector (the program looked up in PATH), standard input the null device, standard
// error the daemon's own. Dropping the handle kills the program (SIGKILL) and reaps it.
class StreamingChild {
 public:
  StreamingChild(boost::asio::any_io_executor ex, int pid, int pidfd, int out_fd);
  StreamingChild(StreamingChild&&) noexcept;
  StreamingChild& operator=(StreamingChild&&) = delete;
  StreamingChild(const StreamingChild&) = delete;
  ~StreamingChild();

  int pid() const { return pid_; }
  // The read end of the program's standard output.
  boost::asio::posix::stream_descriptor& out() { return out_; }

 private:
  boost::asio::any_io_executor ex_;
  int pid_ = -1;
  int pidfd_ = -1;
  boost::asio::posix::stream_descriptor out_;
};

// Fails only when the program cannot be started, with the system's text for the cause.
vq::Result<StreamingChild> start_streaming_child(boost::asio::any_io_executor ex,
                                                 const std::vector<std::string>& args);

}  // namespace vq::net
