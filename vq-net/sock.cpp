// The node's UDP socket and the socket object under QUIC: receive rules, relay wrapping, the
// IPv4/IPv6 conversion, and batched system calls with GSO and GRO.
#include "vq-net/sock.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/cloexec.hpp"
#include "vq-net/bypass.hpp"
#include "vq-net/msg.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vq::net {

namespace asio = boost::asio;

namespace {

constexpr int kSocketBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kRxBufferBytes = 65536;

std::atomic<bool> g_ipv4_only{false};
std::atomic<bool> g_ipv4_warned{false};
std::atomic<std::uint64_t> g_bind_generation{0};

bool trace_on() { return spdlog::should_log(spdlog::level::trace); }

void set_buffer(int fd, int force_opt, int opt) {
  int size = kSocketBufferBytes;
  // The forcing variant passes the system limit when the process may; failures are ignored.
  if (::setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) == 0) return;
  ::setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
}

// When a datagram the kernel stamped `stamp` (on its real-time clock) reached the socket, on the
// steady clock; now when the stamp is implausible (the real-time clock was set meanwhile).
Instant arrival_of(const timespec& stamp) {
  const Instant now = Clock::now();
  timespec real{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  const auto waited = std::chrono::seconds(real.tv_sec - stamp.tv_sec) +
                      std::chrono::nanoseconds(real.tv_nsec - stamp.tv_nsec);
  if (waited < Clock::duration::zero() || waited > std::chrono::minutes(10)) return now;
  return now - std::chrono::duration_cast<Clock::duration>(waited);
}

udp::endpoint endpoint_from(const sockaddr_storage& ss, socklen_t len) {
  udp::endpoint ep;
  std::memcpy(ep.data(), &ss, std::min<std::size_t>(len, sizeof(sockaddr_storage)));
  return ep;
}

}  // namespace

