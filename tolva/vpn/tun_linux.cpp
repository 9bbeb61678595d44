// The TUN adapter, its routes over netlink, and exit mode's bypass routes and DNS rule.
#include "tolva/vpn/tun_linux.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
// After net/if.h, which it then leaves alone.
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_exchange.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/vpn/tun_offload.hpp"

namespace tolva {

namespace asio = boost::asio;
using asio::ip::address_v4;
using vq::Error;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> tun_linux_log() { return target_logger("tolva::vpn"); }

std::string os_text(int err) { return std::strerror(err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// ---- netlink -----------------------------------------------------------------------------------

struct NlMsg {
  alignas(nlmsghdr) std::array<char, 512> buf{};
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf.data()); }
  template <class T>
  T* body() {
    return static_cast<T*>(NLMSG_DATA(hdr()));
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    auto* a = reinterpret_cast<rtattr*>(buf.data() + NLMSG_ALIGN(hdr()->nlmsg_len));
    a->rta_type = type;
    a->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(a), data, len);
    hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(a->rta_len);
  }
  void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, sizeof v); }
  void attr_addr(std::uint16_t type, const address_v4& a) {
    const std::uint32_t be = htonl(a.to_uint());
    attr(type, &be, sizeof be);
  }
};

template <class Body>
NlMsg nl_msg(std::uint16_t type, std::uint16_t flags) {
  NlMsg m;
  m.hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  m.hdr()->nlmsg_type = type;
  m.hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  m.hdr()->nlmsg_seq = 1;
  return m;
}

// Sends one request and gives the kernel's answer: 0 or an errno value. `each`, when given, sees
// every message of another type than the acknowledgement and says whether more are wanted (a
// dump's last is followed by NLMSG_DONE).
int nl_talk(NlMsg& m, const std::function<bool(const nlmsghdr*)>& each = {}) {
  Fd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return errno;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), m.buf.data(), m.hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return errno;
  }
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EPIPE;
    int left = static_cast<int>(n);
    for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, left);
         nh = NLMSG_NEXT(nh, left)) {
      if (nh->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(nh));
        return -e->error;
      }
      if (nh->nlmsg_type == NLMSG_DONE) return 0;
      if (each && !each(nh)) return 0;
    }
  }
}

int nl_add_address(std::uint32_t ifindex, const address_v4& own) {
  NlMsg m = nl_msg<ifaddrmsg>(RTM_NEWADDR, NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL);
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = AF_INET;
  ifa->ifa_prefixlen = 32;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  ifa->ifa_index = ifindex;
  m.attr_addr(IFA_LOCAL, own);
  m.attr_addr(IFA_ADDRESS, own);
  return nl_talk(m);
}

// The protocol mark of the routes that exit mode adds beside the tunnel: those a killed run left
// behind are found by it at the next start.
constexpr unsigned char kExitRouteProto = 176;

int nl_route(std::uint16_t type, std::uint32_t ifindex, const address_v4& dest, std::uint8_t prefix,
             std::optional<address_v4> gateway, unsigned char protocol = RTPROT_STATIC) {
  const std::uint16_t flags =
      type == RTM_NEWROUTE ? NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL : NLM_F_ACK;
  NlMsg m = nl_msg<rtmsg>(type, static_cast<std::uint16_t>(flags));
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = prefix;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = protocol;
  rt->rtm_scope = gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  if (prefix > 0) m.attr_addr(RTA_DST, dest);
  if (gateway) m.attr_addr(RTA_GATEWAY, *gateway);
  m.attr_u32(RTA_OIF, ifindex);
  m.attr_u32(RTA_PRIORITY, 0);
  return nl_talk(m);
}

struct BestRoute {
  std::optional<address_v4> gateway;
  std::uint32_t ifindex = 0;
};

// A route message's destination, gateway and output interface.
struct RouteAttrs {
  address_v4 dest;
  std::optional<address_v4> gateway;
  std::uint32_t ifindex = 0;
};

