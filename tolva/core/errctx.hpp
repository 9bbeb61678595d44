// Errors with context (the phrase that names a failed action and its object) and the process
// log file: appending, counting and moving a grown file aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "vq-net/error.hpp"

namespace tolva {

// The phrases put in front of a failed step; the placeholder is the object.
enum class Ctx : std::uint8_t {
  path,          // "{}"
  read,          // "读 {}"
  write,         // "写 {}" (an atomic write names its temporary file)
  rename_to,     // "改名到 {}"
  read_config,   // "读 {}（至少要有 server、server_fp）"
  make_dirs,     // "建 {}"
  remove,        // "删 {}"
  remove_dir,    // "删目录 {}（只删空目录）"
  missing,       // "{} 不在"
  bad_format,    // "{} 格式不对"
  list,          // "列 {}"
  open,          // "打开 {}"
  append,        // "续写 {}"
  make_dir,      // "建目录 {}"
  make_log,      // "建日志 {}"
  copy,          // "拷 {}"
  run,           // "跑 {}"
  start,         // "起 {}"
  bind_udp,      // "绑 UDP 口 {}"
  listen_local,  // "本机监听 {}"
  unresolvable,  // "解析不了 {}"
  make_pipe,     // "建管道 {}"
  gateway,       // "连网关 {}"
};

std::string context_phrase(Ctx phrase, std::string_view object);

// A failed step's result under its phrase; a success passes unchanged and builds no phrase.
template <class T>
vq::Result<T> with_context(vq::Result<T> r, Ctx phrase, std::string_view object) {
  if (r) return r;
  return r.error().context(context_phrase(phrase, object));
}

vq::Result<void> write_context(vq::Result<void> r, const std::filesystem::path& path);
vq::Result<void> copy_context(vq::Result<void> r, const std::filesystem::path& path);

// An error shown in full, as `why` replies and log lines of the peer services show it: the
// message and, for each cause in turn, ": " and its message.
std::string full_text(const vq::Error& e);

// ---- log file --------------------------------------------------------------------------------

inline constexpr std::uint64_t kLogFileLimit = 4 * 1024 * 1024;

// One process log, owned by its sink; one block at a time.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  bool open() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  // Its size when opened plus every byte written since.
  std::uint64_t length() const { return length_; }

 private:
  friend LogFile open_log_file(const std::filesystem::path& path);
  friend vq::Result<std::size_t> write_log(LogFile& log, std::string_view bytes);

  int fd_ = -1;
  std::filesystem::path path_;
  std::uint64_t length_ = 0;
};

// Opens for appending, creating the file; a file that cannot be opened gives a closed state and
// every later block is dropped.
LogFile open_log_file(const std::filesystem::path& path);

// Writes one block; past 4 MiB the file first becomes "*.log.1" (replacing an older one) and a
// fresh file is opened. A closed log takes every block and drops it.
vq::Result<std::size_t> write_log(LogFile& log, std::string_view bytes);

}  // namespace tolva
