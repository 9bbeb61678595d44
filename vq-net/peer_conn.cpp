// The handle of one live peer connection: tracking, the watch task, the reuse look-up and the
// numbered datagram channels with their replay window.
#include "vq-net/peer_conn.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/sock_paths.hpp"
#include "vq-net/text.hpp"

namespace vq::net {

// Wraps a QUIC connection to a peer in a shared handle and moves channel datagrams over it. An
// outgoing channel payload takes the next number from the handle's counter and goes out on the
// main connection and a live backup. What both connections receive meets in dispatch, where one
// replay window passes the first copy and the channel number picks the subscriber's queue.
// track_conn enters the handle in the node and starts a coroutine that clears the route and the
// backup after the main connection ends. The groups of state have a mutex each, and no two are
// held at once.
std::vector<std::uint8_t> numbered_datagram(std::uint8_t channel, std::uint32_t seq,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kNumberedHeaderLen + payload.size());
  // Channel 5 with number 258 gives the header 85 00 00 01 02 in hex. A channel above 127 would
  // lose its top bit on parsing, so the sending method masks it first.
  out[0] = static_cast<std::uint8_t>(channel | kNumberedBit);
  out[1] = static_cast<std::uint8_t>(seq >> 24);
  out[2] = static_cast<std::uint8_t>(seq >> 16);
  out[3] = static_cast<std::uint8_t>(seq >> 8);
  out[4] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), out.begin() + kNumberedHeaderLen);
  return out;
}

// The channel's top bit must be clear, or parse_channel_datagram would take the next four bytes
// for a sequence number; send_typed_datagram masks it for that reason.
std::vector<std::uint8_t> plain_datagram(std::uint8_t channel,
                                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + payload.size());
  out.push_back(channel);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The result borrows the caller's buffer, so dispatch copies the payload before it queues it.
std::optional<ChannelDatagram> parse_channel_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  ChannelDatagram out;
  if ((datagram[0] & kNumberedBit) == 0) {
    out.channel = datagram[0];
    out.payload = datagram.subspan(1);
    return out;
  }
  // Exactly 5 bytes pass and give an empty payload, as a single plain byte does.
  if (datagram.size() < kNumberedHeaderLen) return std::nullopt;
  out.channel = datagram[0] & static_cast<std::uint8_t>(~kNumberedBit);
  out.seq = (std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
            (std::uint32_t{datagram[3]} << 8) | std::uint32_t{datagram[4]};
  out.payload = datagram.subspan(kNumberedHeaderLen);
  return out;
}

// The first number is taken whatever it is, so a receiver may join a running sequence. After 100,
// number 103 shifts the mask to 0b1001; 101 is then 2 behind, finds its bit clear and makes it
// 0b1101; a second 101 is refused.
bool ReceiveWindow::accept(std::uint32_t seq) {
  if (!initialised_) {
    initialised_ = true;
    highest_ = seq;
    mask_ = 1;
    return true;
  }
  // The signed distance makes 0 newer than 4294967295.
  const auto ahead = static_cast<std::int32_t>(seq - highest_);
  if (ahead > 0) {
    // Shifting a 64-bit value by 64 or more is undefined, and after such a jump none of the old
    // numbers lies in the window, so the mask restarts with the new number alone.
    mask_ = ahead < 64 ? (mask_ << ahead) | 1 : 1;
    highest_ = seq;
    return true;
  }
  const std::uint32_t back = highest_ - seq;
  // Also keeps the shift below in range. With 100 as the highest, 37 can still be taken and 36
  // cannot.
  if (back > 63) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if ((mask_ & bit) != 0) return false;
  mask_ |= bit;
  return true;
}

std::optional<ChannelDatagram> accept_datagram(ReceiveWindow& window,
                                               std::span<const std::uint8_t> datagram) {
  auto parsed = parse_channel_datagram(datagram);
  if (!parsed) return std::nullopt;
  // Malformed datagrams have left by now and cannot move the window; plain ones have no number and
  // pass without touching it.
  if (parsed->seq && !window.accept(*parsed->seq)) return std::nullopt;
  return parsed;
}

