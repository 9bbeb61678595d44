// The fake app's answers: an info text, echoes, bounds checks and a generated screenshot.
#include "testsupport/test_app.hpp"

#include <algorithm>
#include <string>

#include "tolva/desktop/desk_gui.hpp"
#include "vq-net/json_member.hpp"
#include "vq-net/json_text.hpp"

namespace tolva {

using vq::Error;
using vq::member;
using vq::Result;

namespace {

// Answers GUI requests with predictable values, so a test can work out the expected reply. The
// request text is parsed and its op selects the screen info, a bounds-checked click or move, a
// generated screenshot or, for other ops, an echo of the whole request. Numbers pass through one
// filter that gives nothing for negatives, fractions and other types, and the callers decide what
// an absent number means.
std::optional<std::uint64_t> non_negative(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  return std::nullopt;
}

AppAnswer echo(const nlohmann::json& request) {
  return AppAnswer{nlohmann::json{{"echo", request}}, std::nullopt};
}

Result<AppAnswer> screenshot(const nlohmann::json& request) {
  std::uint32_t x = 0, y = 0, w = kTestScreenWidth, h = kTestScreenHeight;
  const nlohmann::json* region = member(request, "region");
  // Without an array that yields exactly four usable numbers, the full screen is taken.
  if (region != nullptr && region->is_array()) {
    std::vector<std::uint32_t> numbers;
    for (const auto& e : *region) {
      if (auto n = non_negative(e)) numbers.push_back(static_cast<std::uint32_t>(*n));
    }
    if (numbers.size() == 4) {
      x = std::min(numbers[0], kTestScreenWidth);
      y = std::min(numbers[1], kTestScreenHeight);
      // The origin is already clamped, so the subtraction cannot wrap. Region [100, 0, 50, 10]
      // becomes 8 wide and 10 high; an origin at x = 108 leaves width 0 and ends in the error
      // below.
      w = std::min(kTestScreenWidth - x, numbers[2]);
      h = std::min(kTestScreenHeight - y, numbers[3]);
    }
  }
  if (w == 0 || h == 0) return Error::msg("截的范围是空的");
  std::vector<std::uint8_t> rgb;
  rgb.reserve(std::size_t{w} * h * 3);
  for (std::uint32_t row = y; row < y + h; ++row) {
    for (std::uint32_t col = x; col < x + w; ++col) {
      // Red holds the column and green the row, so a pixel shows which part of the screen was cut
      // out. Both fit in a byte because the screen is 108 by 240.
      rgb.push_back(static_cast<std::uint8_t>(col));
      rgb.push_back(static_cast<std::uint8_t>(row));
      rgb.push_back(7);
    }
  }
  Result<std::vector<std::uint8_t>> png = encode_png(rgb, w, h);
  if (!png) return png.error();
  nlohmann::json value = {{"width", w},
                          {"height", h},
                          {"screen", {kTestScreenWidth, kTestScreenHeight}},
                          {"via", "fake"}};
  return AppAnswer{std::move(value), std::move(*png)};
}

}  // namespace

Result<AppAnswer> test_app_link(std::string_view request_text) {
  Result<nlohmann::json> parsed = vq::parse_json(request_text);
  if (!parsed) return parsed.error();
  const nlohmann::json& request = *parsed;
  const nlohmann::json* found = member(request, "op");
  // A missing op becomes null, which equals none of the names below and so reaches the final echo.
  const nlohmann::json op = found != nullptr ? *found : nlohmann::json(nullptr);
  if (op == "info") {
    const nlohmann::json* who = member(request, "who");
    nlohmann::json display = {{"index", 0},
                              {"id", "0"},
                              {"name", "测试屏"},
                              {"width", kTestScreenWidth},
                              {"height", kTestScreenHeight},
                              {"primary", true},
                              {"current", true}};
    nlohmann::json value = {
        {"displays", nlohmann::json::array({display})},
        {"note",
         {"测试：假的 app",
          "谁在问：" + (who != nullptr && who->is_string() ? who->get<std::string>() : "")}}};
    return AppAnswer{std::move(value), std::nullopt};
  }
  if (op == "click" || op == "move") {
    const nlohmann::json* xp = member(request, "x");
    const nlohmann::json* yp = member(request, "y");
    const nlohmann::json x = xp != nullptr ? *xp : nlohmann::json(nullptr);
    const nlohmann::json y = yp != nullptr ? *yp : nlohmann::json(nullptr);
    const auto xn = non_negative(x), yn = non_negative(y);
    // Column 107 passes and 108 is refused. A coordinate that gives no number skips this test and
    // is echoed as it came.
    if ((xn && *xn >= kTestScreenWidth) || (yn && *yn >= kTestScreenHeight)) {
      return Error::msg("(" + x.dump() + ", " + y.dump() + ") 不在屏幕里（屏幕 " +
                        std::to_string(kTestScreenWidth) + "×" + std::to_string(kTestScreenHeight) +
                        "）");
    }
    return echo(request);
  }
  if (op == "screenshot") return screenshot(request);
  return echo(request);
}

}  // namespace tolva
