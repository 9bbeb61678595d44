// The system service on Linux: the systemd unit tolva.service, through systemctl.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/service.hpp"
#include "tolva/linux/unit_template.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/run_command.hpp"

namespace tolva {

namespace fs = std::filesystem;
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

// systemctl with these arguments; a refusal (non-zero exit) is an error with its words.
Result<CommandOutput> systemctl(std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  Result<CommandOutput> r = run_command(args);
  if (!r) return r.error();
  if (r->status != 0) return Error::msg(failure_text(*r));
  return r;
}

struct UnitState {
  std::string load;    // "loaded", "not-found", …
  std::string active;  // "active", "inactive", "activating", …
  long main_pid = 0;
};

// The unit's state; an error when there is no service manager to ask.
Result<UnitState> query_unit() {
  Result<CommandOutput> r = systemctl({"show", "-p", "LoadState,ActiveState,MainPID", kUnit});
  if (!r) return r.error();
  UnitState state;
  std::size_t begin = 0;
  const std::string& out = r->out;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + begin, end - begin);
    if (line.starts_with("LoadState=")) state.load = line.substr(10);
    if (line.starts_with("ActiveState=")) state.active = line.substr(12);
    if (line.starts_with("MainPID=")) {
      long pid = 0;
      for (char c : line.substr(8)) {
        if (c < '0' || c > '9' || pid > 100000000) break;
        pid = pid * 10 + (c - '0');
      }
      state.main_pid = pid;
    }
    begin = end + 1;
  }
  return state;
}

bool unit_installed(const UnitState& s) { return !s.load.empty() && s.load != "not-found"; }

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

// Removes a file; one that is not there counts as removed.
Result<void> remove_file(const char* path) {
  if (::unlink(path) == 0 || errno == ENOENT) return {};
  const int err = errno;
  return Error::os(err, std::strerror(err));
}

}  // namespace

std::string wait_timeout_text(std::chrono::seconds limit, int last, int wanted) {
  return fmt::format("等了 {} 秒，服务还是状态 {}（要 {}）", limit.count(), last, wanted);
}

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::running:
      return "Running";
    case ServiceState::stopped:
      return "Stopped";
    case ServiceState::absent:
      break;
  }
  return "Absent";
}

ServiceState service_state() {
  Result<UnitState> s = query_unit();
  if (!s || !unit_installed(*s)) return ServiceState::absent;
  return state_number(*s) == kStateRunning ? ServiceState::running : ServiceState::stopped;
}

ServiceStatus service_running_pid() {
  Result<UnitState> s = query_unit();
  if (!s || !unit_installed(*s)) return {};
  return ServiceStatus{state_number(*s) == kStateRunning && s->main_pid != 0, s->main_pid};
}

std::optional<std::string> service_program_path() {
  Result<CommandOutput> r = systemctl({"cat", kUnit});
  if (!r) return std::nullopt;
  // The last ExecStart= of the unit's [Service] section is the one systemd runs.
  std::optional<std::string> found;
  std::size_t begin = 0;
  const std::string& out = r->out;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    std::string_view line(out.data() + begin, end - begin);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("ExecStart=")) {
      std::string_view value = line.substr(10);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' '))
        value.remove_suffix(1);
      found = program_of_exec_start(value);
    }
    begin = end + 1;
  }
  if (found && found->empty()) return std::nullopt;
  return found;
}

Result<void> start_service() {
  Result<UnitState> s = query_unit();
  if (!s) return s.error().context("连服务管理器");
  if (!unit_installed(*s))
    return Error::msg(fmt::format("没有 {}", kUnit)).context("打开 tolva 服务");
  if (Result<CommandOutput> r = systemctl({"start", kUnit}); !r) {
    return Error::msg(fmt::format("起 tolva 服务：{}", r.error().text()));
  }
  Result<UnitState> running = wait_service_state(kStateRunning, std::chrono::seconds(20));
  if (!running) return running.error();
  target_logger("tolva")->info("tolva 服务在跑了（进程 {}）", running->main_pid);
  return {};
}

Result<void> stop_service() {
  // Without a service manager there is no service to stop.
  Result<UnitState> s = query_unit();
  if (!s || !unit_installed(*s)) return {};
  // A refused stop cannot end in the state waited for: say so now.
  if (Result<CommandOutput> r = systemctl({"stop", kUnit}); !r) {
    return Error::msg(fmt::format("叫 tolva 服务停：{}", r.error().text()));
  }
  Result<UnitState> stopped = wait_service_state(kStateStopped, std::chrono::seconds(30));
  if (!stopped) return stopped.error();
  return {};
}

