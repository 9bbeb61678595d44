// The system service on Linux: the systemd unit tolva.service, through systemctl.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolva-ffi/service.hpp"
#include "tolva/daemon_log.hpp"

// Handed to posix_spawnp, so the commands run with this process's environment, PATH included.
extern char** environ;

namespace tolva::ffi {

using vq::Error;
using vq::Result;

namespace {

constexpr const char* kUnit = "tolva.service";
// The pause between two queries while waiting for a state; each query starts a process of its own.
constexpr auto kPoll = std::chrono::milliseconds(200);

struct CommandOutput {
  int status = -1;  // the exit code; -1 when it did not exit normally
  std::string out;
  std::string err;
};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// Runs the program without a shell and collects both outputs.
Result<CommandOutput> run_command(const std::vector<std::string>& args) {
  // Both pipes are read together through poll. Reading one to its end first could hang: the child
  // would block on the other once that pipe was full.
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child. The copies that dup2 makes at 1 and 2 do
  // not carry the flag, so those stay open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error::msg(std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the two closes may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Error::msg(std::strerror(e));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With its input at /dev/null, a command that asks something reads an end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which outlive the spawn; the cast is there
  // because the interface takes non-const pointers.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value here, not errno, so it is kept until the pipes are
  // closed.
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  CommandOutput result;
  if (spawned == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* into[2] = {&result.out, &result.err};
    int open = 2;
    // Ends when both pipes are at their end. That can happen because the parent closed its own
    // write ends above; while it held them, no end of file would arrive.
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          // poll skips a negative descriptor, so a finished pipe no longer wakes the loop. The
          // real descriptor stays in its pipe array and is closed below.
          fds[i].fd = -1;
          --open;
        }
      }
    }
    int status = 0;
    // Collects the child so that it does not stay a zombie; a signal during the wait just repeats
    // it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  if (spawned != 0) return Error::msg(std::strerror(spawned));
  return result;
}

// What a command's failure says: its own words, else its exit code.
std::string failure_text(const CommandOutput& r) {
  std::string err = trimmed(r.err);
  if (!err.empty()) return err;
  return fmt::format("{} 退出码 {}", "systemctl", r.status);
}

struct UnitState {
  std::string load;    // "loaded", "not-found", …
  std::string active;  // "active", "inactive", "activating", …
  long main_pid = 0;
};

// The unit's state; an error when there is no service manager to ask.
Result<UnitState> query_unit() {
  // The output is one "Key=value" line per property, and the lines are matched by key, so their
  // order does not matter.
  Result<CommandOutput> r =
      run_command({"systemctl", "show", "-p", "LoadState,ActiveState,MainPID", kUnit});
  if (!r) return r.error().context("连服务管理器");
  if (r->status != 0) return Error::msg(failure_text(*r)).context("连服务管理器");
  UnitState state;
  std::size_t begin = 0;
  const std::string& out = r->out;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + begin, end - begin);
    // The offsets are the key lengths with the equals sign: "MainPID=812" leaves "812" after 8
    // characters.
    if (line.starts_with("LoadState=")) state.load = line.substr(10);
    if (line.starts_with("ActiveState=")) state.active = line.substr(12);
    if (line.starts_with("MainPID=")) state.main_pid = std::atol(std::string(line.substr(8)).c_str());
    begin = end + 1;
  }
  return state;
}

// A unit that is not there is told from its load state, since the query can succeed for an unknown
// name. An empty load state counts as not installed too.
bool installed(const UnitState& s) { return !s.load.empty() && s.load != "not-found"; }

// A reloading unit still serves and counts as running. Whatever is not listed, such as "failed",
// counts as stopped.
int state_number(const UnitState& s) {
  if (s.active == "active" || s.active == "reloading") return kStateRunning;
  if (s.active == "activating") return kStateStartPending;
  if (s.active == "deactivating") return kStateStopPending;
  return kStateStopped;
}

Result<UnitState> wait_service_state(int wanted, std::chrono::seconds limit) {
  const auto began = std::chrono::steady_clock::now();
  for (;;) {
    Result<UnitState> s = query_unit();
    if (!s) return s.error();
    const int now = state_number(*s);
    // Checked before the limit, so a state that is reached late still succeeds, and at least one
    // query is made even with a limit of zero.
    if (now == wanted) return s;
    if (std::chrono::steady_clock::now() - began > limit) {
      return Error::msg(wait_timeout_text(limit, now, wanted));
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

int service_state() {
  Result<UnitState> s = query_unit();
  if (!s || !installed(*s)) return 0;
  // A unit that is just starting or stopping gives 2, as one that is stopped does.
  return state_number(*s) == kStateRunning ? 1 : 2;
}

Result<void> start_service() {
  Result<UnitState> s = query_unit();
  if (!s) return s.error();
  if (!installed(*s)) return Error::msg(fmt::format("没有 {}", kUnit)).context("打开 tolva 服务");
  Result<CommandOutput> r = run_command({"systemctl", "start", kUnit});
  if (!r) return Error::msg(fmt::format("起 tolva 服务：{}", r.error().text()));
  if (r->status != 0) return Error::msg(fmt::format("起 tolva 服务：{}", failure_text(*r)));
  // The command's success is not taken as the answer; the unit itself must report running within
  // 20 seconds. The state that comes back also supplies the process number for the log.
  Result<UnitState> running = wait_service_state(kStateRunning, std::chrono::seconds(20));
  if (!running) return running.error();
  target_logger("tolva_ffi")->info("tolva 服务在跑了（进程 {}）", running->main_pid);
  return {};
}

Result<void> stop_service() {
  // Without a service manager there is no service to stop.
  Result<UnitState> s = query_unit();
  if (!s || !installed(*s)) return {};
  Result<CommandOutput> r = run_command({"systemctl", "stop", kUnit});
  // A stop command that fails is logged and not returned. What counts is whether the unit is
  // stopped within 30 seconds, which the wait below decides.
  if (!r) {
    target_logger("tolva_ffi")->warn("叫 tolva 服务停：{}", r.error().text());
  } else if (r->status != 0) {
    target_logger("tolva_ffi")->warn("叫 tolva 服务停：{}", failure_text(*r));
  }
  Result<UnitState> stopped = wait_service_state(kStateStopped, std::chrono::seconds(30));
  if (!stopped) return stopped.error();
  return {};
}

}  // namespace tolva::ffi
