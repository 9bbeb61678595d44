// The pieces of the program entry that do not need a running daemon: the argument grammar, the
// data directory rule, the refusals, and the roles a later module fills (agent, service).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::string_view kHelperRefusal =
    "tolva helper 只在 Linux、macOS 上要（Windows 上内网穿透要「以管理员身份运行」tolva，USB "
    "转发还没做）";
inline constexpr std::string_view kServiceInstalledRefusal =
    "这台机器装了 tolva 系统服务（tolva service status 看），后台在服务里跑；vqs、界面连的就是"
    "它。要另起一个后台用 --dir 指一个别的目录";

// The console form's arguments (after the program name): the last `--dir` value, or none.
vq::Result<std::optional<std::string>> parse_console_args(const std::vector<std::string>& args);

std::optional<std::string> env_value(const char* name);

// Whether the system service is installed (on Linux: a tolva.service unit file exists).
bool service_installed();

// --dir when given; else TOLVA_DIR (empty: the current directory); else $XDG_CONFIG_HOME/tolva
// or ~/.config/tolva.
vq::Result<std::filesystem::path> resolve_data_dir(const std::optional<std::string>& dir_arg,
                                                   const std::optional<std::string>& tolva_dir);

// The agent and service roles; until the service module exists they say so.
vq::Result<void> agent_entry(const std::vector<std::string>& args);
vq::Result<void> service_command(const std::vector<std::string>& args);

}  // namespace tolva
