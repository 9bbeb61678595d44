// The node record, its connection queue, the process-wide endpoint registry and the exit on a
// termination signal.
#include "vq-net/node.hpp"

#include <csignal>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/bypass.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/node_discovery.hpp"
#include "vq-net/node_housekeeping.hpp"
#include "vq-net/node_wake.hpp"
#include "vq-net/relay2.hpp"
#include "vq-net/sock_paths.hpp"

namespace vq::net {

namespace asio = boost::asio;

struct ConnQueue::Impl {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::shared_ptr<PeerConn>)>;
  explicit Impl(const asio::any_io_executor& ex)
      : channel(ex, std::numeric_limits<std::size_t>::max()) {}
  Channel channel;
};

ConnQueue::ConnQueue(const asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
ConnQueue::~ConnQueue() = default;

void ConnQueue::push(std::shared_ptr<PeerConn> conn) {
  // Fails only once the receiving side closed the queue: the handle is then dropped.
  impl_->channel.try_send(boost::system::error_code{}, std::move(conn));
}

asio::awaitable<std::shared_ptr<PeerConn>> ConnQueue::pop() {
  auto [ec, conn] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  co_return conn;
}

void ConnQueue::close() { impl_->channel.close(); }

std::shared_ptr<Node> Node::make(NodeSettings settings, Identity identity, Endpoint endpoint,
                                 std::shared_ptr<SocketState> socket_state) {
  return std::shared_ptr<Node>(new Node(std::move(settings), std::move(identity),
                                        std::move(endpoint), std::move(socket_state)));
}

Node::Node(NodeSettings settings, Identity identity, Endpoint endpoint,
           std::shared_ptr<SocketState> socket_state)
    : settings_(std::move(settings)),
      identity_(std::move(identity)),
      fingerprint_(net::fingerprint(identity_.cert_der)),
      endpoint_(std::move(endpoint)),
      socket_state_(std::move(socket_state)),
      conn_queue_(endpoint_.get_executor()),
      transport_(transport_config()),
      memory_(settings_.data_dir),
      nat_(std::make_shared<NatState>(endpoint_.socket()->traffic())),
      server_addr_(settings_.server_addr),
      unadmitted_(settings_.admission_caps) {
  // Answers to our Binding requests come back on the QUIC socket and are taken out before QUIC.
  endpoint_.socket()->set_stun_hook(stun_hook(nat_));
}

void Node::admit_conn(const Connection& conn) {
  unadmitted_.leave(conn.id());
  conn.admit();
}

std::shared_ptr<LanTable> Node::lan() const {
  std::lock_guard lock(lan_mutex_);
  return lan_;
}

void Node::set_lan(std::shared_ptr<LanTable> table) {
  std::lock_guard lock(lan_mutex_);
  lan_ = std::move(table);
}

std::optional<Instant> Node::last_port_change() const {
  std::lock_guard lock(port_change_mutex_);
  return last_port_change_;
}

void Node::set_last_port_change(Instant at) {
  std::lock_guard lock(port_change_mutex_);
  last_port_change_ = at;
}

std::shared_ptr<RelayLinks> Node::relay_links() const {
  std::lock_guard lock(links_mutex_);
  return relay_links_;
}

void Node::set_relay_links(std::shared_ptr<RelayLinks> links) {
  std::lock_guard lock(links_mutex_);
  relay_links_ = std::move(links);
}

std::shared_ptr<SockPaths> Node::sock_paths() const {
  std::lock_guard lock(links_mutex_);
  return sock_paths_;
}

void Node::set_sock_paths(std::shared_ptr<SockPaths> paths) {
  std::lock_guard lock(links_mutex_);
  sock_paths_ = std::move(paths);
}

std::optional<udp::endpoint> Node::server_addr() const {
  std::lock_guard lock(server_mutex_);
  return server_addr_;
}

bool Node::set_server_addr(udp::endpoint addr) {
  std::lock_guard lock(server_mutex_);
  if (server_addr_) return false;
  server_addr_ = addr;
  return true;
}

std::shared_ptr<ServerDialer> Node::server_dialer() const {
  std::lock_guard lock(server_mutex_);
  return server_up_ ? server_dialer_ : nullptr;
}

std::vector<std::string> Node::local_macs() const { return net::local_macs(); }

void Node::server_welcomed(std::string id, std::string seen, std::shared_ptr<UpChannel> tx) {
  {
    std::lock_guard lock(server_mutex_);
    server_up_ = true;
    my_id_ = std::move(id);
    public_addr_ = std::move(seen);
    server_error_.reset();
  }
  std::shared_ptr<UpChannel> old;
  {
    std::lock_guard lock(server_tx_mutex_);
    old = std::exchange(server_tx_, std::move(tx));
  }
  if (old) old->close();
  local_candidates();
}

void Node::server_ended(std::optional<std::string> error) {
  set_server_link(false, std::nullopt);
  std::shared_ptr<UpChannel> old;
  {
    std::lock_guard lock(server_tx_mutex_);
    old = std::exchange(server_tx_, nullptr);
  }
  if (old) old->close();
  std::map<std::uint64_t, std::shared_ptr<DialSlot>> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_dials_);
  }
  for (auto& [req, slot] : pending) slot->answer(std::string("服务器连接断了"));
  std::lock_guard lock(server_mutex_);
  server_up_ = false;
  server_error_ = std::move(error);
}

