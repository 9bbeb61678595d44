// Relay paths of a route: grants into entries, the choice among paths, and the upkeep tasks.
#include "vq-net/node_relay.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-net/node.hpp"
#include "vq-net/relay2.hpp"

namespace vq::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr Clock::duration kUnknownRtt = 3600s;
constexpr std::uint32_t kNoRank = 0xFFFFFFFFu;

}  // namespace

// ---- Relay set-up ------------------------------------------------------------------------------

std::optional<RouteRelays> plan_route_relays(const RelaySetupInputs& in, std::uint8_t role,
                                             const std::vector<msg::RelayGrant>& grants,
                                             const std::vector<std::string>& relay_order) {
  if (grants.empty() || in.policy == RelayPolicy::off) return std::nullopt;

  std::vector<std::string> names;
  auto kept = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  auto granted = [&](const std::string& name) {
    return std::any_of(grants.begin(), grants.end(),
                       [&](const msg::RelayGrant& g) { return g.name == name; });
  };
  auto keep_from = [&](const std::vector<std::string>& list) {
    for (const std::string& name : list) {
      if ((name == "main" || granted(name)) && !kept(name)) names.push_back(name);
    }
  };
  if (in.prefer != nullptr) keep_from(*in.prefer);
  keep_from(relay_order);
  for (const msg::RelayGrant& g : grants) {
    if (!kept(g.name)) names.push_back(g.name);
  }
  if (!kept("main")) names.push_back("main");
  auto position = [&](const std::string& name) {
    return static_cast<std::uint32_t>(std::find(names.begin(), names.end(), name) - names.begin());
  };

  RouteRelays out;
  out.main_rank = 2 * position("main");
  for (const msg::RelayGrant& g : grants) {
    std::optional<std::vector<std::uint8_t>> token = decode_relay_token(g.token);
    if (!token) {
      spdlog::warn("服务器发的外置中继 {} 的凭证看不懂，这次不走它", g.name);
      continue;
    }
    std::optional<udp::endpoint> udp_end;
    std::optional<LinkKey> tcp_end;
    const RelayPath* own = nullptr;
    if (in.via != nullptr) {
      if (auto it = in.via->find(g.name); it != in.via->end()) own = &it->second;
    }
    if (own != nullptr) {
      if (std::holds_alternative<RelayOff>(*own)) continue;
      if (const auto* u = std::get_if<UdpRelay>(own)) udp_end = u->addr;
      if (const auto* t = std::get_if<TcpRelay>(own)) tcp_end = *t;
    } else {
      if (g.udp) udp_end = parse_socket_addr(*g.udp);
      if (g.tcp) tcp_end = split_tcp_endpoint(*g.tcp);
    }
    const std::uint32_t n = position(g.name);
    if (udp_end) {
      RelayEntry e;
      e.name = g.name;
      e.label = g.name + "/udp " + addr_text(canonical_addr(*udp_end));
      e.token = *token;
      e.addr = to_v6(*udp_end);
      e.rank = 2 * n;
      e.transport = kTransportUdp;
      e.role = role;
      out.entries.push_back(std::move(e));
    }
    if (tcp_end && in.link_for) {
      RelayEntry e;
      e.name = g.name;
      e.label = g.name + "/tcp " + tcp_end->display();
      e.token = *token;
      e.addr = in.link_for(*tcp_end);
      e.rank = 2 * n + 1;
      e.transport = kTransportLink;
      e.role = role;
      out.entries.push_back(std::move(e));
    }
  }
  if (out.entries.empty()) return std::nullopt;
  return out;
}

bool set_up_route_relays(Node& node, std::uint32_t route, std::uint8_t role,
                         const std::vector<msg::RelayGrant>& grants,
                         const std::vector<std::string>& relay_order) {
  const NodeSettings& settings = node.settings();
  RelaySetupInputs in;
  in.via = &settings.relay_via;
  in.prefer = &settings.relay_prefer;
  in.policy = settings.relay_policy;
  std::shared_ptr<RelayLinks> links = node.relay_links();
  if (links) {
    in.link_for = [&links](const LinkKey& key) { return links->link_for(key); };
  }
  std::optional<RouteRelays> made = plan_route_relays(in, role, grants, relay_order);
  if (!made) return false;
  node.socket_state()->routes().set_route_relays(route, std::move(made->entries), made->main_rank);
  return true;
}

