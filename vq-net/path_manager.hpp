// The path manager of a peer connection: which of the connection's paths carries the traffic,
// keep-alives by activity, closing of silent direct paths, punch rounds and the announced local
// candidates. The decisions live in PathManager, driven by events with explicit instants; the
// transport it acts on is an interface, so tables can drive it with a fake.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vq-net/error.hpp"
#include "vq-net/path_info.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

// What the manager asks of the transport. Calls on a path the transport no longer knows answer
// none / false and change nothing.
class PathTransport {
 public:
  virtual ~PathTransport() = default;

  virtual bool knows_path(std::uint32_t id) const = 0;
  virtual std::optional<udp::endpoint> path_addr(std::uint32_t id) const = 0;
  virtual std::optional<Clock::duration> path_rtt(std::uint32_t id) const = 0;
  virtual std::optional<std::uint64_t> path_rx_packets(std::uint32_t id) const = 0;
  // When the path's latest packet arrived; none when the transport does not keep it (the
  // manager then takes the instant at which it sees the count change).
  virtual std::optional<Instant> path_last_rx(std::uint32_t) const { return std::nullopt; }
  virtual std::optional<PathStats> path_stats(std::uint32_t id) const = 0;
  // true when the transport took the status.
  virtual bool set_path_available(std::uint32_t id, bool available) = 0;
  virtual void set_path_keepalive(std::uint32_t id, std::optional<Clock::duration> interval) = 0;
  virtual void set_path_idle_timeout(std::uint32_t id, std::optional<Clock::duration> timeout) = 0;
  virtual void probe_path_now(std::uint32_t id) = 0;
  virtual void close_path(std::uint32_t id) = 0;

  // STREAM and DATAGRAM frames sent and received so far; keep-alives do not count.
  virtual std::uint64_t activity_frames() const = 0;
  // true when the transport accepted the announcement.
  virtual bool announce_addr(const udp::endpoint& addr) = 0;
  virtual void withdraw_addr(const udp::endpoint& addr) = 0;
  virtual Result<std::vector<udp::endpoint>> peer_addrs() const = 0;
  // The peer addresses being probed.
  virtual Result<std::vector<udp::endpoint>> start_punch_round() = 0;
};

// What the node knows that the manager needs: route addresses, VPN overlays, relay labels.
struct PathEnv {
  std::function<bool(const udp::endpoint&)> is_route_addr;
  // The overlay adapter a path to this address leaves through; none for a plain path.
  std::function<std::optional<std::string>(const udp::endpoint&)> overlay_adapter;
  // The external relay a relay path's route uses now (the path list's `via`).
  std::function<std::optional<std::string>(const udp::endpoint&)> relay_via;
};

// Punch figures for the status answer.
struct PunchFigures {
  std::uint32_t rounds = 0;  // since a plain direct or LAN path last existed
  std::uint64_t total = 0;
  std::optional<Instant> last_round;
  std::vector<udp::endpoint> probed;  // canonical form
  bool non_relay = false;             // any path other than a relay path (overlays count)

  bool operator==(const PunchFigures&) const = default;
};

// Where the manager publishes what others read.
struct PathPublish {
  std::function<void(std::vector<PathInfo>)> paths;
  std::function<void(Instant)> heard;
  std::function<void(bool)> idle;
  std::function<void(const PunchFigures&)> punch;
};

// The kind an address gives: relay for a route address, lan for an overlay or a private,
// shared or link-local class, direct otherwise.
PathKind path_kind_of(const udp::endpoint& addr, bool route, bool overlay);
// Private (10/8, 172.16/12, 192.168/16), link-local (169.254/16), shared (100.64/10), IPv6 ULA
// and link-local; IPv4-mapped IPv6 counts as IPv4.
bool lan_address_class(const boost::asio::ip::address& addr);

// Seconds to wait after the last round before the next, by the rounds counted so far.
Clock::duration punch_interval(std::uint32_t rounds);

struct PathState {
  std::optional<std::string> overlay;
  Instant last_heard;
  Clock::duration gap{};
  Instant gap_at;
  std::optional<Clock::duration> keepalive = std::chrono::milliseconds(250);
  std::optional<Clock::duration> idle_timeout = std::chrono::seconds(4);
  std::uint64_t rx_seen = 0;
  udp::endpoint addr;
  PathKind kind = PathKind::direct;
  std::uint8_t status_sent = 2;  // 0 available, 1 backup, 2 none yet
};

