// tolva.log of the daemon inside the application's process, set up once per process.
#include "tolva-ffi/inproc_log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-net/version.hpp"

namespace tolva::ffi {

namespace fs = std::filesystem;

namespace {

struct LogFile {
  std::mutex mutex;
  int fd = -1;
};

// The library's log file, set once and never closed: the daemon may log until the process ends.
std::atomic<LogFile*> g_log_file{nullptr};

std::terminate_handler g_previous_terminate = nullptr;

// Loops because write may take only part of the text: of 100 bytes with 60 taken, the next round
// sends the other 40. An interrupted call is repeated.
void write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the line is lost, the next one tries again
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Every event becomes one line, handed over whole so that lines of concurrent events never mix.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    append_to_log_file(std::string_view(line.data(), line.size()));
  }
  void flush_() override {}
};

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == '\0') return "?";
  return name;
}

// A terminate handler must not return or throw, hence the catch-all and the final abort. With no
// exception in flight, as when a joinable std::thread is destroyed, the log gets the plain text
// "std::terminate".
[[noreturn]] void terminate_hook() {
  try {
    std::string what = "std::terminate";
    if (std::exception_ptr failure = std::current_exception()) {
      std::string message = panic_message(failure);
      what = message.empty() ? std::string("未捕获的异常") : std::move(message);
    }
    log_internal_failure(current_thread_name(), what);
  } catch (...) {
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void set_up(const fs::path& dir) {
  const int fd = open_in_process_log(dir);
  // Without a file neither the logger nor the terminate hook is installed, and the host's own stay
  // as they are.
  if (fd < 0) return;
  auto* file = new LogFile;
  file->fd = fd;
  LogFile* expected = nullptr;
  // The file is published before the logger is installed, because the sink and the notice below
  // reach it through this pointer and would write nothing while it is null.
  if (!g_log_file.compare_exchange_strong(expected, file)) {
    ::close(fd);
    delete file;
  }
  auto logger = std::make_shared<spdlog::logger>("tolva", std::make_shared<LogFileSink>());
  if (install_process_logger(std::move(logger))) {
    // Directives that name no known level leave the default in place.
    if (const char* filter = std::getenv("TOLVA_LOG")) spdlog::cfg::helpers::load_levels(filter);
  } else {
    append_to_log_file("spdlog 已经被别处设过：后台的日志不进 tolva.log\n");
  }
  g_previous_terminate = std::set_terminate(terminate_hook);
}

}  // namespace

int open_in_process_log(const fs::path& dir) {
  const fs::path path = dir / "tolva.log";
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  // A file of exactly 2097152 bytes stays; one byte more and it moves, replacing an older
  // tolva.log.1. A missing file sets ec and skips the move; after a failed move the old file is
  // appended to.
  if (!ec && size > kLogKeepBytes) fs::rename(path, dir / "tolva.log.1", ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  write_whole(fd, fmt::format("---- tolva-ffi {} 起来 ----\n", vq::kVersion));
  return fd;
}

void init_in_process_log(const fs::path& dir) {
  // Later directories are ignored: a daemon started next for another directory keeps logging to
  // the first one's file.
  static std::once_flag once;
  std::call_once(once, [&] { set_up(dir); });
}

void append_to_log_file(std::string_view text) {
  LogFile* file = g_log_file.load();
  if (file == nullptr) return;
  // One text may need several writes, so the lock covers them all; otherwise another thread's line
  // could land in between.
  std::lock_guard lock(file->mutex);
  write_whole(file->fd, text);
}

void log_internal_failure(std::string_view thread, std::string_view what) {
  auto log = target_logger("tolva_ffi");
  if (log->should_log(spdlog::level::err)) log->error("panic（线程 {}）：{}", thread, what);
}

}  // namespace tolva::ffi
