// The JSON forms of the records a desktop session reports to its viewer: capture and audio
// counters, and the displays of this machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/lib.hpp"

namespace tolva {

// One display, as viewers see it in the `displays` record.
struct DisplayInfo {
  std::string id;  // used in requests and settings
  std::string name;
  std::int32_t x = 0;  // virtual-desktop pixels; negative left of or above the primary display
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  bool all = false;  // stands for all displays together

  bool operator==(const DisplayInfo&) const = default;
};

// Every member is always present, so a viewer never has to guess a default. Object members
// come out in byte order of their names (nlohmann's default object is a sorted map), as all
// session records do.
nlohmann::json capture_stats_json(const vq::desktop::CaptureStats& stats);
// Null while the session runs no pipeline.
nlohmann::json capture_stats_json(const std::optional<vq::desktop::CaptureStats>& stats);
nlohmann::json audio_stats_json(const vq::audio::AudioStats& stats);
nlohmann::json display_json(const DisplayInfo& display);
// An array in list order.
nlohmann::json displays_json(const std::vector<DisplayInfo>& displays);

// Lets `nlohmann::json j = display;` and lists of displays convert the same way.
void to_json(nlohmann::json& j, const DisplayInfo& display);

}  // namespace tolva
