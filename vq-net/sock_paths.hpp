// The node's path table on the socket: every tracked connection keeps one stable address for
// QUIC (its virtual address) and any number of real paths below it, found and kept alive with
// authenticated probes (docs/path-protocol.md). The socket maps the virtual address onto the
// path in use and every real source back onto it; the path manager decides which path that is.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/node_status.hpp"
#include "vq-net/path_manager.hpp"
#include "vq-net/path_proto.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/wake_timer.hpp"

namespace vq::net {

class Node;
class PeerConn;
class SockPaths;

// What the path manager is woken by, besides the tick and the candidates.
struct PathEvent {
  enum class Kind : std::uint8_t { opened, closed, lost, peer_addrs };
  Kind kind = Kind::opened;
  std::uint32_t id = 0;     // opened, closed
  std::uint64_t count = 0;  // lost
};

// Sliding window over the 64-bit probe sequences of one sender: the highest seen and the 64 at
// and below it.
class ProbeWindow {
 public:
  bool accept(std::uint64_t seq);

 private:
  bool initialised_ = false;
  std::uint64_t highest_ = 0;
  std::uint64_t mask_ = 0;
};

// The paths of one connection as the socket keeps them: the transport the path manager acts on.
// All calls on the endpoint's executor.
class ConnPaths : public PathTransport, public std::enable_shared_from_this<ConnPaths> {
 public:
  ConnPaths(std::shared_ptr<SockPaths> owner, Connection conn, udp::endpoint virt, ProbeKeys keys);
  ~ConnPaths() override;

  const Connection& conn() const { return conn_; }
  const udp::endpoint& virtual_addr() const { return virt_; }
  const ProbeKeys& keys() const { return keys_; }

  // Until an event is queued, the deadline passes or the connection ends. For an idle
  // connection's manager also until its activity sum moves from `quiet->activity` (data was
  // sent or received), or a path that had been silent for `quiet->revive_after` hears again:
  // its keep-alives wake nothing.
  struct QuietWake {
    std::uint64_t activity = 0;
    Clock::duration revive_after{};
  };
  boost::asio::awaitable<void> wait_event(Instant deadline,
                                          std::optional<QuietWake> quiet = std::nullopt);
  std::vector<PathEvent> take_events();
  bool has_ended() const;

  // PathTransport
  bool knows_path(std::uint32_t id) const override;
  std::optional<udp::endpoint> path_addr(std::uint32_t id) const override;
  std::optional<Clock::duration> path_rtt(std::uint32_t id) const override;
  std::optional<std::uint64_t> path_rx_packets(std::uint32_t id) const override;
  std::optional<Instant> path_last_rx(std::uint32_t id) const override;
  std::optional<PathStats> path_stats(std::uint32_t id) const override;
  bool set_path_available(std::uint32_t id, bool available) override;
  void set_path_keepalive(std::uint32_t id, std::optional<Clock::duration> interval) override;
  void set_path_idle_timeout(std::uint32_t id, std::optional<Clock::duration> timeout) override;
  void probe_path_now(std::uint32_t id) override;
  void close_path(std::uint32_t id) override;
  std::uint64_t activity_frames() const override;
  bool announce_addr(const udp::endpoint& addr) override;
  void withdraw_addr(const udp::endpoint& addr) override;
  Result<std::vector<udp::endpoint>> peer_addrs() const override;
  Result<std::vector<udp::endpoint>> start_punch_round() override;

  // One record from the peer's path stream.
  void handle_record(const msg::PathMsg& record);

 private:
  friend class SockPaths;

  struct Path {
    udp::endpoint real;
    std::optional<Clock::duration> rtt;
    std::uint64_t rx = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t probes_sent = 0;
    bool available = false;
    std::optional<Clock::duration> keepalive = std::chrono::milliseconds(250);
    std::optional<Clock::duration> idle_timeout = std::chrono::seconds(4);
    Instant last_rx;
    Instant next_probe;
  };

  // Under the owner's lock.
  void push_event(PathEvent e);
  std::uint32_t open_path_locked(const udp::endpoint& real, Instant now);
  std::optional<std::vector<std::uint8_t>> probe_bytes_locked(const udp::endpoint& to, Instant now);
  void note_rx_locked(std::uint32_t id, std::size_t bytes, Instant now);
  // The keep-alive task sleeps until its next probe or time-out: one that falls earlier wakes it.
  void keepalive_due_locked(Instant at);

