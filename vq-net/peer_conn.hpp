// The handle of one live peer connection: the peer's identity, the main and backup QUIC
// connections, the cells the path manager keeps current, and numbered datagram channels with
// their replay window.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/node_status.hpp"
#include "vq-net/path_info.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/wake_timer.hpp"

namespace vq::net {

// Channel numbers 0 to 127; bit 0x80 of byte 0 marks the numbered form.
inline constexpr std::uint8_t kMaxChannel = 127;
inline constexpr std::uint8_t kNumberedBit = 0x80;
// Channel byte and 32-bit big-endian sequence number.
inline constexpr std::size_t kNumberedHeaderLen = 5;

// One received datagram taken apart; the payload points into the datagram.
struct ChannelDatagram {
  std::uint8_t channel = 0;
  std::optional<std::uint32_t> seq;  // numbered form only
  std::span<const std::uint8_t> payload;
};

// Numbered form: (channel | 0x80), seq big-endian, payload. The channel must be at most 127.
std::vector<std::uint8_t> numbered_datagram(std::uint8_t channel, std::uint32_t seq,
                                            std::span<const std::uint8_t> payload);
// Plain form: the channel byte, then the payload.
std::vector<std::uint8_t> plain_datagram(std::uint8_t channel,
                                         std::span<const std::uint8_t> payload);
// None for an empty datagram or a numbered one shorter than 5 bytes.
std::optional<ChannelDatagram> parse_channel_datagram(std::span<const std::uint8_t> datagram);

// Replay window over the 32-bit sequence numbers of numbered datagrams: the highest number seen
// and a mask of the 64 numbers at and below it. Drops duplicates and numbers more than 63 behind.
// Not locked: the connection handle holds it under its own lock.
class ReceiveWindow {
 public:
  // True when the number is new and recent enough; records it.
  bool accept(std::uint32_t seq);

  bool initialised() const { return initialised_; }
  std::uint32_t highest() const { return highest_; }

 private:
  bool initialised_ = false;
  std::uint32_t highest_ = 0;
  std::uint64_t mask_ = 0;  // bit k: highest - k was seen
};

// Parses one received datagram and, for the numbered form, passes it through the window; none
// when it is dropped.
std::optional<ChannelDatagram> accept_datagram(ReceiveWindow& window,
                                               std::span<const std::uint8_t> datagram);

class Node;
class SocketState;

// Received datagrams of one channel: a queue of 1024 payloads. Ends when a newer subscription to
// the same channel replaces it. One receiving task.
class ChannelSubscription {
 public:
  static constexpr std::size_t kCapacity = 1024;
  explicit ChannelSubscription(const boost::asio::any_io_executor& ex);
  ~ChannelSubscription();

  // The next payload; none once the subscription was replaced.
  boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive();
  // Every payload queued (at least one, waiting for it), moved to the end of `out`; false once
  // the subscription was replaced.
  boost::asio::awaitable<bool> receive_all(std::vector<std::vector<std::uint8_t>>& out);
  // Queues without waiting; false when full or ended (the payload is dropped).
  bool offer(std::vector<std::uint8_t> payload);
  void end();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Hole-punching progress as the path manager records it; read and written whole.
struct PunchState {
  std::uint32_t rounds = 0;  // rounds the transport accepted; never reset
  std::optional<Instant> last_round;
  std::vector<udp::endpoint> addrs;  // the peer addresses of the latest round, canonical
  std::uint32_t failed_rounds = 0;   // since a plain direct or LAN path last existed
  bool direct_up = false;            // any path other than a relay path (overlays count)
};

class PeerConn : public std::enable_shared_from_this<PeerConn> {
 public:
  PeerConn(msg::PeerInfo peer, std::optional<std::string> claimed, Connection main,
           std::uint32_t route_id, bool outgoing);

