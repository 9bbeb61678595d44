// LAN discovery beacons and the hello each side of a new peer connection sends first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// The markers in `t`; both records are plain, so a wrong marker still reads and is refused
// by the accept checks below.
inline constexpr std::string_view beacon_marker = "tolva";
inline constexpr std::string_view hello_marker = "tolva-hello";

using MacAddress = std::array<std::uint8_t, 6>;

// One UDP datagram of LAN discovery holds exactly this object.
struct Beacon {
  std::string t;
  std::string id;
  std::string fp;
  std::string name;
  std::uint16_t port = 0;          // the sender's QUIC endpoint, at the datagram's source address
  std::optional<std::string> mac;  // of the interface that sent the beacon

  bool operator==(const Beacon&) const = default;

  static constexpr std::string_view record_name = "Beacon";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("t", &Beacon::t), rec::field("id", &Beacon::id),
                       rec::field("fp", &Beacon::fp), rec::field("name", &Beacon::name),
                       rec::field("port", &Beacon::port),
                       rec::field("mac", &Beacon::mac).omit_none());
  }
};

// Written once by each side on its own unidirectional stream of a new peer connection.
struct Hello {
  std::string t;
  std::string id;  // claimed; checked against the connection's certificate by the receiver
  std::string name;
  std::vector<std::string> macs;  // kept with the peer for waking it later

  bool operator==(const Hello&) const = default;

  static constexpr std::string_view record_name = "Hello";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("t", &Hello::t), rec::field("id", &Hello::id).def(),
                       rec::field("name", &Hello::name).def(),
                       rec::field("macs", &Hello::macs).def().omit_empty());
  }
};

// True when the beacon goes on to LAN discovery: the exact marker, and not our own.
bool accept_beacon(const Beacon& beacon, std::string_view own_id);

// True when the hello counts as the peer's hello.
bool accept_hello(const Hello& hello);

// Six two-digit lower-case hexadecimal groups joined by ":".
std::string format_mac(const MacAddress& mac);

// Six two-digit hexadecimal groups (either case) separated by ":" or "-", white space
// around allowed; none for any other text.
std::optional<MacAddress> parse_mac(std::string_view text);

// The beacon of one sending interface; none when the node has no ID yet (it sends nothing).
std::optional<Beacon> make_beacon(std::string_view id, std::string_view fp, std::string_view name,
                                  std::uint16_t port, const std::optional<MacAddress>& mac);

// The node's hello; `id` may be empty. Repeated adapter addresses are listed once, in the order
// first seen.
Hello make_hello(std::string_view id, std::string_view name, std::span<const MacAddress> macs);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::Beacon);
VQ_RECORD_EXTERN(vq::msg::Hello);
