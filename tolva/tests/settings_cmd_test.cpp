// The settings command over a temporary data directory: refusals and what stays done after them,
// the device key actions, the rewrite of tolva.json, the reply, and the exports that the
// file-system gate reads.
#include "tolva/daemon/settings_cmd.hpp"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_otp.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/tests/node_fixture.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace tolva {
namespace {

using nlohmann::json;

std::string settings_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void settings_write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SettingsCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_write_text(dir_.path() / "tolva.json", R"({"server":"a.invalid:1","server_fp":"00"})");
    state_ = make_auth_state(dir_.path(), Config{});
    ctx_ = std::make_unique<DaemonContext>(state_);
  }

  vq::Result<json> apply(std::optional<json> set) {
    boost::asio::io_context io;
    auto done =
        boost::asio::co_spawn(io, apply_settings(*ctx_, std::move(set)), boost::asio::use_future);
    io.run();
    return done.get();
  }
  json ok(std::optional<json> set) {
    vq::Result<json> r = apply(std::move(set));
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  std::string config_text() { return settings_read_text(dir_.path() / "tolva.json"); }

  vq::test::TempDir dir_;
  std::shared_ptr<AuthState> state_;
  std::unique_ptr<DaemonContext> ctx_;
};

TEST(SettingsCmd, WithoutStateTheDaemonIsNotUp) {
  DaemonContext without_state;
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, apply_settings(without_state, std::nullopt),
                                    boost::asio::use_future);
  io.run();
  vq::Result<json> r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "后台还没起来");
}

TEST(SettingsCmd, LocalPortOfStatusText) {
  EXPECT_EQ(local_port_of("1.2.3.4:5"), 5);
  EXPECT_EQ(local_port_of("[::]:40000"), 40000);
  EXPECT_EQ(local_port_of(""), 0);
  EXPECT_EQ(local_port_of("localhost:80"), 0);
}

TEST_F(SettingsCmdTest, RefusalsLeaveTheFileAlone) {
  const std::string allow_text =
      "授权名单去掉了（按 ID 放行不安全）：同一账号的设备输一次本机的固定密码就全部能用，"
      "别的设备输密码或这边点允许";
  struct Case {
    const char* set;
    std::string why;
  };
  const Case cases[] = {
      {R"({"port":70000})", "口要是 0～65535 的数"},
      {R"({"port":8080.0})", "口要是 0～65535 的数"},
      {R"({"port":"8080"})", "口要是 0～65535 的数"},
      {R"({"port":-1})", "口要是 0～65535 的数"},
      {R"({"port":65536})", "口要是 0～65535 的数"},
      {R"({"allow":null})", allow_text},
      {R"({"allow":{"1":["desktop"]}, "name":"x"})", allow_text},
      // auth is looked at before allow and password.
      {R"({"auth":"deny","allow":null,"password":"中文"})", "auth 只能是 allow / ask / password"},
      {R"({"key":"bogus"})", "key 只能是 gen / clear / export / {\"import\": …}，不认识 \"bogus\""},
      {R"({"key":{"other":1}})",
       "key 只能是 gen / clear / export / {\"import\": …}，不认识 {\"other\":1}"},
      {R"({"term_keep":10080.5})", "term_keep 要是 0～10080 的分钟数"},
      {R"({"term_keep":-1})", "term_keep 要是 0～10080 的分钟数"},
      {R"({"exports":{"path":"/srv"}})",
       "exports 要是 [{\"path\": …, \"readonly\": …}] 这样的数组"},
      {R"({"exports":[{"path":"rel/dir"}]})",
       "允许挂的目录要写绝对路径（或者 ~ 开头），不认识「rel/dir」"},
      {R"({"key":{"import":"not a key"}})",
       "不像导出的密钥：要 tolva-ed25519-private 开头的那一行（在已经有密钥的设备上「复制密钥」/ "
       "vqs key export）"},
  };
  const std::string before = config_text();
  const AuthPolicy policy = auth_policy(*state_);
  for (const Case& c : cases) {
    vq::Result<json> r = apply(json::parse(c.set));
    ASSERT_FALSE(r) << c.set;
    EXPECT_EQ(r.error().text(), c.why) << c.set;
    EXPECT_EQ(config_text(), before) << c.set;
  }
  EXPECT_EQ(auth_policy(*state_), policy);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "id_tolva"));
}

