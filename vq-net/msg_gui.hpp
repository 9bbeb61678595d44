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
    return rec::fields(rec::field("dx", &Scroll::dx), rec::field("dy", &Scroll::dy));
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

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::GuiOp);
