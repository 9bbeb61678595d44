// The socket's path table, the probes that find and keep paths, the path records stream, and the
// path manager task that drives them.
#include "vq-net/sock_paths.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/bypass.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"

namespace vq::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Our probe sequences still waiting for a reply; older ones are forgotten.
constexpr std::size_t kMaxOutstanding = 512;
// Peer addresses taken for punching, and paths one connection holds at once.
constexpr std::size_t kMaxPeerAddrs = 32;
constexpr std::size_t kMaxPaths = 8;
// Routers an opening probe passes: our own NAT, then it dies before the peer's.
constexpr int kOpenerHops = 2;
// How long the dialler's probes wait, beyond one round trip, for the acceptor's openings.
constexpr Clock::duration kPunchWait = 100ms;
// The acceptor answers punch rounds no more often than this, each with at most so many probes:
// a peer's records must not turn us into a source of datagrams to addresses it names.
constexpr Clock::duration kPunchAnswerGap = 1s;
constexpr std::size_t kMaxRoundProbes = 16;
// Probes of ours to new source addresses: at most one per address in this gap, kept this long,
// and this many at once.
constexpr Clock::duration kChallengeGap = 200ms;
constexpr Clock::duration kChallengeMemory = 5s;
constexpr std::size_t kMaxChallenged = 16;

// Keep-alives of a second or more fall on this node-wide grid, so the probes of many idle
// connections go out, and their replies come back, in one wake-up instead of one each.
constexpr Clock::duration kProbeGrid = 250ms;

// The next keep-alive after one sent at `now`: on the grid, never later than the interval.
Instant next_keepalive(Instant now, Clock::duration interval) {
  const Instant due = now + interval;
  if (interval < 1s) return due;
  const auto since = due.time_since_epoch();
  return Instant(since - since % kProbeGrid);
}

// Set while a probe goes out: the socket must send it where it is addressed, not where the
// connection's traffic goes. The socket's sends all run on its one executor thread.
thread_local bool t_raw_send = false;

std::uint64_t micros(Instant at) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

}  // namespace

bool ProbeWindow::accept(std::uint64_t seq) {
  if (!initialised_) {
    initialised_ = true;
    highest_ = seq;
    mask_ = 1;
    return true;
  }
  if (seq > highest_) {
    const std::uint64_t ahead = seq - highest_;
    mask_ = ahead < 64 ? (mask_ << ahead) | 1 : 1;
    highest_ = seq;
    return true;
  }
  const std::uint64_t back = highest_ - seq;
  if (back > 63) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if ((mask_ & bit) != 0) return false;
  mask_ |= bit;
  return true;
}

// ---- ConnPaths ----------------------------------------------------------------------------------

ConnPaths::ConnPaths(std::shared_ptr<SockPaths> owner, Connection conn, udp::endpoint virt,
                     ProbeKeys keys)
    : owner_(std::move(owner)), conn_(std::move(conn)), virt_(virt), keys_(keys) {}

ConnPaths::~ConnPaths() = default;

void ConnPaths::push_event(PathEvent e) {
  // The manager reads the table itself on every wake; a long queue means it is stuck.
  if (events_.size() >= 256) {
    ++lost_events_;
  } else {
    if (lost_events_ > 0) {
      events_.push_back({PathEvent::Kind::lost, 0, std::exchange(lost_events_, 0)});
    }
    events_.push_back(e);
  }
  if (event_waiter_) std::exchange(event_waiter_, nullptr)->wake();
}

asio::awaitable<void> ConnPaths::wait_event(Instant deadline, std::optional<QuietWake> quiet) {
  std::shared_ptr<WakeTimer> waiter;
  {
    std::lock_guard lock(owner_->mutex_);
    if (!events_.empty() || ended_) co_return;
    waiter = std::make_shared<WakeTimer>(conn_.get_executor(), deadline);
    event_waiter_ = waiter;
    revive_after_.reset();
    if (quiet) revive_after_ = quiet->revive_after;
  }
  if (quiet) {
    conn_.wake_on_activity(quiet->activity, [weak = std::weak_ptr<WakeTimer>(waiter)] {
      if (auto w = weak.lock()) w->wake();
    });
  }
  co_await WakeTimer::wait(waiter);
  std::lock_guard lock(owner_->mutex_);
  if (event_waiter_ == waiter) {
    event_waiter_.reset();
    revive_after_.reset();
  }
}

