// Status records of the open paths of a peer connection and their JSON form.
#include "vq-net/path_info.hpp"

#include <cmath>

namespace vq::net {

std::string_view path_kind_text(PathKind kind) {
  switch (kind) {
    case PathKind::relay:
      return "relay";
    case PathKind::lan:
      return "lan";
    case PathKind::direct:
      return "direct";
  }
  return "direct";
}

std::string_view path_kind_name(PathKind kind) {
  switch (kind) {
    case PathKind::relay:
      return "Relay";
    case PathKind::lan:
      return "Lan";
    case PathKind::direct:
      return "Direct";
  }
  return "Direct";
}

double rounded_ms(std::chrono::nanoseconds duration) {
  // Tenths of a millisecond are whole units of 100 µs: round there, then scale.
  const double seconds = std::chrono::duration<double>(duration).count();
  return std::round(seconds * 10000.0) / 10.0;
}

nlohmann::json to_json_value(PathKind kind) { return std::string(path_kind_text(kind)); }

nlohmann::json to_json_value(const PathStats& stats) {
  nlohmann::json out = nlohmann::json::object();
  out["sent_packets"] = stats.sent_packets;
  out["lost_packets"] = stats.lost_packets;
  out["congestion_events"] = stats.congestion_events;
  out["cwnd"] = stats.cwnd;
  out["bw_kbps"] = stats.bw_kbps ? nlohmann::json(*stats.bw_kbps) : nlohmann::json(nullptr);
  out["mtu"] = stats.mtu;
  out["tx_bytes"] = stats.tx_bytes;
  out["rx_bytes"] = stats.rx_bytes;
  return out;
}

nlohmann::json to_json_value(const PathInfo& path) {
  nlohmann::json out = nlohmann::json::object();
  out["id"] = std::to_string(path.id);
  out["addr"] = path.addr;
  out["kind"] = to_json_value(path.kind);
  out["rtt_ms"] = path.rtt_ms ? nlohmann::json(*path.rtt_ms) : nlohmann::json(nullptr);
  out["selected"] = path.selected;
  if (path.via) out["via"] = *path.via;
  if (path.stats) out["stats"] = to_json_value(*path.stats);
  if (path.overlay) out["overlay"] = *path.overlay;
  if (path.silent) out["silent"] = true;
  return out;
}

}  // namespace vq::net