ssize_t UdpSys::sendmsg(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
ssize_t UdpSys::recvmsg(int fd, msghdr* msg, int flags) { return ::recvmsg(fd, msg, flags); }

Result<udp::socket> bind_udp_v6(const asio::any_io_executor& ex, std::uint16_t port) {
  // Linux timers are fine-grained already; TOLVA_COARSE_TIMER has nothing to switch off here.
  udp::socket sock(ex);
  boost::system::error_code ec;
  std::optional<Error> no_v6;
  const char* test_no_v6 = std::getenv("TOLVA_TEST_NO_IPV6");
  if (test_no_v6 != nullptr && std::string_view(test_no_v6) == "1") {
    no_v6 = Error::io(IoKind::other, "TOLVA_TEST_NO_IPV6=1");
  } else {
    sock.open(udp::v6(), ec);
    if (ec == boost::system::errc::address_family_not_supported) {
      no_v6 = msg::io_error(ec);
    } else if (ec) {
      return msg::io_error(ec);
    } else {
      sock.set_option(asio::ip::v6_only(false), ec);
      if (ec) {
        boost::system::error_code ignored;
        sock.close(ignored);
        return msg::io_error(ec);
      }
    }
  }
  if (no_v6) {
    g_ipv4_only.store(true);
    if (!g_ipv4_warned.exchange(true)) {
      spdlog::warn("这台机器的内核没有 IPv6（{}）：只用 IPv4", no_v6->text());
    }
    sock.open(udp::v4(), ec);
    if (ec) return msg::io_error(ec);
  }
  int fd = sock.native_handle();
  // Programs the daemon starts must not hold its port: a restart could not bind it again.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  udp::endpoint any = no_v6 ? udp::endpoint(udp::v4(), port) : udp::endpoint(udp::v6(), port);
  sock.bind(any, ec);
  if (!ec) sock.non_blocking(true, ec);
  if (ec) {
    boost::system::error_code ignored;
    sock.close(ignored);
    return msg::io_error(ec);
  }
  g_bind_generation.fetch_add(1);
  return sock;
}

bool ipv4_only() { return g_ipv4_only.load(); }

std::uint64_t bind_generation() { return g_bind_generation.load(); }

std::vector<std::span<std::uint8_t>> split_gro(std::span<std::uint8_t> buffer,
                                               std::size_t segment) {
  std::vector<std::span<std::uint8_t>> out;
  if (segment == 0 || segment >= buffer.size()) {
    if (!buffer.empty()) out.push_back(buffer);
    return out;
  }
  for (std::size_t off = 0; off < buffer.size(); off += segment) {
    out.push_back(buffer.subspan(off, std::min(segment, buffer.size() - off)));
  }
  return out;
}

Result<std::shared_ptr<VqSocket>> VqSocket::make(udp::socket socket, Parts parts) {
  if (!socket.is_open()) return Error::msg("UDP 套接字没打开");
  if (!parts.state) parts.state = std::make_shared<SocketState>();
  if (!parts.traffic) parts.traffic = std::make_shared<TrafficTable>();
  if (!parts.sys) parts.sys = std::make_shared<UdpSys>();
  if (!parts.drop) parts.drop = DropFilter::from_env();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return msg::io_error(ec);
  return std::shared_ptr<VqSocket>(new VqSocket(std::move(socket), std::move(parts)));
}

Result<std::shared_ptr<VqSocket>> VqSocket::make(udp::socket socket) {
  return make(std::move(socket), Parts{});
}

VqSocket::VqSocket(udp::socket socket, Parts parts)
    : socket_(std::move(socket)), parts_(std::move(parts)), rx_buf_(kRxBufferBytes) {
  boost::system::error_code ec;
  udp::endpoint local = socket_.local_endpoint(ec);
  v4_socket_ = !ec && local.address().is_v4();
  int fd = socket_.native_handle();
  int one = 1;
  gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  // Arrival stamps: the endpoint judges a peer's silence by when its datagrams came, not by when
  // a busy loop got to read them.
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
  int segment = 0;
  socklen_t len = sizeof segment;
  gso_.store(::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0);
}

VqSocket::~VqSocket() = default;

Result<udp::endpoint> VqSocket::local_address() const {
  boost::system::error_code ec;
  udp::endpoint local = socket_.local_endpoint(ec);
  if (ec) return msg::io_error(ec);
  return local;
}

std::string VqSocket::debug_text() const {
  Result<udp::endpoint> local = local_address();
  return "VqSocket { local: " + (local ? addr_text(*local) : local.error().text()) + " }";
}

void VqSocket::set_relay_link_sink(std::shared_ptr<RelayLinkSink> sink) {
  std::lock_guard lock(link_mutex_);
  link_sink_ = std::move(sink);
}

void VqSocket::set_link_wakeup(std::function<void()> wake) {
  std::lock_guard lock(link_mutex_);
  link_wakeup_ = std::move(wake);
}

void VqSocket::inherit_hooks(VqSocket& old) {
  if (!stun_) stun_ = old.stun_;
  if (!router_) router_ = old.router_;
  std::shared_ptr<RelayLinkSink> sink;
  {
    std::lock_guard lock(old.link_mutex_);
    sink = old.link_sink_;
  }
  std::lock_guard lock(link_mutex_);
  if (!link_sink_) link_sink_ = std::move(sink);
}

void VqSocket::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

bool VqSocket::dropped(const udp::endpoint& addr) {
  return parts_.drop != nullptr && parts_.drop->drops(addr);
}

// ---- receive ----------------------------------------------------------------------------------

Result<std::size_t> VqSocket::receive(const Deliver& deliver, std::size_t max_calls) {
  std::size_t calls = 0;
  int fd = socket_.native_handle();
  // Direct datagrams are counted per source run, not one by one: the table takes a lock.
  std::optional<udp::endpoint> counted_from;
  std::uint64_t counted = 0;
  auto note_counted = [&] {
    if (counted > 0) parts_.traffic->note_traffic(*counted_from, false, Clock::now(), counted);
    counted = 0;
  };
  while (calls < max_calls) {
    const Instant before = Clock::now();
    sockaddr_storage from{};
    iovec iov{rx_buf_.data(), rx_buf_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = parts_.sys->recvmsg(fd, &mh, MSG_DONTWAIT);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        read_up_to_ = std::max(read_up_to_, before);
        break;
      }
      if (err == EINTR || err == ECONNRESET || err == ECONNREFUSED) continue;
      note_counted();
      return msg::os_error(err);
    }
    ++calls;
    std::size_t segment = 0;
    timespec stamp{};
    bool stamped = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int gso = 0;
        std::memcpy(&gso, CMSG_DATA(c), sizeof gso);
        segment = static_cast<std::size_t>(gso);
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        stamped = true;
      }
    }
    // Without a stamp only an empty socket says how far the reads have come.
    if (stamped) read_up_to_ = std::max(read_up_to_, arrival_of(stamp));
    udp::endpoint source = endpoint_from(from, mh.msg_namelen);
    if (counted_from != source) {
      note_counted();
      counted_from = source;
    }
    std::span<std::uint8_t> whole(rx_buf_.data(), static_cast<std::size_t>(n));
    if (segment == 0 || segment >= whole.size()) {
      counted += deliver_one(whole, source, deliver) ? 1 : 0;
    } else {
      for (std::size_t off = 0; off < whole.size(); off += segment) {
        auto one = whole.subspan(off, std::min(segment, whole.size() - off));
        counted += deliver_one(one, source, deliver) ? 1 : 0;
      }
    }
  }
  note_counted();
  return calls;
}

