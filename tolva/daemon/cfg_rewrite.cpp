// Settings and always-sync rewrites of tolva.json.
#include "tolva/daemon/cfg_rewrite.hpp"

#include <utility>

#include "vq-net/record_json.hpp"

namespace tolva {

namespace {

nlohmann::json password_json(const PwHash& hash) {
  return {
      {"salt", to_hex(hash.salt.bytes)}, {"iters", hash.iters}, {"key", to_hex(hash.key.bytes)}};
}

void write_switches(nlohmann::json& v, bool password, bool click, bool otp) {
  v["accept_password"] = password;
  v["accept_click"] = click;
  v["accept_otp"] = otp;
}

}  // namespace

vq::Result<nlohmann::json> rewrite_config_value(
    const std::filesystem::path& dir, const std::function<void(nlohmann::json&)>& change) {
  nlohmann::json written;
  vq::Result<void> r = rewrite_config(dir, [&](nlohmann::json& v) {
    change(v);
    written = v;
  });
  if (!r) return r.error();
  return written;
}

vq::Result<RewrittenSettings> rewrite_settings_file(const std::filesystem::path& dir,
                                                    const SettingsChange& change,
                                                    const PasswordChange& password) {
  RewrittenSettings out;
  vq::Result<nlohmann::json> written = rewrite_config_value(dir, [&](nlohmann::json& v) {
    out.before = v;
    if (change.name) {
      if (change.name->empty()) {
        v.erase("name");
      } else {
        v["name"] = *change.name;
      }
    }

    const bool auth_touched =
        change.admission_named || !std::holds_alternative<KeepPassword>(password);
    if (auth_touched) {
      const Admission now = read_admission(v);
      write_switches(v, now.accept_password, now.accept_click, now.accept_otp);
    }
    if (change.auth) {
      switch (*change.auth) {
        case AuthMode::password:
          write_switches(v, true, false, true);
          break;
        case AuthMode::ask:
          write_switches(v, false, true, false);
          break;
        case AuthMode::allow:
          write_switches(v, false, false, false);
          break;
      }
    }
    const std::pair<const char*, const std::optional<bool>&> switches[] = {
        {"accept_password", change.accept_password},
        {"accept_click", change.accept_click},
        {"accept_otp", change.accept_otp},
    };
    for (const auto& [key, value] : switches) {
      if (value) v[key] = *value;
    }
    if (std::holds_alternative<RemovePassword>(password)) {
      v.erase("password");
    } else if (const PwHash* hash = std::get_if<PwHash>(&password)) {
      v["password"] = password_json(*hash);
    }
    if (auth_touched) {
      const Admission now = read_admission(v);
      const char* mode = read_password(v) || now.accept_otp ? "password"
                         : now.accept_click                 ? "ask"
                                                            : "allow";
      v["auth"] = mode;
    }

    if (change.features) {
      nlohmann::json& into = v["features"];
      if (!into.is_object()) into = nlohmann::json::object();
      for (const auto& [key, value] : *change.features) into[key] = value;
    }
    if (change.ui) v["ui"] = *change.ui;
    if (change.port) {
      if (*change.port == 0) {
        v.erase("port");
      } else {
        v["port"] = *change.port;
      }
    }
    if (change.term_keep) v["term_keep"] = *change.term_keep;
    if (change.exports) {
      if (change.exports->empty()) {
        v.erase("exports");
      } else {
        nlohmann::json list = nlohmann::json::array();
        for (const ExportCfg& e : *change.exports) {
          list.push_back({{"path", e.path}, {"readonly", e.readonly}});
        }
        v["exports"] = std::move(list);
      }
    }
    if (change.assistant) {
      nlohmann::json copy = *change.assistant;
      auto token = copy.find("token");
      const bool keep_new = token != copy.end() && token->is_string() &&
                            !token->get_ref<const std::string&>().empty();
      if (!keep_new) {
        const nlohmann::json* old = nullptr;
        if (auto it = v.find("assistant"); it != v.end() && it->is_object()) {
          if (auto t = it->find("token"); t != it->end() && t->is_string()) old = &*t;
        }
        if (old != nullptr) {
          copy["token"] = *old;
        } else {
          copy.erase("token");
        }
      }
      v["assistant"] = std::move(copy);
    }
  });
  if (!written) return written.error();
  out.after = std::move(*written);
  return out;
}

vq::Result<nlohmann::json> save_clip_keep(const std::filesystem::path& dir,
                                          const std::vector<std::string>& peers) {
  return rewrite_config_value(dir, [&](nlohmann::json& v) {
    if (peers.empty()) {
      v.erase("clip_keep");
    } else {
      v["clip_keep"] = peers;
    }
  });
}

}  // namespace tolva
