// Checks of the values a control client may send: the members of a `settings` request's `set`
// object and the words of `audio`, `present` and `account`. Each refusal is the text the client
// shows; nothing here changes state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"

namespace tolva {

// `auth`: "allow", "ask" or "password", case-sensitive.
vq::Result<std::string> check_auth_setting(const nlohmann::json& value);

// `allow` is refused whatever it holds: the list by device ID is gone.
vq::Error allow_setting_refused();

// Full-width forms become ASCII and U+3000 a space; any character left outside printable ASCII
// is refused with the input-method hint. Returns the normalised text.
vq::Result<std::string> check_password_text(std::string_view text);

enum class KeyAction : std::uint8_t { gen, clear, export_key, import_key };

struct KeyRequest {
  KeyAction action = KeyAction::gen;
  std::string import_text;  // for import_key; empty when the member is not a text
  bool operator==(const KeyRequest&) const = default;
};

// `key`: "gen", "clear", "export", or an object with a member `import`.
vq::Result<KeyRequest> parse_key_setting(const nlohmann::json& value);

// `port`: a non-negative JSON integer up to 65535.
vq::Result<std::uint16_t> parse_port_setting(const nlohmann::json& value);

// A non-zero new port that cannot be bound.
vq::Error port_busy(std::uint16_t port, const vq::Error& cause);

// `term_keep`: a finite JSON number from 0 to 10080 minutes.
vq::Result<double> parse_term_keep_setting(const nlohmann::json& value);

// `exports` must be an array; its entries are checked where the list is parsed.
vq::Result<void> check_exports_shape(const nlohmann::json& value);

// `audio` mode: "listen" or "talk".
vq::Result<void> check_audio_mode(std::string_view mode);
// `present` what: "camera", "screen" or "dir:" and a non-empty path.
vq::Result<void> check_present_what(std::string_view what);
// `account` act: status, send_code, login, tfa, logout or devices.
vq::Result<void> check_account_act(std::string_view act);

}  // namespace tolva