std::vector<PathEvent> ConnPaths::take_events() {
  std::lock_guard lock(owner_->mutex_);
  std::vector<PathEvent> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

bool ConnPaths::has_ended() const {
  std::lock_guard lock(owner_->mutex_);
  return ended_;
}

std::uint32_t ConnPaths::open_path_locked(const udp::endpoint& real, Instant now) {
  const std::uint32_t id = next_id_++;
  Path p;
  p.real = real;
  p.last_rx = now;
  p.next_probe = now;
  paths_.emplace(id, p);
  owner_->by_real_[real] = {weak_from_this(), id};
  push_event({PathEvent::Kind::opened, id, 0});
  keepalive_due_locked(now);
  return id;
}

void ConnPaths::note_rx_locked(std::uint32_t id, std::size_t bytes, Instant now) {
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  ++it->second.rx;
  it->second.rx_bytes += bytes;
  const Instant before = std::exchange(it->second.last_rx, now);
  if (revive_after_ && event_waiter_ && now - before >= *revive_after_) {
    revive_after_.reset();
    std::exchange(event_waiter_, nullptr)->wake();
  }
}

void ConnPaths::keepalive_due_locked(Instant at) {
  if (keepalive_waiter_ && at < keepalive_at_) std::exchange(keepalive_waiter_, nullptr)->wake();
}

std::optional<std::vector<std::uint8_t>> ConnPaths::probe_bytes_locked(const udp::endpoint& to,
                                                                       Instant now) {
  if (ended_) return std::nullopt;
  const std::uint64_t seq = next_seq_++;
  outstanding_[seq] = to;
  while (outstanding_.size() > kMaxOutstanding) outstanding_.erase(outstanding_.begin());
  auto bytes = encode_probe(Probe{ProbeKind::probe, seq, micros(now)}, keys_);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> ConnPaths::challenge_locked(const udp::endpoint& to,
                                                                     Instant now) {
  std::erase_if(challenged_, [&](const auto& e) { return now - e.second > kChallengeMemory; });
  auto it = challenged_.find(to);
  if (it != challenged_.end() && now - it->second < kChallengeGap) return std::nullopt;
  if (it == challenged_.end() && challenged_.size() >= kMaxChallenged) return std::nullopt;
  challenged_[to] = now;
  return probe_bytes_locked(to, now);
}

void ConnPaths::send_probe(const udp::endpoint& to) {
  std::optional<std::vector<std::uint8_t>> bytes;
  {
    std::lock_guard lock(owner_->mutex_);
    bytes = probe_bytes_locked(to, Clock::now());
  }
  if (bytes) owner_->send_raw(*bytes, to);
}

bool ConnPaths::knows_path(std::uint32_t id) const {
  std::lock_guard lock(owner_->mutex_);
  return paths_.contains(id);
}

std::optional<udp::endpoint> ConnPaths::path_addr(std::uint32_t id) const {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.real;
}

std::optional<Clock::duration> ConnPaths::path_rtt(std::uint32_t id) const {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.rtt;
}

std::optional<std::uint64_t> ConnPaths::path_rx_packets(std::uint32_t id) const {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.rx;
}

std::optional<Instant> ConnPaths::path_last_rx(std::uint32_t id) const {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return std::nullopt;
  return it->second.last_rx;
}

std::optional<PathStats> ConnPaths::path_stats(std::uint32_t id) const {
  bool carries = false;
  PathStats out;
  {
    std::lock_guard lock(owner_->mutex_);
    auto it = paths_.find(id);
    if (it == paths_.end()) return std::nullopt;
    carries = it->second.available;
    out.rx_bytes = it->second.rx_bytes;
    out.sent_packets = it->second.probes_sent;
  }
  // The congestion state is the connection's: it belongs to the path that carries the traffic.
  if (carries) {
    const ConnStats s = conn_.stats();
    out.sent_packets = s.sent_packets;
    out.congestion_events = s.congestion_events;
    out.cwnd = s.cwnd;
    out.mtu = s.mtu;
    out.tx_bytes = s.tx_bytes;
  }
  return out;
}

bool ConnPaths::set_path_available(std::uint32_t id, bool available) {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return false;
  it->second.available = available;
  return true;
}

void ConnPaths::set_path_keepalive(std::uint32_t id, std::optional<Clock::duration> interval) {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  it->second.keepalive = interval;
  if (interval) {
    it->second.next_probe =
        std::min(it->second.next_probe, next_keepalive(Clock::now(), *interval));
    keepalive_due_locked(it->second.next_probe);
  }
}

void ConnPaths::set_path_idle_timeout(std::uint32_t id, std::optional<Clock::duration> timeout) {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  it->second.idle_timeout = timeout;
  // A path that was silent starts its timeout now, not at its last packet.
  if (timeout) {
    it->second.last_rx = std::max(it->second.last_rx, Clock::now());
    keepalive_due_locked(it->second.last_rx + *timeout);
  }
}

void ConnPaths::probe_path_now(std::uint32_t id) {
  std::optional<std::vector<std::uint8_t>> bytes;
  udp::endpoint to;
  {
    std::lock_guard lock(owner_->mutex_);
    auto it = paths_.find(id);
    if (it == paths_.end()) return;
    to = it->second.real;
    const Instant now = Clock::now();
    bytes = probe_bytes_locked(to, now);
    ++it->second.probes_sent;
    if (it->second.keepalive) it->second.next_probe = next_keepalive(now, *it->second.keepalive);
  }
  if (bytes) owner_->send_raw(*bytes, to);
}

void ConnPaths::close_path(std::uint32_t id) {
  std::lock_guard lock(owner_->mutex_);
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  auto r = owner_->by_real_.find(it->second.real);
  if (r != owner_->by_real_.end() && r->second.second == id &&
      r->second.first.lock().get() == this) {
    owner_->by_real_.erase(r);
  }
  paths_.erase(it);
}

std::uint64_t ConnPaths::activity_frames() const { return conn_.stats().activity_frames; }

bool ConnPaths::announce_addr(const udp::endpoint& addr) {
  send_record(msg::path_add(addr));
  return !has_ended();
}

void ConnPaths::withdraw_addr(const udp::endpoint& addr) { send_record(msg::path_del(addr)); }

Result<std::vector<udp::endpoint>> ConnPaths::peer_addrs() const {
  std::lock_guard lock(owner_->mutex_);
  return peer_addrs_;
}

Result<std::vector<udp::endpoint>> ConnPaths::start_punch_round() {
  std::uint32_t round = 0;
  std::vector<udp::endpoint> addrs;
  {
    std::lock_guard lock(owner_->mutex_);
    if (ended_) return Error::msg("连接已经关了");
    addrs = peer_addrs_;
    round = ++punch_rounds_;
  }
  // The acceptor first opens its NAT towards us with probes that die on the way; ours must
  // reach its NAT only after that, or that NAT keeps our unanswered probe as a flow of its own
  // and maps the acceptor's probes to another port.
  send_record(msg::path::Punch{round});
  Clock::duration wait = kPunchWait;
  if (std::optional<Clock::duration> rtt = path_rtt(0)) wait += std::min<Clock::duration>(*rtt, 1s);
  asio::co_spawn(
      conn_.get_executor(),
      [self = shared_from_this(), wait]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, wait);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        self->probe_peer_addrs(std::nullopt);
      },
      vq::aio::LogFailure("路径的探测"));
  return addrs;
}