void send_route_registrations(Node& node, std::uint32_t route, std::optional<std::size_t> index) {
  std::vector<RelayRegistration> regs =
      node.socket_state()->routes().route_registrations(route, index);
  if (regs.empty()) return;
  std::shared_ptr<VqSocket> socket = node.socket();
  if (!socket) return;
  for (const RelayRegistration& r : regs) socket->socket_send(r.bytes, r.addr);
}

// ---- Relay choice ------------------------------------------------------------------------------

RoutePath path_in_use(const RouteEntry& route) {
  return route.selected ? RoutePath::relay(*route.selected) : RoutePath::main_path();
}

std::optional<RouteEntry> route_state(const Node& node, std::uint32_t route) {
  std::optional<RouteEntry> copy = node.socket_state()->routes().route_entry(route);
  if (!copy) return std::nullopt;
  std::shared_ptr<RelayLinks> links = node.relay_links();
  for (RelayEntry& e : copy->relays) {
    if (e.transport == kTransportLink && (!links || !links->link_is_live(e.addr))) {
      e.reachable = false;
    }
  }
  return copy;
}

ServerLink server_link(const Node& node) {
  auto [up, rtt_us] = node.server_link();
  ServerLink out;
  out.up = up;
  if (rtt_us != 0) out.rtt = std::chrono::microseconds(rtt_us);
  return out;
}

std::uint32_t path_rank(const RouteEntry& route, const RoutePath& path) {
  if (path.kind == RoutePath::Kind::main) return route.main_rank;
  return path.index < route.relays.size() ? route.relays[path.index].rank : kNoRank;
}

Clock::duration relay_path_rtt(const RouteEntry& route, const ServerLink& link,
                               const RoutePath& path) {
  if (path.kind == RoutePath::Kind::main) return link.rtt.value_or(kUnknownRtt);
  if (path.index >= route.relays.size()) return kUnknownRtt;
  const RelayEntry& e = route.relays[path.index];
  Clock::duration rtt = e.rtt.value_or(kUnknownRtt);
  if (e.transport == kTransportLink) rtt += 10ms;
  return rtt;
}

bool main_retry_due(const RouteEntry& route, Instant now) {
  return retry_due(route.main_try, route.main_tries, now);
}

std::optional<RoutePath> choose_relay_path(const RouteEntry& route, const ServerLink& link,
                                           RelayPolicy policy, std::optional<RoutePath> excluded,
                                           Instant now) {
  std::vector<RoutePath> candidates;
  if (link.up && main_retry_due(route, now) && excluded != RoutePath::main_path()) {
    candidates.push_back(RoutePath::main_path());
  }
  for (std::size_t i = 0; i < route.relays.size(); ++i) {
    const RoutePath p = RoutePath::relay(i);
    if (excluded == p) continue;
    if (relay_alive(route.relays[i], now) && relay_retry_due(route.relays[i], now)) {
      candidates.push_back(p);
    }
  }
  if (candidates.empty()) return std::nullopt;
  switch (policy) {
    case RelayPolicy::off:
      if (candidates.front().kind == RoutePath::Kind::main) return candidates.front();
      return std::nullopt;
    case RelayPolicy::order:
      // min_element keeps the first of equals.
      return *std::min_element(candidates.begin(), candidates.end(),
                               [&](const RoutePath& a, const RoutePath& b) {
                                 return path_rank(route, a) < path_rank(route, b);
                               });
    case RelayPolicy::rtt:
      return *std::min_element(candidates.begin(), candidates.end(),
                               [&](const RoutePath& a, const RoutePath& b) {
                                 const auto ra = relay_path_rtt(route, link, a);
                                 const auto rb = relay_path_rtt(route, link, b);
                                 if (ra != rb) return ra < rb;
                                 return path_rank(route, a) < path_rank(route, b);
                               });
  }
  return std::nullopt;
}