  void send_probe(const udp::endpoint& to);
  boost::asio::awaitable<void> read_records(Stream stream);
  void send_record(msg::PathMsg record);
  // Probes every address the peer announced (at most a round's worth); with `hops`, probes that
  // only open our own NAT.
  void probe_peer_addrs(std::optional<int> hops);
  // The dialler's punch record: answered when the round is newer than the last one answered and
  // that one lies far enough back.
  void answer_punch(std::uint32_t round);
  // Under the owner's lock: a probe of ours to a source that is not a path yet, unless that
  // address had one lately or too many wait for their reply.
  std::optional<std::vector<std::uint8_t>> challenge_locked(const udp::endpoint& to, Instant now);
  void start_tasks();
  boost::asio::awaitable<void> keepalive_loop();
  boost::asio::awaitable<void> record_writer();
  boost::asio::awaitable<void> record_reader();
  void ended();

  const std::shared_ptr<SockPaths> owner_;
  const Connection conn_;
  const udp::endpoint virt_;
  const ProbeKeys keys_;

  // Guarded by the owner's mutex.
  std::map<std::uint32_t, Path> paths_;
  std::uint32_t next_id_ = 1;
  std::uint64_t next_seq_ = 1;
  std::map<std::uint64_t, udp::endpoint> outstanding_;  // our probe sequences -> destination
  ProbeWindow window_;
  std::deque<PathEvent> events_;
  std::uint64_t lost_events_ = 0;
  bool ended_ = false;
  std::vector<udp::endpoint> peer_addrs_;
  std::uint32_t punch_rounds_ = 0;
  // The dialler's last round we answered, and when: rounds come no faster than that.
  std::uint32_t answered_round_ = 0;
  std::optional<Instant> answered_at_;
  // New source addresses we sent a probe of our own to, and when: a path opens only on its
  // reply.
  std::map<udp::endpoint, Instant> challenged_;

  std::deque<msg::PathMsg> records_out_;
  std::shared_ptr<WakeTimer> event_waiter_;
  std::optional<Clock::duration> revive_after_;
  std::shared_ptr<WakeTimer> writer_waiter_;
  std::shared_ptr<WakeTimer> keepalive_waiter_;
  Instant keepalive_at_ = Instant::max();
};

// The node-wide path router installed on the node's socket.
class SockPaths : public PathRouter, public std::enable_shared_from_this<SockPaths> {
 public:
  explicit SockPaths(Endpoint endpoint);

  bool claim(std::span<const std::uint8_t> datagram, const udp::endpoint& from) override;
  udp::endpoint route_in(const udp::endpoint& from) override;
  udp::endpoint route_out(const udp::endpoint& to) override;

  // Takes a connection (after its handshake) into the table: path 0 on its remote address, the
  // probe keys, the path records stream. Fails when its keys cannot be had or another live
  // connection already uses the same remote address.
  Result<std::shared_ptr<ConnPaths>> attach(const Connection& conn);
  // The table part of attach alone: the paths of a connection whose address and keys are given,
  // without its tasks or its records stream. The fuzzer drives the receive path through it.
  Result<std::shared_ptr<ConnPaths>> enter(const Connection& conn, const udp::endpoint& virt,
                                           const ProbeKeys& keys);
  std::shared_ptr<VqSocket> socket() const { return endpoint_.socket(); }
  // A probe on every path of every connection: after a move to a fresh port, the peers take
  // our new source only from an authenticated probe. Endpoint executor.
  void probe_all_paths();
  // A path records stream that the Hello reader took first, its opening record already read:
  // goes to the connection's paths, or is dropped when the connection has none here.
  void offer_record_stream(const Connection& conn, Stream stream);

 private:
  friend class ConnPaths;
  void detach(ConnPaths& conn);
  // Sends bytes to a real address without the virtual-to-real mapping.
  void send_raw(std::span<const std::uint8_t> bytes, const udp::endpoint& to);
  void send_hop_limited(std::span<const std::uint8_t> bytes, const udp::endpoint& to, int hops);

  const Endpoint endpoint_;
  mutable std::mutex mutex_;
  std::map<udp::endpoint, std::weak_ptr<ConnPaths>> by_virtual_;
  std::map<udp::endpoint, std::pair<std::weak_ptr<ConnPaths>, std::uint32_t>> by_real_;
  std::map<ConnTag, std::weak_ptr<ConnPaths>> by_tag_;
  // The datagram claim() last let through, read by the route_in that follows at once.
  std::span<const std::uint8_t> pending_;
  std::size_t pending_len_ = 0;
  // That datagram is a QUIC long-header packet: a handshake, never mapped onto a path.
  bool pending_long_ = false;
};

// Makes the path table and installs it on the node's socket.
std::shared_ptr<SockPaths> install_sock_paths(Node& node);

// The path manager task of one tracked connection; ends with the connection.
boost::asio::awaitable<void> run_path_manager(std::weak_ptr<Node> node,
                                              std::weak_ptr<PeerConn> handle,
                                              std::shared_ptr<ConnPaths> paths, bool may_punch);

// Attaches the connection to the node's path table and starts its manager; nothing when the
// node has no path table.
void start_path_manager(Node& node, const std::shared_ptr<PeerConn>& handle);

}  // namespace vq::net