TEST_F(SettingsCmdTest, EarlierStepsStayDoneAfterARefusal) {
  const std::string otp = current_otp(*state_);
  ASSERT_FALSE(apply(json{{"otp", "refresh"}, {"port", 70000}}));
  EXPECT_NE(current_otp(*state_), otp);

  ASSERT_FALSE(apply(json{{"key", "gen"}, {"port", 70000}}));
  EXPECT_TRUE(load_private_key(dir_.path()).has_value());
}

TEST_F(SettingsCmdTest, DeviceKeyActions) {
  json r = ok(json{{"key", "gen"}});
  ASSERT_TRUE(r["key_public"].is_string());
  const std::string line = r["key_public"];
  EXPECT_TRUE(line.starts_with("tolva-ed25519 ")) << line;
  EXPECT_TRUE(r["key_set"].get<bool>());
  EXPECT_EQ(r["secret"], "key");
  EXPECT_TRUE(r["key_private"].is_null());
  const std::string file = settings_read_text(dir_.path() / "id_tolva");
  EXPECT_TRUE(std::regex_match(file, std::regex("tolva-ed25519-private [A-Za-z0-9+/]{111}=\n")))
      << file;

  // A second gen keeps the key.
  EXPECT_EQ(ok(json{{"key", "gen"}})["key_public"], line);

  // The private key only in the reply that asked for it.
  json exported = ok(json{{"key", "export"}});
  EXPECT_EQ(exported["key_private"], file.substr(0, file.size() - 1));
  EXPECT_TRUE(ok(std::nullopt)["key_private"].is_null());
  EXPECT_TRUE(ok(json::object())["key_private"].is_null());

  json cleared = ok(json{{"key", "clear"}});
  EXPECT_FALSE(cleared["key_set"].get<bool>());
  EXPECT_TRUE(cleared["key_public"].is_null());
  EXPECT_EQ(cleared["secret"], "none");
  EXPECT_TRUE(ok(json{{"key", "export"}})["key_private"].is_null());
  // Clearing when nothing is there is no error.
  ok(json{{"key", "clear"}});

  // The exported line brings the same key back, also spread over two lines.
  const std::string text = exported["key_private"];
  json imported =
      ok(json{{"key", {{"import", "tolva-ed25519-private\n" + text.substr(22) + " x"}}}});
  EXPECT_EQ(imported["key_public"], line);
  EXPECT_EQ(settings_read_text(dir_.path() / "id_tolva"), file);
}

