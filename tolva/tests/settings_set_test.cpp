// Value checks of control requests: accepted values and the exact refusal texts.
#include "tolva/run/settings_set.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

template <class T>
std::string set_outcome(const vq::Result<T>& result) {
  if (!result) return "refused: " + result.error().text();
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok: " + json(*result).dump();
  }
}

TEST(SettingsSet, MemberChecks) {
  struct Case {
    std::string got;
    std::string want;
  };
  const std::string keep = "refused: term_keep 要是 0～10080 的分钟数";
  const std::string port = "refused: 口要是 0～65535 的数";
  const Case cases[] = {
      {set_outcome(tolva::check_auth_setting("ask")), R"(ok: "ask")"},
      {set_outcome(tolva::check_auth_setting("Ask")),
       "refused: auth 只能是 allow / ask / password"},
      {set_outcome(tolva::check_auth_setting(1)), "refused: auth 只能是 allow / ask / password"},
      {set_outcome(tolva::parse_port_setting(json::parse("0"))), "ok: 0"},
      {set_outcome(tolva::parse_port_setting(json::parse("65535"))), "ok: 65535"},
      {set_outcome(tolva::parse_port_setting(json::parse("65536"))), port},
      {set_outcome(tolva::parse_port_setting(json::parse("-1"))), port},
      {set_outcome(tolva::parse_port_setting(json::parse("1.0"))), port},
      {set_outcome(tolva::parse_port_setting(json::parse("\"80\""))), port},
      {set_outcome(tolva::parse_term_keep_setting(json::parse("0"))), "ok: 0.0"},
      {set_outcome(tolva::parse_term_keep_setting(json::parse("10080"))), "ok: 10080.0"},
      {set_outcome(tolva::parse_term_keep_setting(json::parse("2.5"))), "ok: 2.5"},
      {set_outcome(tolva::parse_term_keep_setting(json::parse("10080.5"))), keep},
      {set_outcome(tolva::parse_term_keep_setting(json::parse("-1"))), keep},
      {set_outcome(tolva::parse_term_keep_setting(json::parse("null"))), keep},
      {set_outcome(tolva::check_exports_shape(json::parse("[]"))), "ok"},
      {set_outcome(tolva::check_exports_shape(json::parse("{}"))),
       R"(refused: exports 要是 [{"path": …, "readonly": …}] 这样的数组)"},
      {set_outcome(tolva::check_audio_mode("talk")), "ok"},
      {set_outcome(tolva::check_audio_mode("speak")), "refused: 不认得 speak（listen / talk）"},
      {set_outcome(tolva::check_present_what("dir:/srv")), "ok"},
      {set_outcome(tolva::check_present_what("dir:")),
       "refused: 不认得 dir:（camera / screen / dir:路径）"},
      {set_outcome(tolva::check_present_what("Screen")),
       "refused: 不认得 Screen（camera / screen / dir:路径）"},
      {set_outcome(tolva::check_account_act("send_code")), "ok"},
      {set_outcome(tolva::check_account_act("signup")), "refused: 不认识的账号操作 signup"},
      {tolva::allow_setting_refused().text(),
       "授权名单去掉了（按 ID "
       "放行不安全）：同一账号的设备输一次本机的固定密码就全部能用，别的设备输"
       "密码或这边点允许"},
      {tolva::port_busy(31000, vq::Error::msg("Address already in use (os error 98)")).text(),
       "UDP 口 31000 用不了：Address already in use (os error 98)（被别的程序占着？）"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SettingsSet, KeyMember) {
  struct Case {
    const char* value;
    std::optional<tolva::KeyAction> action;
    std::string import_text;
  };
  const Case cases[] = {
      {R"("gen")", tolva::KeyAction::gen, ""},
      {R"("clear")", tolva::KeyAction::clear, ""},
      {R"("export")", tolva::KeyAction::export_key, ""},
      {R"({"import":"ssh-ed25519 AAAA"})", tolva::KeyAction::import_key, "ssh-ed25519 AAAA"},
      {R"({"import":5})", tolva::KeyAction::import_key, ""},
      {R"("Gen")", std::nullopt,
       R"(key 只能是 gen / clear / export / {"import": …}，不认识 "Gen")"},
      {R"({"x":1})", std::nullopt,
       R"(key 只能是 gen / clear / export / {"import": …}，不认识 {"x":1})"},
  };
  for (const auto& c : cases) {
    const auto got = tolva::parse_key_setting(json::parse(c.value));
    if (c.action) {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->action, *c.action);
      EXPECT_EQ(got->import_text, c.import_text);
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(got.error().text(), c.import_text);
    }
  }
}

TEST(SettingsSet, PasswordTextIsNormalisedOrRefused) {
  const std::string hint =
      "密码里有中文或别的文字，多半是中文输入法打出来的（密码框只显示圆点，看不出来）：切到英文输入"
      "法再输";
  struct Case {
    const char* in;
    std::string out;  // empty with refused
    bool refused;
  };
  const Case cases[] = {
      {"", "", false},
      {"abc 123!~", "abc 123!~", false},
      {"ａｂｃ１２３！～", "abc123!~", false},  // full-width forms
      {"a\u3000b", "a b", false},               // ideographic space
      {"密码", "", true},
      {"tab\there", "", true},
      {"\xff", "", true},
  };
  for (const auto& c : cases) {
    const auto got = tolva::check_password_text(c.in);
    if (c.refused) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().text(), hint);
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out);
    }
  }
}

}  // namespace
