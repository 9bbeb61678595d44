// The device identity (self-signed certificate and key), fingerprints, and the QUIC transport
// settings of peer and rendezvous connections with the environment variables that change them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace vq::net {

// One self-signed certificate and its private key, both DER (the key as unencrypted PKCS#8).
struct Identity {
  std::vector<std::uint8_t> cert_der;
  std::vector<std::uint8_t> key_der;

  bool operator==(const Identity&) const = default;
};

// Makes a new ECDSA P-256 key and a certificate whose only subject alternative name is "tolva".
Result<Identity> generate_identity();

// Reads cert.der and key.der from dir; when either is missing, makes a new identity and writes
// the key first, then the certificate, each through a ".tmp" sibling that is synced and renamed
// (key.der mode 0600). The directory is created when needed.
Result<Identity> load_or_create_identity(const std::filesystem::path& dir);

// Lower-case hexadecimal, two characters per byte.
std::string hex_string(std::span<const std::uint8_t> bytes);

// SHA-256 of the certificate DER as 64 lower-case hexadecimal characters.
std::string fingerprint(std::span<const std::uint8_t> cert_der);

// Trims white space and lower-cases; anything but 64 hexadecimal characters fails with
// "指纹应是 64 位十六进制（SHA-256），实际是 {}" and the text exactly as given.
Result<std::string> normalize_fingerprint(std::string_view text);

enum class CongestionControl : std::uint8_t { cubic, new_reno, bbr };

// Settings of one kind of QUIC connection. Per-path values, the path count, the NAT traversal
// values and address discovery are for the path manager, which keeps several real paths under
// the one address QUIC sees; QUIC itself keeps its single path alive with path_keep_alive when
// it is set, else with keep_alive.
struct TransportConfig {
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{5000};
  std::optional<std::chrono::milliseconds> path_idle_timeout;
  std::optional<std::chrono::milliseconds> path_keep_alive;
  std::uint32_t max_paths = 1;
  std::uint32_t max_nat_traversal_addrs = 0;
  std::vector<float> punch_delays;
  bool address_discovery = true;
  CongestionControl congestion = CongestionControl::cubic;
  // 0: the controller's default. ngtcp2 1.11 cannot set it: its own initial window is used.
  std::uint64_t initial_cwnd = 0;
  std::uint64_t max_datagram_frame_size = 65535;
  // Receive windows; they grow by auto-tuning up to the max_* values. A stream whose reader
  // stopped (a stopped client, a full disk) keeps its whole window unread, and that counts
  // against the connection's too: the connection's window holds two such streams at their
  // largest and still leaves every other stream a full one.
  std::uint64_t stream_window = 8 * 1024 * 1024;
  std::uint64_t max_stream_window = 16 * 1024 * 1024;
  std::uint64_t conn_window = 48 * 1024 * 1024;
  std::uint64_t max_conn_window = 64 * 1024 * 1024;
  std::uint64_t max_streams_bidi = 256;
  std::uint64_t max_streams_uni = 256;
  // An accepted connection starts with these until the application admits it
  // (Connection::admit): what a peer that has proved nothing may open and have buffered. 0: the
  // full values from the start.
  std::uint64_t unadmitted_streams_bidi = 0;
  std::uint64_t unadmitted_streams_uni = 0;
  std::uint64_t unadmitted_conn_window = 0;

  bool operator==(const TransportConfig&) const = default;
};

inline constexpr std::uint64_t kDefaultInitialCwnd = 12000;

// TOLVA_CC: exactly "newreno" or "bbr"; anything else, or unset, is CUBIC.
CongestionControl parse_congestion_control(const std::optional<std::string>& value);
// TOLVA_TEST_PUNCH_DELAYS: comma-separated decimal numbers, unusable pieces skipped; nothing
// usable (or unset, or not UTF-8) gives 0.5, 0, 1.0.
std::vector<float> parse_punch_delays(const std::optional<std::string>& value);

// Peer settings from the two variables' values (none: unset).
TransportConfig peer_transport_config(const std::optional<std::string>& cc,
                                      const std::optional<std::string>& punch_delays);
// Peer settings from the process environment.
TransportConfig transport_config();
// Settings of the rendezvous server connection.
TransportConfig server_transport_config();

}  // namespace vq::net
