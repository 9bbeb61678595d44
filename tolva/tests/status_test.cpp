// Tests of the control `status` answer: auth mode, admission keys, denials, version keys.
#include "tolva/daemon/status.hpp"

#include <map>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/node_status.hpp"
#include "vq-net/version.hpp"

namespace {

using nlohmann::json;
using tolva::AdmissionSnapshot;
using tolva::StatusExtras;

const std::map<std::string, std::vector<std::string>> no_denials;

TEST(StatusTest, AuthModeAndAdmissionKeysOverAllCombinations) {
  struct Case {
    bool password_set;
    bool accept_otp;
    bool accept_click;
    const char* mode;
  };
  const Case cases[] = {
      {false, false, false, "allow"},   {false, false, true, "ask"},
      {false, true, false, "password"}, {false, true, true, "both"},
      {true, false, false, "password"}, {true, false, true, "both"},
      {true, true, false, "password"},  {true, true, true, "both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "password_set " << c.password_set << " accept_otp "
                                    << c.accept_otp << " accept_click " << c.accept_click);
    const AdmissionSnapshot admission{.otp = "482913",
                                      .password_set = c.password_set,
                                      .accept_otp = c.accept_otp,
                                      .accept_click = c.accept_click};
    EXPECT_EQ(tolva::auth_mode(admission), c.mode);
    const StatusExtras extras{admission, std::nullopt, std::nullopt, {}};
    const json answer = tolva::complete_status(json::object(), no_denials, extras);
    EXPECT_EQ(answer.at("auth_mode"), c.mode);
    EXPECT_EQ(answer.at("otp"), "482913");
    EXPECT_EQ(answer.at("accept_password"), c.accept_otp);  // never the fixed-password setting
    EXPECT_EQ(answer.at("accept_otp"), c.accept_otp);
    EXPECT_EQ(answer.at("accept_click"), c.accept_click);
    EXPECT_EQ(answer.at("password_set"), c.password_set);
  }
}

TEST(StatusTest, SourceRevisionIsSevenHexDigits) {
  const json answer = tolva::complete_status(json::object(), no_denials, {});
  EXPECT_EQ(answer.at("app_version"), "1.0.28");
  const std::string rev = answer.at("src_rev");
  EXPECT_TRUE(std::regex_match(rev, std::regex("[0-9a-f]{7}"))) << rev;
}

// Denials: only for entries with a text id, sorted, without repeats, left out when empty.
TEST(StatusTest, DeniedPerConnection) {
  const json peers = json::parse(R"([
    {"id":"111","name":"a"},
    {"id":"222","name":"b"},
    {"id":"333","name":"c"},
    {"id":7,"name":"d"},
    {"name":"e"},
    {"id":"fp:abc","name":"f"}
  ])");
  const std::map<std::string, std::vector<std::string>> denied{
      {"111", {"shell", "file", "shell", "clip", "file"}},
      {"222", {}},
      {"7", {"shell"}},
      {"fp:abc", {"pty"}},
  };
  json node = json::object();
  node["peers"] = peers;
  const json answer = tolva::complete_status(node, denied, {});
  const std::string expected_peers =
      R"([{"denied":["clip","file","shell"],"id":"111","name":"a"},{"id":"222","name":"b"},)"
      R"({"id":"333","name":"c"},{"id":7,"name":"d"},{"name":"e"},)"
      R"({"denied":["pty"],"id":"fp:abc","name":"f"}])";
  EXPECT_EQ(answer.at("peers").dump(), expected_peers);

  std::vector<std::string> asked;
  const tolva::DeniedLookup lookup = [&asked](std::string_view id) {
    asked.emplace_back(id);
    return std::vector<std::string>{};
  };
  EXPECT_EQ(tolva::complete_status(node, lookup, {}).at("peers"), peers);
  EXPECT_EQ(asked, (std::vector<std::string>{"111", "222", "333", "fp:abc"}));

  // The services used beside them, as `svcs`, by the same rules.
  tolva::StatusExtras extras;
  extras.used = [](std::string_view id) {
    return id == "111" ? std::vector<std::string>{"file", "desktop", "file"}
                       : std::vector<std::string>{};
  };
  EXPECT_EQ(
      tolva::complete_status(node, denied, extras).at("peers").at(0).dump(),
      R"({"denied":["clip","file","shell"],"id":"111","name":"a","svcs":["desktop","file"]})");
  EXPECT_FALSE(tolva::complete_status(node, denied, extras).at("peers").at(1).contains("svcs"));
}