void ConnPaths::probe_peer_addrs(std::optional<int> hops) {
  std::vector<std::pair<std::vector<std::uint8_t>, udp::endpoint>> out;
  {
    std::lock_guard lock(owner_->mutex_);
    const Instant now = Clock::now();
    for (const udp::endpoint& a : peer_addrs_) {
      if (out.size() >= kMaxRoundProbes) break;
      if (auto bytes = probe_bytes_locked(a, now)) out.emplace_back(std::move(*bytes), a);
    }
  }
  for (const auto& [bytes, to] : out) {
    if (hops) {
      owner_->send_hop_limited(bytes, to, *hops);
    } else {
      owner_->send_raw(bytes, to);
    }
  }
}

void ConnPaths::answer_punch(std::uint32_t round) {
  {
    std::lock_guard lock(owner_->mutex_);
    const Instant now = Clock::now();
    if (round <= answered_round_) return;
    if (answered_at_ && now - *answered_at_ < kPunchAnswerGap) return;
    answered_round_ = round;
    answered_at_ = now;
  }
  probe_peer_addrs(kOpenerHops);
}

void ConnPaths::send_record(msg::PathMsg record) {
  std::shared_ptr<WakeTimer> waiter;
  {
    std::lock_guard lock(owner_->mutex_);
    if (ended_) return;
    records_out_.push_back(std::move(record));
    waiter = std::exchange(writer_waiter_, nullptr);
  }
  if (waiter) waiter->wake();
}