void Node::set_public_addr(std::string seen) {
  {
    std::lock_guard lock(server_mutex_);
    public_addr_ = std::move(seen);
  }
  local_candidates();
  address_change_.notify();
}

std::optional<std::string> Node::public_addr() const {
  std::lock_guard lock(server_mutex_);
  return public_addr_;
}

std::vector<std::string> Node::stun_servers() const {
  std::lock_guard lock(stun_servers_mutex_);
  return stun_servers_;
}

void Node::set_stun_servers(std::vector<std::string> servers) {
  std::lock_guard lock(stun_servers_mutex_);
  stun_servers_ = std::move(servers);
}

bool Node::local_candidates() {
  return net::local_candidates(*this, *nat_, public_addr(), candidates_);
}

bool Node::try_send_up(msg::Up up) {
  std::lock_guard lock(server_tx_mutex_);
  return server_tx_ && server_tx_->try_send(std::move(up));
}

std::shared_ptr<UpChannel> Node::server_tx() const {
  std::lock_guard lock(server_tx_mutex_);
  return server_tx_;
}

void Node::set_server_dialer(std::shared_ptr<ServerDialer> dialer) {
  std::lock_guard lock(server_mutex_);
  server_dialer_ = std::move(dialer);
}

void Node::set_server_link(bool up, std::optional<std::chrono::nanoseconds> rtt) {
  std::lock_guard lock(link_mutex_);
  link_up_ = up;
  if (rtt) link_rtt_us_ = static_cast<std::uint64_t>(rtt->count() / 1000);
}

std::pair<bool, std::uint64_t> Node::server_link() const {
  std::lock_guard lock(link_mutex_);
  return {link_up_, link_rtt_us_};
}

void Node::add_pending_dial(std::uint64_t req, std::shared_ptr<DialSlot> slot) {
  std::lock_guard lock(pending_mutex_);
  pending_dials_[req] = std::move(slot);
}

std::shared_ptr<DialSlot> Node::take_pending_dial(std::uint64_t req) {
  std::lock_guard lock(pending_mutex_);
  auto it = pending_dials_.find(req);
  if (it == pending_dials_.end()) return nullptr;
  auto slot = std::move(it->second);
  pending_dials_.erase(it);
  return slot;
}

void Node::add_incoming(std::uint32_t session, IncomingSession entry) {
  std::lock_guard lock(incoming_mutex_);
  incoming_sessions_.insert_or_assign(session, std::move(entry));
}

std::optional<IncomingSession> Node::incoming(std::uint32_t session) const {
  std::lock_guard lock(incoming_mutex_);
  auto it = incoming_sessions_.find(session);
  if (it == incoming_sessions_.end()) return std::nullopt;
  return it->second;
}

std::optional<IncomingSession> Node::take_incoming(std::uint32_t session) {
  std::lock_guard lock(incoming_mutex_);
  auto it = incoming_sessions_.find(session);
  if (it == incoming_sessions_.end()) return std::nullopt;
  IncomingSession out = std::move(it->second);
  incoming_sessions_.erase(it);
  return out;
}

