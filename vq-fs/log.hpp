// The loggers of the remote file system's targets ("vq_fs", "vq_fs::server").
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace vq::fs {

// A logger named after the target that writes where the process's default logger writes.
std::shared_ptr<spdlog::logger> fs_log(const std::string& target);

}  // namespace vq::fs
