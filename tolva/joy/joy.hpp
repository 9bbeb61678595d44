// The gamepad relay: the packet and datagram rules every relay path shares, the clock samples
// of the stale rule, the two pumps between a peer connection and the controller's UDP socket,
// the peer service `joy` and the client behind the control request `joy`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json_fwd.hpp>

#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_link.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct AuthState;
struct ConnNotes;

namespace joy {

inline constexpr std::size_t kPacketLen = 72;
inline constexpr std::uint8_t kToTarget = 1;    // sub-kind: a gamepad packet for the controller
inline constexpr std::uint8_t kFromTarget = 2;  // sub-kind: a reply of the controller
inline constexpr std::uint8_t kDatagramKind = 4;
inline constexpr std::size_t kReplyMax = 256;
// A packet whose estimated age reaches this is dropped.
inline constexpr std::uint64_t kStaleUs = 150'001;

// Exactly 72 bytes beginning "FJOY".
bool is_joy_packet(std::span<const std::uint8_t> bytes);

struct JoyDatagram {
  std::uint8_t sub = 0;
  std::uint64_t time = 0;  // the sender's clock, µs since the epoch
  std::span<const std::uint8_t> data;
};
// None for a body of 8 bytes or less; the sub-kind is not checked.
std::optional<JoyDatagram> parse_joy_datagram(std::span<const std::uint8_t> body);
std::vector<std::uint8_t> build_joy_datagram(std::uint8_t sub, std::uint64_t time,
                                             std::span<const std::uint8_t> data);

// The last 8 samples of one relay behind their own mutex; held only for one push or look-up.
struct ClockSamples {
  std::mutex mutex;
  vq::msg::ClockFilter filter;

  void push_sample(std::int64_t offset_us, std::uint64_t rtt_us);
  std::optional<std::int64_t> best_offset();
  // Peer time minus the best offset, not below 0; none without samples.
  std::optional<std::uint64_t> to_local_time(std::uint64_t peer_time);
};

// Stale when there is a local time and now is at least kStaleUs past it.
bool is_stale(std::optional<std::uint64_t> local_time, std::uint64_t now);

struct JoyCounters {
  std::atomic<std::uint32_t> relayed{0};
  std::atomic<std::uint32_t> stale{0};
  std::atomic<std::uint32_t> acks{0};
};

// ((2s) − (c + now)) / 2 in wrapping 64-bit arithmetic, halved toward zero.
std::int64_t pong_offset(std::uint64_t c, std::uint64_t s, std::uint64_t now);

// The "stats" text: compact, keys in ascending order; `offset_ms` null without a sample.
std::string stats_text(std::uint32_t relayed, std::uint32_t stale, std::uint32_t acks,
                       std::optional<std::int64_t> offset_us);

// A usable pong of the service's stream, as (c, s); none for anything else (not JSON, another
// `t`, `c` or `s` missing, negative, fractional or beyond 64 bits, or c later than now).
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_pong(std::string_view payload,
                                                                  std::uint64_t now);
// The client's answer to a ping payload: {"c": the ping's c as it came, or null, "s", "t"};
// none unless the payload is a JSON object whose `t` is "ping".
std::optional<std::string> pong_for(std::string_view ping_payload, std::uint64_t now);

using UdpSocket = boost::asio::ip::udp::socket;

// A UDP socket on the wildcard of the address's family, connected to it.
vq::Result<std::shared_ptr<UdpSocket>> target_socket(const boost::asio::any_io_executor& ex,
                                                     const boost::asio::ip::udp::endpoint& to);
// "host:port" or "[v6]:port" split by hand; none without a port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);
// The first address the runtime's resolver gives; "解析不了" when it gives none.
boost::asio::awaitable<vq::Result<boost::asio::ip::udp::endpoint>> resolve_target(std::string text);

// Datagram bodies of kind 4 to the controller, stale rule applied.
boost::asio::awaitable<void> pump_to_target(std::shared_ptr<vq::net::ChannelSubscription> sub,
                                            std::shared_ptr<UdpSocket> socket,
                                            std::shared_ptr<JoyCounters> counters,
                                            std::shared_ptr<ClockSamples> samples);
// Controller replies back as kind-4 datagrams of sub-kind 2.
boost::asio::awaitable<void> pump_from_target(std::shared_ptr<UdpSocket> socket,
                                              std::shared_ptr<vq::net::PeerConn> conn,
                                              std::shared_ptr<JoyCounters> counters);

}  // namespace joy

// The peer service: relays the peer's packets to `target` ("host:port") until the stream ends.
boost::asio::awaitable<vq::Result<void>> serve_joy(std::shared_ptr<vq::net::PeerConn> conn,
                                                   vq::net::Stream& stream, std::string target);

// The control request: turns the control connection into a relay to the peer's service.
boost::asio::awaitable<vq::Result<void>> joy_client(CtlStream& control, std::string peer,
                                                    std::shared_ptr<vq::net::Node> node,
                                                    std::shared_ptr<AuthState> auth,
                                                    ConnNotes notes);

}  // namespace tolva