  const msg::PeerInfo& peer() const { return peer_; }
  const std::optional<std::string>& claimed() const { return claimed_; }
  Instant connected_at() const { return connected_at_; }
  const Connection& main() const { return main_; }
  std::uint32_t route_id() const { return route_id_; }
  bool outgoing() const { return outgoing_; }
  // "[" peer id "]": the prefix of the connection's own log lines.
  std::string log_label() const;

  // The last instant any path received packets: every packet QUIC took counts, and the path
  // manager may note its own probes.
  Instant last_heard() const;
  void note_heard(Instant at);
  bool idle() const { return idle_.load(); }
  void set_idle(bool idle) { idle_.store(idle); }
  std::vector<PathInfo> paths() const;
  void set_paths(std::vector<PathInfo> paths);
  // Moves on whenever the selected path's kind or address changes (or no path is selected any
  // more); readers that follow the selection wait on it instead of polling the list.
  std::uint64_t selection_version() const;
  // Until the selection version differs from `seen`, or the awaiting operation is cancelled.
  boost::asio::awaitable<void> selection_changed(std::uint64_t seen);
  PunchState punch() const;
  void set_punch(PunchState punch);

  // A second connection to the same peer; an earlier one is closed with "replaced".
  void attach_backup_conn(Connection backup);
  bool has_backup_conn() const;
  // Takes the backup out (the main connection ended).
  std::optional<Connection> take_backup();

  // Channels 0 to 127; a second subscription to a channel ends the first.
  std::shared_ptr<ChannelSubscription> subscribe_channel(std::uint8_t channel);
  // Numbered datagram on the main connection and the live backup; true when either took it.
  bool send_channel_datagram(std::uint8_t channel, std::span<const std::uint8_t> payload);
  // Plain datagram (the kind byte, then the payload) once, on the main connection only: no
  // number, no replay window, no copy on the backup. True when the connection took it.
  bool send_typed_datagram(std::uint8_t kind, std::span<const std::uint8_t> payload);
  // Hands one received datagram to its channel's subscriber (or drops it).
  void dispatch(std::span<const std::uint8_t> datagram);

 private:
  void start_receive_loop(const Connection& conn);

  const msg::PeerInfo peer_;
  const std::optional<std::string> claimed_;
  const Instant connected_at_;
  const Connection main_;
  const std::uint32_t route_id_;
  const bool outgoing_;

  mutable std::mutex cells_mutex_;
  Instant last_heard_;
  std::vector<PathInfo> paths_;
  std::uint64_t selection_version_ = 0;
  std::vector<std::shared_ptr<WakeTimer>> selection_waiters_;
  std::atomic<bool> idle_{false};

  mutable std::mutex punch_mutex_;
  PunchState punch_;

  mutable std::mutex subscribers_mutex_;
  std::vector<std::shared_ptr<ChannelSubscription>> subscribers_;  // by channel; null: none

  mutable std::mutex backup_mutex_;
  std::optional<Connection> backup_;

  std::mutex window_mutex_;
  ReceiveWindow window_;
  std::atomic<std::uint32_t> send_seq_{0};
};

// Wraps a connection in a handle, starts its watch task, enters it in the node's table (the
// newest handle of a peer wins) and puts it on the node's connection queue.
std::shared_ptr<PeerConn> track_conn(Node& node, msg::PeerInfo peer, Connection main,
                                     std::uint32_t route_id, bool outgoing,
                                     std::optional<std::string> claimed);
std::shared_ptr<PeerConn> track_conn_plain(Node& node, msg::PeerInfo peer, Connection main,
                                           std::uint32_t route_id, bool outgoing);

// The table entry under the key, else the entry `dialled_addrs` names for it; closed ones too.
std::shared_ptr<PeerConn> peer_conn(Node& node, std::string_view key);
// The reuse look-up before a dial: a handle reached by exactly this target, open, and heard from
// within 3 s (12 s while idle).
std::shared_ptr<PeerConn> live_conn_for(Node& node, std::string_view target);

}  // namespace vq::net
