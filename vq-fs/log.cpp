// Target loggers sharing the default logger's output, made again when that output was replaced
// (tests capture it).
#include "vq-fs/log.hpp"

#include <mutex>

#include <spdlog/spdlog.h>

namespace vq::fs {

std::shared_ptr<spdlog::logger> fs_log(const std::string& target) {
  static std::mutex m;
  std::lock_guard lock(m);
  auto base = spdlog::default_logger();
  if (auto found = spdlog::get(target)) {
    if (found->sinks() == base->sinks()) return found;
    spdlog::drop(target);
  }
  auto logger =
      std::make_shared<spdlog::logger>(target, base->sinks().begin(), base->sinks().end());
  logger->set_level(base->level());
  spdlog::initialize_logger(logger);
  return logger;
}

}  // namespace vq::fs