struct AddrHealth {
  std::optional<Instant> closed_at;
  Clock::duration close_after = std::chrono::milliseconds(600);
  Instant updated_at;
};

struct LivePath {
  std::uint32_t id = 0;
  PathKind kind = PathKind::direct;
  std::optional<Clock::duration> rtt;
};

class PathManager {
 public:
  // `may_punch`: this side dialled the connection.
  PathManager(std::string label, PathTransport& transport, PathEnv env, PathPublish publish,
              bool may_punch);

  // Start: path 0 (when the transport gives its address), the candidate sync, the first pass.
  void start(const std::vector<udp::endpoint>& candidates, Instant now);

  void on_path_opened(std::uint32_t id, Instant now);
  void on_path_closed(std::uint32_t id, Instant now);
  void on_events_lost(std::uint64_t count);
  void on_peer_addrs(Instant now);
  void on_candidates(const std::vector<udp::endpoint>& candidates, Instant now);
  void on_tick(Instant now);
  // After every event: activity, idle, decay, dead paths, selection, keep-alives, the list.
  void continuation(Instant now);
  // Runs the punch rounds that are due (after every continuation).
  void handle_punch(Instant now);

  // While the connection is idle, the latest instant by which the manager must look again when
  // no event and no received packet comes first: the next dead-path threshold, the end of a
  // path's live window, a threshold's decay, the next scheduled punch round. The tick only
  // drives a connection that carries data.
  Instant quiet_deadline(Instant now) const;
  // Whether the next continuation would close a path as dead on the packets counted so far: the
  // caller first reads what reached the socket by now, since a loop that fell behind its socket
  // has not counted the packets waiting there.
  bool dead_path_due(Instant now) const;

  std::optional<Instant> punch_deadline() const { return punch_deadline_; }
  std::optional<std::uint32_t> selected() const { return selected_; }
  bool idle() const { return idle_; }
  // The activity sum the last continuation saw.
  std::uint64_t activity_sum() const { return activity_sum_; }
  // How long a path may go unheard and still count as alive now.
  Clock::duration live_window() const { return window(); }
  const std::map<std::uint32_t, PathState>& paths() const { return paths_; }
  const std::map<udp::endpoint, AddrHealth>& health() const { return health_; }
  const std::set<udp::endpoint>& announced() const { return announced_; }

  std::vector<LivePath> collect_live_paths(Instant now) const;
  // The selection after this pass; sets statuses and logs a change.
  std::optional<std::uint32_t> select_path(Instant now);
  void note_path_activity(Instant now);

 private:
  Clock::duration window() const;
  bool alive(const PathState& p, Instant now) const;
  // When the path was last heard, counting the packets the transport has counted since.
  Instant heard_at(std::uint32_t id, const PathState& p, Instant now) const;
  // The silence after which a path that keeps alive counts as dead.
  Clock::duration dead_after(const PathState& p) const;
  bool has_plain_path() const;
  void sync_candidates(const std::vector<udp::endpoint>& candidates);
  void punch_soon(Instant at);
  void close_dead_paths(Instant now);
  void apply_keepalives();
  void publish_paths();
  void publish_punch();
  AddrHealth& health_of(const udp::endpoint& addr, Instant now);

  std::string label_;
  PathTransport& transport_;
  PathEnv env_;
  PathPublish publish_;
  const bool may_punch_;

  std::map<std::uint32_t, PathState> paths_;
  std::map<udp::endpoint, AddrHealth> health_;
  std::optional<std::uint32_t> selected_;
  bool idle_ = false;
  std::uint64_t activity_sum_ = 0;
  Instant activity_at_;
  std::set<udp::endpoint> announced_;
  std::optional<Instant> punch_deadline_;
  std::optional<Instant> last_round_;
  std::uint32_t rounds_ = 0;
  std::uint64_t total_rounds_ = 0;
  std::vector<udp::endpoint> probed_;
  Instant started_;
};

}  // namespace vq::net
