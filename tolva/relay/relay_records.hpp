// What the meeting relay reads of its peers: room names, watch displays, the member's state
// records, and the video frames and statistics records of a relayed source.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tolva/desktop/hub.hpp"

namespace tolva {

inline constexpr std::chrono::milliseconds kRelayKeyGapUrgent{500};
inline constexpr std::chrono::seconds kRelayKeyGap{3};

// 1 to 64 characters (Unicode scalar values of valid UTF-8), no ':'.
bool valid_room_name(std::string_view room);

struct WatchTarget {
  std::string room;
  std::string member;
  std::string kind;  // "camera" or "screen"
};
// "relay:{room}:{member}" or the same followed by ":screen"; none for any other form. The member
// is one part, or "fp:" and one part (a member known by its fingerprint).
std::optional<WatchTarget> parse_watch_display(std::string_view display);
// "relay:{room}:{id}:{kind}".
std::string relay_source_key(std::string_view room, std::string_view id, std::string_view kind);

// The new state of a member's record {"t":"state","state":…} (null when the field is absent);
// none for unparsable text and every other record.
std::optional<nlohmann::json> meet_state_record(std::span<const std::uint8_t> payload);

// One video frame of a source as the hub takes it.
struct RelayedFrame {
  std::uint64_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t capture_us = 0;
  std::uint64_t ready_us = 0;  // capture time plus encode time
  bool key = false;
  std::uint8_t layer = 0;
  std::uint8_t layers = 1;
  std::span<const std::uint8_t> picture;
};
// None for fewer than 35 bytes or a header type other than 1.
std::optional<RelayedFrame> parse_relayed_frame(std::span<const std::uint8_t> payload);
// The "cap" of a "stats" record (null when absent) without what each viewer session fills in
// itself; none for anything else.
std::optional<nlohmann::json> relayed_capability(std::span<const std::uint8_t> payload);

// Whether a keyframe request goes out now, after the one at `last` (none: never): a viewer's
// urgent need allows one per 0.5 s, waiting viewers or a pending signal one per 3 s.
bool relay_key_due(const KeyframeNeed& need, bool pending,
                   std::optional<std::chrono::steady_clock::time_point> last,
                   std::chrono::steady_clock::time_point now);

}  // namespace tolva
