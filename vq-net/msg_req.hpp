// The peer service request: the one record that opens every peer stream and names the
// service the stream is for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-net/msg_gui.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// A vehicle's hello to a link gateway: who the vehicle is and what it offers.
struct LinkHello {
  std::string name;
  std::string ver;
  bool video = false;  // has a video source to offer
  bool joy = false;    // has a gamepad target configured

  static constexpr std::string_view record_name = "LinkHello";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("name", &LinkHello::name), rec::field("ver", &LinkHello::ver),
                       rec::field("video", &LinkHello::video), rec::field("joy", &LinkHello::joy));
  }
  bool operator==(const LinkHello&) const = default;
};

namespace req {

// Runs one command line once, without a terminal.
struct Shell {
  std::string cmd;
  static constexpr auto record_fields() { return rec::fields(rec::field("cmd", &Shell::cmd)); }
  bool operator==(const Shell&) const = default;
};

// An interactive terminal that can outlive its stream.
struct Pty {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string term;  // terminal type the requester emulates, e.g. "xterm-256color"
  static constexpr auto record_fields() {
    return rec::fields(rec::field("cols", &Pty::cols), rec::field("rows", &Pty::rows),
                       rec::field("term", &Pty::term));
  }
  bool operator==(const Pty&) const = default;
};

// An operation on kept terminal sessions: "list", "attach" or "close".
struct Term {
  std::string op;
  std::uint64_t id = 0;
  std::uint16_t cols = 0;  // cols and rows serve "attach" only
  std::uint16_t rows = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("op", &Term::op), rec::field("id", &Term::id).def(),
                       rec::field("cols", &Term::cols).def(),
                       rec::field("rows", &Term::rows).def());
  }
  bool operator==(const Term&) const = default;
};

// Relays the stream to a TCP connection the serving device opens.
struct Fwd {
  std::string host;
  std::uint16_t port = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("host", &Fwd::host), rec::field("port", &Fwd::port));
  }
  bool operator==(const Fwd&) const = default;
};

struct Get {
  std::string path;
  static constexpr auto record_fields() { return rec::fields(rec::field("path", &Get::path)); }
  bool operator==(const Get&) const = default;
};

struct Put {
  std::string path;
  static constexpr auto record_fields() { return rec::fields(rec::field("path", &Put::path)); }
  bool operator==(const Put&) const = default;
};

struct Clip {
  std::string op;  // "get", "set", "set_files", "sync" or "history"
  // For "sync": identity of the content the requester already holds (64 hex digits).
  std::optional<std::string> since;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("op", &Clip::op), rec::field("since", &Clip::since).omit_none());
  }
  bool operator==(const Clip&) const = default;
};

// A tunnel between the two devices; `exit` also asks the serving device to be the
// requester's way out to the internet.
struct Vpn {
  std::string client_ip;
  std::string server_ip;
  bool exit = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("client_ip", &Vpn::client_ip),
                       rec::field("server_ip", &Vpn::server_ip),
                       rec::field("exit", &Vpn::exit).def().omit_false());
  }
  bool operator==(const Vpn&) const = default;
};

// Serves a directory with the remote file-system protocol on the same stream.
struct Fs {
  std::string path;
  static constexpr auto record_fields() { return rec::fields(rec::field("path", &Fs::path)); }
  bool operator==(const Fs&) const = default;
};

struct Gui {
  std::string display;  // empty: the serving device chooses
  GuiOp op;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("display", &Gui::display).def(), rec::field("op", &Gui::op));
  }
  bool operator==(const Gui&) const = default;
};

// Starts a command line in the background, detached from the stream.
struct Spawn {
  std::string cmd;
  static constexpr auto record_fields() { return rec::fields(rec::field("cmd", &Spawn::cmd)); }
  bool operator==(const Spawn&) const = default;
};

// A remote-desktop session. Zeros ask for the serving side's defaults.
struct Desktop {
  std::string display;  // a display, "camera...", "relay:<room>:<member>[:screen]" or empty
  bool view_only = false;
  std::uint32_t fps = 0;
  std::uint32_t max_width = 0;
  std::uint32_t layers = 0;         // temporal layers the viewer can use
  std::vector<std::string> codecs;  // decodable codecs in order of preference
  static constexpr auto record_fields() {
    return rec::fields(rec::field("display", &Desktop::display).def(),
                       rec::field("view_only", &Desktop::view_only).def(),
                       rec::field("fps", &Desktop::fps).def(),
                       rec::field("max_width", &Desktop::max_width).def(),
                       rec::field("layers", &Desktop::layers).def().omit_zero(),
                       rec::field("codecs", &Desktop::codecs).def().omit_empty());
  }
  bool operator==(const Desktop&) const = default;
};

