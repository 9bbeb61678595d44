// JSON forms of the capture, audio and display records.
#include "tolva/desktop/desktop_stats.hpp"

namespace tolva {

nlohmann::json capture_stats_json(const vq::desktop::CaptureStats& s) {
  return {
      {"backend", s.backend},
      {"encoder", s.encoder},
      {"src_width", s.src_width},
      {"src_height", s.src_height},
      {"width", s.width},
      {"height", s.height},
      {"frames", s.frames},
      {"keyframes", s.keyframes},
      {"bytes", s.bytes},
      {"grabs", s.grabs},
      {"grab_us", s.grab_us},
      {"encodes", s.encodes},
      {"convert_us", s.convert_us},
      {"encode_us", s.encode_us},
      {"gated", s.gated},
      {"unchanged", s.unchanged},
      {"encoder_skipped", s.encoder_skipped},
      {"inflight", s.inflight},
  };
}

nlohmann::json capture_stats_json(const std::optional<vq::desktop::CaptureStats>& stats) {
  return stats ? capture_stats_json(*stats) : nlohmann::json(nullptr);
}

nlohmann::json audio_stats_json(const vq::audio::AudioStats& s) {
  return {
      {"source", s.source},   {"packets", s.packets},     {"bytes", s.bytes},
      {"dropped", s.dropped}, {"encode_us", s.encode_us},
  };
}

nlohmann::json display_json(const DisplayInfo& d) {
  return {
      {"id", d.id},         {"name", d.name},       {"x", d.x},     {"y", d.y}, {"width", d.width},
      {"height", d.height}, {"primary", d.primary}, {"all", d.all},
  };
}

nlohmann::json displays_json(const std::vector<DisplayInfo>& displays) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& d : displays) out.push_back(display_json(d));
  return out;
}

void to_json(nlohmann::json& j, const DisplayInfo& display) { j = display_json(display); }

}  // namespace tolva
