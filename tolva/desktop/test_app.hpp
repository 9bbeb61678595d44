// The fake app behind TOLVA_TEST_GUI: one screen of 108 × 240 pixels that answers the GUI
// operations the daemon would hand to an app, so GUI and automation tests need no desktop.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::uint32_t kTestScreenWidth = 108;
inline constexpr std::uint32_t kTestScreenHeight = 240;

// An app's answer: a JSON value and, for a screenshot, the PNG bytes.
struct AppAnswer {
  nlohmann::json value;
  std::optional<std::vector<std::uint8_t>> payload;
};

// One operation as JSON text; an error carries the app's error text. Keeps no state.
vq::Result<AppAnswer> test_app_link(std::string_view request);

}  // namespace tolva
