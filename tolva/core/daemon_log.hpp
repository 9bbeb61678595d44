// Process logging of every role of tolva: the one line format, the console set-up of the
// console daemon and the service commands, the rotating log file of the service and the agents,
// and the version text.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

namespace tolva {

// "1.0.28（ed07e3a）": the version and the short source revision.
std::string version_text();

// One line: UTC time in RFC 3339 with microseconds and "Z", the level right-aligned in five
// columns, the target, ": " and the message (which carries its key=value fields), its controls
// and bytes that are not UTF-8 escaped (vq::escape_controls): one event is always one line.
std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message);

// The spdlog formatter of that line; the logger's name is the target. It marks the level for
// colouring sinks.
class LineFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// The console filter is read from spdlog's own variable, SPDLOG_LEVEL.
inline constexpr const char* kConsoleFilterVar = "SPDLOG_LEVEL";

// Whether the console is coloured: not when NO_COLOR holds a non-empty value.
bool console_colour(const std::optional<std::string>& no_color);

// Logs to the standard output with the filter of SPDLOG_LEVEL (default: info). Fails with
// "Unable to install global subscriber" when called twice.
bool install_console_logging();

// Logs to the file at `path` (appending, rotated at 4 MiB to "*.log.1") with the filter of
// TOLVA_LOG, after writing the start line. A second set-up in the process is dropped silently.
// Never fails: an unopenable file discards every line.
void init_process_log(const std::filesystem::path& path);

// Makes `logger` the process's default logger with the line format and level info, unless the
// process's logging was set up already (by the calls above, this one, or a host that installed
// a default logger of its own): false then, and nothing changes.
bool install_process_logger(std::shared_ptr<spdlog::logger> logger);

// The log file of this process; none in the console daemon.
std::optional<std::filesystem::path> log_path();

// The logger of a target ("tolva::daemon"), sharing the default logger's output.
std::shared_ptr<spdlog::logger> target_logger(const std::string& name);

inline constexpr std::uint64_t kLogRotateBytes = 4 * 1024 * 1024;

// The older generation of a log file: its extension "log" becomes "log.1".
std::filesystem::path rotated_log_path(const std::filesystem::path& path);

}  // namespace tolva
