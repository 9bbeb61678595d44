// The control records of a desktop view's stream, host to viewer and viewer to host.
//
// The host's records come out as a sorted JSON writer has always put them: members (the tag
// included) in byte order of their names. The viewer's records put the tag first. Hosts and
// viewers have always skipped a member of the wrong type instead of refusing the record, so the
// members that are read are lenient.
#pragma once

#include <array>
#include <cstdint>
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

// ---- host to viewer --------------------------------------------------------------------------

namespace desk_host {

// The settings in force, after every `config` from the viewer and each pipeline change.
struct Config {
  std::vector<std::string> caps;  // the extra features this host offers
  std::string codec;
  bool codec_auto = false;
  std::string display;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t max_width = 0;
  bool ok = false;
  std::string os;
  std::optional<std::string> why;  // null when ok

  bool operator==(const Config&) const = default;
  static constexpr auto record_fields() {
    using R = Config;
    return rec::fields(rec::field("caps", &R::caps), rec::field("codec", &R::codec),
                       rec::field("codec_auto", &R::codec_auto), rec::field("display", &R::display),
                       rec::field("fps", &R::fps), rec::field("kbps", &R::kbps),
                       rec::field("max_width", &R::max_width), rec::field("ok", &R::ok),
                       rec::field("os", &R::os), rec::field("why", &R::why));
  }
};

struct Displays {
  std::string cur;
  nlohmann::json list = nlohmann::json::array();  // the host's display objects
  std::optional<std::string> why;                 // the listing failed

  bool operator==(const Displays&) const = default;
  static constexpr auto record_fields() {
    using R = Displays;
    return rec::fields(rec::field("cur", &R::cur), rec::field("list", &R::list),
                       rec::field("why", &R::why).omit_none());
  }
};

// Once a second. `cap` is null without a capture pipeline.
struct Stats {
  std::optional<nlohmann::json> audio;
  nlohmann::json cap;

  bool operator==(const Stats&) const = default;
  static constexpr auto record_fields() {
    using R = Stats;
    return rec::fields(rec::field("audio", &R::audio).omit_none(),
                       rec::field("cap", &R::cap).def());
  }
};

// `c` is the ping's own value, `s` the host's clock in microseconds; viewers take any number.
struct Pong {
  nlohmann::json c;
  nlohmann::json s;

  bool operator==(const Pong&) const = default;
  static constexpr auto record_fields() {
    using R = Pong;
    return rec::fields(rec::field("c", &R::c).def(), rec::field("s", &R::s).def());
  }
};

struct Audio {
  bool on = false;
  std::optional<std::string> source;
  std::optional<std::string> via;  // "dgram" or "stream"
  std::optional<std::string> why;

  bool operator==(const Audio&) const = default;
  static constexpr auto record_fields() {
    using R = Audio;
    return rec::fields(rec::field("on", &R::on).lenient_def(),
                       rec::field("source", &R::source).lenient_def().omit_none(),
                       rec::field("via", &R::via).lenient_def().omit_none(),
                       rec::field("why", &R::why).lenient_def().omit_none());
  }
};

// `a` is only in a view-only refusal: the request's own `a`, or null.
struct ClipFiles {
  std::optional<nlohmann::json> a;
  bool ok = false;
  std::optional<std::vector<std::string>> paths;
  std::optional<std::uint64_t> set;
  std::optional<std::string> why;

  bool operator==(const ClipFiles&) const = default;
  static constexpr auto record_fields() {
    using R = ClipFiles;
    return rec::fields(rec::field("a", &R::a).omit_none(), rec::field("ok", &R::ok),
                       rec::field("paths", &R::paths).omit_none(),
                       rec::field("set", &R::set).omit_none(),
                       rec::field("why", &R::why).omit_none());
  }
};

struct ClipWatch {
  bool ok = false;
  bool on = false;
  std::optional<std::string> why;

