// The link to the app that carries out GUI operations (info, screenshot, click, move, type, key,
// scroll) on the daemon's behalf: what the daemon sends and what an app answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// An app's answer: a JSON value and, for a screenshot, the PNG bytes.
struct AppAnswer {
  nlohmann::json value;
  std::optional<std::vector<std::uint8_t>> payload;
};

// One operation as JSON text; an error carries the app's error text.
using AppLink = std::function<vq::Result<AppAnswer>(std::string_view request)>;

}  // namespace tolva