void ConnPaths::handle_record(const msg::PathMsg& record) {
  if (const auto* add = std::get_if<msg::path::Add>(&record)) {
    std::optional<udp::endpoint> addr = msg::path_msg_addr(add->addr);
    if (!addr) return;
    std::lock_guard lock(owner_->mutex_);
    if (std::find(peer_addrs_.begin(), peer_addrs_.end(), *addr) != peer_addrs_.end()) return;
    if (peer_addrs_.size() >= kMaxPeerAddrs) return;
    peer_addrs_.push_back(*addr);
    push_event({PathEvent::Kind::peer_addrs, 0, 0});
  } else if (const auto* del = std::get_if<msg::path::Del>(&record)) {
    std::optional<udp::endpoint> addr = msg::path_msg_addr(del->addr);
    if (!addr) return;
    std::lock_guard lock(owner_->mutex_);
    auto it = std::find(peer_addrs_.begin(), peer_addrs_.end(), *addr);
    if (it == peer_addrs_.end()) return;
    peer_addrs_.erase(it);
    push_event({PathEvent::Kind::peer_addrs, 0, 0});
  } else if (const auto* punch = std::get_if<msg::path::Punch>(&record)) {
    // Only the dialler starts rounds; we open our NAT to what it announced, and its probes,
    // which follow, come in through that opening.
    if (!conn_.is_client()) answer_punch(punch->round);
  }
}

asio::awaitable<void> ConnPaths::read_records(Stream stream) {
  for (;;) {
    auto record = co_await msg::read_msg<msg::PathMsg>(stream);
    if (!record || !*record) co_return;
    handle_record(**record);
  }
}

asio::awaitable<void> ConnPaths::record_reader() {
  auto self = shared_from_this();
  for (;;) {
    Result<Stream> stream = co_await conn_.accept_uni();
    if (!stream) co_return;
    auto first = co_await msg::read_msg<msg::PathMsg>(*stream);
    // A Hello that nobody waited for any more, or anything else: not ours.
    if (!first || !*first || !std::holds_alternative<msg::path::Open>(**first)) continue;
    asio::co_spawn(conn_.get_executor(), read_records(std::move(*stream)),
                   vq::aio::LogFailure("路径记录的读取"));
  }
}

asio::awaitable<void> ConnPaths::record_writer() {
  auto self = shared_from_this();
  Result<Stream> stream = co_await conn_.open_uni();
  if (!stream) co_return;
  const msg::PathMsg open = msg::path::Open{};
  if (!co_await msg::write_msg(*stream, open)) co_return;
  for (;;) {
    std::optional<msg::PathMsg> next;
    std::shared_ptr<WakeTimer> waiter;
    {
      std::lock_guard lock(owner_->mutex_);
      if (!records_out_.empty()) {
        next = std::move(records_out_.front());
        records_out_.pop_front();
      } else if (ended_) {
        co_return;
      } else {
        waiter = std::make_shared<WakeTimer>(conn_.get_executor(), std::nullopt);
        writer_waiter_ = waiter;
      }
    }
    if (waiter) {
      co_await WakeTimer::wait(waiter);
      continue;
    }
    if (!co_await msg::write_msg(*stream, *next)) co_return;
  }
}

