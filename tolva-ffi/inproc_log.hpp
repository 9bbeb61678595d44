// tolva.log of the daemon that runs inside the application's process: set up once per
// process, by the first start that goes on to run a daemon.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tolva::ffi {

// A log larger than this is moved to tolva.log.1 when the process first opens it.
inline constexpr std::uintmax_t kLogKeepBytes = 2 * 1024 * 1024;

// Moves an oversized tolva.log of `dir` aside, opens it for appending and writes the first
// line. The descriptor, or -1 when the file cannot be opened.
int open_in_process_log(const std::filesystem::path& dir);

// The first call in the process sets the log up for `dir`; every later call returns at once.
// Never fails: without a log file the daemon's lines go wherever the host sends them.
void init_in_process_log(const std::filesystem::path& dir);

// The whole text in one write at the end of the log file; nothing before the set-up.
void append_to_log_file(std::string_view text);

// An internal failure of some thread, at error level.
void log_internal_failure(std::string_view thread, std::string_view what);

}  // namespace tolva::ffi
