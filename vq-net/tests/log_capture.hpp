// Routes the default logger into a string ("level message" per line) while it lives.
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace vq::test {

// Swaps spdlog's process-wide default logger on construction and puts the earlier one back on
// destruction, so nested captures must end in reverse order.
class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug)
      : previous_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(level);
    spdlog::set_default_logger(logger);
  }
  // The sink holds only a reference to out_, so the default logger has to be switched back before
  // the members are destroyed.
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // Only the end of the line is anchored: after "info ready" is logged, "ready" matches too, but
  // "info" does not.
  bool has(const std::string& line) const { return text().find(line + "\n") != std::string::npos; }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vq::test