TEST_F(SettingsCmdTest, RewriteKeepsUnknownKeysSortedWithTwoSpaces) {
  settings_write_text(
      dir_.path() / "tolva.json",
      R"({"zeta":{"b":1,"a":[true]},"server":"a.invalid:1","port":4000,"mine":"kept"})");
  json r = ok(json{{"name", "  My  Box "}, {"term_keep", 0}, {"port", 0}, {"ui", {{"k", 1}}}});
  EXPECT_EQ(config_text(),
            "{\n"
            "  \"mine\": \"kept\",\n"
            "  \"name\": \"My  Box\",\n"
            "  \"server\": \"a.invalid:1\",\n"
            "  \"term_keep\": 0.0,\n"
            "  \"ui\": {\n"
            "    \"k\": 1\n"
            "  },\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      true\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(r["name"], "My  Box");
  EXPECT_EQ(r["port"], 0);
  EXPECT_EQ(r["ui"], (json{{"k", 1}}));
  EXPECT_EQ(r["term_keep"], 0.0);
  EXPECT_EQ(ctx_->term_keep_minutes(), 0.0);
  EXPECT_TRUE(r["restart"].get<bool>());

  // A set that is not an object rewrites the same values and installs the file's policy again.
  const std::string before = config_text();
  json edited = json::parse(before);
  edited["accept_click"] = true;
  settings_write_text(dir_.path() / "tolva.json", edited.dump());
  ASSERT_FALSE(auth_policy(*state_).accept_click);
  const json again = ok(json("not an object"));
  EXPECT_EQ(config_text(), edited.dump(2) + "\n");
  EXPECT_TRUE(auth_policy(*state_).accept_click);
  EXPECT_EQ(again["auth"], "ask");
}

TEST_F(SettingsCmdTest, RestartOnlyForNameOrPortChanges) {
  // Port 0 when the file had none: nothing to restart for (the running name is empty here, so
  // the file holds no name either).
  EXPECT_FALSE(ok(json{{"port", 0}})["restart"].get<bool>());
  EXPECT_FALSE(ok(json{{"name", ""}, {"term_keep", 5}})["restart"].get<bool>());

  // A free port is probed and stored.
  boost::asio::io_context io;
  std::uint16_t free_port = 0;
  {
    auto s = vq::net::bind_udp_v6(io.get_executor(), 0);
    ASSERT_TRUE(s);
    free_port = s->local_endpoint().port();
  }
  json r = ok(json{{"port", free_port}});
  EXPECT_EQ(r["port"], free_port);
  EXPECT_TRUE(r["restart"].get<bool>());
  EXPECT_FALSE(ok(json{{"port", free_port}})["restart"].get<bool>());

  // A port another socket holds is refused.
  auto holder = vq::net::bind_udp_v6(io.get_executor(), 0);
  ASSERT_TRUE(holder);
  const std::uint16_t busy = holder->local_endpoint().port();
  vq::Result<json> refused = apply(json{{"port", busy}});
  ASSERT_FALSE(refused);
  const std::string why = refused.error().text();
  EXPECT_TRUE(why.starts_with("UDP 口 " + std::to_string(busy) + " 用不了：")) << why;
  EXPECT_TRUE(why.ends_with("（被别的程序占着？）")) << why;
}

TEST_F(SettingsCmdTest, FixedPasswordSetAndRemoved) {
  // Full-width letters and digits are stored as their ASCII text.
  json r = ok(json{{"password", "ｓｅｃｒｅｔ１"}});
  EXPECT_TRUE(r["password_set"].get<bool>());
  EXPECT_EQ(r["secret"], "password");
  EXPECT_EQ(r["auth"], "password");
  const AuthPolicy policy = auth_policy(*state_);
  ASSERT_TRUE(policy.password);
  EXPECT_EQ(policy.password->iters, 100000u);
  EXPECT_EQ(policy.password->salt.bytes.size(), 16u);
  const Key32 key =
      derive_password_key("secret1", policy.password->salt.bytes, policy.password->iters);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), policy.password->key.bytes.begin(),
                         policy.password->key.bytes.end()));
  const json stored = json::parse(config_text());
  EXPECT_EQ(stored["password"]["iters"], 100000);
  EXPECT_EQ(stored["auth"], "password");

  // Chinese characters: refused, nothing written.
  const std::string before = config_text();
  ASSERT_FALSE(apply(json{{"password", "密码"}}));
  EXPECT_EQ(config_text(), before);

  json removed = ok(json{{"password", ""}, {"auth", "ask"}});
  EXPECT_FALSE(removed["password_set"].get<bool>());
  EXPECT_EQ(removed["auth"], "ask");
  EXPECT_FALSE(json::parse(config_text()).contains("password"));
  EXPECT_FALSE(auth_policy(*state_).password.has_value());
}

