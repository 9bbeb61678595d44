// The local control request: the one record that opens every control-pipe connection, with the
// generic answers that some operations return.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vq-net/msg_req.hpp"
#include "vq-net/record.hpp"

namespace tolva {

namespace rec = ::vq::rec;

namespace ipc {

// One field naming the peer to act on: a device ID, "fp:" and a fingerprint, or "IP:port".
#define TOLVA_PEER_OP(Name)                                                                        \
  struct Name {                                                                                    \
    std::string peer;                                                                              \
    static constexpr auto record_fields() { return rec::fields(rec::field("peer", &Name::peer)); } \
    bool operator==(const Name&) const = default;                                                  \
  }
#define TOLVA_UNIT_OP(Name)                                         \
  struct Name {                                                     \
    static constexpr auto record_fields() { return rec::fields(); } \
    bool operator==(const Name&) const = default;                   \
  }

TOLVA_UNIT_OP(Status);

// Opens a peer service stream and relays it over this connection; "local" names this machine.
struct Open {
  std::string peer;
  vq::msg::Req req;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Open::peer), rec::field("req", &Open::req));
  }
  bool operator==(const Open&) const = default;
};

struct Forward {
  std::string peer;
  std::string listen;  // local "IP:port"
  std::string host;    // as the peer sees it
  std::uint16_t port = 0;
  bool keep = false;  // also saved in tolva.json and started again after a restart
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Forward::peer), rec::field("listen", &Forward::listen),
                       rec::field("host", &Forward::host), rec::field("port", &Forward::port),
                       rec::field("keep", &Forward::keep).def().omit_false());
  }
  bool operator==(const Forward&) const = default;
};

TOLVA_PEER_OP(Ping);

struct Vpn {
  std::string peer;
  bool up = false;
  std::vector<std::string> routes;     // CIDR networks through the tunnel; may be empty
  bool exit = false;                   // the peer is the way out to the internet
  std::vector<std::string> bypass;     // CIDR networks kept outside the tunnel while `exit` is on
  std::optional<std::int32_t> tun_fd;  // a tunnel device the caller already opened
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Vpn::peer), rec::field("up", &Vpn::up),
                       rec::field("routes", &Vpn::routes), rec::field("exit", &Vpn::exit).def(),
                       rec::field("bypass", &Vpn::bypass).def().omit_empty(),
                       rec::field("tun_fd", &Vpn::tun_fd));
  }
  bool operator==(const Vpn&) const = default;
};

struct Mount {
  std::string peer;
  std::string path;
  std::string local;  // a drive letter or an empty or missing folder
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Mount::peer), rec::field("path", &Mount::path),
                       rec::field("local", &Mount::local));
  }
  bool operator==(const Mount&) const = default;
};

struct Umount {
  std::string local;
  static constexpr auto record_fields() { return rec::fields(rec::field("local", &Umount::local)); }
  bool operator==(const Umount&) const = default;
};

TOLVA_UNIT_OP(Mounts);

struct Fs {
  std::string peer;
  std::string path;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Fs::peer), rec::field("path", &Fs::path));
  }
  bool operator==(const Fs&) const = default;
};

TOLVA_UNIT_OP(Forwards);

struct Unforward {
  std::string listen;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("listen", &Unforward::listen));
  }
  bool operator==(const Unforward&) const = default;
};

struct Desktop {
  std::string peer;
  std::string display;  // empty: the peer chooses; "camera…": the camera
  bool view_only = false;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Desktop::peer),
                       rec::field("display", &Desktop::display).def(),
                       rec::field("view_only", &Desktop::view_only).def());
  }
  bool operator==(const Desktop&) const = default;
};

TOLVA_UNIT_OP(Events);

// Answers a pending approval prompt.
struct Answer {
  std::uint64_t id = 0;
  bool allow = false;
  bool remember = false;  // carried only; it changes nothing
  static constexpr auto record_fields() {
    return rec::fields(rec::field("id", &Answer::id), rec::field("allow", &Answer::allow),
                       rec::field("remember", &Answer::remember).def());
  }
  bool operator==(const Answer&) const = default;
};

