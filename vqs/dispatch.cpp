// The command grammar: the --dir option, the global and per-peer tables, the peer password.
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

#include "tolva/core/entry.hpp"
#include "vq-net/text.hpp"
#include "vqs/clip.hpp"
#include "vqs/commands.hpp"
#include "vqs/copy.hpp"
#include "vqs/mcp.hpp"
#include "vqs/shell.hpp"
#include "vqs/sync.hpp"

namespace vqs {

std::optional<std::string> at(const Args& a, std::size_t i) {
  if (i < a.size()) return a[i];
  return std::nullopt;
}

bool has(const Args& a, std::string_view word) {
  for (const auto& x : a) {
    if (x == word) return true;
  }
  return false;
}

namespace {

struct ProgramArgs {
  Args args;
  std::string path;
};

ProgramArgs& program_args() {
  static ProgramArgs slot;
  return slot;
}

Args after(const Args& a, std::size_t i) {
  if (i >= a.size()) return {};
  return Args(a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
}

}  // namespace

void set_program_args(Args args, std::string program_path) {
  program_args() = ProgramArgs{std::move(args), std::move(program_path)};
}

std::optional<CommandLine> take_dir_option(Args args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--dir") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    line.dir = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
               args.begin() + static_cast<std::ptrdiff_t>(i + 2));
    break;
  }
  line.args = std::move(args);
  return line;
}

fs::path resolve_vqs_dir(const std::optional<std::string>& explicit_dir) {
  // The daemon's rule, with empty values counting as none.
  std::optional<std::string> dir = explicit_dir;
  if (dir && dir->empty()) dir.reset();
  std::optional<std::string> env = tolva::env_value("TOLVA_DIR");
  if (env && env->empty()) env.reset();
  return tolva::resolve_data_dir(dir, env);
}

Result<std::uint64_t> parse_session_number(std::string_view text) {
  auto n = parse_unsigned_opt(text, UINT64_MAX);
  if (!n) return Error::msg("会话号要是数字：" + std::string(text));
  return *n;
}

namespace {

Result<std::string> read_line_from_stdin() {
  std::string line;
  while (true) {
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return vq::Error::os(err, std::system_category().message(err));
    }
    if (n == 0) break;
    line += c;
    if (c == '\n') break;
  }
  if (!vq::valid_utf8(line)) return Error::msg("stream did not contain valid UTF-8");
  return line;
}

}  // namespace

Result<std::string> read_stdin_line() { return read_line_from_stdin(); }

Result<std::string> read_console_password(std::string_view prompt) {
  std::cerr << prompt;
  std::cerr.flush();
  if (!std::cerr) return Error::msg("写不了标准错误");
  termios saved{};
  bool restore = false;
  if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // A terminal that refuses the change is read with echo.
    restore = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
  }
  Result<std::string> line = read_line_from_stdin();
  if (restore) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  std::cerr << "\n";
  if (!line) return line.error();
  return strip_line_end(std::move(*line));
}

Task<CmdResult> cmd_auth(fs::path dir, std::string peer) {
  std::optional<std::string> password = peer_password_from_env();
  if (!password) {
    // Without a terminal the read would give an empty password, and every wrong proof counts
    // towards the peer's lock-out.
    if (isatty(STDIN_FILENO) != 1) {
      co_return Error::msg("不在终端里：用 VQS_PASSWORD=密码 vqs " + peer +
                           " auth，从环境变量给密码");
    }
    Result<std::string> typed = read_console_password(peer + " 的密码：");
    if (!typed) co_return typed.error();
    password = std::move(*typed);
  }
  Result<void> done = co_await auth_request(dir, peer, std::move(*password));
  if (!done) co_return done.error();
  std::cerr << "密码对了（本机后台记在内存里，重启前连 " << peer << " 不用再输）\n";
  co_return 0;
}

