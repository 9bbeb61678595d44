// The program entry without a running daemon: arguments, the data directory rule and the refusals.
#include "tolva/core/entry.hpp"

#include <cstdlib>
#include <system_error>

#include "tolva/core/pipe.hpp"
#include "tolva/core/service.hpp"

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

namespace {

fs::path absolute_or_given(const std::string& dir) {
  std::error_code ec;
  if (dir.empty()) {
    fs::path here = fs::current_path(ec);
    return ec ? fs::path() : here;
  }
  fs::path absolute = fs::absolute(fs::path(dir), ec);
  return ec ? fs::path(dir) : absolute;
}

}  // namespace

fs::path resolve_data_dir(const std::optional<std::string>& dir_arg,
                          const std::optional<std::string>& tolva_dir,
                          const std::function<bool()>& installed) {
  if (dir_arg) return absolute_or_given(*dir_arg);
  if (tolva_dir) return absolute_or_given(*tolva_dir);
  if (installed && installed()) return service_data_dir();
  // The user's configuration directory stands where other systems keep APPDATA.
  if (auto xdg = env_value("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    return fs::path(*xdg) / "tolva";
  }
  if (auto home = env_value("HOME"); home && !home->empty()) {
    return fs::path(*home) / ".config" / "tolva";
  }
  return absolute_or_given("tolva");
}

fs::path resolve_data_dir(const std::optional<std::string>& dir_arg,
                          const std::optional<std::string>& tolva_dir) {
  return resolve_data_dir(dir_arg, tolva_dir, [] { return service_installed(); });
}

}  // namespace tolva