// Sleeps until the earliest probe or idle time-out of any path, not in steps: an idle connection
// costs a wake per keep-alive, not a tick.
asio::awaitable<void> ConnPaths::keepalive_loop() {
  auto self = shared_from_this();
  // Set once the socket was read up to the instant at which a path timed out.
  std::optional<Instant> read_up_to;
  for (;;) {
    std::vector<std::pair<std::vector<std::uint8_t>, udp::endpoint>> out;
    std::shared_ptr<WakeTimer> waiter;
    std::optional<Instant> read_first;
    {
      std::lock_guard lock(owner_->mutex_);
      if (ended_) co_return;
      const Instant now = read_up_to.value_or(Clock::now());
      Instant next = Instant::max();
      std::vector<std::uint32_t> timed_out;
      for (auto& [id, p] : paths_) {
        if (p.idle_timeout && now - p.last_rx > *p.idle_timeout) {
          timed_out.push_back(id);
          continue;
        }
        if (p.idle_timeout) next = std::min(next, p.last_rx + *p.idle_timeout + 1ms);
        if (!p.keepalive) continue;
        if (now >= p.next_probe) {
          if (auto bytes = probe_bytes_locked(p.real, now))
            out.emplace_back(std::move(*bytes), p.real);
          ++p.probes_sent;
          p.next_probe = next_keepalive(now, *p.keepalive);
        }
        next = std::min(next, p.next_probe);
      }
      // A loop that fell behind its socket has not counted what waits there: a path times out
      // only on what had come by then.
      if (!timed_out.empty() && !read_up_to) read_first = now;
      if (read_first) timed_out.clear();
      read_up_to.reset();
      for (std::uint32_t id : timed_out) {
        auto it = paths_.find(id);
        auto r = owner_->by_real_.find(it->second.real);
        if (r != owner_->by_real_.end() && r->second.second == id) owner_->by_real_.erase(r);
        paths_.erase(it);
        push_event({PathEvent::Kind::closed, id, 0});
      }
      keepalive_at_ = next;
      waiter = std::make_shared<WakeTimer>(
          conn_.get_executor(),
          next == Instant::max() ? std::nullopt : std::optional<Instant>(next));
      keepalive_waiter_ = waiter;
    }
    for (const auto& [bytes, to] : out) owner_->send_raw(bytes, to);
    if (read_first) {
      co_await conn_.read_arrived_before(*read_first);
      read_up_to = read_first;
      std::lock_guard lock(owner_->mutex_);
      if (keepalive_waiter_ == waiter) keepalive_waiter_.reset();
      continue;
    }
    co_await WakeTimer::wait(waiter);
    std::lock_guard lock(owner_->mutex_);
    if (keepalive_waiter_ == waiter) keepalive_waiter_.reset();
  }
}

void ConnPaths::start_tasks() {
  auto ex = conn_.get_executor();
  asio::co_spawn(ex, keepalive_loop(), vq::aio::LogFailure("路径保活"));
  asio::co_spawn(ex, record_writer(), vq::aio::LogFailure("路径记录的发送"));
  asio::co_spawn(ex, record_reader(), vq::aio::LogFailure("路径记录的读取"));
  asio::co_spawn(
      ex,
      [self = shared_from_this()]() -> asio::awaitable<void> {
        co_await self->conn_.closed();
        self->ended();
      },
      vq::aio::LogFailure("路径的收尾"));
}

void ConnPaths::ended() {
  std::shared_ptr<WakeTimer> waiters[3];
  {
    std::lock_guard lock(owner_->mutex_);
    if (ended_) return;
    ended_ = true;
    waiters[0] = std::exchange(event_waiter_, nullptr);
    waiters[1] = std::exchange(writer_waiter_, nullptr);
    waiters[2] = std::exchange(keepalive_waiter_, nullptr);
  }
  owner_->detach(*this);
  for (auto& w : waiters) {
    if (w) w->wake();
  }
}

// ---- SockPaths ----------------------------------------------------------------------------------