  bool operator==(const ClipWatch&) const = default;
  static constexpr auto record_fields() {
    using R = ClipWatch;
    return rec::fields(rec::field("ok", &R::ok), rec::field("on", &R::on),
                       rec::field("why", &R::why).omit_none());
  }
};

// Files copied on the host while the viewer watches its clipboard.
struct ClipCopied {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
  std::vector<std::string> path;

  bool operator==(const ClipCopied&) const = default;
  static constexpr auto record_fields() {
    using R = ClipCopied;
    return rec::fields(rec::field("bytes", &R::bytes), rec::field("files", &R::files),
                       rec::field("path", &R::path));
  }
};

struct Chat {
  std::string text;

  bool operator==(const Chat&) const = default;
  static constexpr auto record_fields() { return rec::fields(rec::field("text", &Chat::text)); }
};

struct ChatAck {
  bool ok = false;
  std::optional<std::string> why;

  bool operator==(const ChatAck&) const = default;
  static constexpr auto record_fields() {
    using R = ChatAck;
    return rec::fields(rec::field("ok", &R::ok), rec::field("why", &R::why).omit_none());
  }
};

// `a` is the action's name, or in a refusal whatever the request carried.
struct Action {
  nlohmann::json a;
  std::optional<std::string> done;
  std::optional<bool> dry;  // none in a view-only refusal
  bool ok = false;
  std::optional<std::string> why;

  bool operator==(const Action&) const = default;
  static constexpr auto record_fields() {
    using R = Action;
    return rec::fields(rec::field("a", &R::a).def(), rec::field("done", &R::done).omit_none(),
                       rec::field("dry", &R::dry).omit_none(), rec::field("ok", &R::ok),
                       rec::field("why", &R::why).omit_none());
  }
};

// The state of a switch on the host: `on` and `dry` once tried, `a` only in a refusal.
struct Switch {
  std::optional<nlohmann::json> a;
  std::optional<bool> dry;
  bool ok = false;
  std::optional<bool> on;
  std::optional<std::string> why;

  bool operator==(const Switch&) const = default;
  static constexpr auto record_fields() {
    using R = Switch;
    return rec::fields(rec::field("a", &R::a).omit_none(), rec::field("dry", &R::dry).omit_none(),
                       rec::field("ok", &R::ok), rec::field("on", &R::on).omit_none(),
                       rec::field("why", &R::why).omit_none());
  }
};

struct Privacy : Switch {
  bool operator==(const Privacy&) const = default;
};
struct BlockInput : Switch {
  bool operator==(const BlockInput&) const = default;
};

}  // namespace desk_host

struct DeskFromHost
    : std::variant<desk_host::Config, desk_host::Displays, desk_host::Stats, desk_host::Pong,
                   desk_host::Audio, desk_host::ClipFiles, desk_host::ClipWatch,
                   desk_host::ClipCopied, desk_host::Chat, desk_host::ChatAck, desk_host::Action,
                   desk_host::Privacy, desk_host::BlockInput> {
  using variant::variant;

  bool operator==(const DeskFromHost&) const = default;

  static constexpr std::string_view record_name = "DeskFromHost";
  static constexpr std::string_view tag = "t";
  static constexpr bool tag_in_order = true;
  static constexpr std::array<std::string_view, 13> variant_names{
      "config",      "displays", "stats",    "pong",   "audio",   "clip_files", "clip_watch",
      "clip_copied", "chat",     "chat_ack", "action", "privacy", "block_input"};
};

// The compact text a host sends. Texts that are not UTF-8 get one U+FFFD for each maximal
// invalid part, as the host's JSON writer has always replaced them.
std::string desk_host_text(DeskFromHost record);

// ---- viewer to host --------------------------------------------------------------------------