// The vehicle link's hello; its members stand beside the tag.
struct Link {
  LinkHello hello;
  static constexpr bool newtype = true;
  static constexpr auto record_fields() { return rec::fields(rec::field("hello", &Link::hello)); }
  bool operator==(const Link&) const = default;
};

// Relays gamepad packets to the serving device's gamepad target.
struct Joy {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Joy&) const = default;
};

struct Audio {
  std::string op;      // "listen" or "play"
  std::string source;  // "system" or "mic" (empty means "mic")
  static constexpr auto record_fields() {
    return rec::fields(rec::field("op", &Audio::op), rec::field("source", &Audio::source).def());
  }
  bool operator==(const Audio&) const = default;
};

// Tells the serving device that the requester starts or stops showing something to it.
struct Present {
  std::string what;  // "camera", "screen" or "dir:" and a path
  bool on = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("what", &Present::what), rec::field("on", &Present::on));
  }
  bool operator==(const Present&) const = default;
};

struct Meet {
  std::string room;
  static constexpr auto record_fields() { return rec::fields(rec::field("room", &Meet::room)); }
  bool operator==(const Meet&) const = default;
};

struct Ping {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Ping&) const = default;
};

struct List {
  std::string path;
  static constexpr auto record_fields() { return rec::fields(rec::field("path", &List::path)); }
  bool operator==(const List&) const = default;
};

struct Rm {
  std::string path;
  static constexpr auto record_fields() { return rec::fields(rec::field("path", &Rm::path)); }
  bool operator==(const Rm&) const = default;
};

// Runs the password exchange on this stream.
struct Auth {
  static constexpr auto record_fields() { return rec::fields(); }
  bool operator==(const Auth&) const = default;
};

struct Web {
  std::string client;  // the name the requesting side claims for itself
  static constexpr auto record_fields() { return rec::fields(rec::field("client", &Web::client)); }
  bool operator==(const Web&) const = default;
};

struct Serial {
  std::string op;  // "list" or "open"
  std::string port;
  std::uint32_t baud = 0;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("op", &Serial::op), rec::field("port", &Serial::port).def(),
                       rec::field("baud", &Serial::baud).def());
  }
  bool operator==(const Serial&) const = default;
};

struct Usb {
  std::string op;  // "list", "export" or "install"
  std::string busid;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("op", &Usb::op), rec::field("busid", &Usb::busid).def());
  }
  bool operator==(const Usb&) const = default;
};

// Sends Wake-on-LAN packets for a MAC address or a known device ID.
struct Wake {
  std::string target;
  static constexpr auto record_fields() { return rec::fields(rec::field("target", &Wake::target)); }
  bool operator==(const Wake&) const = default;
};

struct Power {
  std::string action;  // "press", "hold" or "reset"
  static constexpr auto record_fields() {
    return rec::fields(rec::field("action", &Power::action).def());
  }
  bool operator==(const Power&) const = default;
};

}  // namespace req

// Variant order is part of the protocol: the index is the variant's position.
struct Req
    : std::variant<req::Shell, req::Pty, req::Term, req::Fwd, req::Get, req::Put, req::Clip,
                   req::Vpn, req::Fs, req::Gui, req::Spawn, req::Desktop, req::Link, req::Joy,
                   req::Audio, req::Present, req::Meet, req::Ping, req::List, req::Rm, req::Auth,
                   req::Web, req::Serial, req::Usb, req::Wake, req::Power> {
  using variant::variant;
  static constexpr std::string_view record_name = "Req";
  static constexpr std::string_view tag = "svc";
  static constexpr std::array<std::string_view, 26> variant_names{
      "shell", "pty",   "term",    "fwd",  "get",    "put",   "clip",    "vpn",  "fs",
      "gui",   "spawn", "desktop", "link", "joy",    "audio", "present", "meet", "ping",
      "list",  "rm",    "auth",    "web",  "serial", "usb",   "wake",    "power"};
  bool operator==(const Req&) const = default;
};

// The service a request is admitted, logged and prompted under ("shell", "file", "exit",
// "call", ...). Never fails.
std::string_view service_name(const Req& request);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::LinkHello);
VQ_RECORD_EXTERN(vq::msg::Req);
