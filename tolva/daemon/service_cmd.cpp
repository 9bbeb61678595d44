// The command `tolva service …`: install, uninstall, start, stop, status.
#include "tolva/daemon/service_cmd.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/core/service.hpp"
#include "tolva/daemon/agent_pipe.hpp"
#include "tolva/daemon/service_main.hpp"
#include "tolva/linux/netsh.hpp"
#include "tolva/run/console_session.hpp"
#include "vq-net/replace_file.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

namespace {

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

std::string trim_white(std::string_view text) {
  const auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The id file as text, none when it cannot be read as UTF-8.
std::optional<std::string> device_id_text(const fs::path& dir) {
  std::optional<std::string> text = read_whole(dir / "id");
  if (!text || !vq::valid_utf8(*text)) return std::nullopt;
  return trim_white(*text);
}

Result<std::string> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::os(ec, ec.message()).context("tolva 程序在哪");
  return exe.string();
}

bool skipped_name(std::string_view name) {
  return name.starts_with("tolva.log") || name.starts_with("agent.log") || name.ends_with(".tmp") ||
         name.ends_with(".sock");
}

Result<void> copy_file_private(const fs::path& from, const fs::path& to) {
  std::optional<std::string> bytes = read_whole(from);
  if (!bytes) {
    const int err = errno != 0 ? errno : EIO;
    return Error::os(err, std::strerror(err)).context(fmt::format("拷 {}", from.string()));
  }
  if (Result<void> w = vq::write_synced(to, *bytes, 0600); !w) {
    return w.error().context(fmt::format("拷 {}", from.string()));
  }
  return {};
}

void print(std::ostream& out, const std::string& line) {
  out << line;
  out.flush();
}

Result<void> uninstall_steps(bool purge, std::ostream& out) {
  if (Result<void> removed = uninstall_service(); !removed) return removed;
  set_firewall_rule(std::nullopt, out);
  print(out, "tolva 服务删了\n");
  const fs::path dir = service_data_dir();
  if (purge) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return {};
    fs::remove_all(dir, ec);
    if (ec) return Error::os(ec, ec.message()).context(fmt::format("删 {}", dir.string()));
    print(out, fmt::format("配置 {} 也删了\n", dir.string()));
  } else {
    print(out, fmt::format("配置留在 {}（再装服务接着用，ID 不变）\n", dir.string()));
  }
  return {};
}

Result<void> install_arguments(const std::vector<std::string>& rest) {
  std::optional<std::string> old_dir;
  bool ui_autostart = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--migrate") {
      if (i + 1 == rest.size()) return Error::msg("--migrate 后面要旧的配置目录");
      old_dir = rest[++i];
    } else if (rest[i] == "--ui-autostart") {
      ui_autostart = true;
    } else {
      return Error::msg(fmt::format(
          "不认识的参数 {}（tolva service install [--migrate <旧配置目录>] [--ui-autostart]）",
          rest[i]));
    }
  }
  return service_install_command(old_dir, ui_autostart, std::cout);
}

}  // namespace

bool has_device_identity(const fs::path& dir) {
  std::error_code ec;
  return fs::exists(dir / "key.der", ec) && fs::exists(dir / "cert.der", ec);
}

std::string read_device_id(const fs::path& dir) { return device_id_text(dir).value_or("还没有"); }

Result<std::uint64_t> copy_data_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return Error::os(ec, ec.message()).context(fmt::format("读 {}", from.string()));
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error::os(ec, ec.message());
    const fs::path& source = it->path();
    const std::string name = vq::lossy_utf8(source.filename().string());
    if (skipped_name(name)) continue;
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
      const int err = errno;
      return Error::os(err, std::strerror(err)).context(fmt::format("拷 {}", source.string()));
    }
    if (S_ISLNK(st.st_mode)) continue;
    const fs::path target = to / source.filename();
    if (S_ISDIR(st.st_mode)) {
      fs::create_directories(target, ec);
      if (ec) return Error::os(ec, ec.message()).context(fmt::format("建 {}", target.string()));
      ::chmod(target.c_str(), 0700);
      Result<std::uint64_t> inner = copy_data_tree(source, target);
      if (!inner) return inner.error();
      count += *inner;
    } else if (S_ISREG(st.st_mode)) {
      if (Result<void> copied = copy_file_private(source, target); !copied) return copied.error();
      ++count;
    }
  }
  if (ec) return Error::os(ec, ec.message());
  return count;
}

Result<void> set_ui_autostart(const fs::path& dir) {
  return rewrite_config(dir, [](nlohmann::json& value) {
    nlohmann::json& ui = value["ui"];
    if (!ui.is_object()) ui = nlohmann::json::object();
    ui["autostart"] = true;
  });
}

void set_firewall_rule(const std::optional<std::string>& program, std::ostream& out) {
  (void)run_netsh({"advfirewall", "firewall", "delete", "rule", "name=tolva"});
  if (!program) return;
  const bool added =
      run_netsh({"advfirewall", "firewall", "add", "rule", "name=tolva", "dir=in", "action=allow",
                 "program=" + *program, "enable=yes", "profile=any"});
  if (!added) print(out, "注意：没加上防火墙规则（局域网直连可能不通）\n");
}

