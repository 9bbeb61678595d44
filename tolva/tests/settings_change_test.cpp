// The parse of a settings request's `set` object: each member's accepted values, its exact
// refusal text, and which members a refusal leaves in the change.
#include "tolva/daemon/settings_change.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tolva::SettingsChange;

const std::string kAuth = "auth 只能是 allow / ask / password";
const std::string kAllow =
    "授权名单去掉了（按 ID 放行不安全）：同一账号的设备输一次本机的固定密码就全部能用，"
    "别的设备输密码或这边点允许";
const std::string kPasswordHint =
    "密码里有中文或别的文字，多半是中文输入法打出来的（密码框只显示圆点，看不出来）：切到英文输入"
    "法再输";
const std::string kPort = "口要是 0～65535 的数";
const std::string kName = "名字里不能有控制字符（换行、Esc 这类）或改文字方向的字符";
const std::string kKeep = "term_keep 要是 0～10080 的分钟数";
const std::string kExportsShape = R"(exports 要是 [{"path": …, "readonly": …}] 这样的数组)";

struct Case {
  const char* set;
  std::function<void(SettingsChange&)> want;  // applied to an empty change
  std::string refused;                        // empty: nothing refused
};

void nothing(SettingsChange&) {}

// Describes the parts of a change that the table checks, for a readable failure.
std::string describe(const SettingsChange& c) {
  json out = json::object();
  if (c.refresh_otp) out["otp"] = true;
  if (c.key) out["key"] = {static_cast<int>(c.key->action), c.key->import_text};
  if (c.name) out["name"] = *c.name;
  if (c.admission_named) out["admission_named"] = true;
  if (c.auth) out["auth"] = static_cast<int>(*c.auth);
  if (c.accept_password) out["accept_password"] = *c.accept_password;
  if (c.accept_click) out["accept_click"] = *c.accept_click;
  if (c.accept_otp) out["accept_otp"] = *c.accept_otp;
  if (std::holds_alternative<tolva::RemovePassword>(c.password)) out["password"] = nullptr;
  if (const auto* p = std::get_if<tolva::NewPassword>(&c.password)) out["password"] = p->text;
  if (c.features) out["features"] = *c.features;
  if (c.ui) out["ui"] = *c.ui;
  if (c.port) out["port"] = *c.port;
  if (c.term_keep) out["term_keep"] = *c.term_keep;
  if (c.exports) {
    out["exports"] = json::array();
    for (const auto& e : *c.exports) out["exports"].push_back({e.path, e.readonly});
  }
  if (c.assistant) out["assistant"] = *c.assistant;
  return out.dump();
}

