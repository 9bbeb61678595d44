// The system service as every program sees it: its state, its main process, its program, and
// starting, stopping and removing it. On Linux the service is the systemd unit tolva.service,
// asked through systemctl.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::string_view kServiceName = "tolva";

// Absent: no service manager to ask, or no unit; Running; Stopped: any other state.
enum class ServiceState { absent = 0, running = 1, stopped = 2 };
std::string_view service_state_name(ServiceState state);
ServiceState service_state();

// Whether the service is installed at all (running or not).
inline bool service_installed() { return service_state() != ServiceState::absent; }

struct ServiceStatus {
  bool running = false;  // running with a main process
  long pid = 0;
};
ServiceStatus service_running_pid();

// The program that the unit starts, read back from its ExecStart; none without a unit.
std::optional<std::string> service_program_path();

// Starts the unit and waits until it runs, at most 20 s; a start that systemctl refuses fails at
// once with its words under "起 tolva 服务：{}".
vq::Result<void> start_service();
// Stops the unit and waits until it has stopped, at most 30 s. A missing unit, or no service
// manager, counts as stopped; a stop that systemctl refuses fails at once under
// "叫 tolva 服务停：{}".
vq::Result<void> stop_service();
// Stops and disables the unit, removes it and its access rule, and reloads the manager.
vq::Result<void> uninstall_service();

// The manager's state numbers, as the wait's failure text shows them.
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateStopPending = 3;
inline constexpr int kStateRunning = 4;

// "等了 {} 秒，服务还是状态 {}（要 {}）".
std::string wait_timeout_text(std::chrono::seconds limit, int last, int wanted);

// ---- the unit's command line ------------------------------------------------------------------

// `"<exe>" service`, the unit's ExecStart value: '%', '$' and '\' doubled ('\' and '"' escaped
// inside the quotes), so that systemd hands the program this exact path. A path with a control
// character cannot be written on one unit line: none.
std::optional<std::string> exec_start_line(std::string_view exe);
// The program path of an ExecStart value: inside the leading double quotes (to the next
// unescaped one, else the whole rest), else the text before the first blank; escapes undone.
std::string program_of_exec_start(std::string_view value);

// ---- installation ------------------------------------------------------------------------------

// The unit file and the rule that lets the people at the machine start, stop and restart it.
std::string unit_file_text(std::string_view exec_start);
std::string polkit_rule_text();

// Writes the unit (and the access rule) for this program once the service manager has answered,
// reloads the manager and enables the unit. A missing rules directory, or a rule that cannot be
// written, is only logged.
vq::Result<void> install_service(const std::string& program);

// The service's data directory: root's, 0711 so that the control socket inside can be reached;
// group and other lose every bit below it (links and the socket are left alone).
vq::Result<void> set_data_dir_acl(const std::filesystem::path& dir);

// ---- where the service lives ------------------------------------------------------------------

inline constexpr const char* kUnitPath = "/etc/systemd/system/tolva.service";
inline constexpr const char* kPolkitRuleDir = "/etc/polkit-1/rules.d";
inline constexpr const char* kPolkitRulePath = "/etc/polkit-1/rules.d/50-tolva.rules";

}  // namespace tolva