namespace desk_viewer {

// Changes of the settings; what is left out stays. Written in the order the application has
// always sent them: the quality first, then the codec, then the display.
struct Config {
  std::optional<std::uint64_t> fps;
  std::optional<std::uint64_t> max_width;
  std::optional<std::uint64_t> kbps;
  std::optional<std::string> codec;
  std::optional<bool> codec_auto;
  std::optional<std::string> display;

  bool operator==(const Config&) const = default;
  static constexpr std::string_view record_name = "desk_viewer::Config";
  static constexpr auto record_fields() {
    using R = Config;
    return rec::fields(rec::field("fps", &R::fps).lenient_def().omit_none(),
                       rec::field("max_width", &R::max_width).lenient_def().omit_none(),
                       rec::field("kbps", &R::kbps).lenient_def().omit_none(),
                       rec::field("codec", &R::codec).lenient_def().omit_none(),
                       rec::field("codec_auto", &R::codec_auto).lenient_def().omit_none(),
                       rec::field("display", &R::display).lenient_def().omit_none());
  }
};

// Asks for the host's displays.
struct Displays {
  bool operator==(const Displays&) const = default;
  static constexpr auto record_fields() { return rec::fields(); }
};

// Asks for a key frame.
struct KeyFrame {
  bool operator==(const KeyFrame&) const = default;
  static constexpr auto record_fields() { return rec::fields(); }
};

// A video frame arrived.
struct Ack {
  std::optional<std::uint64_t> n;

  bool operator==(const Ack&) const = default;
  static constexpr std::string_view record_name = "desk_viewer::Ack";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("n", &Ack::n).lenient_def().omit_none());
  }
};

// `c` comes back in the pong as it was sent.
struct Ping {
  nlohmann::json c;

  bool operator==(const Ping&) const = default;
  static constexpr std::string_view record_name = "desk_viewer::Ping";
  static constexpr auto record_fields() { return rec::fields(rec::field("c", &Ping::c).def()); }
};

struct Audio {
  std::optional<std::uint64_t> kbps;
  bool on = false;
  std::optional<std::uint64_t> sid;  // the datagram stream the viewer listens on

  bool operator==(const Audio&) const = default;
  static constexpr std::string_view record_name = "desk_viewer::Audio";
  static constexpr auto record_fields() {
    using R = Audio;
    return rec::fields(rec::field("kbps", &R::kbps).lenient_def().omit_none(),
                       rec::field("on", &R::on).lenient_def(),
                       rec::field("sid", &R::sid).lenient_def().omit_none());
  }
};

// One finger on a touch screen; only the first finger (id 0) drives the pointer.
struct Touch {
  std::optional<std::uint64_t> id;
  std::optional<std::string> phase;  // "down", "move", "up" or "cancel"
  std::optional<double> x;
  std::optional<double> y;

  bool operator==(const Touch&) const = default;
  static constexpr std::string_view record_name = "desk_viewer::Touch";
  static constexpr auto record_fields() {
    using R = Touch;
    return rec::fields(rec::field("id", &R::id).lenient_def().omit_none(),
                       rec::field("phase", &R::phase).lenient_def().omit_none(),
                       rec::field("x", &R::x).lenient_def().omit_none(),
                       rec::field("y", &R::y).lenient_def().omit_none());
  }
};

struct ClipWatch {
  bool on = false;

  bool operator==(const ClipWatch&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("on", &ClipWatch::on).lenient_def());
  }
};

// Without `set` (a list of paths) it asks for the host's clipboard files.
struct ClipFiles {
  std::optional<nlohmann::json> a;
  std::optional<nlohmann::json> set;

  bool operator==(const ClipFiles&) const = default;
  static constexpr auto record_fields() {
    using R = ClipFiles;
    return rec::fields(rec::field("a", &R::a).omit_none(), rec::field("set", &R::set).omit_none());
  }
};

struct Chat {
  std::string text;

  bool operator==(const Chat&) const = default;
  static constexpr std::string_view record_name = "desk_viewer::Chat";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("text", &Chat::text).lenient_def());
  }
};

