// The path manager of a peer connection: which path carries traffic, keep-alives, punching.
#include "vq-net/path_manager.hpp"

#include <algorithm>
#include <cmath>

#include <spdlog/spdlog.h>

namespace vq::net {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace {

constexpr Clock::duration kDefaultCloseAfter = 600ms;
constexpr Clock::duration kMaxCloseAfter = 2400ms;
constexpr Clock::duration kIdleAfter = 45s;
constexpr Clock::duration kDecayAfter = 300s;
// An idle connection's manager looks at least this often even when nothing is due.
constexpr Clock::duration kQuietLongest = 10s;

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string shown(const udp::endpoint& addr) { return addr_text(canonical_addr(addr)); }

std::string addr_list(const std::vector<udp::endpoint>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (i > 0) out += ", ";
    out += shown(addrs[i]);
  }
  return out + "]";
}

struct Wanted {
  std::optional<Clock::duration> keepalive;
  std::optional<Clock::duration> idle_timeout;
};

}  // namespace

bool lan_address_class(const ip::address& addr) {
  ip::address a = addr;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = ip::make_address_v4(ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  const auto b = a.to_v6().to_bytes();
  return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80);
}

PathKind path_kind_of(const udp::endpoint& addr, bool route, bool overlay) {
  if (route) return PathKind::relay;
  if (overlay || lan_address_class(addr.address())) return PathKind::lan;
  return PathKind::direct;
}

Clock::duration punch_interval(std::uint32_t rounds) {
  switch (rounds) {
    case 0:
    case 1:
      return 5s;
    case 2:
      return 10s;
    case 3:
      return 20s;
    default:
      return 30s;
  }
}

PathManager::PathManager(std::string label, PathTransport& transport, PathEnv env,
                         PathPublish publish, bool may_punch)
    : label_(std::move(label)),
      transport_(transport),
      env_(std::move(env)),
      publish_(std::move(publish)),
      may_punch_(may_punch) {}

void PathManager::start(const std::vector<udp::endpoint>& candidates, Instant now) {
  started_ = now;
  activity_sum_ = transport_.activity_frames();
  activity_at_ = now;
  idle_ = false;
  if (std::optional<udp::endpoint> addr = transport_.path_addr(0)) {
    PathState p;
    p.addr = *addr;
    p.last_heard = now;
    p.gap_at = now;
    if (env_.overlay_adapter) p.overlay = env_.overlay_adapter(*addr);
    p.kind =
        path_kind_of(*addr, env_.is_route_addr && env_.is_route_addr(*addr), p.overlay.has_value());
    paths_.emplace(0, std::move(p));
  }
  sync_candidates(candidates);
  if (may_punch_) punch_deadline_ = now;
  continuation(now);
}

Clock::duration PathManager::window() const { return idle_ ? Clock::duration(10s) : 600ms; }

bool PathManager::alive(const PathState& p, Instant now) const {
  return p.keepalive.has_value() && now - p.last_heard < window();
}

AddrHealth& PathManager::health_of(const udp::endpoint& addr, Instant now) {
  auto [it, made] = health_.try_emplace(canonical_addr(addr));
  if (made) it->second.updated_at = now;
  return it->second;
}

void PathManager::sync_candidates(const std::vector<udp::endpoint>& candidates) {
  std::set<udp::endpoint> wanted;
  for (const udp::endpoint& c : candidates) wanted.insert(canonical_addr(c));
  for (auto it = announced_.begin(); it != announced_.end();) {
    if (!wanted.contains(*it)) {
      transport_.withdraw_addr(*it);
      it = announced_.erase(it);
    } else {
      ++it;
    }
  }
  for (const udp::endpoint& c : wanted) {
    if (!announced_.contains(c) && transport_.announce_addr(c)) announced_.insert(c);
  }
}

void PathManager::punch_soon(Instant at) {
  if (!may_punch_) return;
  if (!punch_deadline_ || at < *punch_deadline_) punch_deadline_ = at;
}