struct Auth {
  std::string peer;
  std::string password;  // the peer's fixed password as typed
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Auth::peer),
                       rec::field("password", &Auth::password).hidden());
  }
  bool operator==(const Auth&) const = default;
};

// Reports the settings; a `set` object also changes them.
struct Settings {
  std::optional<nlohmann::json> set;
  static constexpr auto record_fields() { return rec::fields(rec::field("set", &Settings::set)); }
  bool operator==(const Settings&) const = default;
};

TOLVA_PEER_OP(Probe);
TOLVA_PEER_OP(Joy);

struct Audio {
  std::string peer;
  std::string mode;  // "listen" or "talk"
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Audio::peer), rec::field("mode", &Audio::mode));
  }
  bool operator==(const Audio&) const = default;
};

struct Present {
  std::string peer;
  std::string what;  // "camera", "screen" or "dir:" and a path
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Present::peer), rec::field("what", &Present::what));
  }
  bool operator==(const Present&) const = default;
};

TOLVA_PEER_OP(Assistant);

struct Account {
  std::string act;
  std::string email;
  std::string code;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("act", &Account::act), rec::field("email", &Account::email).def(),
                       rec::field("code", &Account::code).def());
  }
  bool operator==(const Account&) const = default;
};

struct Serial {
  std::string peer;
  std::string port;  // the port's name on the peer
  std::uint32_t baud = 0;
  std::string local;  // local device path; empty: chosen by the daemon
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Serial::peer), rec::field("port", &Serial::port),
                       rec::field("baud", &Serial::baud).def(),
                       rec::field("local", &Serial::local).def());
  }
  bool operator==(const Serial&) const = default;
};

TOLVA_UNIT_OP(Serials);

struct Unserial {
  std::string local;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("local", &Unserial::local));
  }
  bool operator==(const Unserial&) const = default;
};

struct UsbAttach {
  std::string peer;
  std::string busid;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &UsbAttach::peer),
                       rec::field("busid", &UsbAttach::busid));
  }
  bool operator==(const UsbAttach&) const = default;
};

TOLVA_UNIT_OP(Usbs);

struct UsbDetach {
  std::string which;  // an attachment number or a bus ID
  static constexpr auto record_fields() {
    return rec::fields(rec::field("which", &UsbDetach::which));
  }
  bool operator==(const UsbDetach&) const = default;
};

TOLVA_UNIT_OP(UsbInstall);

struct Chat {
  std::string peer;
  std::string text;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Chat::peer), rec::field("text", &Chat::text));
  }
  bool operator==(const Chat&) const = default;
};

struct ConnLog {
  std::uint64_t limit = 0;  // 0: 200; at most 1,100
  static constexpr auto record_fields() {
    return rec::fields(rec::field("limit", &ConnLog::limit).def());
  }
  bool operator==(const ConnLog&) const = default;
};

struct Clip {
  std::string peer;
  std::string act;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Clip::peer), rec::field("act", &Clip::act));
  }
  bool operator==(const Clip&) const = default;
};

struct Wake {
  std::string peer;        // a device ID or a MAC address
  std::uint16_t port = 0;  // 0: 9
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &Wake::peer), rec::field("port", &Wake::port).def());
  }
  bool operator==(const Wake&) const = default;
};

struct Link {
  std::string url;
  std::string token;  // opaque credential passed on unchanged
  static constexpr auto record_fields() {
    return rec::fields(rec::field("url", &Link::url),
                       rec::field("token", &Link::token).def().hidden());
  }
  bool operator==(const Link&) const = default;
};

struct ClipHistory {
  std::string peer;  // empty: the local history
  std::string act;
  std::vector<std::uint64_t> ids;
  std::uint64_t limit = 0;
  bool full = false;
  std::int32_t tz = 0;  // minutes east of UTC
  std::string lang;     // "en" selects English
  static constexpr auto record_fields() {
    return rec::fields(
        rec::field("peer", &ClipHistory::peer).def(), rec::field("act", &ClipHistory::act),
        rec::field("ids", &ClipHistory::ids).def(), rec::field("limit", &ClipHistory::limit).def(),
        rec::field("full", &ClipHistory::full).def(), rec::field("tz", &ClipHistory::tz).def(),
        rec::field("lang", &ClipHistory::lang).def());
  }
  bool operator==(const ClipHistory&) const = default;
};

