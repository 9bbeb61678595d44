// The node's status snapshot as plain values, and its JSON form for the control `status` answer.
#include "vq-net/node_status.hpp"

#include <algorithm>
#include <utility>

#include "vq-net/sock_tables.hpp"

namespace vq::net {

namespace {

using nlohmann::json;

template <class T>
json array_of(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(to_json_value(item));
  return out;
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// Rounded down; 0 when the clock reads earlier than `since`.
std::uint64_t whole_seconds_since(Instant since, Instant now) {
  if (now <= since) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
}

}  // namespace

StunObservation make_stun_observation(std::string observer, const Observation& observation,
                                      std::chrono::steady_clock::time_point now) {
  const auto age = std::max(now - observation.observed_at, std::chrono::steady_clock::duration{});
  const auto age_s = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  return StunObservation{
      .observer = std::move(observer),
      .at = addr_text(canonical_addr(observation.at)),
      .mapped = addr_text(canonical_addr(observation.mapped)),
      .rtt_ms = rounded_ms(observation.rtt),
      .age_s = static_cast<std::uint64_t>(age_s),
  };
}

std::vector<StunObservation> stun_observation_list(
    const std::map<std::string, Observation>& by_observer,
    std::chrono::steady_clock::time_point now) {
  std::vector<StunObservation> out;
  for (const auto& [observer, observation] : by_observer) {
    if (now - observation.observed_at >= observation_lifetime) continue;
    out.push_back(make_stun_observation(observer, observation, now));
  }
  // The map already orders its keys by bytes; the sort keeps the rule independent of that.
  std::ranges::sort(out, {}, &StunObservation::observer);
  return out;
}

std::string bypass_text(std::string_view adapter, const boost::asio::ip::address_v4& source) {
  return std::string(adapter) + " " + source.to_string();
}

json to_json_value(const ServerStatus& server) {
  json out = json::object();
  out["connected"] = server.connected;
  out["id"] = text_or_null(server.id);
  out["seen"] = text_or_null(server.seen);
  out["error"] = text_or_null(server.error);
  return out;
}

json to_json_value(const StunObservation& observation) {
  json out = json::object();
  out["observer"] = observation.observer;
  out["at"] = observation.at;
  out["mapped"] = observation.mapped;
  out["rtt_ms"] = observation.rtt_ms;
  out["age_s"] = observation.age_s;
  return out;
}

std::optional<PunchStats> make_punch_stats(std::uint32_t rounds, std::optional<Instant> last_round,
                                           const std::vector<udp::endpoint>& addrs, Instant now,
                                           const AddrTrafficLookup& traffic) {
  if (rounds == 0) return std::nullopt;
  PunchStats out;
  out.rounds = rounds;
  if (last_round) out.last_round_s = whole_seconds_since(*last_round, now);
  out.remotes.reserve(addrs.size());
  for (const udp::endpoint& addr : addrs) {
    PunchRemote r;
    r.addr = addr_text(canonical_addr(addr));
    if (std::optional<AddrTraffic> t = traffic(addr)) {
      r.tx = t->sent;
      r.rx = t->received;
      if (t->last_received) r.rx_s = whole_seconds_since(*t->last_received, now);
    }
    out.remotes.push_back(std::move(r));
  }
  return out;
}

json serialize_punch_remote(const PunchRemote& remote) {
  json out = json::object();
  out["addr"] = remote.addr;
  out["tx"] = remote.tx;
  out["rx"] = remote.rx;
  if (remote.rx_s) out["rx_s"] = *remote.rx_s;
  return out;
}

json serialize_punch_stats(const PunchStats& punch) {
  json out = json::object();
  out["rounds"] = punch.rounds;
  if (punch.last_round_s) out["last_round_s"] = *punch.last_round_s;
  json remotes = json::array();
  for (const PunchRemote& remote : punch.remotes) remotes.push_back(serialize_punch_remote(remote));
  out["remotes"] = std::move(remotes);
  return out;
}

json conn_status_json(const ConnStatus& conn) {
  json out = json::object();
  out["id"] = conn.id;
  out["name"] = conn.name;
  out["outgoing"] = conn.outgoing;
  out["secs"] = conn.secs;
  out["paths"] = array_of(conn.paths);
  if (conn.punch) out["punch"] = serialize_punch_stats(*conn.punch);
  if (conn.idle) out["idle"] = true;
  if (conn.claimed) out["claimed"] = *conn.claimed;
  if (!conn.via.empty()) out["via"] = conn.via;
  return out;
}

json to_json_value(const LanPeer& peer) {
  json out = json::object();
  out["id"] = peer.id;
  out["name"] = peer.name;
  out["fp"] = peer.fp;
  out["addr"] = peer.addr;
  if (peer.mac) out["mac"] = *peer.mac;
  return out;
}

json to_json_value(const NodeStatus& status) {
  json out = json::object();
  json macs = json::object();
  for (const auto& [peer, list] : status.macs) macs[peer] = list;
  out["macs"] = std::move(macs);
  out["name"] = status.name;
  out["fp"] = status.fp;
  out["local"] = status.local;
  out["server"] = to_json_value(status.server);
  out["candidates"] = status.candidates;
  out["observed"] = array_of(status.observed);
  out["mapping_varies"] = status.mapping_varies;
  if (status.bypass) out["bypass"] = *status.bypass;
  out["bypass_fallbacks"] = status.bypass_fallbacks;
  json peers = json::array();
  for (const ConnStatus& conn : status.peers) peers.push_back(conn_status_json(conn));
  out["peers"] = std::move(peers);
  out["lan"] = array_of(status.lan);
  return out;
}

}  // namespace vq::net