namespace {

Task<CmdResult> dispatch_global_usb(fs::path dir, const Args& a) {
  std::optional<std::string> second = at(a, 1);
  if (!second) co_return co_await cmd_usbs(dir);
  if (*second == "list") {
    if (auto hint = usbipd_missing_hint()) std::cerr << *hint << "\n";
    std::cout << format_usb_devs(local_usb_devices(), json_flag(a));
    co_return 0;
  }
  if (*second == "detach") co_return co_await cmd_usb_detach(dir, at(a, 2));
  if (*second == "install") co_return co_await cmd_usb_install(dir);
  usage_exit();
}

Task<CmdResult> dispatch_shell(fs::path dir, std::string peer, const Args& rest) {
  constexpr std::string_view kShellUsage =
      "用法：vqs <ID> shell | shell --list [--json] | shell --attach <号> | shell --close <号> | "
      "shell -c \"命令\"";
  if (rest.empty()) co_return co_await cmd_shell(dir, peer, std::nullopt);
  const std::string& first = rest[0];
  if (first == "-c" && rest.size() >= 2) co_return co_await cmd_shell_run(dir, peer, rest[1]);
  if (first == "--list")
    co_return co_await cmd_shell_list(dir, peer, json_flag(program_args().args));
  if ((first == "--attach" || first == "--close") && rest.size() >= 2) {
    Result<std::uint64_t> id = parse_session_number(rest[1]);
    if (!id) co_return id.error();
    if (first == "--attach") co_return co_await cmd_shell(dir, peer, *id);
    co_return co_await cmd_shell_close(dir, peer, *id);
  }
  co_return Error::msg(std::string(kShellUsage));
}

Task<CmdResult> run_clip(fs::path dir, std::string peer, std::optional<std::string> action,
                         std::optional<std::string> arg) {
  co_return co_await cmd_clip(std::move(dir), std::move(peer), std::move(action), std::move(arg),
                              image_arg_after_flag(program_args().args));
}

// The second name of `clip`; file names reach it through its environment variables.
Task<CmdResult> dispatch_clipboard(fs::path dir, std::string peer, const Args& rest) {
  std::optional<std::string> first = at(rest, 0);
  if (!first || *first == "get") co_return co_await run_clip(dir, peer, "get", std::nullopt);
  if (*first == "set") co_return co_await run_clip(dir, peer, "set", at(rest, 1));
  if (*first == "get-image") {
    if (std::optional<std::string> file = at(rest, 1)) ::setenv("VQS_CLIP_OUT", file->c_str(), 1);
    co_return co_await run_clip(dir, peer, "get", std::nullopt);
  }
  if (*first == "set-image") {
    if (rest.size() < 2) co_return Error::msg("set-image 后面要图片文件");
    ::setenv("VQS_CLIP_IMAGE", rest[1].c_str(), 1);
    co_return co_await run_clip(dir, peer, "set", std::string("--image"));
  }
  co_return Error::msg("clipboard 只认 get / set / get-image / set-image，不认识 " + *first);
}

Task<CmdResult> run_peer_command(fs::path dir, const Args& a);

// VQS_PASSWORD is proved first; when the peer does not take it, the command still runs, as a
// peer that lets this device in by its key needs no password: a stale variable then only costs a
// note. Where the command too is refused for want of a password, the password's own refusal is
// the cause to tell.
Task<CmdResult> dispatch_peer(fs::path dir, const Args& a) {
  std::optional<std::string> password = peer_password_from_env();
  if (!password || at(a, 1) == "auth") co_return co_await run_peer_command(dir, a);
  Result<void> handed = co_await auth_request(dir, a[0], *password);
  if (handed) co_return co_await run_peer_command(dir, a);
  CmdResult without = co_await run_peer_command(dir, a);
  if (!without) {
    if (without.error().text().find("要密码") != std::string::npos) co_return handed.error();
    co_return without;
  }
  std::cerr << "vqs：VQS_PASSWORD 的密码对方没认（" << escape_controls(handed.error().text())
            << "），没用它\n";
  co_return without;
}

Task<CmdResult> run_peer_command(fs::path dir, const Args& a) {
  std::string peer = a[0];
  std::optional<std::string> word = at(a, 1);
  if (!word) usage_exit();
  const Args rest = after(a, 2);
  const std::string& w = *word;
  const bool json = json_flag(a);

  if (w == "ls") {
    std::string path = "~";
    for (const auto& r : rest) {
      if (r != "--json") {
        path = r;
        break;
      }
    }
    co_return co_await cmd_ls(dir, peer, path, json);
  }
  if (w == "cp") {
    if (rest.size() < 2)
      co_return Error::msg("用法：vqs <ID> cp <源> <目标>（对方的路径前面加冒号）");
    co_return co_await cmd_cp(dir, peer, rest[0], rest[1]);
  }
  if (w == "vpn") co_return co_await cmd_vpn(dir, peer, rest);
  if (w == "key" || w == "info" || w == "move" || w == "type" || w == "click" || w == "scroll" ||
      w == "screenshot") {
    co_return co_await cmd_gui(dir, peer, w, rest);
  }
  if (w == "usb") co_return co_await cmd_usb(dir, peer, rest);
  if (w == "ping") co_return co_await cmd_ping(dir, peer);
  if (w == "sync") co_return co_await cmd_sync(dir, peer, rest);
  if (w == "send") co_return co_await cmd_send(dir, peer, rest);
  if (w == "auth") co_return co_await cmd_auth(dir, peer);
  if (w == "clip") {
    if (at(rest, 0) == "history") co_return co_await cmd_clip_history(dir, peer, after(rest, 1));
    co_return co_await run_clip(dir, peer, at(rest, 0), at(rest, 1));
  }
  if (w == "wake") co_return co_await cmd_remote_wake(dir, peer, rest);
  if (w == "shell") co_return co_await dispatch_shell(dir, peer, rest);
  if (w == "power") co_return co_await cmd_power(dir, peer, rest);
  if (w == "spawn") co_return co_await cmd_spawn(dir, peer, rest);
  if (w == "mount") co_return co_await cmd_mount(dir, peer, rest);
  if (w == "serial") co_return co_await cmd_serial(dir, peer, rest);
  if (w == "umount") co_return co_await cmd_umount(dir, at(rest, 0));
  if (w == "unserial") co_return co_await cmd_unserial(dir, at(rest, 0));
  if (w == "forward") {
    bool keep = false;
    std::optional<std::string> spec;
    for (const auto& r : rest) {
      if (r == "--keep") keep = true;
      if (!spec && !r.starts_with("--")) spec = r;
    }
    if (!spec) co_return co_await cmd_forwards(dir);
    co_return co_await cmd_forward(dir, peer, *spec, keep);
  }
  if (w == "unforward") co_return co_await cmd_unforward(dir, rest);
  if (w == "desktop") co_return co_await cmd_desktop(dir, peer, rest);
  if (w == "clipboard") co_return co_await dispatch_clipboard(dir, peer, rest);
  usage_exit();
}

}  // namespace

