// Key table, evdev translation and the wheel accumulator.
#include "vq-desktop/keymap.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vq::desktop {
namespace {

struct CodeCase {
  const char* code;
  KeyCode want;
};

constexpr KeyCode sc(std::uint16_t s, bool ext = false) { return {KeyKind::scan_code, ext, 0, s}; }

TEST(KeyTable, CodesGiveScanCodes) {
  const CodeCase cases[] = {
      {"KeyA", sc(0x1E)},
      {"KeyQ", sc(0x10)},
      {"KeyP", sc(0x19)},
      {"KeyL", sc(0x26)},
      {"KeyZ", sc(0x2C)},
      {"KeyM", sc(0x32)},
      {"Digit1", sc(0x02)},
      {"Digit9", sc(0x0A)},
      {"Digit0", sc(0x0B)},
      {"F1", sc(0x3B)},
      {"F10", sc(0x44)},
      {"F11", sc(0x57)},
      {"F12", sc(0x58)},
      {"F13", sc(0x64)},
      {"F23", sc(0x6E)},
      {"F24", sc(0x76)},
      {"F01", sc(0x3B)},
      {"F+5", sc(0x3F)},
      {"ArrowUp", sc(0x48, true)},
      {"Numpad8", sc(0x48)},
      {"NumpadEnter", sc(0x1C, true)},
      {"Enter", sc(0x1C)},
      {"OSRight", sc(0x5C, true)},
      {"IntlYen", sc(0x7D)},
      {"NumLock", {KeyKind::virtual_key, true, 0x90, 0x45}},
      {"Pause", {KeyKind::virtual_key, false, 0x13, 0x00}},
      // Nothing: unknown, wrong case, out-of-range function keys, empty.
      {"keya", {}},
      {"KeyAA", {}},
      {"F0", {}},
      {"F25", {}},
      {"F-1", {}},
      {"F65536", {}},
      {"F", {}},
      {"", {}},
      {"Digit", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(key_for_code(c.code), c.want);
  }
}

TEST(KeyTable, KeyValuesOnlyForNamesAndAliases) {
  EXPECT_EQ(key_for_key_value("Shift"), sc(0x2A));
  EXPECT_EQ(key_for_key_value("Control"), sc(0x1D));
  EXPECT_EQ(key_for_key_value("AltGraph"), sc(0x38, true));
  EXPECT_EQ(key_for_key_value("OS"), sc(0x5B, true));
  EXPECT_EQ(key_for_key_value("F5"), sc(0x3F));
  EXPECT_EQ(key_for_key_value("Escape"), sc(0x01));
  // Single characters, even multi-byte ones, are typed as text instead.
  EXPECT_EQ(key_for_key_value("a").kind, KeyKind::none);
  EXPECT_EQ(key_for_key_value("é").kind, KeyKind::none);
  EXPECT_EQ(key_for_key_value("你").kind, KeyKind::none);
  EXPECT_EQ(key_for_key_value("").kind, KeyKind::none);
}

TEST(KeyTable, EvdevKeepsKeysThatShareAScanCodeApart) {
  const std::pair<const char*, std::uint16_t> cases[] = {
      {"KeyA", 30},          {"Escape", 1},          {"F11", 87},
      {"F12", 88},           {"F13", 183},           {"F24", 194},
      {"ArrowUp", 103},      {"Numpad8", 72},        {"Enter", 28},
      {"NumpadEnter", 96},   {"ControlLeft", 29},    {"ControlRight", 97},
      {"Slash", 53},         {"NumpadDivide", 98},   {"NumpadMultiply", 55},
      {"PrintScreen", 99},   {"AltLeft", 56},        {"AltRight", 100},
      {"Pause", 119},        {"NumLock", 69},        {"Delete", 111},
      {"NumpadDecimal", 83}, {"MetaLeft", 125},      {"IntlBackslash", 86},
      {"NumpadEqual", 117},  {"AudioVolumeUp", 115},
  };
  for (const auto& [code, evdev] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(evdev_for_key(key_for_code(code)), evdev);
    EXPECT_EQ(x_keycode_for_key(key_for_code(code)), evdev + 8);
  }
  EXPECT_EQ(evdev_for_key({}), 0);
  EXPECT_EQ(x_keycode_for_key({}), 0);
}

TEST(Wheel, AmountsFollowNotchesWithSignAndClamp) {
  WheelAccumulator w;
  EXPECT_EQ(w.add(0, 1).vertical, -120);
  EXPECT_EQ(w.add(0, 0.25f).vertical, -30);
  EXPECT_EQ(w.add(0, 100).vertical, -3600);
  auto both = w.add(1, 1);
  EXPECT_EQ(both.horizontal, 120);
  EXPECT_EQ(both.vertical, -120);
  float nan = std::numeric_limits<float>::quiet_NaN();
  auto none = w.add(nan, std::numeric_limits<float>::infinity());
  EXPECT_EQ(none.vertical, 0);
  EXPECT_EQ(none.horizontal, 0);
}

TEST(Wheel, QuarterNotchesMakeOneClick) {
  WheelAccumulator w;
  int clicks = 0;
  for (int i = 0; i < 4; ++i) {
    auto c = w.take_clicks(w.add(0, 0.25f));
    EXPECT_EQ(c.horizontal, 0);
    clicks += c.vertical;
    EXPECT_EQ(clicks, i == 3 ? -1 : 0) << "after " << i + 1;
  }
  // Fractions of a unit carry over: 0.3 × 120 = 36 four times = 144 → one click, 24 left.
  WheelAccumulator h;
  int right = 0;
  for (int i = 0; i < 4; ++i) right += h.take_clicks(h.add(0.3f, 0)).horizontal;
  EXPECT_EQ(right, 1);
  EXPECT_EQ(h.take_clicks(h.add(0.8f, 0)).horizontal, 1);  // 24 + 96 = 120
  // The clamp limits one event to 30 clicks.
  EXPECT_EQ(h.take_clicks(h.add(-1000, 0)).horizontal, -30);
  h.take_clicks(h.add(0.5f, 0));
  h.reset();
  EXPECT_EQ(h.take_clicks(h.add(0.5f, 0)).horizontal, 0);
}

}  // namespace
}  // namespace vq::desktop