RouteAttrs route_attrs(const nlmsghdr* nh) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
  RouteAttrs out;
  int len = static_cast<int>(RTM_PAYLOAD(nh));
  for (const auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    std::uint32_t v = 0;
    if (RTA_PAYLOAD(a) >= sizeof v) std::memcpy(&v, RTA_DATA(a), sizeof v);
    if (a->rta_type == RTA_DST) out.dest = address_v4(ntohl(v));
    if (a->rta_type == RTA_GATEWAY) out.gateway = address_v4(ntohl(v));
    if (a->rta_type == RTA_OIF) out.ifindex = v;
  }
  return out;
}

// The route the system picks for `dest` now.
Result<BestRoute> nl_best_route(const address_v4& dest) {
  NlMsg m = nl_msg<rtmsg>(RTM_GETROUTE, 0);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = AF_INET;
  rt->rtm_dst_len = 32;
  m.attr_addr(RTA_DST, dest);
  std::optional<BestRoute> best;
  auto first = [&best](const nlmsghdr* nh) {
    if (nh->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
      const RouteAttrs r = route_attrs(nh);
      best = BestRoute{r.gateway, r.ifindex};
    }
    return false;
  };
  if (int err = nl_talk(m, first); err != 0) return Error::os(err, os_text(err));
  if (!best) return Error::msg("路由表没回");
  return *best;
}

// The main table's IPv4 routes through a gateway that carry `protocol`, from a dump of the table.
std::vector<ExitModeState::Bypass> nl_routes_of(unsigned char protocol) {
  std::vector<ExitModeState::Bypass> out;
  NlMsg m = nl_msg<rtmsg>(RTM_GETROUTE, NLM_F_DUMP);
  m.body<rtmsg>()->rtm_family = AF_INET;
  auto each = [&out, protocol](const nlmsghdr* nh) {
    if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return true;
    const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
    if (rt->rtm_protocol != protocol || rt->rtm_table != RT_TABLE_MAIN) return true;
    const RouteAttrs r = route_attrs(nh);
    if (r.gateway) out.push_back({r.dest, *r.gateway, r.ifindex, rt->rtm_dst_len});
    return true;
  };
  (void)nl_talk(m, each);
  return out;
}

// ---- the device --------------------------------------------------------------------------------

// Packets read back to back before they go to the pump at once.
constexpr std::size_t kTunBurst = 64;
using Burst = std::vector<std::vector<std::uint8_t>>;
using BurstChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, Burst)>;

class Tun final : public LinuxTun {
 public:
  Tun(Fd fd, std::string name, std::uint32_t ifindex, const TunOptions& options,
      const asio::any_io_executor& ex, bool vnet, bool offload)
      : fd_(std::move(fd)),
        vnet_(vnet),
        offload_(offload),
        name_(std::move(name)),
        ifindex_(ifindex),
        only_from_(options.only_from),
        only_to_(options.only_to),
        packets_(ex, kTunQueue / kTunBurst) {}

  ~Tun() override { close(); }