TEST(SettingsChange, EachMemberParsedOrRefused) {
  using tolva::AuthMode;
  using tolva::KeyAction;
  const std::vector<Case> cases = {
      // Not an object, or empty: a change of nothing.
      {"null", nothing, ""},
      {R"("text")", nothing, ""},
      {"[1,2]", nothing, ""},
      {"{}", nothing, ""},
      {R"({"server":"x","local_port":1,"restart":true})", nothing, ""},

      {R"({"otp":"refresh"})", [](auto& c) { c.refresh_otp = true; }, ""},
      {R"({"otp":"now"})", nothing, ""},

      {R"({"auth":"password"})",
       [](auto& c) {
         c.admission_named = true;
         c.auth = AuthMode::password;
       },
       ""},
      {R"({"auth":"ask"})",
       [](auto& c) {
         c.admission_named = true;
         c.auth = AuthMode::ask;
       },
       ""},
      {R"({"auth":"allow"})",
       [](auto& c) {
         c.admission_named = true;
         c.auth = AuthMode::allow;
       },
       ""},
      {R"({"auth":"Ask"})", [](auto& c) { c.admission_named = true; }, kAuth},
      {R"({"auth":1})", [](auto& c) { c.admission_named = true; }, kAuth},

      {R"({"allow":null})", nothing, kAllow},
      {R"({"allow":{"1":["desktop"]}})", nothing, kAllow},

      {R"({"password":"ｓｅｃｒｅｔ１"})",
       [](auto& c) { c.password = tolva::NewPassword{"secret1"}; }, ""},
      {R"({"password":"a　b"})", [](auto& c) { c.password = tolva::NewPassword{"a b"}; }, ""},
      {R"({"password":""})", [](auto& c) { c.password = tolva::RemovePassword{}; }, ""},
      {R"({"password":5})", [](auto& c) { c.password = tolva::RemovePassword{}; }, ""},
      {R"({"password":null})", [](auto& c) { c.password = tolva::RemovePassword{}; }, ""},
      {R"({"password":"密码"})", nothing, kPasswordHint},

      {R"({"key":"gen"})",
       [](auto& c) {
         c.key = tolva::KeyRequest{KeyAction::gen, ""};
       },
       ""},
      {R"({"key":"clear"})",
       [](auto& c) {
         c.key = tolva::KeyRequest{KeyAction::clear, ""};
       },
       ""},
      {R"({"key":"export"})",
       [](auto& c) {
         c.key = tolva::KeyRequest{KeyAction::export_key, ""};
       },
       ""},
      {R"({"key":{"import":"line"}})",
       [](auto& c) {
         c.key = tolva::KeyRequest{KeyAction::import_key, "line"};
       },
       ""},
      {R"({"key":{"import":5}})",
       [](auto& c) {
         c.key = tolva::KeyRequest{KeyAction::import_key, ""};
       },
       ""},
      {R"({"key":"bogus"})", nothing,
       R"(key 只能是 gen / clear / export / {"import": …}，不认识 "bogus")"},
      {R"({"key":{"other":1}})", nothing,
       R"(key 只能是 gen / clear / export / {"import": …}，不认识 {"other":1})"},

      {R"({"port":0})", [](auto& c) { c.port = 0; }, ""},
      {R"({"port":65535})", [](auto& c) { c.port = 65535; }, ""},
      {R"({"port":70000})", nothing, kPort},
      {R"({"port":8080.0})", nothing, kPort},
      {R"({"port":"8080"})", nothing, kPort},
      {R"({"port":-1})", nothing, kPort},

      {R"({"term_keep":0})", [](auto& c) { c.term_keep = 0.0; }, ""},
      {R"({"term_keep":10080})", [](auto& c) { c.term_keep = 10080.0; }, ""},
      {R"({"term_keep":2.5})", [](auto& c) { c.term_keep = 2.5; }, ""},
      {R"({"term_keep":10080.5})", nothing, kKeep},
      {R"({"term_keep":-1})", nothing, kKeep},
      {R"({"term_keep":"5"})", nothing, kKeep},

      {R"({"exports":[]})", [](auto& c) { c.exports.emplace(); }, ""},
      {R"({"exports":[{"path":" /srv ","readonly":true},{"path":"~"},{"path":"/srv"}]})",
       [](auto& c) {
         c.exports = std::vector<tolva::ExportCfg>{{"/srv", false}, {"~", false}};
       },
       ""},
      {R"({"exports":{"path":"/srv"}})", nothing, kExportsShape},
      {R"({"exports":[{"path":"rel/dir"}]})", nothing,
       "允许挂的目录要写绝对路径（或者 ~ 开头），不认识「rel/dir」"},

      {R"({"name":"  My  Box "})", [](auto& c) { c.name = "My  Box"; }, ""},
      {R"({"name":" \t"})", [](auto& c) { c.name = ""; }, ""},
      {R"({"name":5})", [](auto& c) { c.name = ""; }, ""},
      // A name every peer shows holds no controls or direction marks; it is checked first.
      {R"({"name":"a\u001b]0;t\u0007","otp":"refresh","port":1})", nothing, kName},
      {R"({"name":"a\nb"})", nothing, kName},
      {R"({"name":"a\u0085b"})", nothing, kName},
      {R"({"name":"invoice\u202etxt"})", nothing, kName},
      {R"({"name":"名字\u00a0😀","accept_otp":true})",
       [](auto& c) {
         c.name = "名字\u00a0😀";
         c.admission_named = true;
         c.accept_otp = true;
       },
       ""},

      {R"({"accept_click":true,"accept_otp":false})",
       [](auto& c) {
         c.admission_named = true;
         c.accept_click = true;
         c.accept_otp = false;
       },
       ""},
      {R"({"accept_password":"yes"})", [](auto& c) { c.admission_named = true; }, ""},

      {R"({"features":{"shell":true,"vpn":1}})",
       [](auto& c) {
         c.features = std::map<std::string, bool>{{"shell", true}};
       },
       ""},
      {R"({"features":{}})", [](auto& c) { c.features.emplace(); }, ""},
      {R"({"features":"text"})", nothing, ""},

      {R"({"ui":null})", [](auto& c) { c.ui = json(nullptr); }, ""},
      {R"({"ui":{"a":[1]}})",
       [](auto& c) {
         c.ui = json{{"a", {1}}};
       },
       ""},

      {R"({"assistant":{"via":"2","token":""}})",
       [](auto& c) {
         c.assistant = json{{"via", "2"}, {"token", ""}};
       },
       ""},
      {R"({"assistant":"x"})", nothing, ""},

      // Check order: the first refusal wins; what was checked before it stays, what comes after
      // it is left out; members that cannot be refused are always there.
      {R"({"auth":"deny","allow":null,"password":"中文"})",
       [](auto& c) { c.admission_named = true; }, kAuth},
      {R"({"otp":"refresh","allow":[],"key":"gen"})", [](auto& c) { c.refresh_otp = true; },
       kAllow},
      {R"({"password":"abc","key":"bad","port":1})",
       [](auto& c) { c.password = tolva::NewPassword{"abc"}; },
       R"(key 只能是 gen / clear / export / {"import": …}，不认识 "bad")"},
      {R"({"key":"gen","port":70000,"term_keep":5})",
       [](auto& c) {
         c.key = tolva::KeyRequest{KeyAction::gen, ""};
       },
       kPort},
      {R"({"port":7000,"term_keep":-1,"exports":[]})", [](auto& c) { c.port = 7000; }, kKeep},
      {R"({"exports":"no","name":" n ","ui":1,"accept_otp":true})",
       [](auto& c) {
         c.name = "n";
         c.ui = 1;
         c.admission_named = true;
         c.accept_otp = true;
       },
       kExportsShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const tolva::ParsedSettings got = tolva::parse_settings_change(json::parse(c.set));
    SettingsChange want;
    c.want(want);
    EXPECT_EQ(describe(got.change), describe(want));
    EXPECT_TRUE(got.change == want);
    EXPECT_EQ(got.refused ? got.refused->text() : "", c.refused);
  }
}

}  // namespace
