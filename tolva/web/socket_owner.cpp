// Owner lookup of loopback TCP sockets: an exact sock_diag query, with the procfs table as the
// fallback for kernels without it.
#include "tolva/web/socket_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tolva::web {

namespace {

using boost::asio::ip::tcp;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<unsigned> ask_sock_diag(const tcp::endpoint& from, const tcp::endpoint& to) {
  if (!from.address().is_v4() || !to.address().is_v4()) return std::nullopt;
  Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (sock.fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(from.port());
  ask.req.id.idiag_dport = htons(to.port());
  ask.req.id.idiag_src[0] = htonl(from.address().to_v4().to_uint());
  ask.req.id.idiag_dst[0] = htonl(to.address().to_v4().to_uint());
  ask.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(sock.fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof ask)) {
    return std::nullopt;
  }
  alignas(nlmsghdr) std::array<char, 8192> reply{};
  const ssize_t got = ::recv(sock.fd, reply.data(), reply.size(), 0);
  if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return std::nullopt;
  nlmsghdr head{};
  std::memcpy(&head, reply.data(), sizeof head);
  if (head.nlmsg_type != SOCK_DIAG_BY_FAMILY || head.nlmsg_len > static_cast<std::size_t>(got) ||
      head.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return std::nullopt;
  }
  inet_diag_msg msg{};
  std::memcpy(&msg, reply.data() + NLMSG_HDRLEN, sizeof msg);
  return msg.idiag_uid;
}

// The kernel writes the address as the hexadecimal of its 32 bits in memory order, the port in
// host order.
std::string proc_endpoint(const tcp::endpoint& ep) {
  const std::uint32_t raw = htonl(ep.address().to_v4().to_uint());
  return fmt::format("{:08X}:{:04X}", raw, ep.port());
}

}  // namespace

std::optional<unsigned> uid_in_proc_tcp(std::string_view table, const tcp::endpoint& from,
                                        const tcp::endpoint& to) {
  if (!from.address().is_v4() || !to.address().is_v4()) return std::nullopt;
  const std::string local = proc_endpoint(from);
  const std::string remote = proc_endpoint(to);
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // sl local rem st queues timer retransmits uid
    std::array<std::string, 8> w;
    bool complete = true;
    for (std::string& word : w) {
      if (!(words >> word)) {
        complete = false;
        break;
      }
    }
    if (!complete || w[1] != local || w[2] != remote) continue;
    std::uint64_t uid = 0;
    bool digits = !w[7].empty();
    for (char c : w[7]) {
      if (c < '0' || c > '9' || uid > 0xffffffffu) {
        digits = false;
        break;
      }
      uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    digits = digits && uid <= 0xffffffffu;
    if (digits) return static_cast<unsigned>(uid);
  }
  return std::nullopt;
}

std::optional<unsigned> tcp_socket_uid(const tcp::endpoint& from, const tcp::endpoint& to) {
  if (std::optional<unsigned> uid = ask_sock_diag(from, to)) return uid;
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return uid_in_proc_tcp(table, from, to);
}

}  // namespace tolva::web