Result<void> uninstall_service() {
  if (Result<void> stopped = stop_service(); !stopped) return stopped;
  Result<UnitState> s = query_unit();
  if (!s) return s.error().context("连服务管理器（要管理员）");
  std::error_code ec;
  const bool unit_file = fs::symlink_status(kUnitPath, ec).type() != fs::file_type::not_found;
  if (!unit_installed(*s) && !unit_file) return {};
  if (unit_installed(*s)) {
    if (Result<CommandOutput> r = systemctl({"disable", kUnit}); !r) {
      return Error::msg(fmt::format("删 tolva 服务：{}", r.error().text()));
    }
  }
  for (const char* path : {kUnitPath, kPolkitRulePath}) {
    if (Result<void> removed = remove_file(path); !removed) {
      return Error::msg(fmt::format("删 tolva 服务：{}", removed.error().text()));
    }
  }
  if (Result<CommandOutput> r = systemctl({"daemon-reload"}); !r) {
    return Error::msg(fmt::format("删 tolva 服务：{}", r.error().text()));
  }
  return {};
}

// ---- the unit's command line ------------------------------------------------------------------

std::optional<std::string> exec_start_line(std::string_view exe) {
  std::string out = "\"";
  for (char c : exe) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        out += c;
    }
  }
  out += "\" service";
  return out;
}

std::string program_of_exec_start(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  if (value.starts_with("\"")) {
    for (i = 1; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      out += value[i];
    }
  } else {
    const std::size_t blank = value.find(' ');
    out = std::string(value.substr(0, blank));
  }
  // Specifiers and variables were written doubled.
  std::string path;
  for (std::size_t k = 0; k < out.size(); ++k) {
    path += out[k];
    if ((out[k] == '%' || out[k] == '$') && k + 1 < out.size() && out[k + 1] == out[k]) ++k;
  }
  return path;
}

// ---- installation ------------------------------------------------------------------------------

std::string unit_file_text(std::string_view exec_start) {
  // The same template is what `cmake --install` puts under the prefix.
  std::string out(kUnitTemplate);
  constexpr std::string_view slot = "@TOLVA_EXEC_START@";
  out.replace(out.find(slot), slot.size(), exec_start);
  return out;
}

std::string polkit_rule_text() {
  return "// The people at this machine may start, stop and restart the tolva service; written by\n"
         "// tolva service install.\n"
         "polkit.addRule(function(action, subject) {\n"
         "  if (action.id == \"org.freedesktop.systemd1.manage-units\" &&\n"
         "      action.lookup(\"unit\") == \"tolva.service\" &&\n"
         "      subject.local && subject.active) {\n"
         "    var verb = action.lookup(\"verb\");\n"
         "    if (verb == \"start\" || verb == \"stop\" || verb == \"restart\") {\n"
         "      return polkit.Result.YES;\n"
         "    }\n"
         "  }\n"
         "});\n";
}

Result<void> install_service(const std::string& program) {
  Result<UnitState> before = query_unit();
  if (!before) return before.error().context("连服务管理器（要 root：用 sudo 跑）");
  const char* failed_as = unit_installed(*before) ? "改 tolva 服务的设置：{}" : "建 tolva 服务：{}";
  const auto fail = [failed_as](const std::string& why) {
    return Error::msg(fmt::format(fmt::runtime(failed_as), why));
  };
  const std::optional<std::string> exec_start = exec_start_line(program);
  if (!exec_start) return fail(fmt::format("程序路径 {} 里有控制字符", program));
  // Readable by all, as the manager's own units are: `service status` reads it back.
  vq::ReplaceOptions readable;
  readable.mode = 0644;
  if (Result<void> w = vq::replace_file(kUnitPath, unit_file_text(*exec_start), readable); !w) {
    return fail(w.error().text());
  }
  std::error_code ec;
  if (!fs::is_directory(kPolkitRuleDir, ec)) {
    target_logger("tolva")->warn("设服务的权限（普通用户起停）：没有 {}（polkit 没装？）",
                                 kPolkitRuleDir);
  } else if (Result<void> w = vq::replace_file(kPolkitRulePath, polkit_rule_text(), readable); !w) {
    target_logger("tolva")->warn("设服务的权限（普通用户起停）：{}", w.error().text());
  }
  if (Result<CommandOutput> r = systemctl({"daemon-reload"}); !r) return fail(r.error().text());
  if (Result<CommandOutput> r = systemctl({"enable", kUnit}); !r) return fail(r.error().text());
  return {};
}

Result<void> set_data_dir_acl(const fs::path& dir) {
  const auto failed = [&dir](int err) {
    return Error::msg(fmt::format("设 {} 的权限：{}", dir.string(), std::strerror(err)));
  };
  if (::chmod(dir.c_str(), 0711) != 0) return failed(errno);
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
  if (ec) return failed(ec.value());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return failed(ec.value());
    const fs::directory_entry& entry = *it;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode)) continue;
    if ((st.st_mode & 077) == 0) continue;
    if (::chmod(entry.path().c_str(), st.st_mode & 07700) != 0) return failed(errno);
  }
  if (ec) return failed(ec.value());
  return {};
}

}  // namespace tolva
