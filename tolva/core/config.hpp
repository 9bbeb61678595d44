// The configuration file tolva.json: the typed record read once at start, the default file, the
// rewrite convention that every writer follows, and the lenient readers of the other keys.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "tolva/core/defaults.hpp"
#include "tolva/core/persisted.hpp"
#include "vq-net/error.hpp"
#include "vq-net/record.hpp"
#include "vq-net/relay_via.hpp"
#include "vq-net/sock_tables.hpp"

namespace tolva {

namespace rec = ::vq::rec;

inline constexpr std::string_view kConfigFileName = "tolva.json";

// Former default server addresses; a configuration still naming one is moved to its successor.
struct RetiredServer {
  std::string_view old_addr;
  std::string_view new_addr;
};
inline constexpr std::array<RetiredServer, 2> kRetiredServers{{
    {"198.51.100.100:31150", kDefaultServer},
    {"203.0.113.10:31150", kDefaultServer},
}};

// The current address of a retired server address; none for every other address.
std::optional<std::string_view> retired_server_successor(std::string_view server);

// ---- records ---------------------------------------------------------------------------------

// One saved local port forward.
struct FwdCfg {
  std::string peer;
  std::string listen;  // local listening address
  std::string host;    // the target host as the peer sees it
  std::uint16_t port = 0;

  static constexpr std::string_view record_name = "FwdCfg";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("peer", &FwdCfg::peer), rec::field("listen", &FwdCfg::listen),
                       rec::field("host", &FwdCfg::host), rec::field("port", &FwdCfg::port));
  }
  bool operator==(const FwdCfg&) const = default;
};

// One directory that peers may mount.
struct ExportCfg {
  std::string path;
  bool readonly = false;

  static constexpr std::string_view record_name = "ExportCfg";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("path", &ExportCfg::path),
                       rec::field("readonly", &ExportCfg::readonly).def());
  }
  bool operator==(const ExportCfg&) const = default;
};

// The vehicle-link settings.
struct LinkConfig {
  std::string gateway;  // resolved by name
  std::optional<std::string> name;
  std::vector<std::string> tunnels;
  std::optional<std::string> joy;    // remote-control target on the vehicle
  std::optional<std::string> video;  // "test", "app" or "none"; the link checks it

  static constexpr std::string_view record_name = "LinkConfig";
  static constexpr auto record_fields() {
    return rec::fields(
        rec::field("gateway", &LinkConfig::gateway), rec::field("name", &LinkConfig::name),
        rec::field("tunnels", &LinkConfig::tunnels).def(), rec::field("joy", &LinkConfig::joy),
        rec::field("video", &LinkConfig::video));
  }
  bool operator==(const LinkConfig&) const = default;
};

// The keys of tolva.json that the daemon reads once at start. Every key but `server` and
// `server_fp` has a default, so a file holding only those two is complete.
struct Config {
  std::string server;
  std::string server_fp;
  std::optional<std::string> name;
  std::uint16_t port = 0;  // 0: any
  std::optional<std::string> want_id;
  std::vector<std::string> advertise;
  std::vector<std::string> stun;
  std::map<std::string, std::string> relay_via;  // read with read_relay_via
  std::optional<std::string> relay_policy;
  std::vector<std::string> relay_prefer;
  std::map<std::string, std::vector<std::string>> allow;  // former authorisation list
  std::vector<FwdCfg> forwards;
  std::vector<ExportCfg> exports;
  std::optional<LinkConfig> link;
  std::optional<std::string> joy;
  bool meet_relay = false;
  std::optional<double> term_keep;  // minutes
  std::vector<std::string> clip_keep;

  static constexpr std::string_view record_name = "Config";
  static constexpr auto record_fields() {
    using C = Config;
    return rec::fields(
        rec::field("server", &C::server), rec::field("server_fp", &C::server_fp),
        rec::field("name", &C::name), rec::field("port", &C::port).def(),
        rec::field("want_id", &C::want_id), rec::field("advertise", &C::advertise).def(),
        rec::field("stun", &C::stun).def(), rec::field("relay_via", &C::relay_via).def(),
        rec::field("relay_policy", &C::relay_policy),
        rec::field("relay_prefer", &C::relay_prefer).def(), rec::field("allow", &C::allow).def(),
        rec::field("forwards", &C::forwards).def(), rec::field("exports", &C::exports).def(),
        rec::field("link", &C::link), rec::field("joy", &C::joy),
        rec::field("meet_relay", &C::meet_relay).def(), rec::field("term_keep", &C::term_keep),
        rec::field("clip_keep", &C::clip_keep).def());
  }
  bool operator==(const Config&) const = default;
};

// The voice-assistant settings under `assistant`; `via` and `token` must be set before use.
struct AssistantCfg {
  std::optional<std::string> via;  // the peer through which the assistant gateway is reached
  std::string host = "127.0.0.1";
  std::uint16_t port = 20100;
  std::string path = "/xiaozhi/v1/";
  std::optional<std::string> token;  // bearer token