bool better_relay_path(const RouteEntry& route, const ServerLink& link, const RoutePath& candidate,
                       const RoutePath& current, RelayPolicy policy) {
  if (policy == RelayPolicy::rtt) {
    const auto cand =
        std::chrono::duration<double, std::nano>(relay_path_rtt(route, link, candidate));
    const auto scaled = std::chrono::nanoseconds(std::llround(cand.count() * 1.25));
    return scaled < relay_path_rtt(route, link, current);
  }
  return path_rank(route, candidate) < path_rank(route, current);
}

std::string relay_route_label(const RouteEntry& route, const RoutePath& path) {
  if (path.kind == RoutePath::Kind::main) return "主中继";
  if (path.index >= route.relays.size()) return "外置中继";
  return "外置中继 " + route.relays[path.index].label;
}

void select_route_path(Node& node, std::uint32_t route, const RoutePath& path,
                       std::optional<RoutePath> counted) {
  ActivityTarget target = ActivityTarget::none();
  if (counted) {
    target = counted->kind == RoutePath::Kind::main ? ActivityTarget::main()
                                                    : ActivityTarget::entry(counted->index);
  }
  node.socket_state()->routes().note_route_activity(route, path.kind == RoutePath::Kind::relay,
                                                    path.index, target);
}

// ---- Tasks -------------------------------------------------------------------------------------

namespace {

std::shared_ptr<PeerConn> open_conn_on_route(const Node& node, std::uint32_t route) {
  for (std::shared_ptr<PeerConn>& conn : node.connections()) {
    if (conn->route_id() == route && !conn->main().close_reason()) return conn;
  }
  return nullptr;
}

long long relay_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Silence of a path: time since the later of its two instants (zero when neither is set).
Clock::duration silence_since(std::optional<Instant> a, std::optional<Instant> b, Instant now) {
  std::optional<Instant> last = a;
  if (b && (!last || *b > *last)) last = b;
  return last ? now - *last : Clock::duration::zero();
}

Clock::duration path_silence(const RouteEntry& route, const RoutePath& path, Instant now,
                             std::optional<Instant> active_since) {
  Clock::duration s = Clock::duration::zero();
  if (path.kind == RoutePath::Kind::main) {
    s = silence_since(route.main_heard, route.main_back, now);
  } else if (path.index < route.relays.size()) {
    const RelayEntry& e = route.relays[path.index];
    s = silence_since(e.heard, e.selected_at, now);
  }
  if (active_since && now - *active_since < s) s = now - *active_since;
  return s;
}

}  // namespace

bool route_conn_idle(const Node& node, std::uint32_t route) {
  auto conn = open_conn_on_route(node, route);
  return conn && conn->idle();
}

bool route_conn_open(const Node& node, std::uint32_t route) {
  return open_conn_on_route(node, route) != nullptr;
}