namespace asio = boost::asio;

struct ChannelSubscription::Impl {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                              std::vector<std::uint8_t>)>;
  // The concurrent channel type allows offer() and end() on one thread while the receiving task
  // waits on another.
  explicit Impl(const asio::any_io_executor& ex) : channel(ex, kCapacity) {}
  Channel channel;
};

ChannelSubscription::ChannelSubscription(const asio::any_io_executor& ex)
    : impl_(std::make_unique<Impl>(ex)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
ChannelSubscription::~ChannelSubscription() = default;

asio::awaitable<std::optional<std::vector<std::uint8_t>>> ChannelSubscription::receive() {
  // as_tuple turns a closed channel or a cancelled wait into an error value, so the caller gets
  // none instead of an exception.
  auto [ec, payload] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(payload);
}

asio::awaitable<bool> ChannelSubscription::receive_all(
    std::vector<std::vector<std::uint8_t>>& out) {
  auto [ec, payload] = co_await impl_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  out.push_back(std::move(payload));
  // What came meanwhile is taken without a wait of its own.
  while (impl_->channel.try_receive([&](boost::system::error_code e, std::vector<std::uint8_t> p) {
    if (!e) out.push_back(std::move(p));
  })) {
  }
  co_return true;
}

// A full queue loses the new payload and keeps the older ones, so a slow reader never blocks the
// connection that delivers.
bool ChannelSubscription::offer(std::vector<std::uint8_t> payload) {
  return impl_->channel.try_send(boost::system::error_code{}, std::move(payload));
}

void ChannelSubscription::end() { impl_->channel.close(); }

namespace {

// A name from the server or a peer's Hello: a peer chose it, and it reaches every listing.
msg::PeerInfo with_cut_name(msg::PeerInfo peer) {
  peer.name = cut_chars(peer.name, kHelloNameMax);
  return peer;
}

}  // namespace

// The table gets 128 entries, one for each value that masking with kMaxChannel can give, so
// indexing needs no range check. last_heard_ starts from connected_at_, which must stay declared
// before it.
PeerConn::PeerConn(msg::PeerInfo peer, std::optional<std::string> claimed, Connection main,
                   std::uint32_t route_id, bool outgoing)
    : peer_(with_cut_name(std::move(peer))),
      claimed_(std::move(claimed)),
      connected_at_(Clock::now()),
      main_(std::move(main)),
      route_id_(route_id),
      outgoing_(outgoing),
      last_heard_(connected_at_),
      subscribers_(kMaxChannel + 1) {}

std::string PeerConn::log_label() const { return "[" + peer_.id + "]"; }

Instant PeerConn::last_heard() const {
  Instant noted;
  {
    std::lock_guard lock(cells_mutex_);
    noted = last_heard_;
  }
  return std::max(noted, main_.last_heard());
}

// Taking the maximum means a late note of an older instant cannot move the time back.
void PeerConn::note_heard(Instant at) {
  std::lock_guard lock(cells_mutex_);
  last_heard_ = std::max(last_heard_, at);
}

std::vector<PathInfo> PeerConn::paths() const {
  std::lock_guard lock(cells_mutex_);
  return paths_;
}

namespace {

// The pointer leads into the given vector and is good only while that vector is unchanged.
const PathInfo* selected_path(const std::vector<PathInfo>& paths) {
  auto it = std::find_if(paths.begin(), paths.end(), [](const PathInfo& p) { return p.selected; });
  return it == paths.end() ? nullptr : &*it;
}

}  // namespace

void PeerConn::set_paths(std::vector<PathInfo> paths) {
  std::vector<std::shared_ptr<WakeTimer>> woken;
  {
    std::lock_guard lock(cells_mutex_);
    const PathInfo* before = selected_path(paths_);
    const PathInfo* after = selected_path(paths);
    // When either pointer is null, they are equal only if both are, so gaining or losing the
    // selection counts as a change. A change in other fields of the selected path does not.
    const bool same = before == nullptr || after == nullptr
                          ? before == after
                          : before->kind == after->kind && before->addr == after->addr;
    // The comparison has to be finished here, since this drops the list `before` points into.
    paths_ = std::move(paths);
    if (!same) {
      ++selection_version_;
      woken.swap(selection_waiters_);
    }
  }
  // Woken outside the lock, because a resumed waiter takes cells_mutex_ itself.
  for (const auto& w : woken) w->wake();
}

std::uint64_t PeerConn::selection_version() const {
  std::lock_guard lock(cells_mutex_);
  return selection_version_;
}

boost::asio::awaitable<void> PeerConn::selection_changed(std::uint64_t seen) {
  // Made before the lock is taken: no co_await may happen while the mutex is held.
  auto waiter =
      std::make_shared<WakeTimer>(co_await boost::asio::this_coro::executor, std::nullopt);
  {
    std::lock_guard lock(cells_mutex_);
    // Checked under the same lock that adds the waiter, so a change after the caller read `seen`
    // is either noticed here or wakes the timer.
    if (selection_version_ != seen) co_return;
    selection_waiters_.push_back(waiter);
  }
  co_await WakeTimer::wait(waiter);
  std::lock_guard lock(cells_mutex_);
  // Needed after a cancelled wait; after a wake set_paths has already emptied the list of it.
  std::erase(selection_waiters_, waiter);
}

PunchState PeerConn::punch() const {
  std::lock_guard lock(punch_mutex_);
  return punch_;
}

void PeerConn::set_punch(PunchState punch) {
  std::lock_guard lock(punch_mutex_);
  punch_ = std::move(punch);
}

void PeerConn::attach_backup_conn(Connection backup) {
  {
    std::lock_guard lock(backup_mutex_);
    if (backup_) backup_->close(0, "replaced");
    backup_ = backup;
  }
  // The backup feeds the same dispatch and window as the main connection, so the second copy of a
  // number is dropped.
  start_receive_loop(backup);
}

bool PeerConn::has_backup_conn() const {
  std::lock_guard lock(backup_mutex_);
  return backup_ && !backup_->close_reason();
}

std::optional<Connection> PeerConn::take_backup() {
  std::lock_guard lock(backup_mutex_);
  // Emptying the slot under the lock means one caller alone gets the backup to close.
  return std::exchange(backup_, std::nullopt);
}

std::shared_ptr<ChannelSubscription> PeerConn::subscribe_channel(std::uint8_t channel) {
  auto sub = std::make_shared<ChannelSubscription>(main_.get_executor());
  bool first = false;
  std::shared_ptr<ChannelSubscription> old;
  {
    std::lock_guard lock(subscribers_mutex_);
    // Looked up and filled under one lock, so of two simultaneous first subscribers just one sees
    // an empty table. The sink is installed after the entry exists, and the first datagram finds
    // its queue.
    first = std::none_of(subscribers_.begin(), subscribers_.end(),
                         [](const auto& s) { return s != nullptr; });
    old = std::exchange(subscribers_[channel & kMaxChannel], sub);
  }
  if (old) old->end();
  // Entries are never removed, so the main connection's loop starts once per handle.
  if (first) start_receive_loop(main_);
  return sub;
}

bool PeerConn::send_channel_datagram(std::uint8_t channel, std::span<const std::uint8_t> payload) {
  // The number is used up even if neither connection takes the datagram; the receiver merely sees
  // a gap. Wrapping to 0 fits the window's signed distance.
  const std::uint32_t seq = send_seq_.fetch_add(1);
  const auto datagram = numbered_datagram(channel & kMaxChannel, seq, payload);
  bool sent = main_.send_datagram(datagram).has_value();
  std::optional<Connection> backup;
  {
    std::lock_guard lock(backup_mutex_);
    if (backup_ && !backup_->close_reason()) backup = backup_;
  }
  if (backup && backup->send_datagram(datagram)) sent = true;
  return sent;
}

bool PeerConn::send_typed_datagram(std::uint8_t kind, std::span<const std::uint8_t> payload) {
  // Built once and handed over: no further copy on the way to the connection.
  return main_.send_datagram(plain_datagram(kind & kMaxChannel, payload)).has_value();
}

void PeerConn::dispatch(std::span<const std::uint8_t> datagram) {
  std::optional<ChannelDatagram> parsed;
  {
    std::lock_guard lock(window_mutex_);
    // Main and backup may deliver at the same time, so the window is read and updated under its
    // lock. A number counts as seen even when its channel has no subscriber.
    parsed = accept_datagram(window_, datagram);
  }
  if (!parsed) return;
  std::shared_ptr<ChannelSubscription> sub;
  {
    std::lock_guard lock(subscribers_mutex_);
    sub = subscribers_[parsed->channel & kMaxChannel];
  }
  if (sub) sub->offer(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()));
}