  static constexpr std::string_view record_name = "Cfg";
  static constexpr auto record_fields() {
    using A = AssistantCfg;
    return rec::fields(rec::field("via", &A::via), rec::field("host", &A::host).def(),
                       rec::field("port", &A::port).def(), rec::field("path", &A::path).def(),
                       rec::field("token", &A::token).hidden());
  }
  bool operator==(const AssistantCfg&) const = default;
};

// ---- reading and writing the file ----------------------------------------------------------

// The computer's name: $COMPUTERNAME, else /etc/hostname, else /proc/sys/kernel/hostname
// (trimmed), else "tolva".
std::string device_name();
// The configured name, or the computer's name when none is set.
std::string effective_name(const Config& config);
// A name the user sets for the device: every peer shows it, so it holds no control characters,
// bidirectional marks or line separators.
vq::Result<void> check_device_name(std::string_view name);

// The strict reader: one JSON object and nothing but whitespace after it.
vq::Result<Config> parse_config(std::string_view text);
// The `assistant` object; missing keys take their defaults.
vq::Result<AssistantCfg> parse_assistant_cfg(const nlohmann::json& value);

std::filesystem::path config_path(const std::filesystem::path& dir);

// The file as a generic value, or null when it is missing, unreadable or not JSON. Never fails;
// callers take every key's default from a null or non-object value.
nlohmann::json read_config_json(const std::filesystem::path& dir);

// Writes the default file when there is none, creating the directory (mode 0700) as needed.
vq::Result<void> create_default_config(const std::filesystem::path& dir);

// A data directory of this user that others may list or search becomes the owner's alone
// (0700); the service's keeps its search bits (0711). Logged; a failure changes nothing else.
void make_data_dir_private(const std::filesystem::path& dir);

// The start-up read, after the directory's checks and make_data_dir_private. A retired server
// address is replaced in the result and, where the file can be rewritten, in the file.
vq::Result<Config> load_config(const std::filesystem::path& dir);

// Held by every read-modify-write of tolva.json from the read to the rename.
extern std::mutex config_file_lock;

// Edits the parsed object in place; an error leaves the file untouched and is returned.
using ConfigChange = std::function<vq::Result<void>(nlohmann::json&)>;

// Rewrites tolva.json under config_file_lock: read, parse, change, write the sibling
// tolva.json.tmp, fsync, rename. Keys the change does not touch stay, foreign keys included;
// the written file lists its keys in byte order.
vq::Result<void> rewrite_config(const std::filesystem::path& dir, const ConfigChange& change);

template <class F>
requires std::is_void_v<std::invoke_result_t<F&, nlohmann::json&>> vq::Result<void> rewrite_config(
    const std::filesystem::path& dir, F&& change) {
  return rewrite_config(dir, ConfigChange([&change](nlohmann::json& v) -> vq::Result<void> {
                          change(v);
                          return {};
                        }));
}

// The layout the daemon writes: keys in byte order, two-space indentation, non-ASCII text as
// is, one final newline.
vq::Result<std::string> pretty_json(const nlohmann::json& value);

// ---- relay_via -------------------------------------------------------------------------------

using vq::net::RelayOff;
using vq::net::RelayPath;
using vq::net::TcpRelay;
using vq::net::UdpRelay;

// A relay path text, trimmed first; none when it is in none of the three forms.
std::optional<RelayPath> parse_relay_path(std::string_view text);

// The usable entries of `relay_via`; each other entry is logged as a warning and left out.
std::map<std::string, RelayPath> read_relay_via(const std::map<std::string, std::string>& via);

using vq::net::parse_socket_addr;

// ---- keys outside Config, read leniently from the generic value ------------------------------

enum class AuthMode : std::uint8_t { allow, ask, password };

std::string_view auth_mode_text(AuthMode mode);

// Who and what admits a peer: the mode and its three switches with their effective values.
struct Admission {
  AuthMode auth = AuthMode::allow;
  bool accept_password = false;
  bool accept_click = false;
  bool accept_otp = false;

  bool operator==(const Admission&) const = default;
};

// `auth` and the `accept_` switches; an unknown mode text is logged and counts as "allow".
Admission read_admission(const nlohmann::json& config);

// Every feature with its default: desktop, call, file and clip on, the rest off.
std::map<std::string, bool> default_features();
// The defaults overridden by the boolean members of `features`; other members are skipped.
std::map<std::string, bool> read_features(const nlohmann::json& config);

// The fixed password's hash; none when `password` is absent or does not read.
std::optional<PwHash> read_password(const nlohmann::json& config);

// The user interface's preferences: `ui` when it is an object, else an empty object.
nlohmann::json read_ui(const nlohmann::json& config);

// The configuration as loaded at start, shared read-only by the peer side.
using SharedConfig = std::shared_ptr<const Config>;

}  // namespace tolva

VQ_RECORD_EXTERN(tolva::Config);
VQ_RECORD_EXTERN(tolva::FwdCfg);
VQ_RECORD_EXTERN(tolva::ExportCfg);
VQ_RECORD_EXTERN(tolva::LinkConfig);
VQ_RECORD_EXTERN(tolva::AssistantCfg);
VQ_RECORD_VALUE_EXTERN(tolva::AssistantCfg);
