// Parsing a settings request's `set` object into the typed change.
#include "tolva/daemon/settings_change.hpp"

#include <utility>

#include "tolva/core/config.hpp"
#include "tolva/run/exports.hpp"
#include "vq-net/json_member.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace {

using vq::member;

std::optional<bool> boolean(const nlohmann::json& set, const char* key) {
  const nlohmann::json* value = member(set, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

AuthMode auth_mode_of(const std::string& word) {
  if (word == "password") return AuthMode::password;
  return word == "ask" ? AuthMode::ask : AuthMode::allow;
}

void take_unrefused(const nlohmann::json& set, SettingsChange& change) {
  if (const nlohmann::json* name = member(set, "name")) {
    change.name = name->is_string()
                      ? std::string(vq::trim_white(name->get_ref<const std::string&>()))
                      : std::string();
  }
  change.admission_named =
      member(set, "auth") != nullptr || member(set, "accept_password") != nullptr ||
      member(set, "accept_click") != nullptr || member(set, "accept_otp") != nullptr;
  change.accept_password = boolean(set, "accept_password");
  change.accept_click = boolean(set, "accept_click");
  change.accept_otp = boolean(set, "accept_otp");
  if (const nlohmann::json* features = member(set, "features"); features && features->is_object()) {
    std::map<std::string, bool>& into = change.features.emplace();
    for (const auto& [key, value] : features->items()) {
      if (value.is_boolean()) into[key] = value.get<bool>();
    }
  }
  if (const nlohmann::json* ui = member(set, "ui")) change.ui = *ui;
  if (const nlohmann::json* assistant = member(set, "assistant");
      assistant != nullptr && assistant->is_object()) {
    change.assistant = *assistant;
  }
}

// The checked members in their order; the first refusal ends the walk.
vq::Result<void> take_checked(const nlohmann::json& set, SettingsChange& change) {
  if (change.name) {
    if (vq::Result<void> fit = check_device_name(*change.name); !fit) {
      change.name.reset();
      return fit.error();
    }
  }
  if (const nlohmann::json* otp = member(set, "otp"); otp != nullptr && *otp == "refresh") {
    change.refresh_otp = true;
  }
  if (const nlohmann::json* auth = member(set, "auth")) {
    vq::Result<std::string> mode = check_auth_setting(*auth);
    if (!mode) return mode.error();
    change.auth = auth_mode_of(*mode);
  }
  if (member(set, "allow") != nullptr) return allow_setting_refused();
  if (const nlohmann::json* pw = member(set, "password")) {
    if (pw->is_string() && !pw->get_ref<const std::string&>().empty()) {
      vq::Result<std::string> text = check_password_text(pw->get_ref<const std::string&>());
      if (!text) return text.error();
      change.password = NewPassword{std::move(*text)};
    } else {
      change.password = RemovePassword{};
    }
  }
  if (const nlohmann::json* key = member(set, "key")) {
    vq::Result<KeyRequest> request = parse_key_setting(*key);
    if (!request) return request.error();
    change.key = std::move(*request);
  }
  if (const nlohmann::json* port = member(set, "port")) {
    vq::Result<std::uint16_t> wanted = parse_port_setting(*port);
    if (!wanted) return wanted.error();
    change.port = *wanted;
  }
  if (const nlohmann::json* keep = member(set, "term_keep")) {
    vq::Result<double> minutes = parse_term_keep_setting(*keep);
    if (!minutes) return minutes.error();
    change.term_keep = *minutes;
  }
  if (const nlohmann::json* exports = member(set, "exports")) {
    if (vq::Result<void> shape = check_exports_shape(*exports); !shape) return shape.error();
    vq::Result<std::vector<ExportCfg>> list = parse_exports(*exports);
    if (!list) return list.error();
    change.exports = std::move(*list);
  }
  return {};
}

}  // namespace

ParsedSettings parse_settings_change(const nlohmann::json& set) {
  ParsedSettings out;
  take_unrefused(set, out.change);
  if (vq::Result<void> checked = take_checked(set, out.change); !checked) {
    out.refused = checked.error();
  }
  return out;
}

}  // namespace tolva
