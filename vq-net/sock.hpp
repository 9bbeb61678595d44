// The node's one UDP socket and the socket object QUIC runs over: relay routes, demultiplexing of
// the shared port (STUN, relay replies, path probes), traffic bookkeeping, test hooks, and batched
// sends (UDP GSO) and receives (UDP GRO).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vq-net/error.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

// Makes the node's UDP socket on [::]:port, dual stack, with 4 MiB buffers, non-blocking. Falls
// back to IPv4 (0.0.0.0:port) when the kernel has no IPv6 or TOLVA_TEST_NO_IPV6 is "1", logging
// "这台机器的内核没有 IPv6（{}）：只用 IPv4" once per process.
Result<udp::socket> bind_udp_v6(const boost::asio::any_io_executor& ex, std::uint16_t port);
// True once any bind had to fall back to IPv4; never cleared.
bool ipv4_only();
// Counts binds; the adapter binding of the TUN bypass compares it to see a new socket.
std::uint64_t bind_generation();

// The system calls of the data path; tests replace them to inject EIO, EAGAIN and GRO buffers.
class UdpSys {
 public:
  virtual ~UdpSys() = default;
  virtual ssize_t sendmsg(int fd, const msghdr* msg, int flags);
  virtual ssize_t recvmsg(int fd, msghdr* msg, int flags);
};

// The path manager's view of the socket. QUIC sees one stable peer address per connection; the
// manager maps it onto the real path in use and back. Packets in flight on a path that the
// manager abandons are not declared lost at once: QUIC's own loss detection recovers them after
// the switch (probe time-out or later acknowledgements), which is the accepted approximation.
// Called on the socket's executor, once per datagram received and once per batch sent.
class PathRouter {
 public:
  virtual ~PathRouter() = default;
  // Takes a datagram that is not QUIC (a path probe, told apart by its first byte); true when
  // consumed. `from` is the real source (a route address for relayed datagrams).
  virtual bool claim(std::span<const std::uint8_t> datagram, const udp::endpoint& from) = 0;
  // The address QUIC sees for a datagram from the real source `from`.
  virtual udp::endpoint route_in(const udp::endpoint& from) = 0;
  // The real destination of what QUIC sends to `to`.
  virtual udp::endpoint route_out(const udp::endpoint& to) = 0;
};

// Takes datagrams for relay link addresses (relay messages that go over a TCP relay link).
class RelayLinkSink {
 public:
  virtual ~RelayLinkSink() = default;
  // Any thread; the sink drops what it cannot send.
  virtual void send_to_link(std::uint32_t link_id, std::vector<std::uint8_t> message) = 0;
};

// Offered every datagram of at least 20 bytes whose first byte is below 64; true when it was the
// answer to a pending STUN request (consumed).
using StunHook = std::function<bool(std::span<const std::uint8_t>, const udp::endpoint&)>;

// How a batch send ended: every byte was handled (sent, or dropped as the rules say), or the
// socket would block and the bytes from `done` on must be sent again once it is writable.
enum class SendOutcome : std::uint8_t { done, would_block };

struct SendResult {
  SendOutcome outcome = SendOutcome::done;
  std::size_t done = 0;  // bytes of the batch handled
};

// Splits a GRO buffer into its datagrams: segments of `segment` bytes, the last one shorter.
// A segment of 0 (no GRO) gives the whole buffer.
std::vector<std::span<std::uint8_t>> split_gro(std::span<std::uint8_t> buffer, std::size_t segment);

// Largest run of equal segments one GSO send carries.
inline constexpr std::size_t kMaxGsoBytes = 65000;
inline constexpr std::size_t kMaxGsoSegments = 64;
// UDP payload of a full-size QUIC packet on an ordinary path: what a 1500-byte link carries over
// IPv6. Larger packets go only towards loopback addresses, as far as the route carries them, up
// to kMaxUdpPayload: one packet fills a GSO run there, so that a bulk stream pays the per-packet
// work (framing, AEAD set-up, acknowledgement) once per send instead of four times.
inline constexpr std::size_t kBaseUdpPayload = 1452;
inline constexpr std::size_t kMaxUdpPayload = 64800;
static_assert(kMaxUdpPayload <= kMaxGsoBytes);

// The socket object. Receive and send run on the socket's executor (the QUIC endpoint's);
// socket_send, send_datagram and push_link_datagram may be called from any thread.
class VqSocket {
 public:
  struct Parts {
    std::shared_ptr<SocketState> state;
    std::shared_ptr<TrafficTable> traffic;
    std::shared_ptr<DropFilter> drop;  // null: nothing is dropped
    std::shared_ptr<UdpSys> sys;       // null: the real system calls
  };

  // Takes the bound socket; reads TOLVA_TEST_DROP unless parts.drop is given.
  static Result<std::shared_ptr<VqSocket>> make(udp::socket socket, Parts parts);
  // With fresh state, traffic table and the environment's drop filter: for tests and tools.
  static Result<std::shared_ptr<VqSocket>> make(udp::socket socket);

  VqSocket(const VqSocket&) = delete;
  VqSocket& operator=(const VqSocket&) = delete;
  ~VqSocket();