  Result<void> start() {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake_.get() < 0) return Error::os(errno, fmt::format("eventfd：{}", os_text(errno)));
    try {
      reader_ = std::thread([this] { read_loop(); });
    } catch (const std::system_error& e) {
      return Error::os(e.code().value(), e.what());
    }
    return {};
  }

  const std::string& name() const override { return name_; }
  std::uint32_t ifindex() const override { return ifindex_; }

  asio::awaitable<Result<void>> read_packets(std::vector<std::vector<std::uint8_t>>& out) override {
    auto [ec, burst] = co_await packets_.async_receive(asio::as_tuple(asio::use_awaitable));
    // A pump that is ending cancels its read: no reason to report.
    if (ec == asio::experimental::error::channel_cancelled ||
        ec == asio::error::operation_aborted) {
      throw boost::system::system_error(ec);
    }
    if (ec) co_return Error::io(vq::IoKind::broken_pipe, "TUN 网卡没了");
    out.insert(out.end(), std::make_move_iterator(burst.begin()),
               std::make_move_iterator(burst.end()));
    // The bursts that came meanwhile go in the same batch.
    while (packets_.try_receive([&](boost::system::error_code e, Burst more) {
      if (!e) {
        out.insert(out.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
      }
    })) {
    }
    co_return Result<void>{};
  }

  asio::awaitable<TunWrite> write_packet(std::span<const std::uint8_t> packet) override {
    co_return write_now(packet);
  }

  asio::awaitable<TunWrite> write_packets(
      std::span<const std::vector<std::uint8_t>> packets) override {
    if (!offload_) {
      for (const std::vector<std::uint8_t>& packet : packets) {
        if (write_now(packet) == TunWrite::gone) co_return TunWrite::gone;
      }
      co_return TunWrite::delivered;
    }
    if (closed_) co_return TunWrite::gone;
    accepted_.clear();
    for (const std::vector<std::uint8_t>& packet : packets) {
      if (accepts(packet)) accepted_.emplace_back(packet);
    }
    // A write the device has no room for is dropped, as the link would; one it calls invalid
    // (a kernel that takes no joined segments) goes again as plain packets.
    joiner_.join(accepted_, [this](std::span<const iovec> iov) {
      if (::writev(fd_.get(), iov.data(), static_cast<int>(iov.size())) >= 0 || errno != EINVAL)
        return true;
      tun_linux_log()->debug("网卡 {} 不收合并的 TCP 段（{}），一包一包地写", name_,
                             os_text(errno));
      return false;
    });
    co_return TunWrite::delivered;
  }

  void on_close(std::function<void()> undo) override {
    std::lock_guard lock(close_mutex_);
    undo_ = std::move(undo);
  }

  void close() override {
    if (closed_.exchange(true)) return;
    const std::uint64_t one = 1;
    if (wake_.get() >= 0) (void)!::write(wake_.get(), &one, sizeof one);
    if (reader_.joinable()) reader_.join();
    packets_.close();
    std::function<void()> undo;
    {
      std::lock_guard lock(close_mutex_);
      undo = std::move(undo_);
    }
    // The interface goes with its last descriptor, and with it its address and routes; then
    // exit mode is undone. Both are a few quick system calls, done here rather than queued on a
    // pool that drops queued jobs when the run ends.
    fd_.reset();
    tun_linux_log()->debug("网卡 {} 关了", name_);
    if (const std::uint64_t n = dropped_.load()) {
      tun_linux_log()->warn("网卡 {} 丢了 {} 个源地址或目的地址不对的包", name_, n);
    }
    if (undo) undo();
  }

 private:
  static std::uint32_t ipv4_at(std::span<const std::uint8_t> packet, std::size_t at) {
    return (std::uint32_t{packet[at]} << 24) | (std::uint32_t{packet[at + 1]} << 16) |
           (std::uint32_t{packet[at + 2]} << 8) | packet[at + 3];
  }

  bool accepts(std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > 65535) return false;
    if (!only_from_ && !only_to_) return true;
    // Only IPv4 between the two tunnel addresses may leave the tunnel here.
    const bool v4 = packet.size() >= 20 && (packet[0] >> 4) == 4;
    const std::uint32_t src = v4 ? ipv4_at(packet, 12) : 0;
    const std::uint32_t dst = v4 ? ipv4_at(packet, 16) : 0;
    if (v4 && (!only_from_ || src == only_from_->to_uint()) &&
        (!only_to_ || dst == only_to_->to_uint())) {
      return true;
    }
    // Counted, and told once: a peer that forges sources can send many.
    if (dropped_.fetch_add(1) == 0) {
      if (v4) {
        tun_linux_log()->warn("网卡 {} 丢掉从隧道来的包 {} → {}：隧道里只收对方隧道地址给本机的包",
                              name_, address_v4(src).to_string(), address_v4(dst).to_string());
      } else {
        tun_linux_log()->warn("网卡 {} 丢掉从隧道来的非 IPv4 包", name_);
      }
    }
    return false;
  }

  TunWrite write_now(std::span<const std::uint8_t> packet) {
    if (closed_) return TunWrite::gone;
    if (!accepts(packet)) return TunWrite::delivered;
    static const std::array<std::uint8_t, kVnetHdrLen> plain{};
    std::array<iovec, 2> iov{iovec{const_cast<std::uint8_t*>(plain.data()), plain.size()},
                             iovec{const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    ssize_t n = vnet_ ? ::writev(fd_.get(), iov.data(), 2)
                      : ::write(fd_.get(), packet.data(), packet.size());
    if (n < 0 && (errno == EAGAIN || errno == ENOBUFS)) return TunWrite::no_room;
    return TunWrite::delivered;
  }

  // Reads while the device has packets and hands them over a burst at a time; waits in poll only
  // once it is empty, so that a busy tunnel costs one read per packet (or per large TCP segment,
  // cut here into the link's packets) and one wake-up per burst.
  void read_loop() {
    ::pthread_setname_np(::pthread_self(), "tolva-wintun");
    std::vector<std::uint8_t> buf(kVnetHdrLen + 65536 + 256);
    Burst burst;
    while (!closed_) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) {
        // A read that cannot be taken apart is dropped, as a link would.
        if (vnet_) {
          (void)split_tun_read(std::span(buf.data(), static_cast<std::size_t>(n)), burst);
        } else {
          burst.emplace_back(buf.begin(), buf.begin() + n);
        }
        if (burst.size() < kTunBurst) continue;
      } else if (n == 0 || errno == EINTR) {
        continue;
      } else if (errno != EAGAIN) {
        tun_linux_log()->warn("TUN 读包：{}", os_text(errno));
        break;
      }
      if (!burst.empty()) {
        // A full queue drops the burst, as a link would.
        if (!packets_.try_send(boost::system::error_code{}, std::move(burst)) &&
            !packets_.is_open()) {
          break;
        }
        burst = Burst{};
        continue;
      }
      std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
      int r = ::poll(fds.data(), fds.size(), -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        tun_linux_log()->warn("TUN 读包：{}", os_text(errno));
        break;
      }
      if (fds[1].revents != 0) break;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) break;
    }
    packets_.close();
  }

  Fd fd_;
  Fd wake_;
  // Reads and writes carry the virtio header; with `offload_` the device takes and gives large
  // TCP segments.
  bool vnet_;
  bool offload_;
  SegmentJoiner joiner_;
  std::vector<std::span<const std::uint8_t>> accepted_;
  std::string name_;
  std::uint32_t ifindex_;
  std::optional<address_v4> only_from_;
  std::optional<address_v4> only_to_;
  std::atomic<std::uint64_t> dropped_{0};
  BurstChannel packets_;
  std::thread reader_;
  std::atomic<bool> closed_{false};
  std::mutex close_mutex_;
  std::function<void()> undo_;
};