void PeerConn::start_receive_loop(const Connection& conn) {
  // Handed over as they are read, with no task or hop of their own per datagram. The sink holds
  // the handle only weakly: it must not keep a forgotten connection's handle.
  conn.set_datagram_sink([weak = weak_from_this()](std::span<const std::uint8_t> datagram) {
    if (auto self = weak.lock()) self->dispatch(datagram);
  });
}

namespace {

// Waits for the main connection to end, then releases its route and its backup.
asio::awaitable<void> watch_conn(std::weak_ptr<PeerConn> weak, Connection main,
                                 std::shared_ptr<SocketState> socket_state, std::string label,
                                 std::uint32_t route_id) {
  // Holds the connection itself but the handle weakly, so the route is released even if the handle
  // is already gone.
  const CloseInfo why = co_await main.closed();
  spdlog::info("{} 连接关了：{}", label, why.text());
  if (!why.by_peer && why.kind == CloseKind::application) {
    // Closed by this side: the peer may still be acknowledging through the route.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    wait.expires_after(std::chrono::seconds(3));
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (socket_state && route_id != 0) socket_state->routes().remove_route(route_id);
  if (auto self = weak.lock()) {
    if (auto backup = self->take_backup()) backup->close(0, "main closed");
  }
}

}  // namespace

std::shared_ptr<PeerConn> track_conn(Node& node, msg::PeerInfo peer, Connection main,
                                     std::uint32_t route_id, bool outgoing,
                                     std::optional<std::string> claimed) {
  auto conn =
      std::make_shared<PeerConn>(std::move(peer), std::move(claimed), main, route_id, outgoing);
  // The table is updated before the path manager starts and the queue is filled, so whoever pops
  // the handle can also find it by look-up.
  if (auto old = node.replace_conn(conn)) {
    spdlog::debug("{} 换掉旧连接", conn->log_label());
  }
  asio::co_spawn(main.get_executor(),
                 watch_conn(conn, main, node.socket_state(), conn->log_label(), route_id),
                 vq::aio::LogFailure("连接的守望"));
  start_path_manager(node, conn);
  node.conn_queue().push(conn);
  return conn;
}

std::shared_ptr<PeerConn> track_conn_plain(Node& node, msg::PeerInfo peer, Connection main,
                                           std::uint32_t route_id, bool outgoing) {
  return track_conn(node, std::move(peer), std::move(main), route_id, outgoing, std::nullopt);
}

std::shared_ptr<PeerConn> peer_conn(Node& node, std::string_view key) {
  return node.conn_by_key(key);
}

std::shared_ptr<PeerConn> live_conn_for(Node& node, std::string_view target) {
  const auto peer_id = node.dialled_peer(target);
  if (!peer_id) return nullptr;
  auto conn = node.conn_of(*peer_id);
  if (!conn || conn->main().close_reason()) return nullptr;
  const auto quiet = Clock::now() - conn->last_heard();
  // A handle silent for 5 s is reused while idle and refused otherwise; silence of exactly the
  // limit is refused.
  const auto limit = conn->idle() ? std::chrono::seconds(12) : std::chrono::seconds(3);
  if (quiet >= limit) return nullptr;
  return conn;
}

}  // namespace vq::net