bool VqSocket::deliver_one(std::span<std::uint8_t> data, const udp::endpoint& from,
                           const Deliver& deliver) {
  if (data.empty() || dropped(from)) return false;
  if (trace_on()) spdlog::trace("收 {} 字节 ← {}", data.size(), addr_text(from));
  if (stun_ && data.size() >= 20 && data[0] < 64 && stun_(data, from)) return false;
  udp::endpoint source = from;
  bool routed = false;
  // Only relay messages take the route table's lock; QUIC packets never start with 1 or 3.
  if (data[0] == kRelayData || data[0] == kRelayReply) {
    Demux d = parts_.state->routes().demux(data, from);
    if (d.kind == DemuxKind::consumed) return false;
    if (d.kind == DemuxKind::route) {
      data = data.subspan(kRelayHeaderLen);
      source = route_addr(d.route_id);
      routed = true;
    }
  }
  source = canonical_addr(source);
  if (router_) {
    if (router_->claim(data, source)) return !routed;
    source = router_->route_in(source);
  }
  deliver(data, source);
  return !routed;
}

void VqSocket::push_link_datagram(std::vector<std::uint8_t> datagram, const udp::endpoint& from) {
  std::function<void()> wake;
  {
    std::lock_guard lock(link_mutex_);
    link_queue_.emplace_back(std::move(datagram), from);
    wake = link_wakeup_;
  }
  if (wake) wake();
}

std::size_t VqSocket::drain_link_datagrams(const Deliver& deliver) {
  std::deque<std::pair<std::vector<std::uint8_t>, udp::endpoint>> queue;
  {
    std::lock_guard lock(link_mutex_);
    queue.swap(link_queue_);
  }
  std::size_t delivered = 0;
  for (auto& [bytes, from] : queue) {
    Demux d = parts_.state->routes().demux(bytes, from);
    if (d.kind != DemuxKind::route) continue;
    std::span<std::uint8_t> payload(bytes.data() + kRelayHeaderLen, bytes.size() - kRelayHeaderLen);
    udp::endpoint source = route_addr(d.route_id);
    if (router_) {
      if (router_->claim(payload, source)) continue;
      source = router_->route_in(source);
    }
    deliver(payload, source);
    ++delivered;
  }
  return delivered;
}

// ---- send -------------------------------------------------------------------------------------

std::optional<udp::endpoint> VqSocket::os_destination(const udp::endpoint& to) const {
  if (v4_socket_) {
    if (to.address().is_v4()) return to;
    asio::ip::address_v6 v6 = to.address().to_v6();
    if (!v6.is_v4_mapped()) return std::nullopt;
    return udp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, v6), to.port());
  }
  return to_v6(to);
}

int VqSocket::send_raw(std::span<const std::uint8_t> bytes, std::size_t segment,
                       const udp::endpoint& to_os) {
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr*>(to_os.data());
  mh.msg_namelen = static_cast<socklen_t>(to_os.size());
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t)) + kBypassControlSpace] = {};
  std::size_t control_len = 0;
  if (segment > 0 && bytes.size() > segment) {
    auto* c = reinterpret_cast<cmsghdr*>(control);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    control_len = CMSG_SPACE(sizeof(std::uint16_t));
  }
  if (auto via = bypass_via(socket_.native_handle(), v4_socket_, to_os)) {
    control_len += bypass_control(*via, control + control_len);
  }
  if (control_len > 0) {
    mh.msg_control = control;
    mh.msg_controllen = control_len;
  }
  for (;;) {
    ssize_t n = parts_.sys->sendmsg(socket_.native_handle(), &mh, MSG_DONTWAIT);
    if (n >= 0) return 0;
    if (errno != EINTR) return errno;
  }
}