void PathManager::on_path_opened(std::uint32_t id, Instant now) {
  if (!transport_.knows_path(id)) return;
  std::optional<udp::endpoint> addr = transport_.path_addr(id);
  if (!addr) return;
  const bool route = env_.is_route_addr && env_.is_route_addr(*addr);
  spdlog::info("{} 新路通了：#{} {} {}", label_, id, shown(*addr),
               path_kind_name(path_kind_of(*addr, route, false)));
  AddrHealth& h = health_of(*addr, now);
  if (h.closed_at) {
    const bool flapping = now - *h.closed_at < 10s;
    h.closed_at.reset();
    if (flapping) {
      const auto raised = std::chrono::duration_cast<Clock::duration>(h.close_after * 1.5);
      h.close_after = std::min(raised, kMaxCloseAfter);
      h.updated_at = now;
      spdlog::info("{} {} 时好时坏，关直连的门限放宽到 {} 毫秒", label_, shown(*addr),
                   whole_ms(h.close_after));
    }
  }
  PathState p;
  p.addr = *addr;
  p.last_heard = now;
  p.gap_at = now;
  if (env_.overlay_adapter) p.overlay = env_.overlay_adapter(*addr);
  p.kind = path_kind_of(*addr, route, p.overlay.has_value());
  paths_.insert_or_assign(id, std::move(p));
}

void PathManager::on_path_closed(std::uint32_t id, Instant now) {
  auto it = paths_.find(id);
  if (it == paths_.end()) return;
  const PathState p = it->second;
  paths_.erase(it);
  spdlog::info("{} 路断了：#{} {} {}", label_, id, shown(p.addr), path_kind_name(p.kind));
  if (p.kind != PathKind::relay) health_of(p.addr, now).closed_at = now;
  if (selected_ == id) selected_.reset();
  if (p.kind != PathKind::relay) punch_soon(now);
}

void PathManager::on_events_lost(std::uint64_t count) {
  spdlog::debug("{} 路径事件丢了 {}", label_, count);
}

void PathManager::on_peer_addrs(Instant now) {
  if (auto addrs = transport_.peer_addrs()) {
    spdlog::debug("{} 对方地址更新：{}", label_, addr_list(*addrs));
  }
  punch_soon(now + 100ms);
}

void PathManager::on_candidates(const std::vector<udp::endpoint>& candidates, Instant now) {
  sync_candidates(candidates);
  punch_soon(now);
}

bool PathManager::has_plain_path() const {
  return std::any_of(paths_.begin(), paths_.end(), [](const auto& e) {
    return e.second.kind != PathKind::relay && !e.second.overlay;
  });
}

void PathManager::on_tick(Instant now) {
  const bool plain = has_plain_path();
  if (plain) rounds_ = 0;
  publish_punch();
  if (plain || !may_punch_ || punch_deadline_) return;
  if (!last_round_ || now - *last_round_ > punch_interval(rounds_)) punch_deadline_ = now;
}

void PathManager::note_path_activity(Instant now) {
  std::optional<Instant> latest;
  for (auto& [id, p] : paths_) {
    std::optional<std::uint64_t> rx = transport_.path_rx_packets(id);
    if (!rx || *rx == p.rx_seen) continue;
    const Instant heard = heard_at(id, p, now);
    const double decay = std::exp(-std::chrono::duration<double>(heard - p.gap_at).count() / 60.0);
    const auto decayed = std::chrono::duration_cast<Clock::duration>(p.gap * decay);
    p.gap = std::max<Clock::duration>(heard - p.last_heard, decayed);
    p.gap_at = heard;
    p.last_heard = heard;
    p.rx_seen = *rx;
    latest = std::max(latest.value_or(heard), heard);
  }
  if (latest && publish_.heard) publish_.heard(*latest);
}

Clock::duration PathManager::dead_after(const PathState& p) const {
  auto h = health_.find(canonical_addr(p.addr));
  const Clock::duration floor = h == health_.end() ? kDefaultCloseAfter : h->second.close_after;
  Clock::duration limit = std::max(floor, std::min<Clock::duration>(2 * p.gap, kMaxCloseAfter));
  if (idle_) limit = std::max<Clock::duration>(limit, 15s);
  return limit;
}

Instant PathManager::quiet_deadline(Instant now) const {
  // Instants already past were dealt with by the pass that just ran.
  Instant at = now + kQuietLongest;
  auto consider = [&](Instant t) {
    if (t > now) at = std::min(at, t);
  };
  for (const auto& [id, p] : paths_) {
    if (!p.keepalive) continue;
    consider(p.last_heard + window());
    if (p.kind != PathKind::relay) consider(p.last_heard + dead_after(p) + 1ms);
  }
  for (const auto& [addr, h] : health_) {
    if (h.close_after > kDefaultCloseAfter) consider(h.updated_at + kDecayAfter + 1ms);
  }
  if (may_punch_ && last_round_ && !punch_deadline_ && !has_plain_path()) {
    consider(*last_round_ + punch_interval(rounds_) + 1ms);
  }
  return at;
}