  boost::asio::any_io_executor get_executor() { return socket_.get_executor(); }
  Result<udp::endpoint> local_address() const;
  // "VqSocket { local: [::]:4433 }"
  std::string debug_text() const;
  const std::shared_ptr<SocketState>& state() const { return parts_.state; }
  const std::shared_ptr<TrafficTable>& traffic() const { return parts_.traffic; }
  // The socket's direct traffic with one remote address; none before the first datagram.
  std::optional<AddrTraffic> address_traffic(const udp::endpoint& addr) const {
    return parts_.traffic->traffic_of(addr);
  }

  void set_stun_hook(StunHook hook) { stun_ = std::move(hook); }
  void set_path_router(std::shared_ptr<PathRouter> router) { router_ = std::move(router); }
  void set_relay_link_sink(std::shared_ptr<RelayLinkSink> sink);
  // Called (any thread) when a relay-link datagram was queued, so the reader drains the queue.
  void set_link_wakeup(std::function<void()> wake);
  // On a rebind: the STUN hook, path router and relay-link sink of the old socket, where this
  // one has none of its own.
  void inherit_hooks(VqSocket& old);

  // ---- receive (socket executor) ----
  template <class Handler>
  void async_wait_readable(Handler&& handler) {
    socket_.async_wait(udp::socket::wait_read, std::forward<Handler>(handler));
  }
  // Reads what the kernel holds (at most max_calls reads, each up to 64 KiB of GRO segments),
  // runs every datagram through the receive rules and hands QUIC's to deliver(data, from) with
  // the address QUIC sees. Would-block ends the call without error; connection resets are
  // skipped; other errors are returned.
  using Deliver = std::function<void(std::span<std::uint8_t>, const udp::endpoint&)>;
  Result<std::size_t> receive(const Deliver& deliver, std::size_t max_calls);
  // Every datagram that reached the socket before this instant has been read: the arrival time
  // (the kernel's stamp) of the last one read, or when a read last found the socket empty.
  Instant read_up_to() const { return read_up_to_; }
  // Datagrams that came over relay links (from a relay link address): only route datagrams reach
  // QUIC, through deliver.
  void push_link_datagram(std::vector<std::uint8_t> datagram, const udp::endpoint& from);
  std::size_t drain_link_datagrams(const Deliver& deliver);

  // ---- send ----
  // Sends a batch of QUIC packets to the address QUIC names: all `segment` bytes long but the
  // last. Socket executor only.
  SendResult send_packets(std::span<const std::uint8_t> packets, std::size_t segment,
                          const udp::endpoint& to);
  // The largest UDP payload the kernel's route towards what QUIC calls `to` carries whole (its
  // MTU less the IP and UDP headers), at least kBaseUdpPayload, for loopback addresses;
  // kBaseUdpPayload for any other address, relay routes, relay links and routes the kernel cannot
  // tell. Socket executor only.
  std::size_t route_payload_limit(const udp::endpoint& to);
  template <class Handler>
  void async_wait_writable(Handler&& handler) {
    socket_.async_wait(udp::socket::wait_write, std::forward<Handler>(handler));
  }
  // One plain datagram with the IPv4/IPv6 conversion ("本机没有 IPv6" for IPv6 on an IPv4-only
  // socket); bytes sent.
  Result<std::size_t> send_datagram(std::span<const std::uint8_t> bytes, const udp::endpoint& to);
  // Raw datagrams of the node (relay registrations, STUN, punching): a relay link address goes
  // to its link, anything else through send_datagram; failures are logged and dropped.
  void socket_send(std::span<const std::uint8_t> bytes, const udp::endpoint& to);
  // One datagram that dies after `hops` routers: it opens our own NAT's mapping towards `to`
  // without reaching (and confusing) the NAT in front of the peer. Subject to the drop filter.
  // Socket executor only.
  void send_hop_limited(std::span<const std::uint8_t> bytes, const udp::endpoint& to, int hops);

  // Stops the socket: pending waits end with operation_aborted.
  void close();
  bool gso_enabled() const { return gso_.load(std::memory_order_relaxed); }
  bool gro_enabled() const { return gro_; }

 private:
  VqSocket(udp::socket socket, Parts parts);

  bool dropped(const udp::endpoint& addr);
  // Runs one datagram through the receive rules; true when it counts as direct traffic with
  // `from` (not consumed as STUN or relay control, not relayed).
  bool deliver_one(std::span<std::uint8_t> data, const udp::endpoint& from, const Deliver& deliver);
  SendResult send_real(std::span<const std::uint8_t> packets, std::size_t segment,
                       const udp::endpoint& to);
  SendResult send_routed(std::span<const std::uint8_t> packets, std::size_t segment,
                         std::uint32_t route_id);
  // One sendmsg of one datagram or one GSO run (segment > 0); the errno on failure.
  int send_raw(std::span<const std::uint8_t> bytes, std::size_t segment,
               const udp::endpoint& to_os);
  std::optional<udp::endpoint> os_destination(const udp::endpoint& to) const;

  udp::socket socket_;
  Parts parts_;
  bool v4_socket_ = false;
  bool gro_ = false;
  std::atomic<bool> gso_{false};
  std::vector<std::uint8_t> rx_buf_;
  Instant read_up_to_{};
  StunHook stun_;
  std::shared_ptr<PathRouter> router_;
  std::mutex link_mutex_;
  std::shared_ptr<RelayLinkSink> link_sink_;
  std::function<void()> link_wakeup_;
  std::deque<std::pair<std::vector<std::uint8_t>, udp::endpoint>> link_queue_;
};

}  // namespace vq::net
