// The key table follows the PC set-1 scan codes that viewers' DOM codes name; the evdev table
// is the kernel's own translation of those scan codes (linux/input-event-codes.h).
#include "vq-desktop/keymap.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>
#include <string>

namespace vq::desktop {
namespace {

struct Named {
  std::string_view code;
  std::uint16_t scan;
  bool extended;
};

constexpr Named kNamed[] = {
    {"Escape", 0x01, false},
    {"Minus", 0x0C, false},
    {"Equal", 0x0D, false},
    {"Backspace", 0x0E, false},
    {"Tab", 0x0F, false},
    {"BracketLeft", 0x1A, false},
    {"BracketRight", 0x1B, false},
    {"Enter", 0x1C, false},
    {"ControlLeft", 0x1D, false},
    {"Semicolon", 0x27, false},
    {"Quote", 0x28, false},
    {"Backquote", 0x29, false},
    {"ShiftLeft", 0x2A, false},
    {"Backslash", 0x2B, false},
    {"Comma", 0x33, false},
    {"Period", 0x34, false},
    {"Slash", 0x35, false},
    {"ShiftRight", 0x36, false},
    {"NumpadMultiply", 0x37, false},
    {"AltLeft", 0x38, false},
    {"Space", 0x39, false},
    {"CapsLock", 0x3A, false},
    {"ScrollLock", 0x46, false},
    {"Numpad7", 0x47, false},
    {"Numpad8", 0x48, false},
    {"Numpad9", 0x49, false},
    {"NumpadSubtract", 0x4A, false},
    {"Numpad4", 0x4B, false},
    {"Numpad5", 0x4C, false},
    {"Numpad6", 0x4D, false},
    {"NumpadAdd", 0x4E, false},
    {"Numpad1", 0x4F, false},
    {"Numpad2", 0x50, false},
    {"Numpad3", 0x51, false},
    {"Numpad0", 0x52, false},
    {"NumpadDecimal", 0x53, false},
    {"IntlBackslash", 0x56, false},
    {"NumpadEqual", 0x59, false},
    {"KanaMode", 0x70, false},
    {"Lang2", 0x71, false},
    {"Lang1", 0x72, false},
    {"IntlRo", 0x73, false},
    {"Convert", 0x79, false},
    {"NonConvert", 0x7B, false},
    {"IntlYen", 0x7D, false},
    {"NumpadComma", 0x7E, false},
    {"MediaTrackPrevious", 0x10, true},
    {"MediaTrackNext", 0x19, true},
    {"NumpadEnter", 0x1C, true},
    {"ControlRight", 0x1D, true},
    {"AudioVolumeMute", 0x20, true},
    {"MediaPlayPause", 0x22, true},
    {"MediaStop", 0x24, true},
    {"AudioVolumeDown", 0x2E, true},
    {"AudioVolumeUp", 0x30, true},
    {"BrowserHome", 0x32, true},
    {"NumpadDivide", 0x35, true},
    {"PrintScreen", 0x37, true},
    {"AltRight", 0x38, true},
    {"Home", 0x47, true},
    {"ArrowUp", 0x48, true},
    {"PageUp", 0x49, true},
    {"ArrowLeft", 0x4B, true},
    {"ArrowRight", 0x4D, true},
    {"End", 0x4F, true},
    {"ArrowDown", 0x50, true},
    {"PageDown", 0x51, true},
    {"Insert", 0x52, true},
    {"Delete", 0x53, true},
    {"MetaLeft", 0x5B, true},
    {"OSLeft", 0x5B, true},
    {"MetaRight", 0x5C, true},
    {"OSRight", 0x5C, true},
    {"ContextMenu", 0x5D, true},
    {"BrowserSearch", 0x65, true},
    {"BrowserFavorites", 0x66, true},
    {"BrowserRefresh", 0x67, true},
    {"BrowserStop", 0x68, true},
    {"BrowserForward", 0x69, true},
    {"BrowserBack", 0x6A, true},
};

constexpr std::uint16_t kVkPause = 0x13;
constexpr std::uint16_t kVkNumLock = 0x90;

KeyCode scan(std::uint16_t s, bool extended = false) {
  return {KeyKind::scan_code, extended, 0, s};
}

KeyCode letter(char c) {
  constexpr std::string_view rows[] = {"QWERTYUIOP", "ASDFGHJKL", "ZXCVBNM"};
  constexpr std::uint16_t bases[] = {0x10, 0x1E, 0x2C};
  for (std::size_t r = 0; r < 3; ++r) {
    if (auto p = rows[r].find(c); p != std::string_view::npos)
      return scan(static_cast<std::uint16_t>(bases[r] + p));
  }
  return {};
}

KeyCode function_key(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::uint16_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) return {};
  if (n >= 1 && n <= 10) return scan(static_cast<std::uint16_t>(0x3B + n - 1));
  if (n == 11) return scan(0x57);
  if (n == 12) return scan(0x58);
  if (n >= 13 && n <= 23) return scan(static_cast<std::uint16_t>(0x64 + n - 13));
  if (n == 24) return scan(0x76);
  return {};
}

// Scan codes without the extended flag that the kernel does not number like the scan code.
struct Translation {
  std::uint16_t scan;
  std::uint16_t evdev;
};

constexpr Translation kPlainOther[] = {
    {0x59, 117},  // KEY_KPEQUAL
    {0x70, 93},   // KEY_KATAKANAHIRAGANA
    {0x71, 123},  // KEY_HANJA
    {0x72, 122},  // KEY_HANGEUL
    {0x73, 89},   // KEY_RO
    {0x79, 92},   // KEY_HENKAN
    {0x7B, 94},   // KEY_MUHENKAN
    {0x7D, 124},  // KEY_YEN
    {0x7E, 121},  // KEY_KPCOMMA
    {0x76, 194},  // KEY_F24
};

constexpr Translation kExtended[] = {
    {0x10, 165},  // KEY_PREVIOUSSONG
    {0x19, 163},  // KEY_NEXTSONG
    {0x1C, 96},   // KEY_KPENTER
    {0x1D, 97},   // KEY_RIGHTCTRL
    {0x20, 113},  // KEY_MUTE
    {0x22, 164},  // KEY_PLAYPAUSE
    {0x24, 166},  // KEY_STOPCD
    {0x2E, 114},  // KEY_VOLUMEDOWN
    {0x30, 115},  // KEY_VOLUMEUP
    {0x32, 172},  // KEY_HOMEPAGE
    {0x35, 98},   // KEY_KPSLASH
    {0x37, 99},   // KEY_SYSRQ
    {0x38, 100},  // KEY_RIGHTALT
    {0x47, 102},  // KEY_HOME
    {0x48, 103},  // KEY_UP
    {0x49, 104},  // KEY_PAGEUP
    {0x4B, 105},  // KEY_LEFT
    {0x4D, 106},  // KEY_RIGHT
    {0x4F, 107},  // KEY_END
    {0x50, 108},  // KEY_DOWN
    {0x51, 109},  // KEY_PAGEDOWN
    {0x52, 110},  // KEY_INSERT
    {0x53, 111},  // KEY_DELETE
    {0x5B, 125},  // KEY_LEFTMETA
    {0x5C, 126},  // KEY_RIGHTMETA
    {0x5D, 127},  // KEY_COMPOSE
    {0x65, 217},  // KEY_SEARCH
    {0x66, 156},  // KEY_BOOKMARKS
    {0x67, 173},  // KEY_REFRESH
    {0x68, 128},  // KEY_STOP
    {0x69, 159},  // KEY_FORWARD
    {0x6A, 158},  // KEY_BACK
};

std::uint16_t find_translation(std::span<const Translation> table, std::uint16_t s) {
  auto it = std::find_if(table.begin(), table.end(), [&](const auto& t) { return t.scan == s; });
  return it == table.end() ? 0 : it->evdev;
}

// Truncated toward zero and clamped; what lies beyond the clamp is lost.
std::int32_t take_whole(float& remainder, float add) {
  remainder += add;
  float whole = std::trunc(remainder);
  remainder -= whole;
  float limit = static_cast<float>(WheelAccumulator::kMaxAmount);
  return static_cast<std::int32_t>(std::clamp(whole, -limit, limit));
}

std::int32_t clicks_from(std::int32_t& acc, std::int32_t amount) {
  acc += amount;
  std::int32_t clicks = acc / WheelAccumulator::kUnitsPerClick;
  acc -= clicks * WheelAccumulator::kUnitsPerClick;
  return clicks;
}

}  // namespace

