// A settings request's `set` object parsed once into typed values, checked in a fixed order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/config.hpp"
#include "tolva/run/settings_set.hpp"
#include "vq-net/error.hpp"

namespace tolva {

struct KeepPassword {
  bool operator==(const KeepPassword&) const = default;
};
struct RemovePassword {
  bool operator==(const RemovePassword&) const = default;
};
// A new fixed password, normalised and still to be hashed.
struct NewPassword {
  std::string text;
  bool operator==(const NewPassword&) const = default;
};
using PasswordEdit = std::variant<KeepPassword, RemovePassword, NewPassword>;

// What one request changes; an empty member leaves its setting as it is.
struct SettingsChange {
  // Taken at once, before the file is rewritten.
  bool refresh_otp = false;
  std::optional<KeyRequest> key;

  // Members of tolva.json.
  std::optional<std::string> name;  // trimmed; empty removes the name
  // `auth` or an accept switch was named, whatever its value: the three switches are then
  // written out and `auth` is derived again.
  bool admission_named = false;
  std::optional<AuthMode> auth;
  std::optional<bool> accept_password;
  std::optional<bool> accept_click;
  std::optional<bool> accept_otp;
  PasswordEdit password;
  std::optional<std::map<std::string, bool>> features;  // merged member by member
  std::optional<nlohmann::json> ui;                     // stored as given, null included
  std::optional<std::uint16_t> port;                    // 0 removes the port
  std::optional<double> term_keep;                      // minutes
  std::optional<std::vector<ExportCfg>> exports;        // empty removes the list
  std::optional<nlohmann::json> assistant;              // an object

  bool operator==(const SettingsChange&) const = default;
};

struct ParsedSettings {
  SettingsChange change;
  // The first refused member in check order (name, otp, auth, allow, password, key, port,
  // term_keep, exports). The members checked after it are left out of `change`; those before it
  // still take their immediate effect (a new temporary password, a key action, the port probe)
  // before the request fails with this error.
  std::optional<vq::Error> refused;
};

// Never fails as a whole: a `set` that is not an object is a change of nothing, and a refusal
// comes back beside the part of the change checked before it. Members that cannot be refused
// (the accept switches, features, ui, assistant) are always taken.
ParsedSettings parse_settings_change(const nlohmann::json& set);

}  // namespace tolva
