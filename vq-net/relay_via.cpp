// Relay texts shared by configuration and relay set-up: endpoints, grant tokens and the policy.
#include "vq-net/relay_via.hpp"

#include "vq-net/msg_reply.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/text.hpp"

namespace vq::net {

std::string LinkKey::display() const { return target ? endpoint + "/" + *target : endpoint; }

std::optional<std::uint16_t> parse_port_text(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<LinkKey> split_tcp_endpoint(std::string_view text) {
  text = trim_white(text);
  LinkKey key;
  std::string_view endpoint = text;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    endpoint = text.substr(0, slash);
    std::string_view target = text.substr(slash + 1);
    if (target.empty()) return std::nullopt;
    key.target = std::string(target);
  }
  std::size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos || !parse_port_text(endpoint.substr(colon + 1))) {
    return std::nullopt;
  }
  key.endpoint = std::string(endpoint);
  return key;
}

std::optional<std::vector<std::uint8_t>> decode_relay_token(std::string_view text) {
  if (text.size() != 2 * kRelayTokenLen) return std::nullopt;
  Result<std::vector<std::uint8_t>> bytes = msg::decode_hex(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

RelayPolicy relay_policy_of(std::optional<std::string_view> text) {
  if (!text) return RelayPolicy::order;
  std::string_view t = trim_white(*text);
  if (t == "rtt") return RelayPolicy::rtt;
  if (t == "off" || t == "server") return RelayPolicy::off;
  return RelayPolicy::order;
}

}  // namespace vq::net
