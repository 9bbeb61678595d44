// Relay paths of a route: turning the server's grants into relay entries, choosing among the
// route's paths, and the tasks that keep a relayed connection on a path that carries data.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/relay_via.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

class Node;

// ---- Relay set-up ------------------------------------------------------------------------------

// The relay entries made of a dial answer or announcement, and the rank of the route's main path.
struct RouteRelays {
  std::vector<RelayEntry> entries;
  std::uint32_t main_rank = 0;

  bool operator==(const RouteRelays&) const = default;
};

// What the set-up needs of the node, so that tables can test it without one.
struct RelaySetupInputs {
  const std::map<std::string, RelayPath>* via = nullptr;
  const std::vector<std::string>* prefer = nullptr;
  RelayPolicy policy = RelayPolicy::order;
  // The relay link address for a TCP endpoint (made on first use).
  std::function<udp::endpoint(const LinkKey&)> link_for;
};

// The entries in the order made; none when the policy is off, there are no grants or no grant
// gives an entry.
std::optional<RouteRelays> plan_route_relays(const RelaySetupInputs& in, std::uint8_t role,
                                             const std::vector<msg::RelayGrant>& grants,
                                             const std::vector<std::string>& relay_order);

// Installs the route's relay entries; true when at least one was installed.
bool set_up_route_relays(Node& node, std::uint32_t route, std::uint8_t role,
                         const std::vector<msg::RelayGrant>& grants,
                         const std::vector<std::string>& relay_order);
// Sends the registration of every relay entry of the route, or of entry `index` only.
void send_route_registrations(Node& node, std::uint32_t route, std::optional<std::size_t> index);

// ---- Relay choice ------------------------------------------------------------------------------

// The rendezvous link: up, and its round trip when known.
struct ServerLink {
  bool up = false;
  std::optional<Clock::duration> rtt;
};

// A path of a route: its own address (the main relay) or relay entry `index`.
struct RoutePath {
  enum class Kind : std::uint8_t { main, relay };
  Kind kind = Kind::main;
  std::size_t index = 0;  // relay only

  static RoutePath main_path() { return {}; }
  static RoutePath relay(std::size_t i) { return {Kind::relay, i}; }
  bool operator==(const RoutePath&) const = default;
};

// The path the route uses now: its selected entry, else the main path.
RoutePath path_in_use(const RouteEntry& route);

// A copy of the route where entries over a relay link that is gone are not reachable; none when
// the route is not in the table.
std::optional<RouteEntry> route_state(const Node& node, std::uint32_t route);
ServerLink server_link(const Node& node);

std::uint32_t path_rank(const RouteEntry& route, const RoutePath& path);
// Unknown round trips count as 3600 s; an entry over a relay link adds 10 ms.
Clock::duration relay_path_rtt(const RouteEntry& route, const ServerLink& link,
                               const RoutePath& path);
// Whether the main path's back-off has passed.
bool main_retry_due(const RouteEntry& route, Instant now);
std::optional<RoutePath> choose_relay_path(const RouteEntry& route, const ServerLink& link,
                                           RelayPolicy policy, std::optional<RoutePath> excluded,
                                           Instant now = Clock::now());
bool better_relay_path(const RouteEntry& route, const ServerLink& link, const RoutePath& candidate,
                       const RoutePath& current, RelayPolicy policy);
// "主中继", "外置中继 {label}", or "外置中继" for an index out of range.
std::string relay_route_label(const RouteEntry& route, const RoutePath& path);

// Selects `path` (the main path clears the selection) and counts an attempt on `counted`.
void select_route_path(Node& node, std::uint32_t route, const RoutePath& path,
                       std::optional<RoutePath> counted);

// ---- Tasks -------------------------------------------------------------------------------------

// Whether a live, open connection runs over the route and has its idle mark set.
bool route_conn_idle(const Node& node, std::uint32_t route);
bool route_conn_open(const Node& node, std::uint32_t route);

// Pass timings; the defaults are the product's.
struct UpkeepTimings {
  Clock::duration pass = std::chrono::milliseconds(250);
};

// Looks after one route with external relays until the route leaves the table.
boost::asio::awaitable<void> relay_route_upkeep(std::shared_ptr<Node> node, std::string label,
                                                std::uint32_t route, UpkeepTimings timings = {});
// Starts the upkeep task on the node's executor.
void start_relay_route_upkeep(const std::shared_ptr<Node>& node, std::string label,
                              std::uint32_t route);

// Watches the first handshake over an external relay: when the selected relay has carried
// nothing back after 1.5 s, the route goes back to its main relay.
boost::asio::awaitable<void> relay_fallback_timer(std::string target,
                                                  std::shared_ptr<SocketState> state,
                                                  std::uint32_t route);

}  // namespace vq::net
