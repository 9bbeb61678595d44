// The process's limit of open descriptors, raised at the daemon's start.
#include "tolva/linux/fd_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "tolva/core/daemon_log.hpp"

namespace tolva {

void raise_descriptor_limit() {
  auto log = target_logger("tolva::daemon");
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log->warn("看不了打开文件数的上限：{}", std::strerror(errno));
    return;
  }
  if (limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log->warn("打开文件数的上限提不到 {}（还是 {}）：{}", limit.rlim_max, before,
              std::strerror(errno));
    return;
  }
  log->info("打开文件数的上限从 {} 提到了 {}", before, limit.rlim_max);
}

}  // namespace tolva
