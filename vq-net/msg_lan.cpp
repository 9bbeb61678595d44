// LAN beacon and node hello: records, accept checks, builders and MAC texts.
#include "vq-net/msg_lan.hpp"

#include <algorithm>

#include "vq-net/record_impl.hpp"

namespace vq::msg {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

bool accept_beacon(const Beacon& beacon, std::string_view own_id) {
  return beacon.t == beacon_marker && beacon.id != own_id;
}

bool accept_hello(const Hello& hello) { return hello.t == hello_marker; }

std::string format_mac(const MacAddress& mac) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i != 0) out += ':';
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 0x0f];
  }
  return out;
}

std::optional<MacAddress> parse_mac(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  // Six groups of two digits with a separator between each pair: 17 characters exactly.
  MacAddress mac{};
  if (text.size() != 17) return std::nullopt;
  for (std::size_t i = 0; i < mac.size(); ++i) {
    std::size_t at = i * 3;
    if (i != 0 && text[at - 1] != ':' && text[at - 1] != '-') return std::nullopt;
    int hi = hex_digit(text[at]);
    int lo = hex_digit(text[at + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return mac;
}

std::optional<Beacon> make_beacon(std::string_view id, std::string_view fp, std::string_view name,
                                  std::uint16_t port, const std::optional<MacAddress>& mac) {
  if (id.empty()) return std::nullopt;
  Beacon b;
  b.t = beacon_marker;
  b.id = id;
  b.fp = fp;
  b.name = name;
  b.port = port;
  if (mac) b.mac = format_mac(*mac);
  return b;
}

Hello make_hello(std::string_view id, std::string_view name, std::span<const MacAddress> macs) {
  Hello h;
  h.t = hello_marker;
  h.id = id;
  h.name = name;
  for (const MacAddress& mac : macs) {
    std::string text = format_mac(mac);
    if (std::find(h.macs.begin(), h.macs.end(), text) == h.macs.end()) {
      h.macs.push_back(std::move(text));
    }
  }
  return h;
}

}  // namespace vq::msg

VQ_RECORD_INSTANTIATE(vq::msg::Beacon);
VQ_RECORD_INSTANTIATE(vq::msg::Hello);
