// Linux side of the TUN bypass: adapters from getifaddrs, default routes from a netlink route
// dump, and the adapter binding of sockets.
//
// The node's socket is not pinned to the adapter (IP_UNICAST_IF or SO_BINDTODEVICE): a pinned
// socket can no longer reach loopback or the subnets of other adapters, and SO_BINDTODEVICE needs
// CAP_NET_RAW besides. Each send to a public destination carries IP_PKTINFO with the adapter and
// its address instead (unprivileged, and it picks the output device, which a source address alone
// does not on Linux); everything else takes the normal route.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "vq-net/bypass.hpp"

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif

namespace vq::net::bypass_os {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error errno_error(int err) { return Error::os(err, std::strerror(err)); }

}  // namespace

std::optional<address> probe_source(const asio::ip::udp::endpoint& to) {
  asio::ip::udp::endpoint dest = to;
  if (to.address().is_v6() && to.address().to_v6().is_v4_mapped()) {
    dest = {asio::ip::make_address_v4(asio::ip::v4_mapped, to.address().to_v6()), to.port()};
  }
  Fd fd(::socket(dest.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  if (::connect(fd.get(), dest.data(), static_cast<socklen_t>(dest.size())) != 0) {
    return std::nullopt;
  }
  asio::ip::udp::endpoint local;
  socklen_t len = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd.get(), local.data(), &len) != 0) return std::nullopt;
  local.resize(len);
  return local.address();
}

std::vector<AdapterAddr> adapter_addrs() {
  std::vector<AdapterAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_name == nullptr) continue;
    AdapterAddr a;
    a.name = i->ifa_name;
    a.ifindex = ::if_nametoindex(i->ifa_name);
    a.up = (i->ifa_flags & IFF_UP) != 0 && (i->ifa_flags & IFF_RUNNING) != 0;
    if (i->ifa_addr->sa_family == AF_INET) {
      sockaddr_in sin{};
      std::memcpy(&sin, i->ifa_addr, sizeof sin);
      a.addr = asio::ip::address_v4(ntohl(sin.sin_addr.s_addr));
      if (i->ifa_netmask != nullptr) {
        std::memcpy(&sin, i->ifa_netmask, sizeof sin);
        a.mask = ntohl(sin.sin_addr.s_addr);
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 sin6{};
      std::memcpy(&sin6, i->ifa_addr, sizeof sin6);
      std::array<unsigned char, 16> bytes{};
      std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
      a.addr = asio::ip::address_v6(bytes);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<DefaultRoute> default_routes() {
  std::vector<DefaultRoute> out;
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return out;
  struct {
    nlmsghdr nh;
    rtmsg rt;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return out;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, left);
         nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_type == NLMSG_DONE) return out;
      if (nh->nlmsg_type == NLMSG_ERROR) return {};
      if (nh->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rt = static_cast<rtmsg*>(NLMSG_DATA(nh));
      if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) {
        continue;
      }
      std::uint32_t table = rt->rtm_table;
      DefaultRoute route;
      int attr_len = static_cast<int>(RTM_PAYLOAD(nh));
      for (auto* a = RTM_RTA(rt); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        std::uint32_t value = 0;
        if (RTA_PAYLOAD(a) >= sizeof value) std::memcpy(&value, RTA_DATA(a), sizeof value);
        switch (a->rta_type) {
          case RTA_TABLE:
            table = value;
            break;
          case RTA_OIF:
            route.ifindex = value;
            break;
          case RTA_PRIORITY:
            route.metric = value;
            break;
          case RTA_MULTIPATH:
            // The first next hop stands for the route.
            if (route.ifindex == 0 && RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
              route.ifindex = static_cast<std::uint32_t>(
                  static_cast<const rtnexthop*>(RTA_DATA(a))->rtnh_ifindex);
            }
            break;
          default:
            break;
        }
      }
      // Proxies that route by policy leave the main table alone: it is the route the system
      // would take without them.
      if (table == RT_TABLE_MAIN && route.ifindex != 0) out.push_back(route);
    }
  }
}

Result<void> bind_socket(int fd, std::uint32_t ifindex, bool /*ipv4_only*/) {
  // Nothing is pinned on the socket (see the top of this file): the binding is the adapter that
  // per-send source selection names, and it holds only while that adapter exists.
  (void)fd;
  if (ifindex == 0) return {};
  std::array<char, IF_NAMESIZE> name{};
  if (::if_indextoname(ifindex, name.data()) == nullptr) return errno_error(errno);
  return {};
}

Result<void> apply_adapter(int fd, std::uint32_t ifindex) {
  // These sockets talk to public destinations only, so pinning them is right. Datagram sockets
  // take the unicast interface option (no privileges needed); TCP ignores that option, so stream
  // sockets get the device binding, which needs root or CAP_NET_RAW.
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return errno_error(errno);
  if (type == SOCK_DGRAM) {
    std::uint32_t be = htonl(ifindex);
    if (::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &be, sizeof be) != 0) {
      return errno_error(errno);
    }
    return {};
  }
  std::array<char, IF_NAMESIZE> name{};
  if (::if_indextoname(ifindex, name.data()) == nullptr) return errno_error(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.data(),
                   static_cast<socklen_t>(std::strlen(name.data()))) != 0) {
    return errno_error(errno);
  }
  return {};
}

}  // namespace vq::net::bypass_os