SockPaths::SockPaths(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

void SockPaths::send_hop_limited(std::span<const std::uint8_t> bytes, const udp::endpoint& to,
                                 int hops) {
  if (!endpoint_) return;
  if (std::shared_ptr<VqSocket> sock = endpoint_.socket()) sock->send_hop_limited(bytes, to, hops);
}

void SockPaths::send_raw(std::span<const std::uint8_t> bytes, const udp::endpoint& to) {
  // A table without an endpoint (the fuzzer's) sends nothing.
  if (!endpoint_) return;
  std::shared_ptr<VqSocket> sock = endpoint_.socket();
  if (!sock) return;
  t_raw_send = true;
  sock->send_packets(bytes, 0, to);
  t_raw_send = false;
}

bool SockPaths::claim(std::span<const std::uint8_t> datagram, const udp::endpoint& from) {
  if (!is_probe_datagram(datagram)) {
    pending_ = datagram;
    pending_len_ = datagram.size();
    pending_long_ = !datagram.empty() && (datagram[0] & 0x80) != 0;
    return false;
  }
  std::optional<ConnTag> tag = probe_conn_tag(datagram);
  if (!tag) return true;
  std::shared_ptr<ConnPaths> conn;
  std::optional<std::vector<std::uint8_t>> reply;
  std::optional<std::vector<std::uint8_t>> challenge;
  {
    std::lock_guard lock(mutex_);
    auto found = by_tag_.find(*tag);
    if (found == by_tag_.end()) return true;
    conn = found->second.lock();
    if (!conn || conn->ended_) return true;
    const ProbeRead read = decode_probe(datagram, conn->keys_);
    if (read.check != ProbeCheck::ok) {
      spdlog::debug("{} 来的探测包不收：{}", addr_text(from), probe_check_text(read.check));
      return true;
    }
    const Instant now = Clock::now();
    if (read.probe.kind == ProbeKind::probe) {
      if (!conn->window_.accept(read.probe.seq)) return true;
    } else {
      // A reply counts only when it answers a probe we sent to exactly that address.
      auto sent = conn->outstanding_.find(read.probe.seq);
      if (sent == conn->outstanding_.end() || canonical_addr(sent->second) != from) return true;
      conn->outstanding_.erase(sent);
    }
    std::optional<std::uint32_t> id;
    if (auto r = by_real_.find(from); r != by_real_.end()) {
      if (r->second.first.lock() != conn) return true;  // another connection's path
      id = r->second.second;
    } else if (auto v = by_virtual_.find(from);
               v != by_virtual_.end() && v->second.lock() != conn) {
      return true;
    } else if (read.probe.kind == ProbeKind::probe) {
      // The sender holds the keys, which says nothing about whose address it sends from: the
      // address becomes a path only when it answers a probe of ours, as QUIC validates a path.
      challenge = conn->challenge_locked(from, now);
    } else if (conn->paths_.size() < kMaxPaths) {
      id = conn->open_path_locked(from, now);
      conn->challenged_.erase(from);
    } else {
      return true;
    }
    if (id) conn->note_rx_locked(*id, datagram.size(), now);
    if (read.probe.kind == ProbeKind::probe) {
      auto bytes = encode_probe(reply_to(read.probe), conn->keys_);
      reply.emplace(bytes.begin(), bytes.end());
    } else {
      const std::uint64_t at = micros(now);
      const auto sample = std::chrono::duration_cast<Clock::duration>(
          std::chrono::microseconds(at >= read.probe.echo ? at - read.probe.echo : 0));
      auto& rtt = conn->paths_.at(*id).rtt;
      rtt = rtt ? (*rtt * 7 + sample) / 8 : sample;
    }
  }
  if (reply) send_raw(*reply, from);
  if (challenge) send_raw(*challenge, from);
  return true;
}

udp::endpoint SockPaths::route_in(const udp::endpoint& from) {
  // A handshake belongs to a connection of its own, whoever else's path its source is.
  if (pending_long_) return from;
  std::lock_guard lock(mutex_);
  auto r = by_real_.find(from);
  if (r == by_real_.end()) return from;
  std::shared_ptr<ConnPaths> conn = r->second.first.lock();
  if (!conn) return from;
  // Another connection from the same address (the peer dialled by address while a connection
  // of its ID runs over this path) keeps the address it has: mapped onto this one's virtual
  // address, its packets would look to QUIC like a migration that never validates.
  if (const auto owner = endpoint_.packet_conn(pending_); owner && *owner != conn->conn_.id()) {
    return from;
  }
  conn->note_rx_locked(r->second.second, pending_len_, Clock::now());
  return conn->virt_;
}

udp::endpoint SockPaths::route_out(const udp::endpoint& to) {
  if (t_raw_send) return to;
  std::lock_guard lock(mutex_);
  auto v = by_virtual_.find(canonical_addr(to));
  if (v == by_virtual_.end()) return to;
  std::shared_ptr<ConnPaths> conn = v->second.lock();
  if (!conn) return to;
  for (const auto& [id, p] : conn->paths_) {
    if (p.available) return p.real;
  }
  return to;
}

void SockPaths::probe_all_paths() {
  std::vector<std::pair<std::shared_ptr<ConnPaths>, std::vector<std::uint32_t>>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [virt, weak] : by_virtual_) {
      auto conn = weak.lock();
      if (!conn || conn->ended_) continue;
      std::vector<std::uint32_t> ids;
      for (const auto& [id, p] : conn->paths_) ids.push_back(id);
      all.emplace_back(std::move(conn), std::move(ids));
    }
  }
  for (const auto& [conn, ids] : all) {
    for (std::uint32_t id : ids) conn->probe_path_now(id);
  }
}