TEST_F(SettingsCmdTest, ReplyShape) {
  settings_write_text(
      dir_.path() / "tolva.json",
      R"({"server":"a.invalid:1","name":"box","allow":{"1":["x"],"2":[]},)"
      R"("accept_otp":true,"accept_click":true,"accept_password":false,)"
      R"("assistant":{"via":"123","port":9,"token":"t"},"exports":[{"path":"/srv"}]})");
  const json r = ok(std::nullopt);
  for (const char* k : {"ok",
                        "dir",
                        "name",
                        "running_name",
                        "host",
                        "auth",
                        "accept_password",
                        "accept_click",
                        "accept_otp",
                        "password_set",
                        "key_set",
                        "secret",
                        "key_public",
                        "key_private",
                        "otp",
                        "features",
                        "allow_ignored",
                        "ui",
                        "assistant",
                        "server",
                        "term_keep",
                        "exports",
                        "home",
                        "port",
                        "local_port",
                        "restart"}) {
    EXPECT_TRUE(r.contains(k)) << k;
  }
  EXPECT_EQ(r.size(), 26u);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["dir"], dir_.path().string());
  EXPECT_EQ(r["name"], "box");
  EXPECT_EQ(r["running_name"], "");
  EXPECT_EQ(r["host"], device_name());
  // Read only: the state's policy came from an empty configuration.
  EXPECT_EQ(r["auth"], "allow");
  EXPECT_EQ(r["otp"], current_otp(*state_));
  EXPECT_EQ(r["features"].size(), kFeatures.size());
  EXPECT_EQ(r["allow_ignored"], 2);
  EXPECT_EQ(r["ui"], json::object());
  EXPECT_EQ(r["assistant"], (json{{"via", "123"}, {"port", 9}, {"has_token", true}}));
  EXPECT_EQ(r["server"], "a.invalid:1");
  EXPECT_EQ(r["exports"], json::parse(R"([{"path":"/srv"}])"));
  EXPECT_EQ(r["term_keep"], 30.0);
  EXPECT_EQ(r["local_port"], 0);
  // The file names a device the running node does not (yet) announce.
  EXPECT_TRUE(r["restart"].get<bool>());

  // After a rewrite the policy follows the file; accept_password mirrors accept_otp.
  const json after = ok(json{{"features", {{"shell", true}, {"desktop", "no"}}}});
  EXPECT_EQ(after["auth"], "both");
  EXPECT_EQ(after["accept_otp"], true);
  EXPECT_EQ(after["accept_password"], true);
  EXPECT_EQ(after["features"]["shell"], true);
  EXPECT_EQ(after["features"]["desktop"], true);

  const json allow = ok(json{{"auth", "allow"}});
  EXPECT_EQ(allow["auth"], "allow");
  EXPECT_EQ(allow["accept_password"], allow["accept_otp"]);
  EXPECT_EQ(json::parse(allow.dump()), allow);
}

// With a running node: its name and ID go into the key line, its port is reported and a set of
// that same port is not probed (the probe would find it taken by the node itself).
TEST_F(SettingsCmdTest, RunningNode) {
  using namespace vq::net;
  using vq::test::must;
  boost::asio::io_context io;
  TransportConfig transport = peer_transport_config(std::nullopt, std::nullopt);
  Identity identity = must(generate_identity());
  auto sock = must(VqSocket::make(must(bind_udp_v6(io.get_executor(), 0))));
  Endpoint endpoint =
      must(Endpoint::make(sock, must(server_config(identity, kPeerAlpn, transport))));
  NodeSettings settings;
  settings.name = "Living Room  PC";
  settings.data_dir = dir_.path() / "node";
  auto node = Node::make(settings, identity, endpoint, sock->state());
  node->set_my_id("123456789");
  const std::uint16_t port = must(endpoint.local_address()).port();

  std::optional<vq::Result<json>> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        json set = {{"key", "gen"}, {"port", port}};
        got = co_await apply_settings(*ctx_, std::move(set), node);
      },
      [&](std::exception_ptr) {
        endpoint.stop();
        io.stop();
      });
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().text();
  const json& r = **got;
  EXPECT_EQ(r["running_name"], "Living Room  PC");
  EXPECT_EQ(r["local_port"], port);
  EXPECT_EQ(r["port"], port);
  const std::string line = r["key_public"];
  EXPECT_TRUE(line.ends_with(" Living_Room_PC@123456789")) << line;
  EXPECT_EQ(line.size(), std::string("tolva-ed25519 ").size() + 44 + 1 + 24);
  // The file holds no name, so nothing but the port asks for a restart.
  EXPECT_TRUE(r["restart"].get<bool>());
}

