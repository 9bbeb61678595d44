// Settings and always-sync rewrites of tolva.json.
#include "tolva/daemon/cfg_rewrite.hpp"

#include <utility>

#include "vq-net/record_json.hpp"
#include "vq-net/text.hpp"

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

vq::Result<nlohmann::json> rewrite_settings_file(
    const std::filesystem::path& dir, const nlohmann::json& set, const PasswordChange& password,
    std::optional<std::uint16_t> port, std::optional<double> term_keep,
    const std::optional<std::vector<ExportCfg>>& exports) {
  auto given = [&set](const char* key) -> const nlohmann::json* {
    if (!set.is_object()) return nullptr;
    auto it = set.find(key);
    return it == set.end() ? nullptr : &*it;
  };
  return rewrite_config_value(dir, [&](nlohmann::json& v) {
    if (const nlohmann::json* name = given("name")) {
      const std::string text =
          name->is_string() ? std::string(vq::trim_white(name->get_ref<const std::string&>()))
                            : std::string();
      if (text.empty()) {
        v.erase("name");
      } else {
        v["name"] = text;
      }
    }

    const bool auth_touched = given("auth") != nullptr || given("accept_password") != nullptr ||
                              given("accept_click") != nullptr || given("accept_otp") != nullptr ||
                              !std::holds_alternative<KeepPassword>(password);
    if (auth_touched) {
      const Admission now = read_admission(v);
      write_switches(v, now.accept_password, now.accept_click, now.accept_otp);
    }
    if (const nlohmann::json* auth = given("auth"); auth != nullptr && auth->is_string()) {
      const std::string& mode = auth->get_ref<const std::string&>();
      if (mode == "password") {
        write_switches(v, true, false, true);
      } else if (mode == "ask") {
        write_switches(v, false, true, false);
      } else if (mode == "allow") {
        write_switches(v, false, false, false);
      }
    }
    for (const char* key : {"accept_password", "accept_click", "accept_otp"}) {
      if (const nlohmann::json* b = given(key); b != nullptr && b->is_boolean()) v[key] = *b;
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

    if (const nlohmann::json* features = given("features"); features && features->is_object()) {
      nlohmann::json& into = v["features"];
      if (!into.is_object()) into = nlohmann::json::object();
      for (const auto& [key, value] : features->items()) {
        if (value.is_boolean()) into[key] = value;
      }
    }
    if (const nlohmann::json* ui = given("ui")) v["ui"] = *ui;
    if (port) {
      if (*port == 0) {
        v.erase("port");
      } else {
        v["port"] = *port;
      }
    }
    if (term_keep) v["term_keep"] = *term_keep;
    if (exports) {
      if (exports->empty()) {
        v.erase("exports");
      } else {
        nlohmann::json list = nlohmann::json::array();
        for (const ExportCfg& e : *exports) {
          list.push_back({{"path", e.path}, {"readonly", e.readonly}});
        }
        v["exports"] = std::move(list);
      }
    }
    if (const nlohmann::json* assistant = given("assistant");
        assistant != nullptr && assistant->is_object()) {
      nlohmann::json copy = *assistant;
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
