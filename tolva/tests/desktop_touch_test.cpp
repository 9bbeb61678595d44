// Tests of the touch converter and the one-character test.
#include "tolva/desktop/desktop_touch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vq::msg::InputEvent;
namespace ie = vq::msg::input_event;

TEST(DesktopTouch, TouchRecordsToInput) {
  const ie::Move mid{0.5f, 0.25f};
  const ie::Button press{0, true};
  const ie::Button release{0, false};
  struct Case {
    const char* record;
    std::vector<InputEvent> want;
  };
  const Case cases[] = {
      {R"({"t":"touch","x":0.5,"y":0.25,"phase":"down"})", {mid, press}},
      {R"({"t":"touch","id":0,"x":0.5,"y":0.25,"phase":"down"})", {mid, press}},
      {R"({"t":"touch","x":0.5,"y":0.25,"phase":"move"})", {mid}},
      {R"({"t":"touch","x":0.5,"y":0.25,"phase":"up"})", {mid, release}},
      {R"({"t":"touch","x":0.5,"y":0.25,"phase":"cancel"})", {mid, release}},
      // Other fingers are ignored.
      {R"({"t":"touch","id":1,"x":0.5,"y":0.25,"phase":"down"})", {}},
      {R"({"t":"touch","id":18446744073709551615,"x":0.5,"y":0.25,"phase":"up"})", {}},
      // Ids that are not non-negative integers count as the first finger.
      {R"({"t":"touch","id":-1,"x":0.5,"y":0.25,"phase":"move"})", {mid}},
      {R"({"t":"touch","id":1.5,"x":0.5,"y":0.25,"phase":"move"})", {mid}},
      {R"({"t":"touch","id":"1","x":0.5,"y":0.25,"phase":"move"})", {mid}},
      {R"({"t":"touch","id":null,"x":0.5,"y":0.25,"phase":"move"})", {mid}},
      // Positions are held to the display.
      {R"({"x":-3,"y":7,"phase":"move"})", {ie::Move{0, 1}}},
      {R"({"x":1,"y":0,"phase":"move"})", {ie::Move{1, 0}}},
      {R"({"x":-0.5,"y":1.5,"phase":"down"})", {ie::Move{0, 1}, press}},
      // Unusable positions or phases give nothing.
      {R"({"x":"0.5","y":0.25,"phase":"down"})", {}},
      {R"({"x":0.5,"phase":"down"})", {}},
      {R"({"y":0.5,"phase":"down"})", {}},
      {R"({"x":0.5,"y":null,"phase":"down"})", {}},
      {R"({"x":0.5,"y":true,"phase":"down"})", {}},
      {R"({"x":0.5,"y":0.25,"phase":"Down"})", {}},
      {R"({"x":0.5,"y":0.25,"phase":"tap"})", {}},
      {R"({"x":0.5,"y":0.25,"phase":1})", {}},
      {R"({"x":0.5,"y":0.25})", {}},
      {R"([0.5,0.25,"down"])", {}},
      {R"("down")", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    EXPECT_EQ(tolva::touch_to_input(nlohmann::json::parse(c.record)), c.want);
  }
}

TEST(DesktopTouch, DragThenLiftReleasesWhereLifted) {
  const char* drag[] = {
      R"({"t":"touch","x":0.1,"y":0.1,"phase":"down"})",
      R"({"t":"touch","x":0.2,"y":0.3,"phase":"move"})",
      R"({"t":"touch","x":0.4,"y":0.5,"phase":"move"})",
      R"({"t":"touch","x":0.6,"y":0.7,"phase":"up"})",
  };
  std::vector<InputEvent> events;
  for (const char* r : drag) {
    auto more = tolva::touch_to_input(nlohmann::json::parse(r));
    events.insert(events.end(), more.begin(), more.end());
  }
  const std::vector<InputEvent> want = {
      ie::Move{0.1f, 0.1f}, ie::Button{0, true},  ie::Move{0.2f, 0.3f},
      ie::Move{0.4f, 0.5f}, ie::Move{0.6f, 0.7f}, ie::Button{0, false},
  };
  EXPECT_EQ(events, want);
}

TEST(DesktopTouch, SingleChar) {
  const std::pair<std::string, std::optional<char32_t>> cases[] = {
      {"a", U'a'},
      {" ", U' '},
      {std::string(1, '\0'), U'\0'},
      {"é", U'\u00e9'},
      {"中", U'\u4e2d'},
      {"😀", U'\U0001F600'},
      {"", std::nullopt},
      {"ab", std::nullopt},
      {"é!", std::nullopt},
      {"e\u0301", std::nullopt},  // two code points, one glyph
      {"\xc3", std::nullopt},     // cut short
      {"\xc3\xa9\xa9", std::nullopt},
      {"\xc0\xaf", std::nullopt},      // overlong
      {"\xed\xa0\x80", std::nullopt},  // surrogate
      {"\xa9", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(tolva::single_char(text), want);
  }
}

}  // namespace