const char kAdminText[] =
    "建内网穿透的虚拟网卡要 CAP_NET_ADMIN：tolva 要以 root（或带 CAP_NET_ADMIN）起";

struct MadeTun {
  Fd fd;
  std::string name;
  bool vnet = false;
  bool offload = false;
};

// Large TCP segments both ways: the kernel hands them over unsegmented with the checksum left
// to us, and takes joined ones. A kernel that refuses gets plain packets.
bool enable_offload(int fd, const std::string& name) {
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) == 0) return true;
  tun_linux_log()->debug("网卡 {} 不接受 offload（{}），一包一包地读写", name, os_text(errno));
  (void)::ioctl(fd, TUNSETOFFLOAD, 0);
  return false;
}

Result<MadeTun> make_tun() {
  Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == EPERM || err == EACCES) return Error::os(err, kAdminText);
    return Error::os(err, fmt::format("建 TUN 网卡失败：{}", os_text(err)));
  }
  int err = 0;
  bool vnet = true;
  for (const char* name : {kTunName, "tolva%d"}) {
    ifreq ifr{};
    ifr.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int set = ::ioctl(fd.get(), TUNSETIFF, &ifr);
    if (set != 0 && errno == EINVAL && vnet) {
      // A kernel without the virtio header: plain packets.
      vnet = false;
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      set = ::ioctl(fd.get(), TUNSETIFF, &ifr);
    }
    if (set == 0) {
      std::string made(ifr.ifr_name);
      const bool offload = vnet && enable_offload(fd.get(), made);
      return MadeTun{std::move(fd), std::move(made), vnet, offload};
    }
    err = errno;
    if (err == EPERM || err == EACCES) return Error::os(err, kAdminText);
    tun_linux_log()->debug("TUN 网卡名 {} 用不了（{}）", name, os_text(err));
  }
  return Error::os(err, fmt::format("建 TUN 网卡失败：{}", os_text(err)));
}

