// Socket diagnostics over netlink: one exact look-up by the four-tuple, then the process's fds.
#include "tolva/linux/sock_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace tolva {

namespace fs = std::filesystem;

std::optional<TcpSocketDiag> tcp_socket_diag(std::uint32_t from_addr, std::uint16_t from_port,
                                             std::uint32_t to_addr, std::uint16_t to_port) {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(from_port);
  msg.req.id.idiag_dport = htons(to_port);
  msg.req.id.idiag_src[0] = htonl(from_addr);
  msg.req.id.idiag_dst[0] = htonl(to_addr);
  msg.req.id.idiag_if = 0;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<TcpSocketDiag> found;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    const std::size_t total = n > 0 ? static_cast<std::size_t>(n) : 0;
    for (std::size_t at = 0; at + sizeof(nlmsghdr) <= total;) {
      nlmsghdr head{};
      std::memcpy(&head, buf + at, sizeof head);
      if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)) || head.nlmsg_len > total - at) {
        break;
      }
      inet_diag_msg d{};
      std::memcpy(&d, buf + at + NLMSG_HDRLEN, sizeof d);
      if (ntohs(d.id.idiag_sport) == from_port && ntohs(d.id.idiag_dport) == to_port) {
        found = TcpSocketDiag{d.idiag_uid, d.idiag_inode};
        break;
      }
      at += NLMSG_ALIGN(head.nlmsg_len);
    }
  }
  ::close(fd);
  return found;
}

std::optional<std::uint64_t> loopback_socket_inode(std::uint16_t local_port,
                                                   std::uint16_t remote_port) {
  std::optional<TcpSocketDiag> diag =
      tcp_socket_diag(INADDR_LOOPBACK, local_port, INADDR_LOOPBACK, remote_port);
  if (!diag || diag->inode == 0) return std::nullopt;
  return diag->inode;
}

bool process_holds_socket(int pid, std::uint64_t inode) {
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const fs::directory_entry& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const fs::path target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec && target.native() == wanted) return true;
  }
  return false;
}

}  // namespace tolva
