// The local user's control records of the camera share, as parsed from a viewer's JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vq-net/msg_call.hpp"

namespace tolva {

namespace share_control = vq::msg::share_control;
using ShareControl = vq::msg::ShareControl;

// None for text that is not a JSON object with a known text "t", and for "mic" without a bool
// "on".
std::optional<ShareControl> parse_share_control(std::string_view record);

// What a "screen" record shares: the display named, the empty name when it names none, or none
// (back to the camera) unless "on" is true.
std::optional<std::string> screen_target(const share_control::Screen& screen);

}  // namespace tolva