Instant PathManager::heard_at(std::uint32_t id, const PathState& p, Instant now) const {
  const std::optional<std::uint64_t> rx = transport_.path_rx_packets(id);
  if (!rx || *rx == p.rx_seen) return p.last_heard;
  // When the latest packet came, however much later this pass runs.
  return std::max(std::min(transport_.path_last_rx(id).value_or(now), now), p.last_heard);
}

bool PathManager::dead_path_due(Instant now) const {
  if (paths_.size() < 2) return false;
  for (const auto& [id, p] : paths_) {
    if (p.kind == PathKind::relay || !p.keepalive) continue;
    if (now - heard_at(id, p, now) > dead_after(p)) return true;
  }
  return false;
}

void PathManager::close_dead_paths(Instant now) {
  std::vector<std::uint32_t> dead;
  for (const auto& [id, p] : paths_) {
    if (p.kind == PathKind::relay || !p.keepalive) continue;
    if (now - p.last_heard > dead_after(p)) dead.push_back(id);
  }
  // The connection's last path stays: with nothing to move to, closing it would only end a
  // connection that a second's silence had not ended; its idle time-out judges the peer.
  if (!dead.empty() && dead.size() == paths_.size()) {
    const auto kept = selected_ && std::find(dead.begin(), dead.end(), *selected_) != dead.end()
                          ? std::find(dead.begin(), dead.end(), *selected_)
                          : dead.begin();
    dead.erase(kept);
  }
  for (std::uint32_t id : dead) {
    const PathState p = paths_.at(id);
    paths_.erase(id);
    spdlog::info("{} 关掉不通的路：#{} {}（{} 毫秒没收到包）", label_, id, shown(p.addr),
                 whole_ms(now - p.last_heard));
    health_of(p.addr, now).closed_at = now;
    transport_.close_path(id);
    if (selected_ == id) selected_.reset();
    punch_soon(now + 2s);
  }
}

std::vector<LivePath> PathManager::collect_live_paths(Instant now) const {
  std::vector<LivePath> out;
  for (const auto& [id, p] : paths_) {
    if (p.kind == PathKind::relay || !alive(p, now)) continue;
    if (!transport_.knows_path(id)) break;
    out.push_back({id, p.kind, transport_.path_rtt(id)});
  }
  return out;
}

std::optional<std::uint32_t> PathManager::select_path(Instant now) {
  const std::vector<LivePath> live = collect_live_paths(now);

  std::optional<std::uint32_t> fallback;
  std::optional<std::uint32_t> any_relay;
  for (const auto& [id, p] : paths_) {
    if (p.kind != PathKind::relay) continue;
    any_relay = id;
    if (alive(p, now)) fallback = id;
  }
  if (!fallback) fallback = any_relay;

  const auto current_it = selected_ ? paths_.find(*selected_) : paths_.end();
  const bool current_alive = current_it != paths_.end() && alive(current_it->second, now);

  std::optional<PathKind> best_class;
  for (const LivePath& l : live) {
    if (l.rtt && (l.kind == PathKind::lan || !best_class)) best_class = l.kind;
  }
  std::optional<std::uint32_t> next;
  if (best_class) {
    const LivePath* best = nullptr;
    for (const LivePath& l : live) {
      if (l.rtt && l.kind == *best_class && (best == nullptr || *l.rtt < *best->rtt)) best = &l;
    }
    next = best->id;
    const LivePath* cur = nullptr;
    for (const LivePath& l : live) {
      if (selected_ == l.id) cur = &l;
    }
    if (current_alive && cur != nullptr && cur->kind == *best_class) {
      // A path of the best class keeps the traffic unless another is clearly faster.
      const bool clearly =
          cur->rtt && *best->rtt < std::chrono::duration_cast<Clock::duration>(*cur->rtt * 0.8);
      if (!clearly) next = cur->id;
    }
  } else if (fallback) {
    next = fallback;
  } else if (current_alive) {
    next = selected_;
  }

  if (next && next != selected_) {
    const PathState& p = paths_.at(*next);
    std::string suffix;
    if (current_it != paths_.end() && !current_alive) {
      suffix = "（原来那条 " + std::to_string(whole_ms(now - current_it->second.last_heard)) +
               " 毫秒没收到包）";
    }
    spdlog::info("{} 改走 #{} {} {}{}", label_, *next, shown(p.addr), path_kind_name(p.kind),
                 suffix);
  }
  selected_ = next;

  for (auto& [id, p] : paths_) {
    const std::uint8_t want = selected_ == id ? 0 : 1;
    if (p.status_sent != want && transport_.set_path_available(id, want == 0)) p.status_sent = want;
  }
  return selected_;
}

