// Remote input events that a viewer sends to the host of a shared desktop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

namespace input_event {

// Position on the shared display: 0..1 across and down; outside stands for the nearest edge.
struct Move {
  float x = 0;
  float y = 0;

  bool operator==(const Move&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("x", &Move::x), rec::field("y", &Move::y));
  }
};

// Host pixels; the host carries fractions over to the next relative move.
struct MoveRel {
  float dx = 0;
  float dy = 0;

  bool operator==(const MoveRel&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("dx", &MoveRel::dx).def(), rec::field("dy", &MoveRel::dy).def());
  }
};

// Numbered as W3C mouse events: 0 left, 1 middle, 2 right, 3 back, 4 forward.
struct Button {
  std::uint8_t button = 0;
  bool down = false;

  bool operator==(const Button&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("button", &Button::button), rec::field("down", &Button::down));
  }
};

// Notches (1.0 each, fractions add up); positive scrolls right and down.
struct Wheel {
  float dx = 0;
  float dy = 0;

  bool operator==(const Wheel&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("dx", &Wheel::dx).def(), rec::field("dy", &Wheel::dy).def());
  }
};

// `code` and `key` as W3C keyboard events give them. `down` has no default: the session's
// key-frame request is a bare "key" object and must not read as a key event.
struct Key {
  std::string code;
  std::string key;
  bool down = false;
  std::optional<bool> rep;  // none: the viewer says nothing about repeats

  bool operator==(const Key&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("code", &Key::code).def(), rec::field("key", &Key::key).def(),
                       rec::field("down", &Key::down), rec::field("rep", &Key::rep).omit_none());
  }
};

struct Text {
  std::string text;

  bool operator==(const Text&) const = default;
  static constexpr auto record_fields() { return rec::fields(rec::field("text", &Text::text)); }
};

// Lets go of every key and button this viewer holds on the host.
struct ReleaseAll {
  bool operator==(const ReleaseAll&) const = default;
  static constexpr auto record_fields() { return rec::fields(); }
};

}  // namespace input_event

struct InputEvent
    : std::variant<input_event::Move, input_event::MoveRel, input_event::Button, input_event::Wheel,
                   input_event::Key, input_event::Text, input_event::ReleaseAll> {
  using variant::variant;

  bool operator==(const InputEvent&) const = default;

  static constexpr std::string_view record_name = "InputEvent";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 7> variant_names{
      "move", "move_rel", "button", "wheel", "key", "text", "release_all"};
};

// The daemon's only input record: sent to an application desktop source when a controlling
// viewer leaves, so that nothing stays pressed there.
inline constexpr std::string_view release_all_json = R"({"t":"release_all"})";

// How a held key is known between its press and its release.
std::string held_key_name(const input_event::Key& key);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::InputEvent);
