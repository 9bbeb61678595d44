// Tests of the settings and always-sync rewrites of tolva.json.
#include "tolva/daemon/cfg_rewrite.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class SettingsRewrite : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(file()) << text; }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path file() const { return dir_.path() / "tolva.json"; }

  vq::Result<json> set(const json& members, tolva::PasswordChange pw = tolva::KeepPassword{},
                       std::optional<std::uint16_t> port = std::nullopt,
                       std::optional<double> keep = std::nullopt,
                       std::optional<std::vector<tolva::ExportCfg>> exports = std::nullopt) {
    // The members as the settings command parses them; the validated values as it hands them on.
    tolva::SettingsChange change = tolva::parse_settings_change(members).change;
    change.port = port;
    change.term_keep = keep;
    change.exports = exports;
    vq::Result<tolva::RewrittenSettings> r = tolva::rewrite_settings_file(dir_.path(), change, pw);
    if (!r) return r.error();
    return r->after;
  }

  vq::test::TempDir dir_;
};

TEST_F(SettingsRewrite, MembersTable) {
  const tolva::PwHash hash{{{0xab, 0x01}}, 1000, {{0xff}}};
  struct Case {
    const char* name;
    json before;
    json set;
    tolva::PasswordChange pw;
    json after;  // the members checked; null: the member must be absent
  };
  const std::vector<Case> cases = {
      {"ask with otp derives password",
       {{"server", "s"}},
       {{"auth", "ask"}, {"accept_otp", true}},
       tolva::KeepPassword{},
       {{"accept_password", false},
        {"accept_click", true},
        {"accept_otp", true},
        {"auth", "password"}}},
      {"only click on a file without switches",
       {{"server", "s"}},
       {{"accept_click", true}},
       tolva::KeepPassword{},
       {{"accept_password", false},
        {"accept_click", true},
        {"accept_otp", false},
        {"auth", "ask"}}},
      {"removing the password writes the switches",
       {{"auth", "password"},
        {"accept_otp", false},
        {"accept_click", true},
        {"password", {{"salt", "00"}, {"iters", 1}, {"key", "00"}}}},
       json::object(),
       tolva::RemovePassword{},
       {{"accept_password", true},
        {"accept_click", true},
        {"accept_otp", false},
        {"auth", "ask"},
        {"password", nullptr}}},
      {"new password",
       {{"auth", "allow"}},
       json::object(),
       hash,
       {{"password", {{"iters", 1000}, {"key", "ff"}, {"salt", "ab01"}}}, {"auth", "password"}}},
      {"allow",
       {{"accept_otp", true}},
       {{"auth", "allow"}},
       tolva::KeepPassword{},
       {{"accept_password", false},
        {"accept_click", false},
        {"accept_otp", false},
        {"auth", "allow"}}},
      {"unknown auth and non-boolean switch",
       {{"auth", "ask"}},
       {{"auth", "everyone"}, {"accept_click", "yes"}},
       tolva::KeepPassword{},
       {{"accept_click", true}, {"auth", "ask"}}},
      {"name trimmed",
       {{"name", "old"}},
       {{"name", "  box  "}},
       tolva::KeepPassword{},
       {{"name", "box"}, {"auth", nullptr}}},
      {"blank name removed",
       {{"name", "old"}},
       {{"name", " \t"}},
       tolva::KeepPassword{},
       {{"name", nullptr}}},
      {"name not a text removed",
       {{"name", "old"}},
       {{"name", 5}},
       tolva::KeepPassword{},
       {{"name", nullptr}}},
      {"features merged",
       {{"features", "text"}},
       {{"features", {{"shell", true}, {"vpn", 1}}}},
       tolva::KeepPassword{},
       {{"features", {{"shell", true}}}}},
      {"features kept",
       {{"features", {{"desktop", false}}}},
       {{"features", {{"shell", true}}}},
       tolva::KeepPassword{},
       {{"features", {{"desktop", false}, {"shell", true}}}}},
      {"ui any value",
       {{"ui", {{"a", 1}}}},
       {{"ui", nullptr}},
       tolva::KeepPassword{},
       {{"ui", nullptr}}},
      {"assistant keeps the stored token",
       {{"assistant", {{"via", "1"}, {"host", "h"}, {"token", "secret"}}}},
       {{"assistant", {{"via", "2"}, {"token", ""}}}},
       tolva::KeepPassword{},
       {{"assistant", {{"via", "2"}, {"token", "secret"}}}}},
      {"assistant new token",
       {{"assistant", {{"token", "secret"}}}},
       {{"assistant", {{"token", "new"}}}},
       tolva::KeepPassword{},
       {{"assistant", {{"token", "new"}}}}},
      {"assistant without any token",
       {{"assistant", "x"}},
       {{"assistant", {{"via", "2"}, {"token", 5}}}},
       tolva::KeepPassword{},
       {{"assistant", {{"via", "2"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before.dump());
    vq::Result<json> r = set(c.set, c.pw);
    ASSERT_TRUE(r) << r.error().text();
    const json file = json::parse(read());
    EXPECT_EQ(*r, file);
    for (const auto& [key, value] : c.after.items()) {
      if (value.is_null() && key != "ui") {
        EXPECT_FALSE(file.contains(key)) << key;
      } else {
        EXPECT_EQ(file.value(key, json("(missing)")), value) << key;
      }
    }
  }
}

TEST_F(SettingsRewrite, ValidatedValuesAndTheirRemoval) {
  write(R"({"port":1,"exports":[{"path":"/a","readonly":false}]})");
  ASSERT_TRUE(set(json::object(), tolva::KeepPassword{}, 7000, 30.5,
                  std::vector<tolva::ExportCfg>{{"/srv", true}, {"~", false}}));
  EXPECT_EQ(
      json::parse(read()),
      json({{"port", 7000},
            {"term_keep", 30.5},
            {"exports",
             {{{"path", "/srv"}, {"readonly", true}}, {{"path", "~"}, {"readonly", false}}}}}));
  ASSERT_TRUE(
      set(json::object(), tolva::KeepPassword{}, 0, std::nullopt, std::vector<tolva::ExportCfg>{}));
  EXPECT_EQ(json::parse(read()), json({{"term_keep", 30.5}}));
}

// A member nobody knows survives; the file comes back sorted, two-space indented, one newline.
TEST_F(SettingsRewrite, LayoutAndUnknownMembers) {
  write("{\"zeta\": [1,{\"y\":2,\"x\":1}], \"alpha\":true,\"name\":\"n\"}");
  ASSERT_TRUE(set({{"name", "m"}}));
  EXPECT_EQ(read(), R"({
  "alpha": true,
  "name": "m",
  "zeta": [
    1,
    {
      "x": 1,
      "y": 2
    }
  ]
}
)");
}

TEST_F(SettingsRewrite, FileErrorsLeaveEverythingAsItWas) {
  const std::string path = file().string();
  {
    vq::Result<json> r = set({{"name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "读 " + path);
    EXPECT_FALSE(fs::exists(file()));
  }
  struct Case {
    std::string content;
    std::string message;
  };
  for (const Case& c :
       {Case{"[1,2]", path + " 不是一个 JSON 对象"}, Case{"{\"a\":", path + " 格式不对"}}) {
    write(c.content);
    vq::Result<json> r = set({{"name", "x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(read(), c.content);
  }
}

TEST_F(SettingsRewrite, ClipKeep) {
  write(R"({"a":1})");
  ASSERT_TRUE(tolva::save_clip_keep(dir_.path(), {"222", "111"}));
  EXPECT_EQ(json::parse(read()), json({{"a", 1}, {"clip_keep", {"222", "111"}}}));
  vq::Result<json> r = tolva::save_clip_keep(dir_.path(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, json({{"a", 1}}));
  EXPECT_EQ(json::parse(read()), json({{"a", 1}}));
}

}  // namespace
