// Display order and display texts.
#include "vq-desktop/displays.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "vq-desktop/injector.hpp"

namespace vq::desktop {
namespace {

Monitor mon(const char* name, std::int32_t left, std::int32_t top, bool primary = false) {
  return {name, left, top, left + 1920, top + 1080, primary};
}

TEST(Displays, PrimaryFirstThenLeftThenTop) {
  std::vector<Monitor> list = {mon("\\\\.\\A", 1920, 0), mon("\\\\.\\B", -1280, 0),
                               mon("\\\\.\\P", 0, 0, true), mon("\\\\.\\C", -1280, -1080),
                               mon("\\\\.\\D", -1280, -1080)};
  sort_monitors(list);
  std::vector<std::string> names;
  for (const auto& m : list) names.push_back(m.device_name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"\\\\.\\P", "\\\\.\\C", "\\\\.\\D", "\\\\.\\B", "\\\\.\\A"}));
  EXPECT_EQ(join_monitor_names(list), "\\\\.\\P、\\\\.\\C、\\\\.\\D、\\\\.\\B、\\\\.\\A");
  EXPECT_EQ(join_monitor_names({}), "");
}

TEST(Displays, TextsParseIntoSelectors) {
  const std::pair<const char*, DisplaySelector> cases[] = {
      {"", SelectPrimary{}},
      {"  \t", SelectPrimary{}},
      {":0", SelectPrimary{}},
      {" PRIMARY ", SelectPrimary{}},
      {"\u3000Primary\u00A0", SelectPrimary{}},
      {"0", SelectIndex{0}},
      {"+1", SelectIndex{1}},
      {"01", SelectIndex{1}},
      {"007", SelectIndex{7}},
      {"18446744073709551615", SelectIndex{18446744073709551615ULL}},
      {"18446744073709551616", SelectName{"18446744073709551616"}},
      {"-1", SelectName{"-1"}},
      {"+", SelectName{"+"}},
      {"1 2", SelectName{"1 2"}},
      {"++1", SelectName{"++1"}},
      {"\\\\.\\DISPLAY2", SelectName{"display2"}},
      {"\\\\.\\\\\\.\\Display2", SelectName{"display2"}},
      {":1", SelectName{":1"}},
      {"primary2", SelectName{"primary2"}},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_display_selector(text), want);
  }
}

TEST(Displays, FindResolvesOrFailsWithTheNames) {
  std::vector<Monitor> two = {mon("\\\\.\\DISPLAY1", 0, 0, true), mon("\\\\.\\DISPLAY2", -1920, 0)};
  const std::pair<const char*, const char*> found[] = {
      {"", "\\\\.\\DISPLAY1"},
      {":0", "\\\\.\\DISPLAY1"},
      {"PRIMARY", "\\\\.\\DISPLAY1"},
      {"0", "\\\\.\\DISPLAY1"},
      {"+1", "\\\\.\\DISPLAY2"},
      {"01", "\\\\.\\DISPLAY2"},
      {"\\\\.\\DISPLAY2", "\\\\.\\DISPLAY2"},
      {"display2", "\\\\.\\DISPLAY2"},
      {" DISPLAY2 ", "\\\\.\\DISPLAY2"},
  };
  for (const auto& [text, name] : found) {
    SCOPED_TRACE(text);
    auto m = find_display_in(two, text);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->device_name, name);
  }

  std::vector<Monitor> one = {mon("\\\\.\\DISPLAY1", 0, 0, true)};
  const std::tuple<const std::vector<Monitor>*, const char*, const char*> failed[] = {
      {&one, "3", "没有第 3 个显示器（有 \\\\.\\DISPLAY1）"},
      {&two, "2", "没有第 2 个显示器（有 \\\\.\\DISPLAY1、\\\\.\\DISPLAY2）"},
      {&one, "-1", "没有显示器 -1（有 \\\\.\\DISPLAY1）"},
      // The text is shown as given, untrimmed.
      {&one, " HDMI-1 ", "没有显示器  HDMI-1 （有 \\\\.\\DISPLAY1）"},
  };
  for (const auto& [list, text, message] : failed) {
    SCOPED_TRACE(text);
    auto m = find_display_in(*list, text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(), message);
  }

  std::vector<Monitor> none;
  EXPECT_EQ(find_display_in(none, "primary").error().text(),
            "这台机器上一个显示器都没有（没接显示器，或者在服务里跑、看不到桌面）");
  EXPECT_EQ(find_display_in(none, "0").error().text(), "没有第 0 个显示器（有 ）");
  EXPECT_EQ(find_display_in(none, "x").error().text(), "没有显示器 x（有 ）");
}

TEST(Displays, FractionsLandOnPixels) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::tuple<float, std::int32_t, std::int32_t, std::int32_t> cases[] = {
      {0.5f, 0, 1920, 960},     {0.5f, 0, 1080, 540}, {1, 0, 1920, 1919}, {0, 0, 1920, 0},
      {7, 0, 1920, 1919},       {-3, 0, 1920, 0},     {nan, 0, 1920, 0},  {1, -1920, 0, -1},
      {0.5f, 1920, 3840, 2880}, {1, 100, 100, 100},   {0.25f, 0, 3, 1},
  };
  for (const auto& [f, low, high, want] : cases) {
    SCOPED_TRACE(testing::Message() << f << " in " << low << ".." << high);
    EXPECT_EQ(display_pixel(f, low, high), want);
  }
}

}  // namespace
}  // namespace vq::desktop
