// Our own path protocol beside QUIC: authenticated probe datagrams on the shared UDP port, their
// keys exported from the connection's TLS session, and the path records each peer sends on its
// path stream (candidate addresses, punch rounds). See docs/path-protocol.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/ip/udp.hpp>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace vq::net {

class Connection;

// ---- Probe datagrams --------------------------------------------------------------------------

// First byte of every probe: form bit set, fixed bit clear. QUIC (no greased fixed bit) always
// sets 0x40, STUN starts below 64, relay messages with 1 to 3.
inline constexpr std::uint8_t kProbeMarker = 0xA5;

// marker, kind, connection tag (8), sequence (8), time echo (8), truncated HMAC-SHA256 (16).
inline constexpr std::size_t kConnTagLen = 8;
inline constexpr std::size_t kProbeMacLen = 16;
inline constexpr std::size_t kProbeSignedLen = 1 + 1 + kConnTagLen + 8 + 8;
inline constexpr std::size_t kProbeLen = kProbeSignedLen + kProbeMacLen;

// TLS exporter label and length of the secret the probe keys come from.
inline constexpr std::string_view kPathKeyLabel = "EXPORTER-tolva-path";
inline constexpr std::size_t kPathSecretLen = 32;

using ConnTag = std::array<std::uint8_t, kConnTagLen>;
using ProbeKey = std::array<std::uint8_t, 32>;

enum class ProbeKind : std::uint8_t { probe = 1, reply = 2 };

struct Probe {
  ProbeKind kind = ProbeKind::probe;
  std::uint64_t seq = 0;   // a reply repeats the sequence of the probe it answers
  std::uint64_t echo = 0;  // the prober's clock in microseconds; a reply repeats it for the RTT

  bool operator==(const Probe&) const = default;
};

// The keys of one connection as one side holds them. The tag is the same on both sides (the
// receiving socket finds the connection by it before it knows the path); each direction has its
// own key, so a probe reflected back at its sender does not pass.
struct ProbeKeys {
  ConnTag tag{};
  ProbeKey send{};
  ProbeKey recv{};

  bool operator==(const ProbeKeys&) const = default;
};

// The connection tag both sides derive from the exported secret.
ConnTag derive_conn_tag(std::span<const std::uint8_t> secret);
// Keys from the exported secret (kPathSecretLen bytes); `dialler` is the QUIC client side.
Result<ProbeKeys> derive_probe_keys(std::span<const std::uint8_t> secret, bool dialler);
// Exports the secret from the connection's TLS session (after the handshake) and derives the
// keys for this side.
Result<ProbeKeys> probe_keys(const Connection& conn);

// A whole probe or reply, signed with keys.send.
std::array<std::uint8_t, kProbeLen> encode_probe(const Probe& probe, const ProbeKeys& keys);
// The reply that answers a probe.
Probe reply_to(const Probe& probe);

// What the socket takes out of the QUIC stream: the marker, and not a version negotiation
// packet (which may start with any byte from 0x80 but has version 0 in bytes 1 to 4; a probe's
// byte 1 is its kind, never 0).
bool is_probe_datagram(std::span<const std::uint8_t> datagram);
// The tag of a datagram that has the probe's form (length, marker, kind), for the lookup of
// the connection; none otherwise.
std::optional<ConnTag> probe_conn_tag(std::span<const std::uint8_t> datagram);

// Why a datagram is not a probe of this connection. The receiving path hits this for every
// probe, so it is an outcome, not an error value.
enum class ProbeCheck : std::uint8_t { ok, bad_length, not_probe, bad_kind, other_conn, bad_mac };

struct ProbeRead {
  ProbeCheck check = ProbeCheck::not_probe;
  Probe probe;  // meaningful only when check is ok
};

// Checks form, tag and authentication against keys.recv (constant-time comparison).
ProbeRead decode_probe(std::span<const std::uint8_t> datagram, const ProbeKeys& keys);

// Short text for debug logs: "探测包长度不对" and so on; empty for ok.
std::string_view probe_check_text(ProbeCheck check);

}  // namespace vq::net

// ---- Path records -----------------------------------------------------------------------------

namespace vq::msg {

namespace rec = ::vq::rec;

// The version in the first record of a path stream.
inline constexpr std::uint32_t kPathProtoVersion = 1;

namespace path {

// First record on the stream: which version of these records the sender speaks.
struct Open {
  std::uint32_t v = kPathProtoVersion;

  static constexpr auto record_fields() { return rec::fields(rec::field("v", &Open::v)); }
  bool operator==(const Open&) const = default;
};

// A candidate address of the sender ("IP:port", canonical form) that the peer may probe.
struct Add {
  std::string addr;

  static constexpr auto record_fields() { return rec::fields(rec::field("addr", &Add::addr)); }
  bool operator==(const Add&) const = default;
};

// The sender no longer has that candidate.
struct Del {
  std::string addr;

  static constexpr auto record_fields() { return rec::fields(rec::field("addr", &Del::addr)); }
  bool operator==(const Del&) const = default;
};

// The dialler starts a punch round: the acceptor probes the dialler's candidates too, since a
// conntrack NAT lets the dialler's probes in only after the acceptor has sent.
struct Punch {
  std::uint32_t round = 0;  // the dialler's round counter, echoed in logs only

  static constexpr auto record_fields() { return rec::fields(rec::field("round", &Punch::round)); }
  bool operator==(const Punch&) const = default;
};

}  // namespace path

// One record on a path stream (one unidirectional stream per side, message frames).
struct PathMsg : std::variant<path::Open, path::Add, path::Del, path::Punch> {
  using variant::variant;
  static constexpr std::string_view record_name = "PathMsg";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 4> variant_names{"path_open", "path_add",
                                                                 "path_del", "path_punch"};
  bool operator==(const PathMsg&) const = default;
};

// Records for an address in the one text form both sides compare.
PathMsg path_add(const boost::asio::ip::udp::endpoint& addr);
PathMsg path_del(const boost::asio::ip::udp::endpoint& addr);
// The address of an add or delete record in canonical form; none for text that is not a
// numeric socket address or that names port 0 or an unspecified address.
std::optional<boost::asio::ip::udp::endpoint> path_msg_addr(std::string_view text);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::PathMsg);