// No admission state, update or service: the node's keys and the two version keys only.
TEST(StatusTest, MinimalAnswer) {
  const json answer =
      tolva::complete_status(vq::net::to_json_value(vq::net::NodeStatus{}), no_denials, {});
  EXPECT_EQ(answer.dump(),
            R"({"app_version":"1.0.28","bypass_fallbacks":0,"candidates":[],"fp":"","lan":[],)"
            R"("local":"","macs":{},"mapping_varies":false,"name":"","observed":[],"peers":[],)"
            R"("server":{"connected":false,"error":null,"id":null,"seen":null},"src_rev":")" +
                std::string(vq::src_rev()) + R"("})");
}

TEST(StatusTest, FullAnswer) {
  vq::net::NodeStatus status;
  status.macs = {{"111222333", {"0a:1b:2c:3d:4e:5f"}}};
  status.name = "书房";
  status.fp = "ff";
  status.local = "0.0.0.0:41000";
  status.server = {.connected = true, .id = "555666777", .seen = std::nullopt, .error = "断了"};
  status.candidates = {"192.168.1.20:41000"};
  status.observed = {{"relay-hk", "198.51.100.1:3478", "203.0.113.5:41000", 12.3, 4}};
  status.bypass = "以太网 192.168.1.20";
  vq::net::PathInfo lan_path;
  lan_path.id = 1;
  lan_path.addr = "192.168.1.30:41000";
  lan_path.kind = vq::net::PathKind::lan;
  lan_path.rtt_ms = 0.4;
  lan_path.selected = true;
  vq::net::ConnStatus laptop;
  laptop.id = "111222333";
  laptop.name = "laptop";
  laptop.outgoing = true;
  laptop.secs = 9;
  laptop.paths = {lan_path};
  laptop.punch = vq::net::PunchStats{1, std::nullopt, {{"198.51.100.7:1", 2, 0, std::nullopt}}};
  status.peers = {laptop};
  status.lan = {vq::net::LanPeer{"111222333", "laptop", "ab", "192.168.1.30:41000", std::nullopt}};
  const StatusExtras extras{
      .admission =
          AdmissionSnapshot{
              .otp = "482913", .password_set = true, .accept_otp = false, .accept_click = true},
      .update = json::parse(R"({"version":"1.0.29","current":"1.0.28","url":"u"})"),
      .service = json::parse(R"({"agent":{"session":1,"pid":4242}})"),
      .used = {},
  };
  const std::map<std::string, std::vector<std::string>> denied{{"111222333", {"shell"}}};

  const std::string expected =
      R"({"accept_click":true,"accept_otp":false,"accept_password":false,)"
      R"("app_version":"1.0.28","auth_mode":"both",)"
      R"("bypass":"以太网 192.168.1.20","bypass_fallbacks":0,)"
      R"("candidates":["192.168.1.20:41000"],"fp":"ff",)"
      R"("lan":[{"addr":"192.168.1.30:41000","fp":"ab","id":"111222333","name":"laptop"}],)"
      R"("local":"0.0.0.0:41000","macs":{"111222333":["0a:1b:2c:3d:4e:5f"]},)"
      R"("mapping_varies":false,"name":"书房",)"
      R"("observed":[{"age_s":4,"at":"198.51.100.1:3478","mapped":"203.0.113.5:41000",)"
      R"("observer":"relay-hk","rtt_ms":12.3}],"otp":"482913","password_set":true,)"
      R"("peers":[{"denied":["shell"],"id":"111222333","name":"laptop","outgoing":true,)"
      R"("paths":[{"addr":"192.168.1.30:41000","id":"1","kind":"lan","rtt_ms":0.4,)"
      R"("selected":true}],"punch":{"remotes":[{"addr":"198.51.100.7:1","rx":0,"tx":2}],)"
      R"("rounds":1},"secs":9}],)"
      R"("server":{"connected":true,"error":"断了","id":"555666777","seen":null},)"
      R"("service":{"agent":{"pid":4242,"session":1}},"src_rev":")" +
      std::string(vq::src_rev()) +
      R"(","update":{"current":"1.0.28","url":"u","version":"1.0.29"}})";
  EXPECT_EQ(tolva::complete_status(vq::net::to_json_value(status), denied, extras).dump(),
            expected);
}

}  // namespace
