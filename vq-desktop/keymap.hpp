// Key and wheel tables shared by the input injectors: DOM codes to PC scan codes, scan codes to
// Linux evdev keycodes, and the wheel accumulator that turns fractional notches into clicks.
#pragma once

#include <cstdint>
#include <string_view>

namespace vq::desktop {

enum class KeyKind : std::uint8_t { none, scan_code, virtual_key };

// What the key table yields for one key. For kind virtual_key, `vk` holds the virtual-key code
// and `scan` the scan code; for kind scan_code only `scan` counts.
struct KeyCode {
  KeyKind kind = KeyKind::none;
  bool extended = false;
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;

  friend bool operator==(const KeyCode&, const KeyCode&) = default;
};

// Exact, case-sensitive DOM `code` lookup; kind none when nothing matches.
KeyCode key_for_code(std::string_view code);
// DOM `key` values, used only when the code matched nothing; one character gives none.
KeyCode key_for_key_value(std::string_view key);

// The evdev keycode of a table key, or 0 when Linux has no key for it. The extended flag is
// part of the key: ArrowUp and Numpad8 share a scan code but are different keys.
std::uint16_t evdev_for_key(const KeyCode& key);
// X servers with the evdev driver number their keycodes 8 above the kernel's.
inline std::uint16_t x_keycode_for_key(const KeyCode& key) {
  std::uint16_t e = evdev_for_key(key);
  return e == 0 ? 0 : static_cast<std::uint16_t>(e + 8);
}

// Wheel input in 1/120 notch units, per axis, with the Windows sign convention: a positive
// vertical amount scrolls up, a positive horizontal amount scrolls right.
struct WheelAmounts {
  std::int32_t vertical = 0;
  std::int32_t horizontal = 0;
};

// Turns viewer wheel notches (`dy` > 0 scrolls down, `dx` > 0 right) into wheel amounts and,
// for servers that only know whole clicks, into clicks: one per 120 units on each axis.
class WheelAccumulator {
 public:
  static constexpr std::int32_t kUnitsPerClick = 120;
  static constexpr std::int32_t kMaxAmount = 3600;

  // The amounts for one wheel event; fractions of a unit stay for the next event.
  WheelAmounts add(float dx, float dy);
  // Whole clicks that the amounts so far add up to; the rest of a click stays.
  WheelAmounts take_clicks(const WheelAmounts& amounts);
  void reset();

 private:
  float rem_v_ = 0, rem_h_ = 0;
  std::int32_t click_v_ = 0, click_h_ = 0;
};

}  // namespace vq::desktop