Result<void> set_link(const std::string& name, std::uint32_t mtu) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return Error::os(errno, fmt::format("设 MTU {}：{}", mtu, os_text(errno)));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = static_cast<int>(mtu);
  if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) != 0) {
    return Error::os(errno, fmt::format("设 MTU {}：{}", mtu, os_text(errno)));
  }
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) != 0 ||
      (ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP),
       ::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) != 0)) {
    return Error::os(errno, fmt::format("开网卡 {}：{}", name, os_text(errno)));
  }
  return {};
}

}  // namespace

// ---- routes as texts ---------------------------------------------------------------------------

Result<Cidr> parse_cidr(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return Error::msg("网段要写成 a.b.c.d/位数");
  boost::system::error_code ec;
  const address_v4 addr = asio::ip::make_address_v4(std::string(text.substr(0, slash)), ec);
  if (ec) return Error::msg(ec.message()).context("网段地址不对");
  std::string_view bits = text.substr(slash + 1);
  if (bits.starts_with('+')) bits.remove_prefix(1);
  unsigned value = 0;
  const char* const end = bits.data() + bits.size();
  auto [ptr, perr] = std::from_chars(bits.data(), end, value);
  if (bits.empty()) return Error::msg("数是空的").context("掩码位数不对");
  if (perr == std::errc::result_out_of_range || (perr == std::errc{} && ptr == end && value > 255))
    return Error::msg("数太大").context("掩码位数不对");
  if (perr != std::errc{} || ptr != end) return Error::msg("不是数字").context("掩码位数不对");
  if (value > 32) return Error::msg(fmt::format("掩码位数不对：{}", value));
  const std::uint32_t mask = value == 0 ? 0 : ~std::uint32_t{0} << (32 - value);
  return Cidr{address_v4(addr.to_uint() & mask), static_cast<std::uint8_t>(value)};
}

