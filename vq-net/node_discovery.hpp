// Address discovery: STUN Binding requests from the node's own socket to every
// observer it knows (the rendezvous server, the relays in use, the configured
// STUN servers), and the watcher that judges the NAT mapping from the answers
// and recomputes the node's candidates.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "vq-net/sock_tables.hpp"

namespace vq::net {

class Node;
class NatState;

// ---- DNS messages
// ------------------------------------------------------------------------------

// An A query with recursion desired; none when a label of `host` (trailing dots
// removed) is empty or longer than 63 bytes.
std::optional<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view host);
// The first A record of an answer to query `id` whose data is 4 bytes; none for
// another id, a query, an error code, no such record or a record that runs past
// the end.
std::optional<boost::asio::ip::address_v4> parse_dns_answer(std::span<const std::uint8_t> datagram,
                                                            std::uint16_t id);
// Placeholder answers of proxy software: 198.18.0.0/15 and 172.19.0.0/30.
bool fake_address(const boost::asio::ip::address_v4& addr);

// ---- Resolving configured STUN servers
// ---------------------------------------------------------

// The public resolvers asked for configured names, in order.
// TOLVA_TEST_DNS_RESOLVERS (socket addresses separated by ",") replaces the
// list, so tests can answer on loopback.
std::vector<udp::endpoint> stun_resolvers();

// "host:port" split at the last ':'; none without ':' or when the port is not a
// decimal number up to 65535 (one leading '+' allowed).
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view name);

// Asks `resolvers` one after the other for the A record of `host`, each from a
// socket of its own that takes the TUN bypass (refreshed once first) when one
// is active. An answer counts only from the resolver asked and when it is no
// proxy placeholder; none when no resolver gave one or `host` cannot be put in
// a query (then no resolver is asked).
boost::asio::awaitable<std::optional<boost::asio::ip::address_v4>> ask_public_dns(
    std::string host, std::vector<udp::endpoint> resolvers, std::chrono::milliseconds wait);

struct DiscoveryTimings {
  std::chrono::milliseconds first_round{1500};
  std::chrono::milliseconds period{60000};
  std::chrono::milliseconds settle{300};  // after an address change, before the round
  std::chrono::seconds cache_life{600};
  std::chrono::milliseconds dns_wait{1500};
};

struct ResolvedName {
  udp::endpoint addr;
  Instant resolved_at;
};
using StunNameCache = std::map<std::string, ResolvedName, std::less<>>;

// The address of a configured STUN server name: a cached one younger than
// cache_life, an IP literal as written, or the first acceptable IPv4 answer of
// `resolvers` asked one after the other. None (logged at debug level) when it
// does not resolve; it is tried again next round.
boost::asio::awaitable<std::optional<udp::endpoint>> resolve_stun_name(
    StunNameCache& cache, const std::string& name, const std::vector<udp::endpoint>& resolvers,
    const DiscoveryTimings& timings, Instant now = Clock::now());

// ---- The tasks
// ---------------------------------------------------------------------------------

struct StunTarget {
  std::string label;  // "server", "relay " and the relay's address, or the
                      // configured name
  udp::endpoint addr;

  bool operator==(const StunTarget&) const = default;
};

// The observers of one round, in order: the rendezvous server, the UDP relays
// of all routes, then the configured names that resolve.
boost::asio::awaitable<std::vector<StunTarget>> round_targets(
    const Node& node, StunNameCache& cache, const std::vector<udp::endpoint>& resolvers,
    const DiscoveryTimings& timings);

// Sends one Binding request to each target from the node's current socket;
// answers are not awaited here (the socket hands them to the STUN client).
void send_stun_round(Node& node, const std::vector<StunTarget>& targets);

// Replaces the STUN server list and wakes discovery for a round with it.
void set_nat_settings(Node& node, std::vector<std::string> servers);

// Runs for the node's life: starts mapping_watch, then a round after
// first_round and again every period or settle after an address change.
boost::asio::awaitable<void> discover_addresses(std::shared_ptr<Node> node,
                                                DiscoveryTimings timings = {});

// Runs for the node's life: on every change of the STUN answers, logs the
// mapping verdict when it changed and recomputes the candidates.
boost::asio::awaitable<void> mapping_watch(std::shared_ptr<Node> node);

}  // namespace vq::net