// `a` names the action ("lock", "reboot").
struct Action {
  std::optional<nlohmann::json> a;

  bool operator==(const Action&) const = default;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("a", &Action::a).omit_none());
  }
};

struct Switch {
  std::optional<nlohmann::json> a;
  bool on = false;

  bool operator==(const Switch&) const = default;
  static constexpr auto record_fields() {
    using R = Switch;
    return rec::fields(rec::field("a", &R::a).omit_none(), rec::field("on", &R::on).lenient_def());
  }
};

struct Privacy : Switch {
  bool operator==(const Privacy&) const = default;
};
struct BlockInput : Switch {
  bool operator==(const BlockInput&) const = default;
};

}  // namespace desk_viewer

// What a viewer sends besides input events (InputEvent, read first).
struct DeskFromViewer
    : std::variant<desk_viewer::Config, desk_viewer::Displays, desk_viewer::KeyFrame,
                   desk_viewer::Ack, desk_viewer::Ping, desk_viewer::Audio, desk_viewer::Touch,
                   desk_viewer::ClipWatch, desk_viewer::ClipFiles, desk_viewer::Chat,
                   desk_viewer::Action, desk_viewer::Privacy, desk_viewer::BlockInput> {
  using variant::variant;

  bool operator==(const DeskFromViewer&) const = default;

  static constexpr std::string_view record_name = "DeskFromViewer";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 13> variant_names{
      "config",     "displays",   "key",  "ack",    "ping",    "audio",      "touch",
      "clip_watch", "clip_files", "chat", "action", "privacy", "block_input"};
};

// The compact text a viewer sends.
std::string desk_viewer_text(const DeskFromViewer& record);

namespace desk_viewer {

// A navigation key of an Android host ("back", "home", "power_menu"...); other hosts skip it.
struct Nav {
  std::string k;

  bool operator==(const Nav&) const = default;
  static constexpr auto record_fields() { return rec::fields(rec::field("k", &Nav::k)); }
};

}  // namespace desk_viewer

// Kept apart from DeskFromViewer: no host of this system reads it.
struct DeskNav : std::variant<desk_viewer::Nav> {
  using variant::variant;

  bool operator==(const DeskNav&) const = default;

  static constexpr std::string_view record_name = "DeskNav";
  static constexpr std::string_view tag = "t";
  static constexpr std::array<std::string_view, 1> variant_names{"nav"};
};

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::DeskFromHost);
VQ_RECORD_EXTERN(vq::msg::DeskFromViewer);
VQ_RECORD_EXTERN(vq::msg::DeskNav);
VQ_RECORD_EXTERN(vq::msg::desk_viewer::Config);
VQ_RECORD_EXTERN(vq::msg::desk_viewer::Ack);
VQ_RECORD_EXTERN(vq::msg::desk_viewer::Ping);
VQ_RECORD_EXTERN(vq::msg::desk_viewer::Audio);
VQ_RECORD_EXTERN(vq::msg::desk_viewer::Touch);
VQ_RECORD_EXTERN(vq::msg::desk_viewer::Chat);
VQ_RECORD_VALUE_EXTERN(vq::msg::DeskFromHost);
VQ_RECORD_VALUE_EXTERN(vq::msg::DeskFromViewer);
VQ_RECORD_VALUE_EXTERN(vq::msg::desk_viewer::Config);
VQ_RECORD_VALUE_EXTERN(vq::msg::desk_viewer::Ack);
VQ_RECORD_VALUE_EXTERN(vq::msg::desk_viewer::Ping);
VQ_RECORD_VALUE_EXTERN(vq::msg::desk_viewer::Audio);
VQ_RECORD_VALUE_EXTERN(vq::msg::desk_viewer::Touch);
VQ_RECORD_VALUE_EXTERN(vq::msg::desk_viewer::Chat);
