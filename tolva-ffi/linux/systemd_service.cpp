// The system service on Linux: the systemd unit tolva.service, through systemctl.
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolva-ffi/service.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/run_command.hpp"

namespace tolva::ffi {

using vq::CommandOutput;
using vq::Error;
using vq::Result;
using vq::run_command;

namespace {

constexpr const char* kUnit = "tolva.service";
constexpr auto kPoll = std::chrono::milliseconds(200);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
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
    if (line.starts_with("LoadState=")) state.load = line.substr(10);
    if (line.starts_with("ActiveState=")) state.active = line.substr(12);
    if (line.starts_with("MainPID="))
      state.main_pid = std::atol(std::string(line.substr(8)).c_str());
    begin = end + 1;
  }
  return state;
}

bool installed(const UnitState& s) { return !s.load.empty() && s.load != "not-found"; }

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
  return state_number(*s) == kStateRunning ? 1 : 2;
}

Result<void> start_service() {
  Result<UnitState> s = query_unit();
  if (!s) return s.error();
  if (!installed(*s)) return Error::msg(fmt::format("没有 {}", kUnit)).context("打开 tolva 服务");
  Result<CommandOutput> r = run_command({"systemctl", "start", kUnit});
  if (!r) return Error::msg(fmt::format("起 tolva 服务：{}", r.error().text()));
  if (r->status != 0) return Error::msg(fmt::format("起 tolva 服务：{}", failure_text(*r)));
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