// A peer that the local user allowed to mount, with file transfer off and mounts on, may mount
// only what is exported: the gate reads the exports that the last settings change set, at once.
class SettingsExportsTest : public test::LoopbackPair {
 protected:
  void SetUp() override {
    const json file = {{"server", "a.invalid:1"},
                       {"server_fp", "00"},
                       {"accept_click", true},
                       {"accept_otp", false},
                       {"features", {{"file", false}, {"mount", true}}}};
    settings_write_text(dir_.path() / "tolva.json", file.dump());
    for (const char* d : {"a", "b", "b/ro"}) std::filesystem::create_directories(root_.path() / d);
    Config config;
    config.exports = {ExportCfg{(root_.path() / "a").string(), false}};
    config_ = std::make_shared<const Config>(config);
    state_ = make_auth_state(dir_.path(), config);
    set_auth_policy(*state_, parse_auth_settings(file));
    ctx_ = std::make_unique<DaemonContext>(state_);
  }

  std::filesystem::path at(const char* d) const {
    return std::filesystem::canonical(root_.path() / d);
  }

  vq::test::TempDir dir_;
  vq::test::TempDir root_;
  SharedConfig config_;
  std::shared_ptr<AuthState> state_;
  std::unique_ptr<DaemonContext> ctx_;
};

TEST_F(SettingsExportsTest, GateFollowsEachChangeAtOnce) {
  const std::string a = (root_.path() / "a").string();
  const std::string b = (root_.path() / "b").string();
  const std::string ro = (root_.path() / "b/ro").string();
  const std::string home = home_dir().string();
  struct Step {
    std::optional<json> exports;  // none: no settings change before the request
    std::string path;
    std::optional<std::filesystem::path> served;  // none: refused as outside the exports
    bool readonly = false;
  };
  const std::vector<Step> steps = {
      // Before any change: the exports of the configuration the run started with.
      {std::nullopt, a, at("a")},
      {std::nullopt, b, std::nullopt},
      {json::array({{{"path", b}}, {{"path", ro}, {"readonly", true}}}), b, at("b"), true},
      {std::nullopt, ro, at("b/ro"), true},
      {std::nullopt, a, std::nullopt},
      // An emptied list leaves the home directory, not the configuration's list.
      {json::array(), "~", std::filesystem::canonical(home)},
      {std::nullopt, a, std::nullopt},
  };
  run([&]() -> boost::asio::awaitable<void> {
    Conns c = co_await connect();
    auto conn = std::make_shared<vq::net::PeerConn>(
        vq::msg::PeerInfo{"200000002", "笔记本", peers_.front().fp, {}}, std::string("200000002"),
        c.in, 0, false);
    record_click(state_, c.in, click_grant("mount", ""), "200000002");
    for (const Step& step : steps) {
      if (step.exports) {
        // Built apart: GCC 12 cannot keep a literal's array across the co_await.
        json change = {{"exports", *step.exports}};
        vq::Result<json> set = co_await apply_settings(*ctx_, std::move(change));
        CO_ASSERT(set);
      }
      FsGate gate = co_await fs_gate(state_, nullptr, conn, step.path, ctx_->storage.exports,
                                     config_, ctx_->blocking.get_executor());
      if (!step.served) {
        EXPECT_FALSE(gate.root) << step.path;
        CO_ASSERT(gate.error);
        EXPECT_TRUE(gate.error->message().ends_with(" 不在允许导出的目录里"))
            << step.path << ": " << gate.error->message();
        continue;
      }
      CO_ASSERT(gate.root);
      EXPECT_EQ(gate.root->path, *step.served) << step.path;
      EXPECT_EQ(gate.root->readonly, step.readonly) << step.path;
    }
  });
}

}  // namespace
}  // namespace tolva
