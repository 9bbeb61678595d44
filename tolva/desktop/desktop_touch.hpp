// Touches from a viewer on a touch screen as mouse input, and the one-character test of key
// texts.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/msg_desk.hpp"
#include "vq-net/msg_input.hpp"

namespace tolva {

// A "touch" control record to the input events to inject, in order. Only the first finger
// counts: it moves the pointer and holds the main button. A record that cannot be used gives
// no events; this never fails.
std::vector<vq::msg::InputEvent> touch_to_input(const vq::msg::desk_viewer::Touch& touch);
std::vector<vq::msg::InputEvent> touch_to_input(const nlohmann::json& touch);

// The only character of a text that is exactly one complete UTF-8 character long, else none.
std::optional<char32_t> single_char(std::string_view text);

}  // namespace tolva