std::vector<std::uint32_t> Node::expire_incoming(Instant cutoff) {
  std::vector<std::uint32_t> gone;
  std::lock_guard lock(incoming_mutex_);
  for (auto it = incoming_sessions_.begin(); it != incoming_sessions_.end();) {
    if (it->second.announced_at <= cutoff) {
      gone.push_back(it->first);
      it = incoming_sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool Node::publish_latest(std::string version) { return latest_.publish(std::move(version)); }

std::optional<std::string> Node::latest_version() const { return latest_.value(); }

LatestVersionRx Node::subscribe_latest_version() const { return latest_.subscribe(); }

void Node::prune_closed_connections() {
  std::lock_guard lock(connections_mutex_);
  std::erase_if(connections_,
                [](const auto& entry) { return entry.second->main().close_reason().has_value(); });
}

Result<WakeResult> Node::wake_on_lan(std::string_view target, std::uint16_t port) const {
  // Lock order: dialled addresses before the peer memory's own locks.
  return net::wake_on_lan(memory_, target, port, [this](std::string_view t) {
    std::lock_guard lock(dialled_mutex_);
    auto it = dialled_addrs_.find(t);
    return resolve_wake_peer(
        memory_, t,
        it == dialled_addrs_.end() ? std::nullopt : std::optional<std::string>(it->second));
  });
}

std::optional<std::string> Node::id_or_saved() const {
  if (auto id = my_id()) return id;
  return memory_.load_saved_id();
}

std::optional<LanBeaconInfo> Node::lan_beacon_info() const {
  auto id = id_or_saved();
  if (!id) return std::nullopt;
  auto local = endpoint_.local_address();
  if (!local) return std::nullopt;
  return LanBeaconInfo{*id, fingerprint_, settings_.name, local->port()};
}

NodeStatus Node::status_snapshot() const {
  std::map<std::string, std::string, std::less<>> dialled;
  {
    std::lock_guard lock(dialled_mutex_);
    dialled = dialled_addrs_;
  }
  const std::shared_ptr<VqSocket> sock = socket();
  const AddrTrafficLookup traffic = [&sock](const udp::endpoint& addr) {
    return sock ? sock->address_traffic(addr) : std::nullopt;
  };
  NodeStatus out;
  {
    std::lock_guard lock(connections_mutex_);
    const auto now = Clock::now();
    for (const auto& [id, conn] : connections_) {
      ConnStatus c;
      c.id = id;
      c.name = conn->peer().name;
      c.outgoing = conn->outgoing();
      c.secs = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(now - conn->connected_at()).count());
      c.paths = conn->paths();
      const PunchState punch = conn->punch();
      c.punch = make_punch_stats(punch.rounds, punch.last_round, punch.addrs, now, traffic);
      c.idle = conn->idle();
      c.claimed = conn->claimed();
      for (const auto& [target, peer_id] : dialled) {
        if (peer_id == id) c.via.push_back(target);
      }
      out.peers.push_back(std::move(c));
    }
  }
  memory_.with_mac_memory([&](const auto& macs) {
    for (const auto& [id, entry] : macs) out.macs[id] = entry.macs;
    out.name = settings_.name;
    out.fp = fingerprint_;
    auto local = endpoint_.local_address();
    out.local = local ? addr_text(*local) : "";
    std::lock_guard lock(server_mutex_);
    out.server.connected = server_up_;
    out.server.id = my_id_;
    out.server.seen = public_addr_;
    out.server.error = server_error_;
    for (const auto& addr : candidates_.list()) out.candidates.push_back(addr_text(addr));
    out.observed = stun_observations(*nat_);
    out.mapping_varies = mapping_varies(stun_mapped_addrs(*nat_));
  });
  if (auto bypass = bypass_status()) out.bypass = bypass_text(bypass->adapter, bypass->source);
  if (auto table = lan()) {
    for (const auto& entry : lan_peers(*table)) out.lan.push_back(lan_status_peer(entry));
  }
  return out;
}

std::optional<std::string> Node::my_id() const {
  std::lock_guard lock(server_mutex_);
  return my_id_;
}

void Node::set_my_id(std::string id) {
  std::lock_guard lock(server_mutex_);
  my_id_ = std::move(id);
}

Result<void> Node::announce() const {
  auto local = endpoint_.local_address();
  if (!local) return local.error();
  spdlog::info("本机 UDP {}，指纹 {}", addr_text(*local), fingerprint_);
  return {};
}

std::shared_ptr<PeerConn> Node::replace_conn(std::shared_ptr<PeerConn> conn) {
  std::lock_guard lock(connections_mutex_);
  auto& slot = connections_[conn->peer().id];
  std::swap(slot, conn);
  return conn;
}

std::shared_ptr<PeerConn> Node::conn_of(std::string_view peer_id) const {
  std::lock_guard lock(connections_mutex_);
  auto it = connections_.find(peer_id);
  return it == connections_.end() ? nullptr : it->second;
}

std::shared_ptr<PeerConn> Node::conn_by_key(std::string_view key) const {
  std::lock_guard lock(connections_mutex_);
  if (auto it = connections_.find(key); it != connections_.end()) return it->second;
  std::lock_guard dialled(dialled_mutex_);
  auto d = dialled_addrs_.find(key);
  if (d == dialled_addrs_.end()) return nullptr;
  auto it = connections_.find(d->second);
  return it == connections_.end() ? nullptr : it->second;
}

void Node::note_dialled(std::string target, std::string peer_id) {
  std::lock_guard lock(dialled_mutex_);
  dialled_addrs_.insert_or_assign(std::move(target), std::move(peer_id));
}

std::optional<std::string> Node::dialled_peer(std::string_view target) const {
  std::lock_guard lock(dialled_mutex_);
  auto it = dialled_addrs_.find(target);
  if (it == dialled_addrs_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::shared_ptr<PeerConn>> Node::connections() const {
  std::lock_guard lock(connections_mutex_);
  std::vector<std::shared_ptr<PeerConn>> out;
  out.reserve(connections_.size());
  for (const auto& [id, conn] : connections_) out.push_back(conn);
  return out;
}

Result<std::shared_ptr<Node>> start_node(NodeSettings settings, Identity identity,
                                         Endpoint endpoint,
                                         std::shared_ptr<SocketState> socket_state) {
  register_node(endpoint);
  auto node =
      Node::make(std::move(settings), std::move(identity), endpoint, std::move(socket_state));
  node->memory().load_peer_store();
  LanDiscoveryHooks hooks;
  hooks.beacon_info = [weak = std::weak_ptr<Node>(node)]() -> std::optional<LanBeaconInfo> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->lan_beacon_info();
  };
  node->set_lan(start_lan_discovery(endpoint.get_executor(), std::move(hooks)));
  node->local_candidates();
  RelayLinks::Options link_options;
  link_options.bypass = tun_tcp_bypass();
  auto links = RelayLinks::make(endpoint.get_executor(), node->socket_state(), link_options);
  endpoint.socket()->set_relay_link_sink(links);
  links->deliver_to(endpoint.socket());
  node->set_relay_links(std::move(links));
  install_sock_paths(*node);
  if (auto shown = node->announce(); !shown) return shown.error();
  node->set_server_dialer(rendezvous_dialer());
  // Without an address the session starts when one is given (start_server_session).
  if (node->settings().server_addr) {
    asio::co_spawn(endpoint.get_executor(), server_session(node),
                   vq::aio::LogFailure("服务器会话"));
  }
  asio::co_spawn(endpoint.get_executor(), accept_incoming_conns(node),
                 vq::aio::LogFailure("接连接"));
  asio::co_spawn(endpoint.get_executor(), node_housekeeping(node),
                 vq::aio::LogFailure("节点的整理"));
  asio::co_spawn(endpoint.get_executor(), discover_addresses(node),
                 vq::aio::LogFailure("地址发现"));
  if (!node->settings().stun.empty()) set_nat_settings(*node, node->settings().stun);
  return node;
}

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<Endpoint> endpoints;
};

// Process-wide: the exit paths (Ctrl-C, a service stop, tolva_stop) reach every running node.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

void register_node(const Endpoint& endpoint) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.endpoints.push_back(endpoint);
}

void close_all_nodes() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& endpoint : r.endpoints) endpoint.close(0, "bye");
}

