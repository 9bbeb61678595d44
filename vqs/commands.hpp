// The commands of vqs: the dispatcher, every command handler, and the pure parsers and printers
// they are built from (each printer returns the exact text the command writes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/ipc.hpp"
#include "vq-net/msg_gui.hpp"
#include "vqs/cli.hpp"
#include "vqs/control.hpp"

namespace vqs {

using Args = std::vector<std::string>;
// Argument i, when given.
std::optional<std::string> at(const Args& a, std::size_t i);
// Whether the word is one of the arguments.
bool has(const Args& a, std::string_view word);

// ---- grammar and dispatch
// ---------------------------------------------------------------------------

// The argument list without the program name: the first "--dir" pair taken out.
struct CommandLine {
  Args args;
  std::optional<std::string> dir;
};
// None when "--dir" is the last argument (a usage error).
std::optional<CommandLine> take_dir_option(Args args);
// The data directory: --dir, else TOLVA_DIR (both made absolute), else the service's directory
// when the service is installed, else the user's configuration directory.
fs::path resolve_vqs_dir(const std::optional<std::string>& explicit_dir);

// Reads the process arguments itself (set_program_args) and runs one command.
Task<CmdResult> dispatch_command();
void set_program_args(Args args, std::string program_path);

// The session number of --attach / --close: "会话号要是数字：{}".
Result<std::uint64_t> parse_session_number(std::string_view text);

// One line of standard input up to and including its line feed (what there is at the end).
// Invalid UTF-8 is a read failure.
Result<std::string> read_stdin_line();
// Prompt on standard error, one line from standard input without echo on a terminal.
Result<std::string> read_console_password(std::string_view prompt);
Task<CmdResult> cmd_auth(fs::path dir, std::string peer);

// ---- GUI automation
// ----------------------------------------------------------------------------------

struct GuiOptions {
  std::optional<std::string> out;
  std::string display;
  std::optional<std::array<std::uint32_t, 4>> region;
};
Result<GuiOptions> scan_gui_options(const Args& args);
// "{} 要 {}" / "{} 要是整数".
Result<std::uint32_t> arg_u32(const Args& args, std::size_t index, std::string_view word,
                              std::string_view name);
Result<vq::msg::GuiOp> build_gui_op(std::string_view word, const Args& args,
                                    const GuiOptions& options);
std::string format_gui_info(const nlohmann::json& reply);
// "jpg" for bytes that begin FF D8 FF, else "png".
std::string_view image_extension(const std::vector<std::uint8_t>& bytes);
Task<CmdResult> cmd_gui(fs::path dir, std::string peer, std::string word, Args args);

// ---- peer reachability, VPN, mount, desktop, remote actions
// -----------------------------------------

// The ping line (standard output) for a reply whose `ok` is true.
std::string format_ping_ok(std::string_view peer, const nlohmann::json& reply);
// The failure line (standard error).
std::string format_ping_failed(std::string_view peer, const nlohmann::json& reply);
Result<tolva::ipc::Vpn> parse_vpn_args(std::string_view peer, const Args& args);
Result<tolva::ipc::Mount> parse_mount_args(std::string_view peer, const Args& args);
Result<std::string> unforward_listen(const Args& args);
struct DesktopArgs {
  std::string display;
  bool view_only = false;
  bool no_open = false;
};
Result<DesktopArgs> parse_desktop_args(const Args& args);
std::string format_spawn(const nlohmann::json& note);

Task<CmdResult> cmd_ping(fs::path dir, std::string peer);
Task<CmdResult> cmd_vpn(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_mount(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_unforward(fs::path dir, Args args);
Task<CmdResult> cmd_desktop(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_remote_wake(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_power(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_spawn(fs::path dir, std::string peer, Args args);

// ---- version, account, mount list, USB driver
// ---------------------------------------------------------

// "本机后台 …" for a status reply, "本机后台没连上" without one.
std::string format_daemon_version(const std::optional<nlohmann::json>& status);
std::string format_devices(const nlohmann::json& devices);
std::string format_mounts(const nlohmann::json& reply);
Task<CmdResult> cmd_version(fs::path dir);
Task<CmdResult> cmd_account(fs::path dir, Args args);
Task<CmdResult> cmd_mounts(fs::path dir, bool json);
Task<CmdResult> cmd_usb_install(fs::path dir);

// ---- passwords
// ------------------------------------------------------------------------------------------

Task<CmdResult> cmd_otp(fs::path dir, Args args);
Task<CmdResult> cmd_passwd(fs::path dir, Args args);
// "固定密码关了（…）" or "固定密码设好了：…" for the settings reply.
std::string format_passwd_done(bool cleared, const nlohmann::json& reply);
// "密码至少 8 位…" for a non-empty password of fewer than 8 characters.
Result<void> check_password_length(std::string_view password);

// ---- key pair and authorized_keys
// -------------------------------------------------------------------

Task<CmdResult> cmd_key(fs::path dir, Args args);
CmdResult cmd_authorize(const fs::path& dir, const Args& args);

// ---- configuration
// ------------------------------------------------------------------------------------

Result<bool> parse_on_off(const std::optional<std::string>& word);
// The patch of one `config` command line; none for a read. `export add|rm` needs the current
// list first and is planned by plan_export_change.
struct ConfigPlan {
  bool json = false;
  std::vector<std::string> words;  // the arguments without "--json"
  std::optional<nlohmann::json> patch;
  bool export_change = false;
  std::string export_dir;  // the directory text of export add / rm
};
Result<ConfigPlan> plan_config(const Args& args);
// The `exports` patch for export add / rm over the current settings reply.
Result<nlohmann::json> plan_export_change(const ConfigPlan& plan, const nlohmann::json& current);
// The change message (standard error), empty when nothing changed.
std::string format_config_change(const ConfigPlan& plan, const nlohmann::json& reply);
std::string format_config_view(const nlohmann::json& reply, std::string_view id);
Task<CmdResult> cmd_config(fs::path dir, Args args);

// ---- status report and connection log
// -----------------------------------------------------------------

std::string format_status_report(const nlohmann::json& reply);
Task<CmdResult> cmd_status(fs::path dir, bool json);
std::uint64_t log_count(const Args& args);
std::string format_log_entry(const nlohmann::json& entry);
Task<CmdResult> cmd_log(fs::path dir, Args args);

// ---- forwards
// ------------------------------------------------------------------------------------------

Result<tolva::ipc::Forward> parse_forward_spec(std::string_view peer, std::string_view spec,
                                               bool keep);
std::string format_forward_started(const tolva::ipc::Forward& forward);
std::string format_forwards(const nlohmann::json& reply);
Task<CmdResult> cmd_forward(fs::path dir, std::string peer, std::string spec, bool keep);
Task<CmdResult> cmd_forwards(fs::path dir);

// ---- serial ports
// ----------------------------------------------------------------------------------------

struct PortInfo {
  std::string path;
  std::string by_id;
  std::string name;
};
Result<std::vector<PortInfo>> parse_port_list(std::string_view text);
std::string format_ports(const std::vector<PortInfo>& ports, bool json);
// "cannot make an empty path absolute" for the empty text.
Result<std::string> absolute_local_path(std::string_view path);
Result<tolva::ipc::Serial> parse_serial_args(std::string_view peer, const Args& args);
// Standard output and standard error of a started serial link.
std::pair<std::string, std::string> format_serial_started(std::string_view peer,
                                                          const nlohmann::json& why);
std::string format_serials(const nlohmann::json& reply);
std::vector<PortInfo> local_serial_ports();
Task<CmdResult> cmd_serial(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_serials(fs::path dir);
Task<CmdResult> cmd_unserial(fs::path dir, std::optional<std::string> path);

// ---- USB
// ----------------------------------------------------------------------------------------------

struct UsbDev {
  std::string busid;
  std::string vid_pid;
  std::string name;
  std::string speed;
  std::string driver;
};
Result<std::vector<UsbDev>> parse_usb_list(std::string_view text);
std::string format_usb_devs(const std::vector<UsbDev>& devs, bool json);
std::string format_usb_attached(std::string_view peer, const nlohmann::json& why);
std::string format_usbs(const nlohmann::json& reply);
// This machine's shareable devices as the share tool reports them, and the missing-driver hint.
std::vector<UsbDev> local_usb_devices();
std::optional<std::string> usbipd_missing_hint();
Task<CmdResult> cmd_usb(fs::path dir, std::string peer, Args args);
Task<CmdResult> cmd_usbs(fs::path dir);
Task<CmdResult> cmd_usb_detach(fs::path dir, std::optional<std::string> which);

// ---- wake and unmount
// -------------------------------------------------------------------------------------

Result<tolva::ipc::Wake> parse_wake_args(const Args& args);
std::string format_wake(std::string_view target, const nlohmann::json& reply);
Task<CmdResult> cmd_wake(fs::path dir, Args args);
Task<CmdResult> cmd_umount(fs::path dir, std::optional<std::string> path);

}  // namespace vqs
