// Relay texts shared by the configuration and the relay set-up: TCP endpoints of the form
// "host:port[/target]", grant tokens, the per-name relay overrides and the relay policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace vq::net {

// The TCP endpoint of a grant or override: host and port as written, and the host a proxy at
// that endpoint is asked to CONNECT to (port 443). One relay link per equal key.
struct LinkKey {
  std::string endpoint;
  std::optional<std::string> target;

  // "endpoint" or "endpoint/target".
  std::string display() const;

  bool operator==(const LinkKey&) const = default;
  auto operator<=>(const LinkKey&) const = default;
};

// "host:port" or "host:port/target", trimmed; none when the port is not [+]digits up to 65535
// or a "/" has nothing after it. The host is not examined.
std::optional<LinkKey> split_tcp_endpoint(std::string_view text);
// "[+]digits" up to 65535, leading zeros allowed.
std::optional<std::uint16_t> parse_port_text(std::string_view text);
// A grant's token: exactly 48 hexadecimal digits give the 24 bytes; anything else none.
std::optional<std::vector<std::uint8_t>> decode_relay_token(std::string_view text);

// A configured relay under a grant's name: not used, a UDP relay, or a TCP endpoint.
struct RelayOff {
  bool operator==(const RelayOff&) const = default;
};
struct UdpRelay {
  boost::asio::ip::udp::endpoint addr;
  bool operator==(const UdpRelay&) const = default;
};
using TcpRelay = LinkKey;
using RelayPath = std::variant<RelayOff, UdpRelay, TcpRelay>;

// How a route picks among its paths.
enum class RelayPolicy : std::uint8_t { order, rtt, off };

// The configured text, trimmed: "rtt", "off" or "server"; anything else (or none) is order.
RelayPolicy relay_policy_of(std::optional<std::string_view> text);

}  // namespace vq::net
