// The local user's control records of the camera share, as parsed from a viewer's JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolva {

namespace share_control {
struct Mic {
  bool on = false;
};
struct Camera {
  std::optional<std::string> device;
  std::optional<bool> on;  // a field of another type is left out
};
struct Hangup {};
struct Screen {
  std::optional<std::string> target;  // none: back to the camera
};
struct Screens {};
struct Flip {};
}  // namespace share_control

using ShareControl =
    std::variant<share_control::Mic, share_control::Camera, share_control::Hangup,
                 share_control::Screen, share_control::Screens, share_control::Flip>;

// None for text that is not a JSON object with a known text "t", and for "mic" without a bool
// "on".
std::optional<ShareControl> parse_share_control(std::string_view record);

}  // namespace tolva