Result<std::shared_ptr<ConnPaths>> SockPaths::attach(const Connection& conn) {
  Result<ProbeKeys> keys = probe_keys(conn);
  if (!keys) return keys.error();
  Result<std::shared_ptr<ConnPaths>> paths =
      enter(conn, canonical_addr(conn.remote_address()), *keys);
  if (!paths) return paths;
  conn.keep_alive_by_connection();
  (*paths)->start_tasks();
  return paths;
}

Result<std::shared_ptr<ConnPaths>> SockPaths::enter(const Connection& conn,
                                                    const udp::endpoint& virt,
                                                    const ProbeKeys& keys) {
  auto paths = std::make_shared<ConnPaths>(shared_from_this(), conn, virt, keys);
  std::lock_guard lock(mutex_);
  auto live = [](const auto& weak) {
    auto c = weak.lock();
    return c && !c->ended_;
  };
  if (auto v = by_virtual_.find(virt); v != by_virtual_.end() && live(v->second)) {
    return Error::msg("地址 " + addr_text(virt) + " 上已经有一条连接在用");
  }
  if (auto r = by_real_.find(virt); r != by_real_.end() && live(r->second.first)) {
    return Error::msg("地址 " + addr_text(virt) + " 已经是另一条连接的路");
  }
  const Instant now = Clock::now();
  ConnPaths::Path p0;
  p0.real = virt;
  p0.last_rx = now;
  p0.next_probe = now;
  paths->paths_.emplace(0, p0);
  by_virtual_[virt] = paths;
  by_real_[virt] = {paths, 0};
  by_tag_[keys.tag] = paths;
  return paths;
}

void SockPaths::detach(ConnPaths& conn) {
  std::lock_guard lock(mutex_);
  auto mine = [&](const std::weak_ptr<ConnPaths>& w) {
    auto c = w.lock();
    return !c || c.get() == &conn;
  };
  std::erase_if(by_virtual_, [&](const auto& e) { return mine(e.second); });
  std::erase_if(by_real_, [&](const auto& e) { return mine(e.second.first); });
  std::erase_if(by_tag_, [&](const auto& e) { return mine(e.second); });
}

void SockPaths::offer_record_stream(const Connection& conn, Stream stream) {
  std::shared_ptr<ConnPaths> paths;
  {
    // QUIC sees only the virtual address, which stays the connection's for its whole life.
    std::lock_guard lock(mutex_);
    auto it = by_virtual_.find(canonical_addr(conn.remote_address()));
    if (it != by_virtual_.end()) paths = it->second.lock();
    if (paths && (paths->ended_ || paths->conn_.id() != conn.id())) paths = nullptr;
  }
  if (!paths) return;
  asio::co_spawn(conn.get_executor(), paths->read_records(std::move(stream)),
                 vq::aio::LogFailure("路径记录的读取"));
}

std::shared_ptr<SockPaths> install_sock_paths(Node& node) {
  auto paths = std::make_shared<SockPaths>(node.endpoint());
  node.endpoint().socket()->set_path_router(paths);
  node.set_sock_paths(paths);
  return paths;
}

// ---- the manager task ---------------------------------------------------------------------------

