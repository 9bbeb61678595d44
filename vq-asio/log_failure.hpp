// A co_spawn completion handler that logs a task's failure with the task's name.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace vq::aio {

// Whether a task ended by its cancellation (operation_aborted at a wait), which is no failure.
bool is_cancellation(std::exception_ptr e);

// For co_spawn: an exception other than the task's cancellation is logged as a warning,
// "<name>出错：<what>", on `logger` (the default logger when null). The task's value is ignored.
class LogFailure {
 public:
  explicit LogFailure(std::string name, std::shared_ptr<spdlog::logger> logger = nullptr)
      : name_(std::move(name)), logger_(std::move(logger)) {}

  void operator()(std::exception_ptr e) const;
  template <class T>
  void operator()(std::exception_ptr e, T&&) const {
    (*this)(e);
  }

 private:
  std::string name_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vq::aio
