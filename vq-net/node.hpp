// The node: the one object through which a running daemon takes part in the peer network. It
// owns the QUIC endpoint, the identity and the live peer connections; exit paths reach its
// endpoint through a process-wide registry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/ident.hpp"
#include "vq-net/lan.hpp"
#include "vq-net/latest_version.hpp"
#include "vq-net/node_addrs.hpp"
#include "vq-net/node_admission.hpp"
#include "vq-net/node_memory.hpp"
#include "vq-net/node_rendezvous.hpp"
#include "vq-net/node_status.hpp"
#include "vq-net/node_wake.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/relay_via.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/stun.hpp"

namespace vq::net {

// What the node copies from the configuration when it is built.
struct NodeSettings {
  std::filesystem::path data_dir;
  std::string name;
  std::string server_fp;
  std::vector<udp::endpoint> advertise;
  std::optional<std::string> want_id;
  std::uint16_t fixed_port = 0;  // 0: any port
  // The rendezvous server when known at start; none: no session until start_server_session.
  std::optional<udp::endpoint> server_addr;
  std::map<std::string, RelayPath> relay_via;  // per relay name, overrides the server's grant
  std::vector<std::string> relay_prefer;
  RelayPolicy relay_policy = RelayPolicy::order;
  // STUN servers for address discovery: IP:port literals ([IPv6]:port) or host:port.
  std::vector<std::string> stun;
  // Caps on incoming connections not admitted yet; none: no caps (every connection counts as
  // admitted).
  std::optional<AdmissionCaps> admission_caps;
  // How often a welcomed rendezvous session refreshes the server link; shorter only in tests.
  std::chrono::milliseconds server_link_tick{2000};
};

class Node;
class RelayLinks;
class SockPaths;

// The dial through the rendezvous server, present while a welcomed session runs.
class ServerDialer {
 public:
  virtual ~ServerDialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<PeerConn>>> dial(Node& node,
                                                                         std::string target) = 0;
};

// Every connection the node starts tracking, incoming or outgoing; never full.
class ConnQueue {
 public:
  explicit ConnQueue(const boost::asio::any_io_executor& ex);
  ~ConnQueue();
  void push(std::shared_ptr<PeerConn> conn);
  // None once the queue is closed.
  boost::asio::awaitable<std::shared_ptr<PeerConn>> pop();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Node : public std::enable_shared_from_this<Node> {
 public:
  // Builds the node over an endpoint that was already registered, with all tables empty.
  static std::shared_ptr<Node> make(NodeSettings settings, Identity identity, Endpoint endpoint,
                                    std::shared_ptr<SocketState> socket_state);

  const NodeSettings& settings() const { return settings_; }
  const Identity& identity() const { return identity_; }
  const std::string& fingerprint() const { return fingerprint_; }
  const Endpoint& endpoint() const { return endpoint_; }
  const std::shared_ptr<SocketState>& socket_state() const { return socket_state_; }
  ConnQueue& conn_queue() { return conn_queue_; }
  const TransportConfig& transport() const { return transport_; }
  PeerMemory& memory() { return memory_; }
  const PeerMemory& memory() const { return memory_; }

  // The LAN table once LAN discovery runs; null before.
  std::shared_ptr<LanTable> lan() const;
  void set_lan(std::shared_ptr<LanTable> table);
  // The relay links of external relays reached over TCP; null when the node has none.
  std::shared_ptr<RelayLinks> relay_links() const;
  void set_relay_links(std::shared_ptr<RelayLinks> links);
  // The path table on the node's socket; null when the node keeps one path per connection.
  std::shared_ptr<SockPaths> sock_paths() const;
  void set_sock_paths(std::shared_ptr<SockPaths> paths);
  // The rendezvous dial while a session runs; null otherwise.
  std::shared_ptr<ServerDialer> server_dialer() const;
  // This device's own MAC addresses, for its Hello.
  std::vector<std::string> local_macs() const;
  // Sends magic packets for a MAC text, device ID, peer id or an address typed for a device.
  Result<WakeResult> wake_on_lan(std::string_view target, std::uint16_t port) const;

  // The device ID the rendezvous server assigned; none before its first welcome.
  std::optional<std::string> my_id() const;
  void set_my_id(std::string id);
  // my_id, else the ID saved by an earlier run.
  std::optional<std::string> id_or_saved() const;
  // What LAN discovery announces; none without a device ID or a readable local address.
  std::optional<LanBeaconInfo> lan_beacon_info() const;
  // Everything the status answer shows of the node, taken under short locks.
  NodeStatus status_snapshot() const;

  // ---- rendezvous state ----
  // The rendezvous server's address: the one of the settings, else the one given later; none
  // while the node has no server.
  std::optional<udp::endpoint> server_addr() const;
  // Gives the node its server's address once; false when it has one already.
  bool set_server_addr(udp::endpoint addr);
  // A welcome: the ID, the public address and the request channel of the new session.
  void server_welcomed(std::string id, std::string seen, std::shared_ptr<UpChannel> tx);
  // The end of an attempt: no session, its error (none: ended cleanly), every waiting dial
  // failed with "服务器连接断了".
  void server_ended(std::optional<std::string> error);
  // A new public address from the server: the candidates are recomputed and address discovery
  // runs a new round.
  void set_public_addr(std::string seen);
  // Our public address as the server last reported it.
  std::optional<std::string> public_addr() const;
  // The request channel while a welcomed session runs.
  std::shared_ptr<UpChannel> server_tx() const;
  void set_server_dialer(std::shared_ptr<ServerDialer> dialer);
  // The rendezvous link the relay choice reads: up, and the round trip in microseconds (0: none).
  void set_server_link(bool up, std::optional<std::chrono::nanoseconds> rtt);
  std::pair<bool, std::uint64_t> server_link() const;

  std::uint64_t next_dial_request() { return dial_requests_.fetch_add(1) + 1; }
  void add_pending_dial(std::uint64_t req, std::shared_ptr<DialSlot> slot);
  std::shared_ptr<DialSlot> take_pending_dial(std::uint64_t req);

  void add_incoming(std::uint32_t session, IncomingSession entry);
  std::optional<IncomingSession> incoming(std::uint32_t session) const;
  std::optional<IncomingSession> take_incoming(std::uint32_t session);
  // Removes the announcements made at `cutoff` or earlier; returns their session numbers.
  std::vector<std::uint32_t> expire_incoming(Instant cutoff);

  // The newest release version the server announced. publish_latest: true when it changed, and
  // then every receiver is woken; the receivers learn when the node is dropped.
  bool publish_latest(std::string version);
  std::optional<std::string> latest_version() const;
  LatestVersionRx subscribe_latest_version() const;

  // Removes the table entries whose connection has closed.
  void prune_closed_connections();

  // The socket object in use; replaced when the node moves to a fresh UDP port.
  std::shared_ptr<VqSocket> socket() const { return endpoint_.socket(); }
  // ---- own addresses ----
  // STUN tables shared with the socket (whose hook feeds them); kept across a port move.
  NatState& nat() const { return *nat_; }
  CandidatesValue& candidates() { return candidates_; }
  const CandidatesValue& candidates() const { return candidates_; }
  // Wakes address discovery for a new round: new public address, STUN servers or candidates.
  WakeSignal& address_change() { return address_change_; }
  std::vector<std::string> stun_servers() const;
  void set_stun_servers(std::vector<std::string> servers);
  // Recomputes and publishes the candidates; true when the list changed.
  bool local_candidates();
  // Queues an Up message on the running session's request channel without waiting; false when
  // no session runs or the channel is full.
  bool try_send_up(msg::Up up);

  // When the node last decided to move to a fresh port because punching failed.
  std::optional<Instant> last_port_change() const;
  void set_last_port_change(Instant at);
  // A strong handle again; none while the node is being dropped.
  std::shared_ptr<Node> self() { return weak_from_this().lock(); }

  // Logs the local address and the fingerprint; fails when the address cannot be read.
  Result<void> announce() const;

  // Incoming connections the application has not admitted yet.
  UnadmittedConns& unadmitted() { return unadmitted_; }
  // The application admitted the peer on this connection: it no longer counts against the caps
  // and gets the full transport limits.
  void admit_conn(const Connection& conn);

  // Connection table: the newest handle of each peer. Returns the handle it replaced.
  std::shared_ptr<PeerConn> replace_conn(std::shared_ptr<PeerConn> conn);
  std::shared_ptr<PeerConn> conn_of(std::string_view peer_id) const;
  // The table entry under the key, else the one `dialled_addrs` names for it.
  std::shared_ptr<PeerConn> conn_by_key(std::string_view key) const;
  // Remembers that `target` led to `peer_id`, for the reuse look-up.
  void note_dialled(std::string target, std::string peer_id);
  std::optional<std::string> dialled_peer(std::string_view target) const;
  // Copies of the tracked handles, for the status and the housekeeping.
  std::vector<std::shared_ptr<PeerConn>> connections() const;

 private:
  Node(NodeSettings settings, Identity identity, Endpoint endpoint,
       std::shared_ptr<SocketState> socket_state);

  const NodeSettings settings_;
  const Identity identity_;
  const std::string fingerprint_;
  const Endpoint endpoint_;
  const std::shared_ptr<SocketState> socket_state_;
  ConnQueue conn_queue_;
  const TransportConfig transport_;
  PeerMemory memory_;
  const std::shared_ptr<NatState> nat_;
  CandidatesValue candidates_;
  WakeSignal address_change_;
  mutable std::mutex stun_servers_mutex_;
  std::vector<std::string> stun_servers_;

  mutable std::mutex lan_mutex_;
  std::shared_ptr<LanTable> lan_;
  mutable std::mutex port_change_mutex_;
  std::optional<Instant> last_port_change_;
  mutable std::mutex links_mutex_;
  std::shared_ptr<RelayLinks> relay_links_;
  std::shared_ptr<SockPaths> sock_paths_;

  // my_id_, public_addr_, server_error_ and server_up_ change together.
  mutable std::mutex server_mutex_;
  std::optional<udp::endpoint> server_addr_;
  std::optional<std::string> my_id_;
  std::optional<std::string> public_addr_;
  std::optional<std::string> server_error_;
  bool server_up_ = false;
  std::shared_ptr<ServerDialer> server_dialer_;
  mutable std::mutex server_tx_mutex_;
  std::shared_ptr<UpChannel> server_tx_;
  mutable std::mutex link_mutex_;
  bool link_up_ = false;
  std::uint64_t link_rtt_us_ = 0;
  std::atomic<std::uint64_t> dial_requests_{0};
  mutable std::mutex pending_mutex_;
  std::map<std::uint64_t, std::shared_ptr<DialSlot>> pending_dials_;
  mutable std::mutex incoming_mutex_;
  std::map<std::uint32_t, IncomingSession> incoming_sessions_;
  LatestVersionTx latest_;

  // Lock order: connections before dialled addresses.
  mutable std::mutex connections_mutex_;
  std::map<std::string, std::shared_ptr<PeerConn>, std::less<>> connections_;
  mutable std::mutex dialled_mutex_;
  std::map<std::string, std::string, std::less<>> dialled_addrs_;  // target -> peer id
  UnadmittedConns unadmitted_;
};

// Brings a node up over an endpoint: registers the endpoint, builds the node, loads the peer
// memory, starts LAN discovery, publishes the candidates, logs the local address and
// fingerprint, and starts the rendezvous session (when a server address is set), the accept loop
// for incoming connections, the housekeeping ticker and address discovery; then hands the
// configured STUN servers to discovery.
Result<std::shared_ptr<Node>> start_node(NodeSettings settings, Identity identity,
                                         Endpoint endpoint,
                                         std::shared_ptr<SocketState> socket_state);

// Process-wide endpoint registry used by the exit paths.
void register_node(const Endpoint& endpoint);
// Closes every registered endpoint at once with code 0 and reason "bye".
void close_all_nodes();
// Stops every registered endpoint without a word, closes its socket and forgets it: a daemon
// that ran inside a host process ends, and its UDP port must be free for the next one. On the
// endpoints' executor.
void stop_all_nodes();
// close_all_nodes, then waits at most 2 s altogether until every endpoint is idle.
boost::asio::awaitable<void> shutdown_nodes();
// Waits for SIGINT or SIGTERM, closes every node, waits as shutdown_nodes does and exits the
// process with code 0. A failed registration ends the task quietly.
boost::asio::awaitable<void> exit_on_ctrl_c();

// A peer id for log lines: "fp:" ids longer than 12 digits are cut to 12 and "…".
std::string short_label(std::string_view peer_id);

}  // namespace vq::net