std::string adapter_guid(const address_v4& own, const address_v4& peer) {
  const Key32 h = sha256_bytes(fmt::format("tolva vpn {} {}", own.to_string(), peer.to_string()));
  std::array<std::uint8_t, 16> b{};
  std::copy_n(h.begin(), 16, b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return fmt::format(
      "{{{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:"
      "02x}{:02x}}}",
      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
      b[15]);
}

Result<void> vpn_add_route(std::uint32_t ifindex, const address_v4& network, std::uint8_t prefix) {
  const int err = nl_route(RTM_NEWROUTE, ifindex, network, prefix, std::nullopt);
  if (err == 0 || err == EEXIST) return {};
  return Error::os(err, fmt::format("加路由 {}/{}：{}", network.to_string(), prefix, os_text(err)));
}

Result<std::unique_ptr<LinuxTun>> open_tun(const TunOptions& options,
                                           const asio::any_io_executor& ex) {
  Result<MadeTun> made = make_tun();
  if (!made) return made.error();
  auto [fd, name, vnet, offload] = std::move(*made);
  tun_linux_log()->debug("网卡 {}：{}", name, adapter_guid(options.own, options.peer));
  const unsigned index = ::if_nametoindex(name.c_str());
  if (index == 0) return Error::os(errno, fmt::format("建 TUN 网卡失败：{}", os_text(errno)));
  if (Result<void> link = set_link(name, options.mtu); !link) return link.error();
  if (int err = nl_add_address(index, options.own); err != 0 && err != EEXIST) {
    return Error::os(err, fmt::format("设地址 {}：{}", options.own.to_string(), os_text(err)));
  }
  // The host route must be this adapter's own: one that exists already leads to another
  // adapter (a second tunnel with the same pair), whose peer would get this tunnel's packets.
  if (int err = nl_route(RTM_NEWROUTE, index, options.peer, 32, std::nullopt); err != 0) {
    const std::string why =
        err == EEXIST ? "已经有一条去它的路由（另一条隧道占着这个地址）" : os_text(err);
    return Error::os(err, fmt::format("加路由 {}/32：{}", options.peer.to_string(), why));
  }
  auto tun = std::make_unique<Tun>(std::move(fd), name, index, options, ex, vnet, offload);
  if (Result<void> started = tun->start(); !started) return started.error();
  return std::unique_ptr<LinuxTun>(std::move(tun));
}

// ---- exit mode ---------------------------------------------------------------------------------

namespace {

const char kSavedResolv[] = "resolv.conf.tolva-exit";
// Present while this data directory's run has routes of exit mode in the table.
const char kExitRoutesMark[] = "exit-routes.tolva-exit";

bool resolved_manages(const std::filesystem::path& resolv) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(resolv, ec);
  return !ec && target.string().find("/run/systemd/resolve/") != std::string::npos &&
         std::filesystem::exists("/run/systemd/resolve", ec);
}

// Runs a program by name with its argument vector; its exit code, or the reason it did not run.
Result<int> run_program(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return Error::os(errno, os_text(errno));
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) return Error::msg(argv[0] + " 跑不起来");
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::os(errno, fmt::format("读 {}：{}", path.string(), os_text(errno)));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// In place: the file may be a mount point (ip netns exec binds one there), which a rename
// would not replace.
Result<void> write_in_place(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Error::os(errno, fmt::format("写 {}：{}", path.string(), os_text(errno)));
  out << text;
  out.flush();
  if (!out) return Error::os(errno, fmt::format("写 {}：{}", path.string(), os_text(errno)));
  return {};
}

Result<void> install_dns_rule(std::uint32_t tun_ifindex, const address_v4& ns, const DnsSetup& dns,
                              ExitModeState& state) {
  std::array<char, IF_NAMESIZE> name{};
  if (resolved_manages(dns.resolv_conf) && ::if_indextoname(tun_ifindex, name.data())) {
    Result<int> set = run_program({"resolvectl", "dns", name.data(), ns.to_string()});
    if (set && *set == 0) set = run_program({"resolvectl", "domain", name.data(), "~."});
    if (!set) return set.error();
    if (*set != 0) return Error::msg(fmt::format("resolvectl 退出码 {}", *set));
    // The per-link settings go with the interface.
    state.rule_installed = false;
    return {};
  }
  Result<std::string> old = read_text(dns.resolv_conf);
  if (!old) return old.error();
  const std::filesystem::path saved = dns.data_dir / kSavedResolv;
  // A marked file is ours from an earlier run: the copy of the original stays.
  if (old->find(kExitDnsMarker) == std::string::npos) {
    if (Result<void> w = write_in_place(saved, *old); !w) return w.error();
  }
  if (Result<void> w = write_in_place(dns.resolv_conf, exit_resolv_text(ns)); !w) return w.error();
  state.rule_installed = true;
  state.saved = saved;
  state.resolv = dns.resolv_conf;
  return {};
}

// Puts the copy back over a marked file; false when there was nothing to do.
bool restore_resolv(const std::filesystem::path& resolv, const std::filesystem::path& saved) {
  Result<std::string> now = read_text(resolv);
  Result<std::string> copy = read_text(saved);
  if (!now || !copy || now->find(kExitDnsMarker) == std::string::npos) return false;
  if (Result<void> w = write_in_place(resolv, *copy); !w) {
    tun_linux_log()->warn("撤销 DNS 走隧道（改回 {}）：{}", resolv.string(), w.error().text());
    return false;
  }
  std::error_code ec;
  std::filesystem::remove(saved, ec);
  return true;
}

}  // namespace

std::string exit_resolv_text(const address_v4& nameserver) {
  return fmt::format("{}\nnameserver {}\n", kExitDnsMarker, nameserver.to_string());
}

void ExitModeState::undo() {
  for (const Bypass& b : bypass) {
    (void)nl_route(RTM_DELROUTE, b.ifindex, b.dest, b.prefix, b.gateway, kExitRouteProto);
  }
  bypass.clear();
  if (!routes_mark.empty()) {
    std::error_code ec;
    std::filesystem::remove(routes_mark, ec);
    routes_mark.clear();
  }
  if (rule_installed) restore_resolv(resolv, saved);
  rule_installed = false;
}

