// The records of calls and meetings: the local user's control records to the own camera share,
// the room record a member sends its members through their viewers, and the state record a
// member sends the meeting relay.
//
// Readers have always skipped a member of the wrong type instead of refusing the record, so the
// members that are read are lenient; only "mic" wants its bool. A member's published state is
// passed on by daemons as it came, so it stays free-form JSON.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/record.hpp"
#include "vq-net/record_json.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

namespace share_control {

// The microphone on, or muted; a record without a bool "on" does nothing.
struct Mic {
  bool on = false;

  bool operator==(const Mic&) const = default;
  static constexpr auto record_fields() { return rec::fields(rec::field("on", &Mic::on)); }
};

// Chooses a camera, and switches the camera on or off.
struct Camera {
  std::optional<bool> on;
  std::optional<std::string> device;

  bool operator==(const Camera&) const = default;
  static constexpr std::string_view record_name = "share_control::Camera";
  static constexpr auto record_fields() {
    using R = Camera;
    return rec::fields(rec::field("on", &R::on).lenient_def().omit_none(),
                       rec::field("device", &R::device).lenient_def().omit_none());
  }
};

// Disconnects every viewer of the share.
struct Hangup {
  bool operator==(const Hangup&) const = default;
  static constexpr auto record_fields() { return rec::fields(); }
};

// Shares a display (`display` only while on), or goes back to the camera.
struct Screen {
  bool on = false;
  std::optional<std::string> display;

  bool operator==(const Screen&) const = default;
  static constexpr std::string_view record_name = "share_control::Screen";
  static constexpr auto record_fields() {
    using R = Screen;
    return rec::fields(rec::field("on", &R::on).lenient_def(),
                       rec::field("display", &R::display).lenient_def().omit_none());
  }
};

// Refreshes the display list.
struct Screens {
  bool operator==(const Screens&) const = default;
  static constexpr auto record_fields() { return rec::fields(); }
};

// Switches to the next camera.
struct Flip {
  bool operator==(const Flip&) const = default;
  static constexpr auto record_fields() { return rec::fields(); }
};

}  // namespace share_control

struct ShareControl
    : std::variant<share_control::Mic, share_control::Camera, share_control::Hangup,
                   share_control::Screen, share_control::Screens, share_control::Flip> {
  using variant::variant;

  bool operator==(const ShareControl&) const = default;

  static constexpr std::string_view record_name = "ShareControl";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 6> variant_names{"mic",    "camera",  "hangup",
                                                                 "screen", "screens", "flip"};
};

namespace call_record {

// The sender's ID first, then its members'; `relay` only while the call is in a relay room.
struct Room {
  std::vector<std::string> members;  // anything but a list of texts reads as none
  nlohmann::json state;              // the sender's published state; null when absent
  std::optional<nlohmann::json> relay;

  bool operator==(const Room&) const = default;
  static constexpr std::string_view record_name = "call_record::Room";
  static constexpr auto record_fields() {
    using R = Room;
    return rec::fields(rec::field("members", &R::members).lenient_def(),
                       rec::field("state", &R::state).def(),
                       rec::field("relay", &R::relay).omit_none());
  }
};

// A member's published state, sent to the meeting relay.
struct State {
  nlohmann::json state;  // null when absent

  bool operator==(const State&) const = default;
  static constexpr std::string_view record_name = "call_record::State";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("state", &State::state).def());
  }
};

}  // namespace call_record

// What a call member sends the members it views directly, as viewer input.
struct CallRoom : std::variant<call_record::Room> {
  using variant::variant;

  bool operator==(const CallRoom&) const = default;

  static constexpr std::string_view record_name = "CallRoom";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 1> variant_names{"room"};
};

// What a member sends the meeting relay on its meet channel.
struct MeetFromMember : std::variant<call_record::State> {
  using variant::variant;

  bool operator==(const MeetFromMember&) const = default;

  static constexpr std::string_view record_name = "MeetFromMember";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 1> variant_names{"state"};
};

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::ShareControl);
VQ_RECORD_EXTERN(vq::msg::CallRoom);
VQ_RECORD_EXTERN(vq::msg::MeetFromMember);
VQ_RECORD_VALUE_EXTERN(vq::msg::ShareControl);
VQ_RECORD_VALUE_EXTERN(vq::msg::CallRoom);
VQ_RECORD_VALUE_EXTERN(vq::msg::MeetFromMember);
