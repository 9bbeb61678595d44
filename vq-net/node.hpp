// The node: the one object through which a running daemon takes part in the peer network. It
// owns the QUIC endpoint, the identity and the live peer connections; exit paths reach its
// endpoint through a process-wide registry.
#pragma once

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
#include "vq-net/node_memory.hpp"
#include "vq-net/node_status.hpp"
#include "vq-net/node_wake.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

// What the node copies from the configuration when it is built.
struct NodeSettings {
  std::filesystem::path data_dir;
  std::string name;
  std::string server_fp;
  std::vector<udp::endpoint> advertise;
  std::optional<std::string> want_id;
  std::uint16_t fixed_port = 0;  // 0: any port
};

class Node;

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
  // A strong handle again; none while the node is being dropped.
  std::shared_ptr<Node> self() { return weak_from_this().lock(); }

  // Logs the local address and the fingerprint; fails when the address cannot be read.
  Result<void> announce() const;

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

  mutable std::mutex lan_mutex_;
  std::shared_ptr<LanTable> lan_;

  // my_id_, public_addr_, server_error_ and server_up_ change together.
  mutable std::mutex server_mutex_;
  std::optional<std::string> my_id_;
  std::optional<std::string> public_addr_;
  std::optional<std::string> server_error_;
  bool server_up_ = false;
  std::shared_ptr<ServerDialer> server_dialer_;

  // Lock order: connections before dialled addresses.
  mutable std::mutex connections_mutex_;
  std::map<std::string, std::shared_ptr<PeerConn>, std::less<>> connections_;
  mutable std::mutex dialled_mutex_;
  std::map<std::string, std::string, std::less<>> dialled_addrs_;  // target -> peer id
};

// Brings a node up over an endpoint: registers the endpoint, builds the node, loads the peer
// memory, starts LAN discovery, logs the local address and fingerprint, and starts the accept
// loop for incoming connections. The rendezvous session, housekeeping and address discovery
// join with their own steps.
Result<std::shared_ptr<Node>> start_node(NodeSettings settings, Identity identity,
                                         Endpoint endpoint,
                                         std::shared_ptr<SocketState> socket_state);

// Process-wide endpoint registry used by the exit paths.
void register_node(const Endpoint& endpoint);
// Closes every registered endpoint at once with code 0 and reason "bye".
void close_all_nodes();
// close_all_nodes, then waits at most 2 s altogether until every endpoint is idle.
boost::asio::awaitable<void> shutdown_nodes();
// Waits for SIGINT or SIGTERM, closes every node, waits as shutdown_nodes does and exits the
// process with code 0. A failed registration ends the task quietly.
boost::asio::awaitable<void> exit_on_ctrl_c();

// A peer id for log lines: "fp:" ids longer than 12 digits are cut to 12 and "…".
std::string short_label(std::string_view peer_id);

}  // namespace vq::net
