// The user interface's commands to a voice-assistant session, on the session's control
// connection: a name and a switch.
//
// The session has always ignored a command it does not know and taken a switch that is not the
// bool true as off, so both members are lenient: a name that is no text reads as empty, which no
// command has, and the name stays free text so an unknown one reaches the session to be ignored.
#pragma once

#include <string>
#include <string_view>

#include "vq-net/record.hpp"
#include "vq-net/record_json.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// "monitor", "pause" and "interject" switch with `on`; "abort" ignores it.
struct AssistantCommand {
  std::string cmd;
  bool on = false;

  bool operator==(const AssistantCommand&) const = default;
  static constexpr std::string_view record_name = "AssistantCommand";
  static constexpr auto record_fields() {
    using R = AssistantCommand;
    return rec::fields(rec::field("cmd", &R::cmd).lenient_def(),
                       rec::field("on", &R::on).lenient_def());
  }
};

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::AssistantCommand);
VQ_RECORD_VALUE_EXTERN(vq::msg::AssistantCommand);
