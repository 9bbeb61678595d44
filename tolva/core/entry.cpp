// The program entry without a running daemon: arguments, the data directory rule and the refusals.
#include "tolva/core/entry.hpp"

#include <cstdlib>
#include <system_error>

namespace tolva {

namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

Result<std::optional<std::string>> parse_console_args(const std::vector<std::string>& args) {
  std::optional<std::string> dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--dir")
      return Error::msg("不认识的参数 " + args[i] + "（tolva [--dir 配置目录]）");
    if (i + 1 == args.size()) return Error::msg("--dir 要目录");
    dir = args[++i];
  }
  return dir;
}

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool service_installed() {
  std::error_code ec;
  for (const char* unit : {"/etc/systemd/system/tolva.service", "/lib/systemd/system/tolva.service",
                           "/usr/lib/systemd/system/tolva.service"}) {
    if (fs::exists(unit, ec)) return true;
  }
  return false;
}

Result<fs::path> resolve_data_dir(const std::optional<std::string>& dir_arg,
                                  const std::optional<std::string>& tolva_dir) {
  if (dir_arg) return fs::path(*dir_arg);
  if (tolva_dir) {
    if (tolva_dir->empty()) return fs::current_path();
    return fs::path(*tolva_dir);
  }
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return fs::path(*xdg) / "tolva";
  }
  if (auto home = env_value("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "tolva";
  }
  return Error::msg("找不到配置目录（没有 HOME）：用 --dir 指一个");
}

Result<void> agent_entry(const std::vector<std::string>&) {
  return Error::msg("tolva agent 还不能用：这个版本没有会话代理");
}

Result<void> service_command(const std::vector<std::string>&) {
  return Error::msg("tolva service 还不能用：这个版本没有系统服务");
}

}  // namespace tolva
