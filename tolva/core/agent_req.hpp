// The request that the system service sends to an agent in the user's session, one per
// connection to the agent's socket.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-net/msg_gui.hpp"
#include "vq-net/record.hpp"

namespace tolva {

namespace rec = ::vq::rec;

namespace agent_req {

// Runs a remote-desktop session for a viewer on this connection. Unlike the peer request, the
// first six fields are required and every field is always written.
struct Desktop {
  std::string peer;
  std::string name;  // the viewing peer's name
  std::string display;
  bool view_only = false;
  std::uint32_t fps = 0;
  std::uint32_t max_width = 0;
  std::uint32_t layers = 0;
  std::vector<std::string> codecs;
  static constexpr auto record_fields() {
    return rec::fields(
        rec::field("peer", &Desktop::peer), rec::field("name", &Desktop::name),
        rec::field("display", &Desktop::display), rec::field("view_only", &Desktop::view_only),
        rec::field("fps", &Desktop::fps), rec::field("max_width", &Desktop::max_width),
        rec::field("layers", &Desktop::layers).def(), rec::field("codecs", &Desktop::codecs).def());
  }
  bool operator==(const Desktop&) const = default;
};

struct Gui {
  std::string display;
  vq::msg::GuiOp op;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("display", &Gui::display), rec::field("op", &Gui::op));
  }
  bool operator==(const Gui&) const = default;
};

struct ClipGet {
  std::uint32_t seq = 0;  // the sequence number of the content the service holds; 0: none
  static constexpr auto record_fields() { return rec::fields(rec::field("seq", &ClipGet::seq)); }
  bool operator==(const ClipGet&) const = default;
};

// The clipboard content to set follows as a clipboard record.
struct ClipSet {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const ClipSet&) const = default;
};

struct ClipFiles {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const ClipFiles&) const = default;
};

struct ClipSetFiles {
  std::vector<std::string> paths;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("paths", &ClipSetFiles::paths));
  }
  bool operator==(const ClipSetFiles&) const = default;
};

// Asks for the agent's process, session and input desktop.
struct Info {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Info&) const = default;
};

}  // namespace agent_req

struct AgentReq
    : std::variant<agent_req::Desktop, agent_req::Gui, agent_req::ClipGet, agent_req::ClipSet,
                   agent_req::ClipFiles, agent_req::ClipSetFiles, agent_req::Info> {
  using variant::variant;
  static constexpr std::string_view record_name = "AgentReq";
  static constexpr std::string_view tag = "req";
  static constexpr std::array<std::string_view, 7> variant_names{
      "desktop", "gui", "clip_get", "clip_set", "clip_files", "clip_set_files", "info"};
  bool operator==(const AgentReq&) const = default;
};

}  // namespace tolva

VQ_RECORD_EXTERN(tolva::AgentReq);
