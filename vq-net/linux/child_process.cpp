// Watching a started program on the executor: its pidfd for the exit, its pipes for the output.
#include "vq-net/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/run_command.hpp"

extern char** environ;

namespace vq::net {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using boost::system::error_code;
using vq::Error;
using vq::Result;

using EndSignal = asio::experimental::concurrent_channel<void(error_code)>;

struct ChildState {
  ChildState(asio::any_io_executor ex, int pid_, int pidfd, int out_fd, int err_fd)
      : strand(asio::make_strand(ex)),
        pid(pid_),
        exit_watch(strand, pidfd),
        out(strand, out_fd),
        err(strand, err_fd),
        signal(ex, 1) {}

  asio::strand<asio::any_io_executor> strand;
  int pid;
  // Strand only.
  asio::posix::stream_descriptor exit_watch;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  ChildEnd collected;
  bool exited = false;
  int parts_open = 3;
  bool kill_when_abandoned = false;
  int kill_fd = -1;

  ~ChildState() {
    if (kill_fd >= 0) ::close(kill_fd);
  }

  // Set once, before the signal; a waiter that lost the signal to a cancelled wait finds it here.
  std::mutex mutex;
  std::optional<ChildEnd> end;
  EndSignal signal;

  void part_done() {
    if (--parts_open > 0) return;
    {
      std::lock_guard lock(mutex);
      end = std::move(collected);
    }
    signal.try_send(error_code{});
  }
};

namespace {

// What is in the pipe now; a program's children may keep it open for good.
void drain_now(asio::posix::stream_descriptor& pipe, std::string& into) {
  error_code ec;
  pipe.non_blocking(true, ec);
  if (ec) return;
  char buf[4096];
  for (;;) {
    const std::size_t n = pipe.read_some(asio::buffer(buf), ec);
    into.append(buf, n);
    if (ec || n == 0) return;
  }
}

asio::awaitable<void> read_pipe(std::shared_ptr<ChildState> s, asio::posix::stream_descriptor& pipe,
                                std::string& into) {
  char buf[4096];
  for (;;) {
    if (s->exited) {
      drain_now(pipe, into);
      break;
    }
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    into.append(buf, n);
    if (ec == asio::error::operation_aborted && s->exited) continue;
    if (ec) break;
  }
  error_code ignored;
  pipe.close(ignored);
  s->part_done();
}

asio::awaitable<void> watch_exit(std::shared_ptr<ChildState> s) {
  co_await s->exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                    asio::as_tuple(asio::use_awaitable));
  int status = 0;
  while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) s->collected.code = WEXITSTATUS(status);
  s->exited = true;
  error_code ignored;
  s->out.cancel(ignored);
  s->err.cancel(ignored);
  s->exit_watch.close(ignored);
  s->part_done();
}

}  // namespace

int RunningChild::pid() const { return state_->pid; }

namespace {

// Any thread: a pidfd of its own that lives as long as the state, so a reaped program (its pid
// maybe reused) only gives ESRCH.
void kill_child(const std::shared_ptr<ChildState>& state) {
  if (state->kill_fd < 0) return;
  static_cast<void>(::syscall(SYS_pidfd_send_signal, state->kill_fd, SIGKILL, nullptr, 0));
}

// Kills the program unless the wait it guards got to the end.
struct AbandonGuard {
  std::shared_ptr<ChildState> state;
  bool armed;
  ~AbandonGuard() {
    if (armed) kill_child(state);
  }
};

}  // namespace

asio::awaitable<ChildEnd> RunningChild::wait() const {
  std::shared_ptr<ChildState> s = state_;
  AbandonGuard guard{s, s->kill_when_abandoned};
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->end) {
        guard.armed = false;
        co_return *s->end;
      }
    }
    auto [ec] = co_await s->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted);
    // Whoever waits next is woken too.
    s->signal.try_send(error_code{});
  }
}

void RunningChild::kill() const { kill_child(state_); }

