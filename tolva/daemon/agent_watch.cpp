// Two process routines of the session agent: following the service process that started it, and
// reading who runs the process at the other end of a local socket.
#include "tolva/daemon/agent_watch.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/system/error_code.hpp>
#include <spdlog/spdlog.h>

#include "tolva/linux/control_socket.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace {

[[noreturn]] void parent_gone(int pid) {
  spdlog::info("服务进程 {} 没了，采集子进程跟着退", pid);
  spdlog::default_logger()->flush();
  // Other threads may hold locks or be mid-frame: no unwinding, no exit handlers.
  _exit(0);
}

// Kernels before 5.3 have no process descriptors.
[[noreturn]] void watch_without_pidfd(int pid) {
  // The kernel's own signal covers a service that dies while this thread sleeps, if without the
  // log line; it only applies while the service is our parent.
  if (getppid() == pid) prctl(PR_SET_PDEATHSIG, SIGKILL);
  while (kill(pid, 0) == 0 || errno == EPERM) sleep(1);
  parent_gone(pid);
}

}  // namespace

void watch_parent_process(int pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    if (errno == ESRCH) parent_gone(pid);
    watch_without_pidfd(pid);
  }
  pollfd waiting{fd, POLLIN, 0};
  // The descriptor turns readable once the process has ended; signals may interrupt the wait.
  while (poll(&waiting, 1, -1) <= 0 || (waiting.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
  }
  parent_gone(pid);
}

vq::Result<TokenInfo> get_token_information(int fd) {
  errno = 0;
  std::optional<PeerCred> cred = socket_peer_cred(fd);
  if (!cred) return vq::msg::os_error(errno != 0 ? errno : ENOTCONN);
  // An unconnected socket, or a peer outside our process namespace, shows no process.
  if (cred->pid <= 0) return vq::msg::os_error(ENOTCONN);
  vq::Result<std::vector<unsigned>> groups = process_groups(*cred);
  if (!groups) return groups.error();
  return TokenInfo{*cred, std::move(*groups)};
}

}  // namespace tolva