void stop_all_nodes() {
  std::vector<Endpoint> dropped;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    dropped.swap(r.endpoints);
  }
  for (const Endpoint& endpoint : dropped) {
    endpoint.stop();
    if (std::shared_ptr<VqSocket> socket = endpoint.socket()) socket->close();
  }
}

asio::awaitable<void> shutdown_nodes() {
  using namespace vq::aio::race_operators;
  close_all_nodes();
  std::vector<Endpoint> endpoints;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    endpoints = r.endpoints;
  }
  // One budget of 2 s for all of them: a peer that never acknowledges the close does not hold
  // up the exit.
  asio::steady_timer deadline(co_await asio::this_coro::executor);
  deadline.expires_after(std::chrono::seconds(2));
  for (const auto& endpoint : endpoints) {
    auto outcome =
        co_await (endpoint.wait_idle() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) break;
  }
}

asio::awaitable<void> exit_on_ctrl_c() {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  if (!ec) signals.add(SIGTERM, ec);
  if (ec) co_return;
  co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  spdlog::info("收到退出信号，先关掉所有连接");
  co_await shutdown_nodes();
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.endpoints.clear();
  }
  spdlog::default_logger()->flush();
  std::exit(0);
}

std::string short_label(std::string_view peer_id) {
  constexpr std::string_view prefix = "fp:";
  if (!peer_id.starts_with(prefix) || peer_id.size() - prefix.size() <= 12) {
    return std::string(peer_id);
  }
  // Fingerprints are ASCII, but cut on a character boundary whatever the text holds.
  std::size_t end = prefix.size();
  for (int chars = 0; chars < 12 && end < peer_id.size(); ++chars) {
    ++end;
    while (end < peer_id.size() && (static_cast<unsigned char>(peer_id[end]) & 0xC0) == 0x80) {
      ++end;
    }
  }
  if (end >= peer_id.size()) return std::string(peer_id);
  return std::string(peer_id.substr(0, end)) + "…";
}

}  // namespace vq::net
