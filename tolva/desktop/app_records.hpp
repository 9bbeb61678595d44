// What an app desktop session reads from its viewer and the video frame message it writes: pure
// functions, apart from the session so that they can be fuzzed alone.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/msg.hpp"

namespace tolva {

// What one frame from the viewer asks for.
namespace viewer_record {
struct Key {};
struct Ack {
  std::uint64_t n = 0;
};
struct Ping {
  nlohmann::json c;  // null when absent
};
struct Room {
  std::vector<std::string> members;
  nlohmann::json state;
  nlohmann::json relay;
};
struct Audio {
  bool on = false;
};
// The record's text exactly as received.
struct Input {
  std::string text;
};
struct Ignored {};
}  // namespace viewer_record
using ViewerRecord =
    std::variant<viewer_record::Key, viewer_record::Ack, viewer_record::Ping, viewer_record::Room,
                 viewer_record::Audio, viewer_record::Input, viewer_record::Ignored>;

// `room`: the session handles "room" records; otherwise they are input.
ViewerRecord parse_viewer_record(const vq::msg::TaggedFrame& frame, bool room);

// The 34-byte header (type 1, H.264 always) followed by the payload.
std::vector<std::uint8_t> app_frame_message(std::uint64_t seq, std::uint32_t width,
                                            std::uint32_t height, bool key, std::uint8_t layer,
                                            std::uint8_t layers,
                                            std::span<const std::uint8_t> payload,
                                            std::uint64_t capture_us, std::uint64_t ready_us);

// A start code followed by a sequence parameter set NAL unit.
bool contains_sps(std::span<const std::uint8_t> bytes);

}  // namespace tolva