void PathManager::apply_keepalives() {
  for (auto& [id, p] : paths_) {
    Wanted w{250ms, 4s};
    if (idle_) {
      if (selected_ == id || p.kind == PathKind::relay) {
        w = {4s, 15s};
      } else {
        w = {std::nullopt, std::nullopt};
      }
    }
    if (p.keepalive == w.keepalive && p.idle_timeout == w.idle_timeout) continue;
    if (transport_.knows_path(id)) {
      transport_.set_path_keepalive(id, w.keepalive);
      transport_.set_path_idle_timeout(id, w.idle_timeout);
      if (!p.keepalive && w.keepalive) transport_.probe_path_now(id);
    }
    p.keepalive = w.keepalive;
    p.idle_timeout = w.idle_timeout;
  }
}

void PathManager::publish_paths() {
  if (!publish_.paths) return;
  std::vector<PathInfo> out;
  for (const auto& [id, p] : paths_) {
    PathInfo info;
    info.id = id;
    info.kind = p.kind;
    info.addr = p.kind == PathKind::relay ? "中继" : shown(p.addr);
    if (auto rtt = transport_.path_rtt(id)) info.rtt_ms = rounded_ms(*rtt);
    info.selected = selected_ == id;
    if (p.kind == PathKind::relay && env_.relay_via) info.via = env_.relay_via(p.addr);
    info.stats = transport_.path_stats(id);
    info.overlay = p.overlay;
    info.silent = !p.keepalive;
    out.push_back(std::move(info));
  }
  publish_.paths(std::move(out));
}

void PathManager::publish_punch() {
  if (!publish_.punch) return;
  PunchFigures f;
  f.rounds = rounds_;
  f.total = total_rounds_;
  f.last_round = last_round_;
  f.probed = probed_;
  f.non_relay = std::any_of(paths_.begin(), paths_.end(),
                            [](const auto& e) { return e.second.kind != PathKind::relay; });
  publish_.punch(f);
}

void PathManager::continuation(Instant now) {
  note_path_activity(now);

  const std::uint64_t sum = transport_.activity_frames();
  if (sum != activity_sum_) {
    activity_sum_ = sum;
    activity_at_ = now;
  }
  const bool idle_now = now - activity_at_ > kIdleAfter;
  if (idle_now != idle_) {
    idle_ = idle_now;
    if (publish_.idle) publish_.idle(idle_);
    if (idle_) {
      spdlog::info("{} {} 秒没有数据：备用的直连停心跳，主路、中继改成 {} 秒一次", label_, 45, 4);
    } else {
      spdlog::info("{} 有数据了：各条路恢复 {} 毫秒一次心跳", label_, 250);
      for (auto& [id, p] : paths_) p.last_heard = now;
    }
  }

  for (auto& [addr, h] : health_) {
    if (h.close_after > kDefaultCloseAfter && now - h.updated_at > kDecayAfter) {
      const auto lowered = std::chrono::duration_cast<Clock::duration>(h.close_after * 0.8);
      h.close_after = std::max(lowered, kDefaultCloseAfter);
      h.updated_at = now;
    }
  }

  close_dead_paths(now);
  select_path(now);
  apply_keepalives();
  publish_paths();
}

void PathManager::handle_punch(Instant now) {
  while (punch_deadline_ && *punch_deadline_ <= now) {
    punch_deadline_.reset();
    Result<std::vector<udp::endpoint>> peer = transport_.peer_addrs();
    if ((!peer || peer->empty()) && now - started_ < 3s) {
      punch_deadline_ = now + 250ms;
      return;
    }
    Result<std::vector<udp::endpoint>> probed = transport_.start_punch_round();
    if (!probed) {
      spdlog::debug("{} 打洞没发起：{}，稍后再试", label_, probed.error().text());
      punch_deadline_ = now + 300ms;
      return;
    }
    spdlog::debug("{} 打洞一轮：对方地址 {}", label_, addr_list(*probed));
    last_round_ = now;
    ++rounds_;
    ++total_rounds_;
    probed_.clear();
    for (const udp::endpoint& a : *probed) probed_.push_back(canonical_addr(a));
    publish_punch();
    if (probed->empty()) punch_deadline_ = now + 500ms;
  }
}

}  // namespace vq::net