asio::awaitable<void> run_path_manager(std::weak_ptr<Node> weak_node,
                                       std::weak_ptr<PeerConn> handle,
                                       std::shared_ptr<ConnPaths> paths, bool may_punch) {
  using namespace vq::aio::race_operators;
  std::string label;
  std::vector<udp::endpoint> candidates;
  std::uint64_t seen = 0;
  std::shared_ptr<SocketState> socket_state;
  {
    auto node = weak_node.lock();
    auto h = handle.lock();
    if (!node || !h) co_return;
    label = h->log_label();
    candidates = node->candidates().list();
    seen = node->candidates().version();
    socket_state = node->socket_state();
  }
  PathEnv env;
  env.is_route_addr = [](const udp::endpoint& a) { return route_id_of(a).has_value(); };
  env.overlay_adapter = [](const udp::endpoint& a) -> std::optional<std::string> {
    if (route_id_of(a) || relay_link_id_of(a)) return std::nullopt;
    return overlay_adapter(a.address());
  };
  env.relay_via = [socket_state](const udp::endpoint& a) -> std::optional<std::string> {
    std::optional<std::uint32_t> route = route_id_of(a);
    if (!route || !socket_state) return std::nullopt;
    std::optional<CurrentRelay> relay = socket_state->routes().current_relay(*route);
    if (!relay) return std::nullopt;
    return relay->label;
  };
  PathPublish publish;
  publish.paths = [handle](std::vector<PathInfo> list) {
    if (auto h = handle.lock()) h->set_paths(std::move(list));
  };
  publish.heard = [handle](Instant at) {
    if (auto h = handle.lock()) h->note_heard(at);
  };
  publish.idle = [handle](bool idle) {
    if (auto h = handle.lock()) h->set_idle(idle);
  };
  publish.punch = [handle](const PunchFigures& f) {
    auto h = handle.lock();
    if (!h) return;
    PunchState s;
    s.rounds = static_cast<std::uint32_t>(f.total);
    s.last_round = f.last_round;
    s.addrs = f.probed;
    s.failed_rounds = f.rounds;
    s.direct_up = f.non_relay;
    h->set_punch(std::move(s));
  };
  PathManager manager(label, *paths, std::move(env), std::move(publish), may_punch);
  Instant now = Clock::now();
  manager.start(candidates, now);
  manager.handle_punch(now);
  Instant next_tick = now + 200ms;

  for (;;) {
    if (paths->has_ended()) co_return;
    // A connection that carries data is looked at every tick; an idle one only when a packet
    // arrives, an event comes or something falls due, so a hundred idle peers cost next to
    // nothing.
    const bool quiet = manager.idle();
    Instant deadline = quiet ? manager.quiet_deadline(Clock::now()) : next_tick;
    if (auto punch = manager.punch_deadline()) deadline = std::min(deadline, *punch);
    {
      auto node = weak_node.lock();
      if (!node) co_return;
      const auto wait = std::max<Clock::duration>(deadline - Clock::now(), 0ms);
      std::optional<ConnPaths::QuietWake> wake;
      if (quiet) wake = ConnPaths::QuietWake{manager.activity_sum(), manager.live_window()};
      co_await (paths->wait_event(deadline, wake) || node->candidates().wait_newer(seen, wait));
      now = Clock::now();
      if (paths->has_ended()) co_return;
      if (node->candidates().version() != seen) {
        seen = node->candidates().version();
        manager.on_candidates(node->candidates().list(), now);
      }
    }
    for (const PathEvent& e : paths->take_events()) {
      switch (e.kind) {
        case PathEvent::Kind::opened:
          manager.on_path_opened(e.id, now);
          break;
        case PathEvent::Kind::closed:
          manager.on_path_closed(e.id, now);
          break;
        case PathEvent::Kind::lost:
          manager.on_events_lost(e.count);
          break;
        case PathEvent::Kind::peer_addrs:
          manager.on_peer_addrs(now);
          break;
      }
    }
    if (quiet || now >= next_tick) {
      manager.on_tick(now);
      next_tick = now + 200ms;
    }
    if (manager.dead_path_due(now)) {
      // A path is dead only when nothing came by now: what waits in the socket is read first.
      co_await paths->conn().read_arrived_before(now);
      if (paths->has_ended()) co_return;
    }
    manager.continuation(now);
    manager.handle_punch(now);
  }
}

void start_path_manager(Node& node, const std::shared_ptr<PeerConn>& handle) {
  std::shared_ptr<SockPaths> table = node.sock_paths();
  if (!table) return;
  Result<std::shared_ptr<ConnPaths>> paths = table->attach(handle->main());
  if (!paths) {
    spdlog::debug("{} 不管多条路：{}", handle->log_label(), paths.error().text());
    return;
  }
  asio::co_spawn(handle->main().get_executor(),
                 run_path_manager(node.weak_from_this(), handle, *paths, handle->outgoing()),
                 vq::aio::LogFailure("路径管理"));
}

}  // namespace vq::net