namespace {

Result<RunningChild> watch_started(asio::any_io_executor ex, Result<vq::StartedCommand> started,
                                   bool kill_when_abandoned) {
  if (!started) return started.error();
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, started->pid, 0));
  if (pidfd < 0) {
    const int err = errno;
    ::close(started->out);
    ::close(started->err);
    // Still reaped, by a thread of its own, as nothing else can watch it.
    std::thread([pid = started->pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return Error::os(err, std::strerror(err));
  }
  auto s = std::make_shared<ChildState>(ex, started->pid, pidfd, started->out, started->err);
  s->kill_when_abandoned = kill_when_abandoned;
  s->kill_fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  asio::co_spawn(s->strand, read_pipe(s, s->out, s->collected.out),
                 vq::aio::LogFailure("子进程输出的读取"));
  asio::co_spawn(s->strand, read_pipe(s, s->err, s->collected.err),
                 vq::aio::LogFailure("子进程输出的读取"));
  asio::co_spawn(s->strand, watch_exit(s), vq::aio::LogFailure("子进程退出的等待"));
  return RunningChild(std::move(s));
}

}  // namespace

Result<RunningChild> start_child(asio::any_io_executor ex, std::vector<std::string> args) {
  return watch_started(std::move(ex), vq::start_command(args), false);
}

asio::awaitable<std::optional<ChildEnd>> run_child_for(std::vector<std::string> args,
                                                       std::chrono::milliseconds limit) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Result<RunningChild> child = start_child(ex, std::move(args));
  if (!child) co_return std::nullopt;
  asio::steady_timer timer(ex, limit);
  auto outcome = co_await (child->wait() || timer.async_wait(asio::use_awaitable));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(outcome));
}

// ---- children with an environment of their own, killed when given up ----------------------

std::vector<std::string> child_environment(const ChildOptions& options) {
  const auto changed = [&options](std::string_view name) {
    for (const auto& [key, value] : options.env_set) {
      if (key == name) return true;
    }
    for (const std::string& key : options.env_unset) {
      if (key == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (changed(entry.substr(0, eq))) continue;
    env.emplace_back(entry);
  }
  for (const auto& [key, value] : options.env_set) {
    bool unset = false;
    for (const std::string& u : options.env_unset) unset = unset || u == key;
    if (!unset) env.push_back(key + "=" + value);
  }
  return env;
}

Result<RunningChild> start_child(asio::any_io_executor ex, std::vector<std::string> args,
                                 const ChildOptions& options) {
  return watch_started(std::move(ex), vq::start_command_env(args, child_environment(options)),
                       options.kill_when_abandoned);
}

// ---- streaming children ------------------------------------------------------------------

namespace {

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Waits for the killed program on the executor, so that no worker blocks on it.
void reap_later(asio::any_io_executor ex, int pid, int pidfd) {
  auto watch = std::make_shared<asio::posix::stream_descriptor>(ex, pidfd);
  watch->async_wait(asio::posix::stream_descriptor::wait_read, [watch, pid](error_code) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error_code ignored;
    watch->close(ignored);
  });
}

}  // namespace

StreamingChild::StreamingChild(asio::any_io_executor ex, int pid, int pidfd, int out_fd)
    : ex_(ex), pid_(pid), pidfd_(pidfd), out_(ex, out_fd) {}

StreamingChild::StreamingChild(StreamingChild&& o) noexcept
    : ex_(o.ex_),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      out_(std::move(o.out_)) {}

StreamingChild::~StreamingChild() {
  error_code ignored;
  out_.close(ignored);
  if (pid_ < 0) return;
  // The pid stays ours until it is reaped, so the signal cannot reach another process.
  ::kill(pid_, SIGKILL);
  if (pidfd_ >= 0) {
    reap_later(ex_, pid_, pidfd_);
    return;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<StreamingChild> start_streaming_child(asio::any_io_executor ex,
                                             const std::vector<std::string>& args) {
  if (args.empty()) return Error::os(EINVAL, std::strerror(EINVAL));
  int pipe_fds[2] = {-1, -1};
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return Error::os(err, std::strerror(err));
  }
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    const int err = errno;
    close_fd(pipe_fds[0]);
    close_fd(pipe_fds[1]);
    return Error::os(err, std::strerror(err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The daemon's signal mask and ignored signals are not the program's.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close_fd(null_fd);
  close_fd(pipe_fds[1]);
  if (rc != 0) {
    close_fd(pipe_fds[0]);
    return Error::os(rc, std::strerror(rc));
  }
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return StreamingChild(ex, pid, pidfd, pipe_fds[0]);
}

}  // namespace vq::net