Task<CmdResult> dispatch_command() {
  std::optional<CommandLine> line = take_dir_option(program_args().args);
  if (!line) usage_exit();
  fs::path dir = resolve_vqs_dir(line->dir);
  const Args& a = line->args;
  if (a.empty()) usage_exit();
  const std::string& first = a[0];
  const bool json = json_flag(a);

  if (first == "-h" || first == "--help") usage_exit();
  if (first == "-V" || first == "version" || first == "--version") {
    co_return co_await cmd_version(dir);
  }
  if (first == "status") co_return co_await cmd_status(dir, json);
  if (first == "otp") co_return co_await cmd_otp(dir, after(a, 1));
  if (first == "passwd") co_return co_await cmd_passwd(dir, after(a, 1));
  if (first == "key") co_return co_await cmd_key(dir, after(a, 1));
  if (first == "authorize") co_return cmd_authorize(dir, after(a, 1));
  if (first == "config") co_return co_await cmd_config(dir, after(a, 1));
  if (first == "log") co_return co_await cmd_log(dir, a);
  if (first == "wake") co_return co_await cmd_wake(dir, a);
  if (first == "login" || first == "logout" || first == "devices" || first == "account") {
    co_return co_await cmd_account(dir, a);
  }
  if (first == "mount") co_return co_await cmd_mounts(dir, json);
  if (first == "umount") co_return co_await cmd_umount(dir, at(a, 1));
  if (first == "unserial") co_return co_await cmd_unserial(dir, at(a, 1));
  if (first == "usb") co_return co_await dispatch_global_usb(dir, a);
  if (first == "serial") {
    std::optional<std::string> second = at(a, 1);
    if (!second) co_return co_await cmd_serials(dir);
    if (*second == "list") {
      std::cout << format_ports(local_serial_ports(), json);
      co_return 0;
    }
    usage_exit();
  }
  if (first == "mcp") {
    if (program_args().path.empty()) {
      co_return Error::msg("no program path").context("找不到 vqs 自己在哪");
    }
    // Always the server's own directory first: a tool's "--dir" value cannot redirect a child.
    Args base{"--dir", dir.string()};
    co_return co_await mcp_serve_stdio(program_args().path, std::move(base));
  }
  if (first == "clip" && at(a, 1) == "history") {
    co_return co_await cmd_clip_history(dir, std::nullopt, after(a, 2));
  }
  co_return co_await dispatch_peer(dir, a);
}

}  // namespace vqs
