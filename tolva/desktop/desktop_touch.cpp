// The touch converter and the one-character test.
#include "tolva/desktop/desktop_touch.hpp"

#include <algorithm>

#include "vq-net/text.hpp"

namespace tolva {
namespace {

namespace ie = vq::msg::input_event;

// Positions outside the display stand for its nearest edge.
float unit_position(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

}  // namespace

std::vector<vq::msg::InputEvent> touch_to_input(const vq::msg::desk_viewer::Touch& touch) {
  // Only the first finger drives the pointer; an id that is not a plain non-negative integer
  // is taken as the first finger too.
  if (touch.id && *touch.id != 0) return {};
  if (!touch.x || !touch.y || !touch.phase) return {};
  const std::string& p = *touch.phase;
  const ie::Move move{unit_position(*touch.x), unit_position(*touch.y)};
  if (p == "down") return {move, ie::Button{0, true}};
  if (p == "move") return {move};
  if (p == "up" || p == "cancel") return {move, ie::Button{0, false}};
  return {};
}

std::vector<vq::msg::InputEvent> touch_to_input(const nlohmann::json& touch) {
  vq::Result<vq::msg::desk_viewer::Touch> read =
      vq::rec::from_value<vq::msg::desk_viewer::Touch>(touch);
  if (!read) return {};
  return touch_to_input(*read);
}

std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char32_t cp = 0;
  std::size_t len = 0;
  if (!vq::decode_utf8(text, 0, cp, len) || len != text.size()) return std::nullopt;
  return cp;
}

}  // namespace tolva