SendResult VqSocket::send_packets(std::span<const std::uint8_t> packets, std::size_t segment,
                                  const udp::endpoint& to) {
  udp::endpoint real = router_ ? router_->route_out(to) : to;
  if (dropped(real)) return {SendOutcome::done, packets.size()};
  if (std::optional<std::uint32_t> route = route_id_of(real)) {
    return send_routed(packets, segment, *route);
  }
  if (std::optional<std::uint32_t> link = relay_link_id_of(real)) {
    std::shared_ptr<RelayLinkSink> sink;
    {
      std::lock_guard lock(link_mutex_);
      sink = link_sink_;
    }
    std::size_t step = segment == 0 ? packets.size() : segment;
    for (std::size_t off = 0; sink && off < packets.size(); off += step) {
      auto one = packets.subspan(off, std::min(step, packets.size() - off));
      sink->send_to_link(*link, std::vector<std::uint8_t>(one.begin(), one.end()));
    }
    return {SendOutcome::done, packets.size()};
  }
  return send_real(packets, segment, real);
}

SendResult VqSocket::send_routed(std::span<const std::uint8_t> packets, std::size_t segment,
                                 std::uint32_t route_id) {
  std::optional<CurrentRelay> relay = parts_.state->routes().current_relay(route_id);
  // Relay routing errors never reach QUIC: the datagram is dropped and the send succeeds.
  if (!relay) return {SendOutcome::done, packets.size()};
  std::optional<std::uint32_t> link = relay_link_id_of(relay->addr);
  std::optional<udp::endpoint> os = link ? std::nullopt : os_destination(relay->addr);
  std::size_t step = segment == 0 ? packets.size() : segment;
  for (std::size_t off = 0; off < packets.size(); off += step) {
    auto one = packets.subspan(off, std::min(step, packets.size() - off));
    std::vector<std::uint8_t> msg = relay_data_msg(route_id, one);
    if (link) {
      std::shared_ptr<RelayLinkSink> sink;
      {
        std::lock_guard lock(link_mutex_);
        sink = link_sink_;
      }
      if (sink) sink->send_to_link(*link, std::move(msg));
      continue;
    }
    if (!os) {
      spdlog::debug("发往 {} 失败：本机没有 IPv6", addr_text(relay->addr));
      continue;
    }
    int err = send_raw(msg, 0, *os);
    if (err == EAGAIN || err == EWOULDBLOCK) return {SendOutcome::would_block, off};
    if (err != 0) {
      spdlog::debug("发往 {} 失败：{}", addr_text(route_addr(route_id)), msg::os_error(err).text());
    } else if (trace_on()) {
      spdlog::trace("发 {} 字节 → {}", one.size(), addr_text(route_addr(route_id)));
    }
  }
  return {SendOutcome::done, packets.size()};
}

SendResult VqSocket::send_real(std::span<const std::uint8_t> packets, std::size_t segment,
                               const udp::endpoint& to) {
  std::optional<udp::endpoint> os = os_destination(to);
  if (!os) {
    spdlog::debug("发往 {} 失败：本机没有 IPv6", addr_text(to));
    return {SendOutcome::done, packets.size()};
  }
  std::size_t step = segment == 0 ? packets.size() : segment;
  std::size_t off = 0;
  std::size_t singles_until = 0;  // a run the route refused goes out one datagram at a time
  while (off < packets.size()) {
    std::size_t remaining = packets.size() - off;
    if (gso_enabled() && remaining > step && off >= singles_until) {
      std::size_t run_segments =
          std::min(kMaxGsoSegments, std::max<std::size_t>(1, kMaxGsoBytes / step));
      std::size_t run = std::min(remaining, run_segments * step);
      if (run > step) {
        int err = send_raw(packets.subspan(off, run), step, *os);
        if (err == 0) {
          off += run;
          continue;
        }
        if (err == EAGAIN || err == EWOULDBLOCK) return {SendOutcome::would_block, off};
        if (err == EIO) {
          // The device cannot segment (no checksum offload): single sends from now on.
          if (gso_.exchange(false))
            spdlog::debug("UDP GSO 发送失败（EIO），这个套接字改为逐个发送");
          continue;
        }
        if (err == EINVAL || err == EMSGSIZE) {
          // Segments larger than the route's MTU (the path changed under QUIC's packet size):
          // the kernel segments only what fits, and may still fragment single datagrams.
          singles_until = off + run;
          continue;
        }
        spdlog::debug("发往 {} 失败：{}", addr_text(to), msg::os_error(err).text());
        off += run;
        continue;
      }
    }
    std::size_t len = std::min(step, remaining);
    int err = send_raw(packets.subspan(off, len), 0, *os);
    if (err == EAGAIN || err == EWOULDBLOCK) return {SendOutcome::would_block, off};
    if (err != 0) spdlog::debug("发往 {} 失败：{}", addr_text(to), msg::os_error(err).text());
    off += len;
  }
  if (step > 0) {
    parts_.traffic->note_traffic(to, true, Clock::now(), (packets.size() + step - 1) / step);
  }
  if (trace_on()) {
    for (std::size_t o = 0; o < packets.size(); o += step) {
      spdlog::trace("发 {} 字节 → {}", std::min(step, packets.size() - o), addr_text(to));
    }
  }
  return {SendOutcome::done, packets.size()};
}

