// The pieces of the program entry that do not need a running daemon: the argument grammar, the
// data directory rule, the refusals, and the role a later module fills (agent).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::string_view kHelperRefusal =
    "这个 Linux 版的 tolva 不用 tolva helper：内网穿透和 USB 转发由 tolva 自己做（要以 root "
    "起）";
inline constexpr std::string_view kServiceInstalledRefusal =
    "这台机器装了 tolva 系统服务（tolva service status 看），后台在服务里跑；vqs、界面连的就是"
    "它。要另起一个后台用 --dir 指一个别的目录";

// The console form's arguments (after the program name): the last `--dir` value, or none.
vq::Result<std::optional<std::string>> parse_console_args(const std::vector<std::string>& args);

std::optional<std::string> env_value(const char* name);

// The data directory of the console daemon, and the default one of vqs and the C library: the
// explicit directory when given; else `tolva_dir` (TOLVA_DIR as the caller takes it); either
// made absolute, empty meaning the current directory. Else the service's directory while the
// service is installed (`installed` is asked only then); else $XDG_CONFIG_HOME/tolva, else
// ~/.config/tolva, else "tolva" in the current directory.
std::filesystem::path resolve_data_dir(const std::optional<std::string>& dir_arg,
                                       const std::optional<std::string>& tolva_dir,
                                       const std::function<bool()>& installed);
std::filesystem::path resolve_data_dir(const std::optional<std::string>& dir_arg,
                                       const std::optional<std::string>& tolva_dir);

// The agent roles (the session agent, the clipboard agent); in the daemon's library.
vq::Result<void> agent_entry(const std::vector<std::string>& args);

}  // namespace tolva
