// The GUI automation operation record: one screenshot, click, key chord or other action on a
// display of a host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace vq::rec {

// A screenshot region: exactly four unsigned 32-bit numbers, so a list of another length is
// refused rather than cut or padded.
template <>
struct Codec<std::array<std::uint32_t, 4>> {
  using Region = std::array<std::uint32_t, 4>;
  static constexpr std::string_view expected = "an array of length 4";

  template <class Src>
  static Region read(Src& src) {
    Region out{};
    std::size_t n = 0;
    src.begin_seq(expected);
    src.guarded(']', [&] {
      while (src.next_elem()) {
        if (n < out.size()) {
          // The engine's reader, found by argument-dependent lookup where this is instantiated.
          out[n] = read_value<std::uint32_t>(src);
        } else {
          src.skip_value();
        }
        ++n;
      }
      if (n < out.size()) {
        src.fail_here("invalid length " + std::to_string(n) + ", expected an array of length 4");
      }
      if (n > out.size()) {
        src.fail_here("invalid length " + std::to_string(n) + ", expected 4 elements in sequence");
      }
    });
    src.end_seq();
    return out;
  }
  static void write(std::string& out, const Region& region);
  static void debug(std::string& out, const Region& region);
};

}  // namespace vq::rec

namespace vq::msg {

namespace rec = ::vq::rec;

namespace gui_op {

// Lists the host's displays.
struct Info {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Info&) const = default;
};

struct Screenshot {
  // x, y, width, height in display pixels from the top-left corner; none: the whole display.
  std::optional<std::array<std::uint32_t, 4>> region;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("region", &Screenshot::region));
  }
  bool operator==(const Screenshot&) const = default;
};

struct Click {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint8_t button = 0;  // 0 primary, 1 middle, 2 secondary, 3 back, 4 forward
  bool double_click = false;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("x", &Click::x), rec::field("y", &Click::y),
                       rec::field("button", &Click::button).def(),
                       rec::field("double", &Click::double_click).def());
  }
  bool operator==(const Click&) const = default;
};

struct Move {
  std::uint32_t x = 0;
  std::uint32_t y = 0;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("x", &Move::x), rec::field("y", &Move::y));
  }
  bool operator==(const Move&) const = default;
};

struct Type {
  std::string text;

  static constexpr auto record_fields() { return rec::fields(rec::field("text", &Type::text)); }
  bool operator==(const Type&) const = default;
};

struct Key {
  std::string combo;  // key chord such as "ctrl+shift+t"

  static constexpr auto record_fields() { return rec::fields(rec::field("combo", &Key::combo)); }
  bool operator==(const Key&) const = default;
};

// Wheel movement in notches (fractions allowed); positive is right and down.
struct Scroll {
  float dx = 0;
  float dy = 0;

  static constexpr auto record_fields() {
    return rec::fields(rec::field("dx", &Scroll::dx).finite(),
                       rec::field("dy", &Scroll::dy).finite());
  }
  bool operator==(const Scroll&) const = default;
};

}  // namespace gui_op

struct GuiOp : std::variant<gui_op::Info, gui_op::Screenshot, gui_op::Click, gui_op::Move,
                            gui_op::Type, gui_op::Key, gui_op::Scroll> {
  using variant::variant;
  static constexpr std::string_view record_name = "GuiOp";
  static constexpr std::string_view tag = "op";
  static constexpr std::array<std::string_view, 7> variant_names{
      "info", "screenshot", "click", "move", "type", "key", "scroll"};
  bool operator==(const GuiOp&) const = default;
};

// One key of a chord, named as W3C keyboard events name it.
struct ChordKey {
  std::string code;  // "ControlLeft", "KeyT", "Digit5", "F12"; empty for other characters
  std::string key;   // "Control", "t", "5", " ", "F12"
  bool operator==(const ChordKey&) const = default;
};

// A parsed key chord: modifiers pressed in the order written, then the key pressed and released,
// then the modifiers released in reverse order. A chord of modifiers only has no key.
struct Chord {
  std::vector<ChordKey> modifiers;
  std::optional<ChordKey> key;
  bool operator==(const Chord&) const = default;
};

// Splits at "+", skips empty pieces, compares without regard to ASCII case; the last
// non-modifier piece is the key. Never fails: an unknown piece is sent as written.
Chord parse_chord(std::string_view combo);

// The part of a W x H picture that a screenshot captures, after clipping `region` to the picture.
struct CaptureRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CaptureRect&) const = default;
};

inline constexpr std::string_view kEmptyRegion = "截的范围是空的";

// Fails with kEmptyRegion when nothing of the picture is left.
Result<CaptureRect> clip_region(const std::optional<std::array<std::uint32_t, 4>>& region,
                                std::uint32_t picture_width, std::uint32_t picture_height);

// One display of the host, as the `info` result lists it.
struct DisplayEntry {
  bool all = false;
  bool current = false;
  std::uint32_t height = 0;
  std::string id;
  std::uint32_t index = 0;
  std::string name;
  bool primary = false;
  std::uint32_t width = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// Result objects of the operations; as generic JSON objects their keys come out sorted.
nlohmann::json info_result(const std::vector<DisplayEntry>& displays);
// When the host cannot list its displays (or has none): one entry for the display it looked up.
nlohmann::json info_result_fallback(std::string_view looked_up, std::uint32_t width,
                                    std::uint32_t height);
nlohmann::json screenshot_result(const CaptureRect& captured, std::uint32_t screen_width,
                                 std::uint32_t screen_height);
// `chars` counts Unicode characters, not bytes.
nlohmann::json type_result(std::string_view text, bool pasted);

// Screenshot PNGs larger than this are refused by the requester.
inline constexpr std::size_t kMaxScreenshotBytes = 256u << 20;

// What the requester gets back for one operation: the result object and, for a screenshot,
// the PNG that followed it.
struct GuiReply {
  nlohmann::json result;
  std::vector<std::uint8_t> png;
};

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::GuiOp);
