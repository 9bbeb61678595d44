// Process logging for every role of tolva: the line format, console, rotating file, version text.
#include "tolva/core/daemon_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/cfg/env.h>
#include <spdlog/cfg/helpers.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "vq-net/text.hpp"
#include "vq-net/version.hpp"

namespace tolva {

namespace fs = std::filesystem;

// The release's short source revision, as the version text names it.
constexpr std::string_view kReleaseRev = "ed07e3a";

std::string version_text() { return fmt::format("{}（{}）", vq::kVersion, kReleaseRev); }

namespace {

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "";
  }
}

// Appends the line; returns where the level word starts and ends, for colouring.
std::pair<std::size_t, std::size_t> append_line(std::string& out,
                                                std::chrono::system_clock::time_point time,
                                                spdlog::level::level_enum level,
                                                std::string_view target, std::string_view message) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  long long frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z ", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  const std::string_view word = level_word(level);
  out.append(5 - std::min<std::size_t>(5, word.size()), ' ');
  const std::size_t start = out.size();
  out += word;
  const std::size_t end = out.size();
  out += ' ';
  out += target;
  out += ": ";
  // Messages carry texts of peers, files and programs: whatever they hold stays on this line.
  out += vq::escape_controls(message);
  out += '\n';
  return {start, end};
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point time,
                            spdlog::level::level_enum level, std::string_view target,
                            std::string_view message) {
  std::string out;
  append_line(out, time, level, target, message);
  return out;
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  std::string line;
  auto [start, end] =
      append_line(line, std::chrono::time_point_cast<std::chrono::system_clock::duration>(msg.time),
                  msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                  std::string_view(msg.payload.data(), msg.payload.size()));
  msg.color_range_start = dest.size() + start;
  msg.color_range_end = dest.size() + end;
  dest.append(line.data(), line.data() + line.size());
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
  return std::make_unique<LineFormatter>();
}

bool console_colour(const std::optional<std::string>& no_color) {
  return !no_color || no_color->empty();
}

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

constexpr const char* kDefaultLogger = "tolva";

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}
bool installed = false;

// Process-wide like the log sinks it names: every run of the process logs into one file.
std::mutex path_mutex;
std::optional<fs::path> the_log_path;

// The log file: appended to, counted, and moved aside to "*.log.1" past 4 MiB.
class RotatingLogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RotatingLogSink(fs::path path) : path_(std::move(path)) { open(); }
  ~RotatingLogSink() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  // The start line, written before any event.
  void write_raw(std::string_view text) {
    std::lock_guard lock(mutex_);
    write_bytes(text);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    write_bytes(std::string_view(buf.data(), buf.size()));
  }
  void flush_() override {
    if (file_ != nullptr) std::fflush(file_);
  }

 private:
  void open() {
    // Owner only, also when an older file was more open; never inherited by a spawned program.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    file_ = nullptr;
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      file_ = ::fdopen(fd, "ab");
      if (file_ == nullptr) ::close(fd);
    }
    bytes_ = 0;
    std::error_code ec;
    if (file_ != nullptr) {
      const auto size = fs::file_size(path_, ec);
      if (!ec) bytes_ = size;
    }
  }

  void write_bytes(std::string_view text) {
    if (bytes_ > kLogRotateBytes && file_ != nullptr) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      fs::rename(path_, rotated_log_path(path_), ec);  // on failure the old file goes on
      open();
    }
    if (file_ == nullptr) return;
    const std::size_t n = std::fwrite(text.data(), 1, text.size(), file_);
    std::fflush(file_);
    bytes_ += n;
  }

  fs::path path_;
  std::FILE* file_ = nullptr;
  std::uint64_t bytes_ = 0;
};

void install_default(std::shared_ptr<spdlog::logger> logger) {
  logger->set_formatter(std::make_unique<LineFormatter>());
  spdlog::set_default_logger(logger);
  spdlog::set_formatter(std::make_unique<LineFormatter>());
  logger->flush_on(spdlog::level::trace);
  spdlog::flush_on(spdlog::level::trace);
}

}  // namespace

bool install_console_logging() {
  std::lock_guard lock(install_mutex());
  if (installed) return false;
  installed = true;
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
      console_colour(env_text("NO_COLOR")) ? spdlog::color_mode::automatic
                                           : spdlog::color_mode::never);
  spdlog::set_level(spdlog::level::info);
  auto logger = std::make_shared<spdlog::logger>(kDefaultLogger, sink);
  install_default(logger);
  spdlog::cfg::load_env_levels();
  return true;
}

void init_process_log(const fs::path& path) {
  {
    std::lock_guard lock(install_mutex());
    if (!installed) {
      installed = true;
      auto sink = std::make_shared<RotatingLogSink>(path);
      sink->write_raw(fmt::format("---- tolva {} 起来（进程 {}）----\n", vq::kVersion, ::getpid()));
      spdlog::set_level(spdlog::level::info);
      auto logger = std::make_shared<spdlog::logger>(kDefaultLogger, sink);
      install_default(logger);
      if (auto filter = env_text("TOLVA_LOG")) spdlog::cfg::helpers::load_levels(*filter);
    }
  }
  std::lock_guard lock(path_mutex);
  if (!the_log_path) the_log_path = path;
}

bool install_process_logger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(install_mutex());
  const auto current = spdlog::default_logger();
  if (installed || (current != nullptr && !current->name().empty())) return false;
  installed = true;
  spdlog::set_level(spdlog::level::info);
  install_default(std::move(logger));
  return true;
}

std::optional<fs::path> log_path() {
  std::lock_guard lock(path_mutex);
  return the_log_path;
}

std::shared_ptr<spdlog::logger> target_logger(const std::string& name) {
  static std::mutex m;
  std::lock_guard lock(m);
  auto base = spdlog::default_logger();
  if (auto found = spdlog::get(name)) {
    if (found->sinks() == base->sinks()) return found;
    spdlog::drop(name);  // the default output was replaced (tests capture it)
  }
  auto logger = std::make_shared<spdlog::logger>(name, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  spdlog::initialize_logger(logger);
  return logger;
}

fs::path rotated_log_path(const fs::path& path) {
  fs::path out = path;
  out.replace_extension("log.1");
  return out;
}

}  // namespace tolva