KeyCode key_for_code(std::string_view code) {
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z')
    return letter(code[3]);
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9')
    return scan(code[5] == '0' ? 0x0B : static_cast<std::uint16_t>(0x02 + code[5] - '1'));
  if (code == "NumLock") return {KeyKind::virtual_key, true, kVkNumLock, 0x45};
  if (code == "Pause") return {KeyKind::virtual_key, false, kVkPause, 0x00};
  for (const auto& n : kNamed) {
    if (n.code == code) return scan(n.scan, n.extended);
  }
  if (code.size() > 1 && code.front() == 'F') return function_key(code.substr(1));
  return {};
}

KeyCode key_for_key_value(std::string_view key) {
  if (key == "Shift") return key_for_code("ShiftLeft");
  if (key == "Control") return key_for_code("ControlLeft");
  if (key == "Alt") return key_for_code("AltLeft");
  if (key == "AltGraph") return key_for_code("AltRight");
  if (key == "Meta" || key == "OS") return key_for_code("MetaLeft");
  // One character (one UTF-8 sequence) is typed as text, never as a table key.
  std::size_t first = key.empty() ? 0 : 1;
  while (first < key.size() && (static_cast<unsigned char>(key[first]) & 0xC0) == 0x80) ++first;
  if (first >= key.size()) return {};
  return key_for_code(key);
}

std::uint16_t evdev_for_key(const KeyCode& key) {
  switch (key.kind) {
    case KeyKind::none:
      return 0;
    case KeyKind::virtual_key:
      if (key.vk == kVkNumLock) return 69;  // KEY_NUMLOCK
      if (key.vk == kVkPause) return 119;   // KEY_PAUSE
      return 0;
    case KeyKind::scan_code:
      break;
  }
  if (key.extended) return find_translation(kExtended, key.scan);
  if (auto e = find_translation(kPlainOther, key.scan); e != 0) return e;
  if (key.scan >= 0x64 && key.scan <= 0x6E)
    return static_cast<std::uint16_t>(183 + key.scan - 0x64);
  // The kernel numbers the rest of the first set like the scan codes themselves (F11 0x57 = 87).
  if (key.scan >= 0x01 && key.scan <= 0x58) return key.scan;
  return 0;
}

WheelAmounts WheelAccumulator::add(float dx, float dy) {
  WheelAmounts out;
  if (std::isfinite(dy)) out.vertical = take_whole(rem_v_, dy * -120.0f);
  if (std::isfinite(dx)) out.horizontal = take_whole(rem_h_, dx * 120.0f);
  return out;
}

WheelAmounts WheelAccumulator::take_clicks(const WheelAmounts& amounts) {
  return {clicks_from(click_v_, amounts.vertical), clicks_from(click_h_, amounts.horizontal)};
}

void WheelAccumulator::reset() {
  rem_v_ = rem_h_ = 0;
  click_v_ = click_h_ = 0;
}

}  // namespace vq::desktop