struct LocalClip {
  std::string act;  // "files" or "set_files"
  std::vector<std::string> paths;
  static constexpr auto record_fields() {
    return rec::fields(rec::field("act", &LocalClip::act),
                       rec::field("paths", &LocalClip::paths).def());
  }
  bool operator==(const LocalClip&) const = default;
};

TOLVA_UNIT_OP(UpdateCheck);
TOLVA_UNIT_OP(Known);
TOLVA_UNIT_OP(Restart);

struct LogTail {
  std::uint64_t lines = 0;  // 0: 200; at most 5,000
  static constexpr auto record_fields() {
    return rec::fields(rec::field("lines", &LogTail::lines).def());
  }
  bool operator==(const LogTail&) const = default;
};

#undef TOLVA_PEER_OP
#undef TOLVA_UNIT_OP

}  // namespace ipc

// Variant order is part of the protocol: the index is the operation's position.
struct IpcReq : std::variant<ipc::Status, ipc::Open, ipc::Forward, ipc::Ping, ipc::Vpn, ipc::Mount,
                             ipc::Umount, ipc::Mounts, ipc::Fs, ipc::Forwards, ipc::Unforward,
                             ipc::Desktop, ipc::Events, ipc::Answer, ipc::Auth, ipc::Settings,
                             ipc::Probe, ipc::Joy, ipc::Audio, ipc::Present, ipc::Assistant,
                             ipc::Account, ipc::Serial, ipc::Serials, ipc::Unserial, ipc::UsbAttach,
                             ipc::Usbs, ipc::UsbDetach, ipc::UsbInstall, ipc::Chat, ipc::ConnLog,
                             ipc::Clip, ipc::Wake, ipc::Link, ipc::ClipHistory, ipc::LocalClip,
                             ipc::UpdateCheck, ipc::Known, ipc::Restart, ipc::LogTail> {
  using variant::variant;
  static constexpr std::string_view record_name = "IpcReq";
  static constexpr std::string_view tag = "op";
  static constexpr std::array<std::string_view, 40> variant_names{
      "status",       "open",       "forward",   "ping",       "vpn",          "mount",
      "umount",       "mounts",     "fs",        "forwards",   "unforward",    "desktop",
      "events",       "answer",     "auth",      "settings",   "probe",        "joy",
      "audio",        "present",    "assistant", "account",    "serial",       "serials",
      "unserial",     "usb_attach", "usbs",      "usb_detach", "usb_install",  "chat",
      "conn_log",     "clip",       "wake",      "link",       "clip_history", "local_clip",
      "update_check", "known",      "restart",   "log_tail"};
  bool operator==(const IpcReq&) const = default;
};

// The answer to a control request that failed: {"ok":false,"why":…}.
inline nlohmann::json failure(std::string why) { return {{"ok", false}, {"why", std::move(why)}}; }

// The text of a refused `open` for this machine itself.
inline constexpr std::string_view kLocalOpenRefused =
    "本机（local）只能开自己的摄像头：Req::Desktop，display 是 camera…";

// Whether `open` for "local" is one the daemon serves itself: a GUI operation, or a desktop
// request for this machine's own camera.
bool local_open_allowed(const vq::msg::Req& req);

// One mount of this machine, as the `mounts` answer lists it.
struct MountInfo {
  std::string local;
  std::string path;
  std::string peer;
  bool readonly = false;
};

// The `mounts` answer: one object per mount, sorted by mount point compared as a path.
nlohmann::json mounts_answer(std::vector<MountInfo> mounts);

// One running local port forward, as the `forwards` answer lists it.
struct ForwardInfo {
  std::string listen;
  std::string peer;
  std::string host;
  std::uint16_t port = 0;
  bool config = false;  // saved in tolva.json
  // The last connection that could not be carried, until one is carried again.
  std::optional<std::string> error;
  std::int64_t error_at = 0;  // seconds since the Unix epoch
};

nlohmann::json forwards_answer(const std::vector<ForwardInfo>& forwards);

}  // namespace tolva

VQ_RECORD_EXTERN(tolva::IpcReq);
