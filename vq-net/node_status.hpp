// The node's status snapshot as plain values, and its JSON form for the control `status` answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "vq-net/path_info.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

// The session with the rendezvous server; every member is always written, absent texts as null.
struct ServerStatus {
  bool connected = false;
  std::optional<std::string> id;     // our device ID as the server assigned it
  std::optional<std::string> seen;   // our public "IP:port" as the server saw it
  std::optional<std::string> error;  // the session's last error text

  bool operator==(const ServerStatus&) const = default;
};

// One answer of an address-discovery server as the STUN client keeps it.
struct Observation {
  boost::asio::ip::udp::endpoint at;  // the server asked
  boost::asio::ip::udp::endpoint mapped;
  std::chrono::steady_clock::duration rtt{};
  std::chrono::steady_clock::time_point observed_at;
};

// Observations this old or older are no longer shown or used.
inline constexpr std::chrono::seconds observation_lifetime{200};

// What one address-discovery server saw of this machine, as the status answer shows it.
struct StunObservation {
  std::string observer;
  std::string at;      // "IP:port", an IPv4-mapped server address in IPv4 form
  std::string mapped;  // "IP:port"
  double rtt_ms = 0;   // one decimal
  std::uint64_t age_s = 0;

  bool operator==(const StunObservation&) const = default;
};

StunObservation make_stun_observation(std::string observer, const Observation& observation,
                                      std::chrono::steady_clock::time_point now);

// The observations younger than `observation_lifetime` at `now`, sorted by observer in byte order.
std::vector<StunObservation> stun_observation_list(
    const std::map<std::string, Observation>& by_observer,
    std::chrono::steady_clock::time_point now);

// One peer address of the latest hole-punching round, with the socket's direct traffic to and
// from it (the node's counts, not the connection's).
struct PunchRemote {
  std::string addr;
  std::uint64_t tx = 0;
  std::uint64_t rx = 0;
  std::optional<std::uint64_t> rx_s;  // seconds since the last counted receive; none before it

  bool operator==(const PunchRemote&) const = default;
};

// Hole punching on one live connection; only exists once a round was started.
struct PunchStats {
  std::uint32_t rounds = 0;
  std::optional<std::uint64_t> last_round_s;
  std::vector<PunchRemote> remotes;  // the addresses of the latest round, in its order

  bool operator==(const PunchStats&) const = default;
};

// The socket's direct traffic with one address; none when its table holds no entry.
using AddrTrafficLookup = std::function<std::optional<AddrTraffic>(const udp::endpoint&)>;

// The record of one connection from a copy of its punch state: none while `rounds` is 0.
// `traffic` is asked once for each address, in order.
std::optional<PunchStats> make_punch_stats(std::uint32_t rounds, std::optional<Instant> last_round,
                                           const std::vector<udp::endpoint>& addrs, Instant now,
                                           const AddrTrafficLookup& traffic);

// One live peer connection.
struct ConnStatus {
  std::string id;  // the peer id: device ID, or "fp:" and the fingerprint
  std::string name;
  bool outgoing = false;
  std::uint64_t secs = 0;
  std::vector<PathInfo> paths;
  std::optional<PunchStats> punch;  // left out of the answer when absent
  bool idle = false;
  std::optional<std::string> claimed;
  std::vector<std::string> via;  // further targets by which the peer was reached

  bool operator==(const ConnStatus&) const = default;
};

// A peer heard by LAN discovery.
struct LanPeer {
  std::string id;
  std::string name;
  std::string fp;
  std::string addr;  // "IP:port"
  std::optional<std::string> mac;

  bool operator==(const LanPeer&) const = default;
};

struct NodeStatus {
  std::map<std::string, std::vector<std::string>> macs;  // peer id -> remembered MAC texts
  std::string name;
  std::string fp;
  std::string local;  // the endpoint's local "IP:port"; empty when it cannot be read
  ServerStatus server;
  std::vector<std::string> candidates;  // "IP:port"
  std::vector<StunObservation> observed;
  bool mapping_varies = false;
  std::optional<std::string> bypass;  // see bypass_text
  std::uint64_t bypass_fallbacks = 0;
  std::vector<ConnStatus> peers;
  std::vector<LanPeer> lan;

  bool operator==(const NodeStatus&) const = default;
};

// The `bypass` text of an active TUN bypass: the adapter name, one space, the source address.
std::string bypass_text(std::string_view adapter, const boost::asio::ip::address_v4& source);

nlohmann::json to_json_value(const ServerStatus& server);
nlohmann::json to_json_value(const StunObservation& observation);
nlohmann::json serialize_punch_remote(const PunchRemote& remote);
nlohmann::json serialize_punch_stats(const PunchStats& punch);
nlohmann::json conn_status_json(const ConnStatus& conn);
nlohmann::json to_json_value(const LanPeer& peer);
nlohmann::json to_json_value(const NodeStatus& status);

}  // namespace vq::net
