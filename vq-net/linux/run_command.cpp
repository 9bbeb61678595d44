// Spawning a program with posix_spawnp, reading what it prints and reaping it by its pid.
#include "vq-net/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace vq {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// A pipe whose write end the child gets as one of its outputs.
struct Capture {
  Fd read;
  Fd write;
  std::string* into = nullptr;
};

Result<void> open_capture(Capture& c, std::string* into) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Error::msg(std::strerror(errno));
  c.read = Fd(fds[0]);
  c.write = Fd(fds[1]);
  c.into = into;
  return {};
}

// Reads every captured pipe until each one is closed by the child (and its children).
void drain(Capture* captures[], int count) {
  pollfd fds[2];
  for (int i = 0; i < count; ++i) fds[i] = {captures[i]->read.get(), POLLIN, 0};
  int open = count;
  while (open > 0) {
    if (::poll(fds, static_cast<nfds_t>(count), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < count; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        captures[i]->into->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// Starts args with the captures given (null: that output goes to the null device).
Result<pid_t> spawn_with(const std::vector<std::string>& args, Capture* out, Capture* err,
                         char* const* envp = environ) {
  if (args.empty()) return Error::msg(std::strerror(EINVAL));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const auto route = [&actions](const Capture* c, int fd) {
    if (c != nullptr)
      posix_spawn_file_actions_adddup2(&actions, c->write.get(), fd);
    else
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  };
  route(out, STDOUT_FILENO);
  route(err, STDERR_FILENO);
  // The child gets its three standard descriptors and nothing else of the caller's.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  // Only the child keeps the write ends, so end of file means it (and what it started) is done.
  if (out != nullptr) out->write.reset();
  if (err != nullptr) err->write.reset();
  if (spawned != 0) return Error::msg(std::strerror(spawned));
  return pid;
}

}  // namespace

Result<CommandOutput> run_command(const std::vector<std::string>& args, CommandOptions options) {
  if (args.empty()) return Error::msg(std::strerror(EINVAL));
  CommandOutput result;
  Capture out, err;
  Capture* captures[2];
  int count = 0;
  if (options.out == ChildOutput::capture) {
    if (auto ok = open_capture(out, &result.out); !ok) return ok.error();
    captures[count++] = &out;
  }
  if (options.err == ChildOutput::capture) {
    if (auto ok = open_capture(err, &result.err); !ok) return ok.error();
    captures[count++] = &err;
  }
  Result<pid_t> pid = spawn_with(args, options.out == ChildOutput::capture ? &out : nullptr,
                                 options.err == ChildOutput::capture ? &err : nullptr);
  if (!pid) return pid.error();

  drain(captures, count);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

Result<StartedCommand> start_command(const std::vector<std::string>& args) {
  Capture out, err;
  if (auto ok = open_capture(out, nullptr); !ok) return ok.error();
  if (auto ok = open_capture(err, nullptr); !ok) return ok.error();
  Result<pid_t> pid = spawn_with(args, &out, &err);
  if (!pid) return pid.error();
  return StartedCommand{*pid, out.read.release(), err.read.release()};
}

Result<StartedCommand> start_command_env(const std::vector<std::string>& args,
                                         const std::vector<std::string>& env) {
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Capture out, err;
  if (auto ok = open_capture(out, nullptr); !ok) return ok.error();
  if (auto ok = open_capture(err, nullptr); !ok) return ok.error();
  Result<pid_t> pid = spawn_with(args, &out, &err, envp.data());
  if (!pid) return pid.error();
  return StartedCommand{*pid, out.read.release(), err.read.release()};
}

}  // namespace vq