Result<std::unique_ptr<ExitModeState>> enter_exit_mode(
    std::uint32_t tun_ifindex, const std::vector<asio::ip::address>& underlay,
    const address_v4& nameserver, const DnsSetup& dns, const std::vector<Cidr>& networks) {
  auto state = std::make_unique<ExitModeState>();
  // Marked before the first route goes in: a run killed from here on leaves its routes to the
  // next start.
  if (!dns.data_dir.empty()) {
    state->routes_mark = dns.data_dir / kExitRoutesMark;
    std::ofstream(state->routes_mark) << "";
  }
  std::set<std::uint32_t> seen;
  for (const asio::ip::address& any : underlay) {
    if (!any.is_v4()) continue;
    const address_v4 a = any.to_v4();
    const std::uint32_t v = a.to_uint();
    if (v == 0 || (v >> 24) == 127 || a.is_multicast() || !seen.insert(v).second) continue;
    Result<BestRoute> best = nl_best_route(a);
    if (!best) {
      tun_linux_log()->warn("经对方上网：找不到去 {} 的路由（{}），它的包可能会绕进隧道",
                            a.to_string(), best.error().text());
      continue;
    }
    if (!best->gateway || best->ifindex == tun_ifindex) continue;
    const int err = nl_route(RTM_NEWROUTE, best->ifindex, a, 32, best->gateway, kExitRouteProto);
    if (err == 0) {
      tun_linux_log()->debug("经对方上网：{} 绕开隧道（走原来的网关）", a.to_string());
      state->bypass.push_back({a, *best->gateway, best->ifindex});
    } else if (err != EEXIST) {
      tun_linux_log()->warn("经对方上网：给 {} 加绕开隧道的路由失败：{}", a.to_string(),
                            os_text(err));
    }
  }
  // A network kept outside the tunnel goes where its first address went before the tunnel; one
  // on a local link needs nothing, its own route being narrower than the tunnel's halves.
  for (const Cidr& net : networks) {
    const std::string text = fmt::format("{}/{}", net.network.to_string(), net.prefix);
    Result<BestRoute> best = nl_best_route(net.network);
    if (!best) {
      tun_linux_log()->warn("经对方上网：找不到去例外网段 {} 的路由（{}），它走隧道", text,
                            best.error().text());
      continue;
    }
    if (!best->gateway || best->ifindex == tun_ifindex) continue;
    const int err = nl_route(RTM_NEWROUTE, best->ifindex, net.network, net.prefix, best->gateway,
                             kExitRouteProto);
    if (err == 0) {
      tun_linux_log()->info("经对方上网：例外网段 {} 不走隧道（走原来的网关 {}）", text,
                            best->gateway->to_string());
      state->bypass.push_back({net.network, *best->gateway, best->ifindex, net.prefix});
    } else if (err != EEXIST) {
      tun_linux_log()->warn("经对方上网：给例外网段 {} 加路由失败：{}", text, os_text(err));
    }
  }
  if (Result<void> rule = install_dns_rule(tun_ifindex, nameserver, dns, *state); !rule) {
    state->undo();
    return Error::msg(
        fmt::format("让 DNS 走隧道（改 {}）：{}", dns.resolv_conf.string(), rule.error().text()));
  }
  return state;
}

void clean_leftover_exit_mode(const DnsSetup& dns) {
  if (restore_resolv(dns.resolv_conf, dns.data_dir / kSavedResolv)) {
    tun_linux_log()->warn("上次经对方上网没收尾：把 {} 改回去了", dns.resolv_conf.string());
  }
  const std::filesystem::path mark = dns.data_dir / kExitRoutesMark;
  std::error_code ec;
  if (!std::filesystem::exists(mark, ec)) return;
  std::size_t removed = 0;
  for (const ExitModeState::Bypass& b : nl_routes_of(kExitRouteProto)) {
    if (nl_route(RTM_DELROUTE, b.ifindex, b.dest, b.prefix, b.gateway, kExitRouteProto) == 0) {
      ++removed;
    }
  }
  std::filesystem::remove(mark, ec);
  if (removed != 0) {
    tun_linux_log()->warn("上次经对方上网没收尾：删了留下的 {} 条绕开隧道的路由", removed);
  }
}

}  // namespace tolva
