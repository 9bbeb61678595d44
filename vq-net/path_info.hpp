// Status records of the open paths of a peer connection and their JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vq::net {

// In this order; lan is preferred over direct, relay is only the fallback.
enum class PathKind { relay, lan, direct };

// "relay", "lan", "direct": the form in status answers.
std::string_view path_kind_text(PathKind kind);

// "Relay", "Lan", "Direct": the form in log lines.
std::string_view path_kind_name(PathKind kind);

// Milliseconds rounded to one decimal: a round trip of 12.34 ms gives 12.3.
double rounded_ms(std::chrono::nanoseconds duration);

// The transport's figures for one path.
struct PathStats {
  std::uint64_t sent_packets = 0;
  std::uint64_t lost_packets = 0;
  std::uint64_t congestion_events = 0;
  std::uint64_t cwnd = 0;                // bytes
  std::optional<std::uint64_t> bw_kbps;  // none when the congestion controller gives no estimate
  std::uint16_t mtu = 0;
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;

  bool operator==(const PathStats&) const = default;
};

// One open path of a connection.
struct PathInfo {
  std::uint32_t id = 0;  // written as decimal text
  std::string addr;      // "IP:port", IPv6 in brackets; "中继" for a relay path
  PathKind kind = PathKind::direct;
  std::optional<double> rtt_ms;  // written as null while the transport has no round trip
  bool selected = false;
  std::optional<std::string> via;  // the external relay a relay path's route uses now
  std::optional<PathStats> stats;
  std::optional<std::string> overlay;  // the VPN overlay adapter the path leaves through
  bool silent = false;                 // keep-alives switched off

  bool operator==(const PathInfo&) const = default;
};

nlohmann::json to_json_value(PathKind kind);
nlohmann::json to_json_value(const PathStats& stats);
nlohmann::json to_json_value(const PathInfo& path);

}  // namespace vq::net
