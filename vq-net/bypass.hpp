// Bypass of proxy TUN adapters: while a proxy's TUN adapter owns the default route, the node's UDP
// traffic to public destinations leaves through the physical adapter the system would use without
// the proxy. Also tells whether a path leaves through a VPN overlay adapter.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vq-net/error.hpp"

namespace vq::net {

// ---- State
// ---------------------------------------------------------------------------------------

struct BypassSubnet {
  std::uint32_t network = 0;  // host order
  std::uint32_t mask = 0;

  bool operator==(const BypassSubnet&) const = default;
};

struct BypassState {
  std::string adapter;                // the physical adapter
  std::vector<BypassSubnet> subnets;  // local networks: no bypass needed there
  boost::asio::ip::address_v4 source;
  std::uint32_t ifindex = 0;

  bool operator==(const BypassState&) const = default;
};

// Re-detects the bypass from the system and stores the result (see store_bypass). Never fails:
// anything that cannot be read means no bypass. TOLVA_TUN_BYPASS=0 switches it off.
void refresh_tun_bypass();
// The current state; absent while no bypass is active.
std::optional<BypassState> bypass_status();
// Replaces the state, logging and advancing the generation only on a change; true when it changed.
bool store_bypass(std::optional<BypassState> desired);
// Advanced on every change of the state and every bind of a node socket.
std::uint64_t bypass_generation();

// Source address to bind for a socket made for one destination: the bypass source for a public
// IPv4 (or IPv4-mapped) destination while a bypass is active, otherwise absent.
std::optional<boost::asio::ip::address_v4> bypass_source(const boost::asio::ip::address& to);
// Points a socket made for public destinations at the bypass adapter; nothing without a bypass.
// Callers ignore the error.
Result<void> apply_bypass(int fd);

// A UDP socket for queries to one destination, such as a DNS resolver: for a public IPv4 `to`
// while `state` (taken once for a series of queries) holds a bypass, bound to its source and
// pointed at its adapter; otherwise bound to any address of `to`'s family.
Result<boost::asio::ip::udp::socket> open_bypassed_udp(const boost::asio::any_io_executor& ex,
                                                       const boost::asio::ip::udp::endpoint& to,
                                                       const std::optional<BypassState>& state);

// Per-send hook of the node's socket: brings the socket's adapter binding up to date (once per
// generation) and, for a public destination while the binding holds, says by which adapter and
// source address the datagram must leave. `to` is the destination as given to the system.
struct BypassVia {
  std::uint32_t ifindex = 0;
  boost::asio::ip::address_v4 source;
};
void bind_to_bypass_adapter(int fd, bool ipv4_only);
std::optional<BypassVia> bypass_via(int fd, bool ipv4_only,
                                    const boost::asio::ip::udp::endpoint& to);
// Appends the control message for `via` at `control` (room for CMSG_SPACE(sizeof(in_pktinfo)));
// bytes written.
std::size_t bypass_control(const BypassVia& via, char* control);
inline constexpr std::size_t kBypassControlSpace = CMSG_SPACE(sizeof(in_pktinfo));

// The overlay (mesh VPN) adapter a path to `to` would leave through, as the system names it.
std::optional<std::string> overlay_adapter(const boost::asio::ip::address& to);

// ---- Decision (pure)
// -----------------------------------------------------------------------------

// One address of one adapter as the system lists it.
struct AdapterAddr {
  std::string name;
  std::uint32_t ifindex = 0;
  bool up = false;
  boost::asio::ip::address addr;
  std::uint32_t mask = 0;  // IPv4 netmask, host order; 0 for IPv6
};

// One IPv4 default route.
struct DefaultRoute {
  std::uint32_t ifindex = 0;
  std::uint32_t metric = 0;
};

// 172.19.0.0/30 and 198.18.0.0/15: what proxies give their own TUN adapters.
bool in_proxy_range(const boost::asio::ip::address_v4& addr);
// Overlay VPN adapter names (any letter case).
bool overlay_name(std::string_view name);
// The machine's IPv4 networks, in adapter order (loopback, link-local and proxy ones left out).
std::vector<BypassSubnet> bypass_subnets(const std::vector<AdapterAddr>& adapters);
// The bypass wanted, given the source the system picks for a public destination (`probe`), the
// adapter list and the IPv4 default routes.
std::optional<BypassState> decide_bypass(const std::optional<boost::asio::ip::address>& probe,
                                         const std::vector<AdapterAddr>& adapters,
                                         const std::vector<DefaultRoute>& routes);
// True when `to` must take the bypass: IPv4 (or mapped), not loopback, broadcast, multicast, a
// proxy address or inside one of the state's subnets.
bool bypass_public(const BypassState& state, const boost::asio::ip::address& to);
// The overlay adapter among `adapters` holding `local` (the source the system picked for a path).
std::optional<std::string> overlay_for_local(const boost::asio::ip::address& local,
                                             const std::vector<AdapterAddr>& adapters);

// ---- System backend (bypass_linux.cpp)
// -----------------------------------------------------------

namespace bypass_os {
// The local address a connected UDP socket of the destination's family gets; nothing is sent.
std::optional<boost::asio::ip::address> probe_source(const boost::asio::ip::udp::endpoint& to);
// Every address of every adapter; empty when the list cannot be read.
std::vector<AdapterAddr> adapter_addrs();
// The IPv4 default routes of the main table; empty when the table cannot be read.
std::vector<DefaultRoute> default_routes();
// Checks that the socket can be pointed at adapter `ifindex` (0: no adapter).
Result<void> bind_socket(int fd, std::uint32_t ifindex, bool ipv4_only);
// The socket option form of the binding, for sockets that only talk to public destinations.
Result<void> apply_adapter(int fd, std::uint32_t ifindex);
}  // namespace bypass_os

}  // namespace vq::net