asio::awaitable<void> relay_route_upkeep(std::shared_ptr<Node> node, std::string label,
                                         std::uint32_t route, UpkeepTimings timings) {
  const Instant start = Clock::now();
  const RelayPolicy policy = node->settings().relay_policy;
  std::vector<std::optional<Instant>> probes;
  bool idle = false;
  std::optional<Instant> active_since;
  std::optional<std::pair<RoutePath, Instant>> health;
  bool waiting_reported = false;

  for (;;) {
    std::optional<RouteEntry> state = route_state(*node, route);
    if (!state) co_return;
    if (probes.size() != state->relays.size()) probes.assign(state->relays.size(), std::nullopt);
    const Instant now = Clock::now();

    const bool idle_now = route_conn_idle(*node, route);
    if (!idle && idle_now) active_since.reset();
    if (idle && !idle_now) active_since = now;
    idle = idle_now;
    const Clock::duration t1 = idle ? Clock::duration(6s) : Clock::duration(750ms);
    const Clock::duration t2 = idle ? Clock::duration(12s) : Clock::duration(1500ms);
    const Clock::duration period = now - start < 3s ? Clock::duration(300ms) : Clock::duration(10s);

    for (std::size_t i = 0; i < state->relays.size(); ++i) {
      const bool stale =
          state->selected == i && path_silence(*state, RoutePath::relay(i), now, active_since) > t1;
      const std::optional<Instant>& stamp = probes[i];
      if (!stamp || now - *stamp >= period || (stale && now - *stamp > 700ms)) {
        send_route_registrations(*node, route, i);
        probes[i] = now;
      }
    }

    const bool deciding = !state->relays.empty() && state->relays.front().role == kRoleInitiator;
    const RoutePath in_use = path_in_use(*state);
    const Clock::duration m = path_silence(*state, in_use, now, active_since);

    if (health && health->first == in_use && m <= t2) {
      if (now - health->second > 300s) {
        node->socket_state()->routes().reset_route_tries(
            route, in_use.kind == RoutePath::Kind::relay, in_use.index);
        health = std::pair{in_use, now};
      }
    } else if (m <= t2) {
      health = std::pair{in_use, now};
    } else {
      health.reset();
    }

    std::optional<RoutePath> switch_to;
    if (m > t2) {
      if (deciding) {
        const ServerLink link = server_link(*node);
        switch_to = choose_relay_path(*state, link, policy, in_use, now);
        if (!switch_to && !waiting_reported) {
          waiting_reported = true;
          spdlog::info("[{}] {} {} 毫秒没转来东西，别的中继也都用不了，先等着", label,
                       relay_route_label(*state, in_use), relay_ms(m));
        }
      } else if (in_use.kind == RoutePath::Kind::relay) {
        switch_to = RoutePath::main_path();
      }
    } else if (deciding && route_conn_open(*node, route)) {
      waiting_reported = false;
      const ServerLink link = server_link(*node);
      std::optional<RoutePath> best = choose_relay_path(*state, link, policy, std::nullopt, now);
      if (best && *best != in_use && better_relay_path(*state, link, *best, in_use, policy)) {
        select_route_path(*node, route, *best, std::nullopt);
        spdlog::info("[{}] 改走{}", label, relay_route_label(*state, *best));
      }
    }
    if (switch_to) {
      waiting_reported = false;
      select_route_path(*node, route, *switch_to, in_use);
      spdlog::info("[{}] {} {} 毫秒没转来东西，换到{}", label, relay_route_label(*state, in_use),
                   relay_ms(m), relay_route_label(*state, *switch_to));
    }

    // A new public address, a fresh port or a link that just connected: register everywhere.
    if (co_await node->socket_state()->wait_route_change(timings.pass)) {
      std::fill(probes.begin(), probes.end(), std::nullopt);
    }
  }
}

void start_relay_route_upkeep(const std::shared_ptr<Node>& node, std::string label,
                              std::uint32_t route) {
  asio::co_spawn(node->endpoint().get_executor(), relay_route_upkeep(node, std::move(label), route),
                 vq::aio::LogFailure("中继路线"));
}

asio::awaitable<void> relay_fallback_timer(std::string target, std::shared_ptr<SocketState> state,
                                           std::uint32_t route) {
  asio::steady_timer wait(co_await asio::this_coro::executor, 1500ms);
  auto [ec] = co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  std::optional<RouteEntry> entry = state->routes().route_entry(route);
  if (!entry || !entry->selected || *entry->selected >= entry->relays.size()) co_return;
  const std::size_t i = *entry->selected;
  if (entry->relays[i].heard) co_return;
  state->routes().note_route_activity(route, false, i, ActivityTarget::entry(i));
  spdlog::info("[{}] 外置中继 {} 1.5 秒没转来握手包，改从主中继握手", target,
               entry->relays[i].name);
}

}  // namespace vq::net