std::size_t VqSocket::route_payload_limit(const udp::endpoint& to) {
  udp::endpoint real = router_ ? router_->route_out(to) : to;
  if (route_id_of(real) || relay_link_id_of(real)) return kBaseUdpPayload;
  std::optional<udp::endpoint> os = os_destination(real);
  if (!os) return kBaseUdpPayload;
  udp::endpoint dest = *os;
  if (dest.address().is_v6() && dest.address().to_v6().is_v4_mapped()) {
    dest = {asio::ip::make_address_v4(asio::ip::v4_mapped, dest.address().to_v6()), dest.port()};
  }
  // Only towards this machine: paths change beneath QUIC's packet size (relays, punched and LAN
  // addresses), and a large packet sent down a narrower path later would be lost; the loopback
  // route is the one a connection never leaves.
  if (!dest.address().is_loopback()) return kBaseUdpPayload;
  // A connected socket of its own asks the route: no datagram is sent.
  const bool v4 = dest.address().is_v4();
  udp::socket probe(socket_.get_executor());
  boost::system::error_code ec;
  probe.open(v4 ? udp::v4() : udp::v6(), ec);
  vq::aio::close_on_exec(probe);
  if (!ec) probe.connect(dest, ec);
  if (ec) return kBaseUdpPayload;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  if (::getsockopt(probe.native_handle(), v4 ? IPPROTO_IP : IPPROTO_IPV6, v4 ? IP_MTU : IPV6_MTU,
                   &mtu, &len) != 0) {
    return kBaseUdpPayload;
  }
  // An IPv4 packet is at most 65535 bytes whatever the MTU.
  const std::size_t headers = v4 ? 20 + 8 : 40 + 8;
  const std::size_t packet = v4 ? std::min<std::size_t>(mtu, 65535) : static_cast<std::size_t>(mtu);
  if (mtu <= 0 || packet <= headers) return kBaseUdpPayload;
  return std::max(kBaseUdpPayload, packet - headers);
}

Result<std::size_t> VqSocket::send_datagram(std::span<const std::uint8_t> bytes,
                                            const udp::endpoint& to) {
  std::optional<udp::endpoint> os = os_destination(to);
  if (!os) return Error::io(IoKind::other, "本机没有 IPv6");
  if (int err = send_raw(bytes, 0, *os); err != 0) return msg::os_error(err);
  return bytes.size();
}

void VqSocket::send_hop_limited(std::span<const std::uint8_t> bytes, const udp::endpoint& to,
                                int hops) {
  if (dropped(to)) return;
  std::optional<udp::endpoint> os = os_destination(to);
  if (!os) return;
  const bool v4 =
      os->address().is_v4() || (os->address().is_v6() && os->address().to_v6().is_v4_mapped());
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msghdr mh{};
  mh.msg_name = const_cast<sockaddr*>(os->data());
  mh.msg_namelen = static_cast<socklen_t>(os->size());
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  auto* c = reinterpret_cast<cmsghdr*>(control);
  // A mapped IPv4 destination leaves through the IPv4 stack, which reads IP_TTL even on an
  // IPv6 socket.
  c->cmsg_level = v4 ? IPPROTO_IP : IPPROTO_IPV6;
  c->cmsg_type = v4 ? IP_TTL : IPV6_HOPLIMIT;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  if (parts_.sys->sendmsg(socket_.native_handle(), &mh, MSG_DONTWAIT) < 0) {
    spdlog::debug("发往 {} 失败：{}", addr_text(to), msg::os_error(errno).text());
  }
}

void VqSocket::socket_send(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  if (std::optional<std::uint32_t> link = relay_link_id_of(to)) {
    std::shared_ptr<RelayLinkSink> sink;
    {
      std::lock_guard lock(link_mutex_);
      sink = link_sink_;
    }
    if (sink) sink->send_to_link(*link, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return;
  }
  Result<std::size_t> sent = send_datagram(bytes, to);
  if (!sent) spdlog::debug("往外置中继 {} 发登记失败：{}", addr_text(to), sent.error().text());
}

}  // namespace vq::net
