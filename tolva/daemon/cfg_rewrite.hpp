// The rewrites of tolva.json that change a few members of the generic value: the settings
// command's members and the clipboard always-sync list.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/clip/clip_keep_store.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/persisted.hpp"
#include "tolva/daemon/settings_change.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// What the settings request does to the fixed password, a new one hashed.
using PasswordChange = std::variant<KeepPassword, RemovePassword, PwHash>;

// Any rewrite: the change runs under config_file_lock on the parsed object; the value written
// is returned. Errors as rewrite_config's.
vq::Result<nlohmann::json> rewrite_config_value(const std::filesystem::path& dir,
                                                const std::function<void(nlohmann::json&)>& change);

// tolva.json as one settings rewrite found it and left it.
struct RewrittenSettings {
  nlohmann::json before;
  nlohmann::json after;
};

// The members of the change in their fixed order (name, the authorisation switches, the
// password, auth derived again, features, ui, port, term_keep, exports, assistant), in one
// locked rewrite. The fixed password follows `password` (the change holds it unhashed); port 0,
// an empty list and a blank name remove their members.
vq::Result<RewrittenSettings> rewrite_settings_file(const std::filesystem::path& dir,
                                                    const SettingsChange& change,
                                                    const PasswordChange& password);

}  // namespace tolva
