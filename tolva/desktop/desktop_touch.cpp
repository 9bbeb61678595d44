// The touch converter and the one-character test.
#include "tolva/desktop/desktop_touch.hpp"

#include <algorithm>

#include "vq-net/text.hpp"

namespace tolva {
namespace {

namespace ie = vq::msg::input_event;

// Positions outside the display stand for its nearest edge.
std::optional<float> unit_position(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  return static_cast<float>(std::clamp(v.get<double>(), 0.0, 1.0));
}

}  // namespace

std::vector<vq::msg::InputEvent> touch_to_input(const nlohmann::json& touch) {
  if (!touch.is_object()) return {};
  // Only the first finger drives the pointer; an id that is not a plain non-negative integer
  // is taken as the first finger too.
  if (auto id = touch.find("id"); id != touch.end()) {
    if (id->is_number_unsigned() && id->get<std::uint64_t>() != 0) return {};
    if (id->is_number_integer() && id->get<std::int64_t>() > 0) return {};
  }
  auto x = touch.find("x");
  auto y = touch.find("y");
  if (x == touch.end() || y == touch.end()) return {};
  auto px = unit_position(*x);
  auto py = unit_position(*y);
  if (!px || !py) return {};
  auto phase = touch.find("phase");
  if (phase == touch.end() || !phase->is_string()) return {};
  const auto& p = phase->get_ref<const std::string&>();
  const ie::Move move{*px, *py};
  if (p == "down") return {move, ie::Button{0, true}};
  if (p == "move") return {move};
  if (p == "up" || p == "cancel") return {move, ie::Button{0, false}};
  return {};
}

std::optional<char32_t> single_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  char32_t cp = 0;
  std::size_t len = 0;
  if (!vq::decode_utf8(text, 0, cp, len) || len != text.size()) return std::nullopt;
  return cp;
}

}  // namespace tolva