Result<void> service_install_command(const std::optional<std::string>& old_dir, bool ui_autostart,
                                     std::ostream& out) {
  Result<std::string> program = running_program();
  if (!program) return program.error();
  // What the install and a migration write is the service's alone.
  ::umask(077);
  const fs::path dir = service_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::os(ec, ec.message()).context(fmt::format("建 {}", dir.string()));
  if (Result<void> acl = set_data_dir_acl(dir); !acl) {
    return acl.error().context("设配置目录的权限（要管理员）");
  }
  if (old_dir) {
    const fs::path old(*old_dir);
    if (has_device_identity(dir)) {
      print(out, fmt::format("{} 里已经有设备身份（ID {}），不从 {} 拷\n", dir.string(),
                             read_device_id(dir), *old_dir));
    } else if (!has_device_identity(old)) {
      print(out,
            fmt::format("{} 里没有设备身份，不拷（服务第一次起来会注册一台新设备）\n", *old_dir));
    } else {
      Result<std::uint64_t> copied = copy_data_tree(old, dir);
      if (!copied) return copied.error();
      if (Result<void> w = vq::write_synced(dir / "migrated_from.txt", *old_dir + "\n", 0600); !w) {
        return w.error().context(fmt::format("写 {}", (dir / "migrated_from.txt").string()));
      }
      print(out, fmt::format("从 {} 拷过来 {} 个文件（ID {}）；原来的目录留着没动\n", *old_dir,
                             *copied, read_device_id(dir)));
    }
  }
  if (!fs::exists(config_path(dir), ec)) {
    if (Result<void> made = create_default_config(dir); !made) return made.error();
    print(out, "写了一份新的 tolva.json\n");
  }
  if (ui_autostart) {
    if (Result<void> set = set_ui_autostart(dir); !set) {
      print(out, fmt::format("注意：界面设置里的「开机自启」没记上：{}\n", full_text(set.error())));
    }
  }
  if (Result<void> stopped = stop_service(); !stopped) return stopped;
  if (Result<void> installed = install_service(*program); !installed) return installed;
  set_firewall_rule(*program, out);
  if (Result<void> started = start_service(); !started) return started;
  target_logger("tolva")->info("tolva 服务装好了：{}", *program);
  print(out, fmt::format("tolva 服务装好、起来了：程序 {}，配置 {}，ID {}\n", *program,
                         dir.string(), read_device_id(dir)));
  // No group policy here: the note about SoftwareSASGeneration has nothing to point at.
  return {};
}

nlohmann::json service_status_report() {
  nlohmann::json record = nlohmann::json::object();
  record["name"] = std::string(kServiceName);
  record["dir"] = service_data_dir().string();
  if (std::optional<AgentInfo> agent = current_agent()) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::steady_clock::now() - agent->started)
                          .count();
    record["agent"] = {{"pid", agent->pid}, {"session", agent->session}, {"secs", secs}};
  } else {
    record["agent"] = nullptr;
  }
  const std::optional<std::uint32_t> console =
      console_session_number(make_console_sessions()->read());
  record["console_session"] = console ? nlohmann::json(*console) : nlohmann::json(nullptr);
  // There is no Ctrl+Alt+Del policy value here.
  record["sas_policy"] = nullptr;
  return record;
}

std::string service_status_text() {
  std::string out;
  const ServiceState state = service_state();
  const ServiceStatus status = service_running_pid();
  out += fmt::format("服务：{}{}\n", service_state_name(state),
                     status.running ? fmt::format("（进程 {}）", status.pid) : std::string());
  if (std::optional<std::string> program = service_program_path()) {
    out += fmt::format("程序：{}\n", *program);
  }
  const fs::path dir = service_data_dir();
  out += fmt::format("配置：{}（ID {}）\n", dir.string(),
                     device_id_text(dir).value_or("看不了：要管理员"));
  // There is no such policy value here.
  out += "Ctrl+Alt+Del 组策略 SoftwareSASGeneration：None（1 或 3 才让服务发）\n";
  return out;
}

Result<void> service_command(const std::vector<std::string>& args) {
  if (args.empty()) return run_service_dispatcher();
  const std::string& sub = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "stop") return stop_service();
  if (sub == "start") return start_service();
  if (sub == "status") {
    print(std::cout, service_status_text());
    return {};
  }
  if (sub == "install") return install_arguments(rest);
  if (sub == "uninstall") {
    bool purge = false;
    for (const std::string& a : rest) purge = purge || a == "--purge";
    return uninstall_steps(purge, std::cout);
  }
  return Error::msg(fmt::format(
      "不认识 tolva service {}（install [--migrate 目录] | uninstall [--purge] | start | stop | "
      "status）",
      sub));
}

}  // namespace tolva
