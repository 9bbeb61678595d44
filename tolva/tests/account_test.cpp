// Tests of the account: the e-mail check, version and identity fields, account.json, the
// same-account rule, the status, and (inside a private network namespace) the login acts, the
// device list, the heartbeat and same-account checks against a loopback web service.
#include "tolva/account/account.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/tests/web_test_server.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tolva::Account;
using tolva::AccountNode;
using tolva::test::After;
using tolva::test::json_reply;
using tolva::test::Script;
using tolva::test::WebTestServer;

const char* const kFingerprint = "ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12ab12";

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/tolva-account-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

std::shared_ptr<const AccountNode> node_with_id(std::optional<std::string> id) {
  auto n = std::make_shared<AccountNode>();
  n->fingerprint = kFingerprint;
  n->my_id = [id] { return id; };
  return n;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> body) {
  auto fut = asio::co_spawn(io, std::move(body), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// The body of the request text the server saw.
json body_of(const std::string& request) {
  const std::size_t at = request.find("\r\n\r\n");
  if (at == std::string::npos || at + 4 == request.size()) return nullptr;
  return json::parse(request.substr(at + 4));
}

std::string line_of(const std::string& request) { return request.substr(0, request.find("\r\n")); }

// ---- pure parts ------------------------------------------------------------------------------

TEST(CheckEmail, TrimsAndLowerCases) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"  A@B.cn\t", "a@b.cn"},
      {"\u3000Foo.Bar@Example.COM\u00a0", "foo.bar@example.com"},
      {"ÄÖ@Ü.DE", "äö@ü.de"},
      // Full lower-casing: capital dotted I becomes i with a combining dot.
      {"\u0130@x.cn", "i\u0307@x.cn"},
      {"a.b@c..d", "a.b@c..d"},
  };
  for (const auto& [in, want] : good) {
    vq::Result<std::string> got = tolva::check_email(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  for (const char* bad :
       {"@x.cn", "a@", "a@b", "a@.b", "a@b.", "a@b@c.d", "a b@c.d", "", "a\u3000b@c.d"}) {
    vq::Result<std::string> got = tolva::check_email(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "邮箱不对") << bad;
  }
}

TEST(VersionNumber, Table) {
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"1.0.28", 1000280},  {"2.3.4-beta.7", 2003040},
      {"1", 1000000},       {"", 0},
      {"1.x.5", 1000050},   {"+1.-2.3", 1000000 /* cut at the "-" */},
      {"1.2.3.4", 1002030}, {"+-1.0.0", 0},
      {"+1.+2.3", 1002030}, {"99999999999999999999.1.0", 1000},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(tolva::version_number(text), want) << text;
  EXPECT_EQ(tolva::version_number(), 1000280);
}

TEST(DeviceIdentity, UuidAndBodies) {
  const std::string uuid = tolva::device_uuid(kFingerprint);
  EXPECT_EQ(uuid.size(), 24u);
  EXPECT_TRUE(uuid.ends_with("=="));
  EXPECT_NE(uuid, tolva::device_uuid(std::string(64, 'f')));

  EXPECT_EQ(tolva::email_login_body("a@b.cn", "", "123", uuid, "机").dump(),
            R"({"autoLogin":true,"deviceInfo":{"name":"机","os":"linux tolva","type":"client"},)"
            R"("id":"123","password":"","type":"account","username":"a@b.cn","uuid":")" +
                uuid + R"("})");
  tolva::PendingTfa mail{"a@b.cn", "阿", "s3", false};
  json by_mail = tolva::tfa_login_body(mail, "111", "123", uuid, "机");
  EXPECT_FALSE(by_mail.contains("tfaCode"));
  EXPECT_EQ(by_mail["verificationCode"], "111");
  EXPECT_EQ(by_mail["type"], "email_code");
  EXPECT_EQ(by_mail["username"], "阿");
  EXPECT_EQ(by_mail["secret"], "s3");
  mail.totp = true;
  json by_app = tolva::tfa_login_body(mail, "222", "123", uuid, "机");
  EXPECT_EQ(by_app["tfaCode"], "222");
  EXPECT_EQ(by_app["verificationCode"], "222");

  EXPECT_EQ(tolva::heartbeat_body("7", "u", "", {}).dump(),
            R"({"id":"7","modified_at":0,"uuid":"u","ver":1000280})");
  EXPECT_EQ(
      tolva::heartbeat_body("7", "u", "t", {1, 2}).dump(),
      R"({"access_token":"t","conns":[1,2],"id":"7","modified_at":0,"uuid":"u","ver":1000280})");
  EXPECT_EQ(tolva::sysinfo_body("h", "7", "me", "u").dump(),
            R"({"hostname":"h","id":"7","os":"linux tolva","username":"me","uuid":"u",)"
            R"("version":"tolva 1.0.28"})");
}

TEST(AccountFile, Reading) {
  struct Case {
    const char* text;
    std::optional<tolva::AccountFile> want;
  };
  const std::vector<Case> cases = {
      {R"({"api":"http://x","email":"a@b.cn","token":"t"})",
       tolva::AccountFile{"http://x", "a@b.cn", "t"}},
      {R"({"token":"t"})", tolva::AccountFile{"", "", "t"}},
      {R"({"email":"a@b.cn","extra":[1,{"k":2}],"zz":null})", tolva::AccountFile{"", "a@b.cn", ""}},
      {R"({"email":"a@b.cn","token":"t","token":"u"})", std::nullopt},
      {R"({"email":"a@b.cn","x":1,"x":2})", std::nullopt},
      {R"({"email":5,"token":"t"})", std::nullopt},
      {R"({"email":"a","token":null})", std::nullopt},
      {R"(["email"])", std::nullopt},
      {R"({"email":"a")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::parse_account_file(c.text), c.want) << c.text;
}

TEST(AccountFile, WrittenForm) {
  EXPECT_EQ(
      tolva::render_account_file({"http://127.0.0.1:1", "a@b.cn", "tok"}),
      "{\n  \"api\": \"http://127.0.0.1:1\",\n  \"email\": \"a@b.cn\",\n  \"token\": \"tok\"\n}");
  EXPECT_EQ(tolva::render_account_file({"", "", ""}), "{\n  \"email\": \"\"\n}");
  EXPECT_EQ(tolva::render_account_file({"", "阿@b.cn", ""}), "{\n  \"email\": \"阿@b.cn\"\n}");
}

TEST(SameAccountRule, Table) {
  auto rec = [](json id, json os, json owner) {
    return json{{"id", id}, {"os", os}, {"owner", owner}};
  };
  const json devices = json::array({
      rec("101", "windows tolva", "a@b.cn"),     // in
      rec(102, "tolva", "A@B.CN"),               // numeric id, owner in other case: in
      rec("103", "windows Tolva", "a@b.cn"),     // word in other case
      rec("104", "windows tolvax", "a@b.cn"),    // longer word
      rec(-105, "windows tolva", "a@b.cn"),      // negative
      rec(10.5, "windows tolva", "a@b.cn"),      // fractional
      rec("999", "windows tolva", "a@b.cn"),     // this device
      rec("106", "windows tolva", "c@b.cn"),     // other owner
      rec("107", "linux\u3000tolva", "a@b.cn"),  // ideographic space splits words: in
      rec(nullptr, "windows tolva", "a@b.cn"),   // no id
      rec("108", nullptr, "a@b.cn"),             // no os
      rec("109", "windows tolva", nullptr),      // no owner
      "not an object",
  });
  std::set<std::string> got;
  tolva::add_same_account_devices(devices, "a@b.cn", "999", got);
  EXPECT_EQ(got, (std::set<std::string>{"101", "102", "107"}));
  got.clear();
  tolva::add_same_account_devices(devices, "a@b.cn", "", got);
  EXPECT_TRUE(got.contains("999"));  // no own ID: nothing excluded
}

TEST(DeviceRecords, ShapeAndPages) {
  EXPECT_EQ(
      tolva::device_record(json{{"id", 5},
                                {"user_name", "a@b.cn"},
                                {"device_group_name", "g"},
                                {"note", nullptr},
                                {"status", 1},
                                {"extra", 1},
                                {"info", {{"device_name", "n"}, {"os", "o"}, {"username", "u"}}}})
          .dump(),
      R"({"group":"g","id":5,"name":"n","note":null,"os":"o","owner":"a@b.cn","status":1,"user":"u"})");
  EXPECT_EQ(
      tolva::device_record("x").dump(),
      R"({"group":null,"id":null,"name":null,"note":null,"os":null,"owner":null,"status":null,"user":null})");
  EXPECT_TRUE(tolva::want_next_page(json{{"total", 250}}, 100, 100, 1));
  EXPECT_FALSE(tolva::want_next_page(json{{"total", 250}}, 50, 250, 3));
  EXPECT_FALSE(tolva::want_next_page(json{{"total", 250}}, 0, 100, 2));
  EXPECT_FALSE(tolva::want_next_page(json{{"total", 9999}}, 100, 5000, 50));
  EXPECT_TRUE(tolva::want_next_page(json{{"total", 9999}}, 100, 4900, 49));
  for (json total : {json(-1), json(250.5), json("250"), json()}) {
    EXPECT_FALSE(tolva::want_next_page(json{{"total", total}}, 100, 100, 1)) << total;
  }
}

// ---- the state of a run, without the network ---------------------------------------------------

TEST(AccountStatus, NoFileThenARunningLoopSetsTheError) {
  TempDir dir;
  asio::io_context io;
  auto account = std::make_shared<Account>();
  EXPECT_EQ(account->status().dump(),
            R"({"beat_ago":null,"beat_err":"","email":"","logged_in":false,"ok":true})");
  account->load(dir.path, node_with_id(std::nullopt), "机", io.get_executor());
  EXPECT_EQ(account->status().dump(),
            R"({"beat_ago":null,"beat_err":"","email":"","logged_in":false,"ok":true})");
  EXPECT_EQ(account->api_base(), tolva::kBuiltInApi);
  io.run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(account->status()["beat_err"], "本机还没有 ID");
  EXPECT_FALSE(fs::exists(dir.path / "account.json"));
}

TEST(AccountStatus, FileLoginApiAndLogoutOffline) {
  TempDir dir;
  asio::io_context idle;  // the heartbeat loop never runs here
  asio::io_context io;
  write_file(dir.path / "account.json", R"({"api":"http://127.0.0.1:9///","token":"t","x":1})");
  auto account = std::make_shared<Account>();
  account->load(dir.path, node_with_id("555"), "机", idle.get_executor());
  EXPECT_EQ(account->api_base(), "http://127.0.0.1:9");
  EXPECT_EQ(account->status()["logged_in"], true);
  EXPECT_EQ(account->status()["email"], "");

  json devices = run(io, account->handle_request("signup", "", ""));
  EXPECT_EQ(devices.dump(), R"({"ok":false,"why":"不认识的账号操作 signup"})");
  EXPECT_EQ(run(io, account->handle_request("Login", "a@b.cn", "1")).dump(),
            R"({"ok":false,"why":"不认识的账号操作 Login"})");
  EXPECT_EQ(run(io, account->handle_request("login", "bad", "")).dump(),
            R"({"ok":false,"why":"邮箱不对"})");
  EXPECT_EQ(run(io, account->handle_request("login", "a@b.cn", " \t")).dump(),
            R"({"ok":false,"why":"没填验证码"})");
  EXPECT_EQ(run(io, account->handle_request("tfa", "", " ")).dump(),
            R"({"ok":false,"why":"没填两步验证码"})");
  EXPECT_EQ(run(io, account->handle_request("tfa", "", "1")).dump(),
            R"({"ok":false,"why":"没在两步验证（先用邮箱和验证码登录）"})");
  // No web service there: the logout still empties the token and rewrites the file.
  EXPECT_EQ(run(io, account->handle_request("logout", "", "")).dump(), R"({"ok":true})");
  EXPECT_EQ(read_file(dir.path / "account.json"),
            "{\n  \"api\": \"http://127.0.0.1:9///\",\n  \"email\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "account.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run(io, account->handle_request("devices", "", "")).dump(),
            R"({"ok":false,"why":"没登录"})");
  EXPECT_FALSE(run(io, account->is_same_account_device("555")));
}

TEST(AccountStatus, NoIdYetRefusesLoginsWithoutTheNetwork) {
  TempDir dir;
  asio::io_context idle;
  asio::io_context io;
  auto account = std::make_shared<Account>();
  account->load(dir.path, node_with_id(std::nullopt), "机", idle.get_executor());
  EXPECT_EQ(run(io, account->handle_request("send_code", "a@b.cn", "")).dump(),
            R"({"ok":false,"why":"本机还没有 ID（没连上服务器？）"})");
  EXPECT_EQ(run(io, account->handle_request("login", "a@b.cn", "1")).dump(),
            R"({"ok":false,"why":"本机还没有 ID（没连上服务器？）"})");
}

TEST(LiveConnections, IdsInOrder) {
  Account account;
  EXPECT_EQ(account.track_connection("a", {}), 1u);
  EXPECT_EQ(account.track_connection("b", {}), 2u);
  account.untrack_connection(1);
  account.untrack_connection(77);
  EXPECT_EQ(account.track_connection("c", {}), 3u);
  EXPECT_EQ(account.live_connection_ids(), (std::vector<std::uint32_t>{2, 3}));
}

// ---- against a loopback web service
// --------------------------------------------------------------

class AccountNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("TOLVA_CFG_NETNS") == nullptr) {
      GTEST_SKIP() << "no private network namespace (run tolva/tests/cfg_netns_test.sh)";
    }
  }

  void start(WebTestServer::Respond respond, std::string token = "",
             tolva::AccountTimings timings = {}) {
    server_ = std::make_unique<WebTestServer>(nullptr, std::move(respond));
    tolva::AccountFile file{"http://127.0.0.1:" + std::to_string(server_->port()) + "/",
                            token.empty() ? "" : "A@B.cn", std::move(token)};
    write_file(dir_.path / "account.json", tolva::render_account_file(file));
    account_ = std::make_shared<Account>(timings);
  }

  std::vector<std::string> requests_to(std::string_view path) const {
    std::vector<std::string> out;
    for (const std::string& r : server_->requests()) {
      if (line_of(r).find(std::string(" ") + std::string(path)) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }

  TempDir dir_;
  asio::io_context idle_;
  asio::io_context io_;
  std::unique_ptr<WebTestServer> server_;
  std::shared_ptr<Account> account_;
};

TEST_F(AccountNet, LoginWithCodeSavesTheFile) {
  start([](const std::string& req) {
    const json body = body_of(req);
    if (body.value("password", "") == "")
      return Script{json_reply(200, R"({"type":"email_otp_sent"})")};
    return Script{
        json_reply(200, R"({"type":"access_token","access_token":"T0K","user":{"name":"阿"}})")};
  });
  account_->load(dir_.path, node_with_id("555"), "机", idle_.get_executor());
  EXPECT_EQ(run(io_, account_->handle_request("send_code", " A@B.cn ", "")).dump(),
            R"({"ok":true,"sent":true})");
  EXPECT_EQ(run(io_, account_->handle_request("login", "A@B.cn", " 123456 ")).dump(),
            R"({"email":"a@b.cn","ok":true,"user":{"name":"阿"}})");
  const std::vector<std::string> logins = requests_to("/api/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_EQ(line_of(logins[0]), "POST /api/login HTTP/1.1");
  EXPECT_EQ(logins[0].find("Authorization"), std::string::npos);
  EXPECT_EQ(body_of(logins[0])["password"], "");
  EXPECT_EQ(body_of(logins[1])["password"], "123456");
  EXPECT_EQ(body_of(logins[1])["username"], "a@b.cn");
  EXPECT_EQ(body_of(logins[1])["uuid"], tolva::device_uuid(kFingerprint));
  const std::string base = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  EXPECT_EQ(read_file(dir_.path / "account.json"),
            "{\n  \"api\": \"" + base + "\",\n  \"email\": \"a@b.cn\",\n  \"token\": \"T0K\"\n}");
  EXPECT_EQ(account_->status()["logged_in"], true);
}

TEST_F(AccountNet, ServiceRefusalsAndUnknownTypes) {
  int n = 0;
  start([&n](const std::string&) {
    switch (n++) {
      case 0:
        return Script{json_reply(200, R"({"error":"太频繁了"})")};
      case 1:
        return Script{json_reply(500, "")};
      case 2:
        return Script{json_reply(401, R"({"msg":"不行"})")};
      case 3:
        return Script{json_reply(200, R"({"type":"tfa_check"})")};
      case 4:
        return Script{json_reply(200, R"({"x":1})")};
      default:
        return Script{json_reply(200, R"({"type":"access_token","access_token":""})")};
    }
  });
  account_->load(dir_.path, node_with_id("555"), "机", idle_.get_executor());
  auto why = [&](const char* act) {
    return run(io_, account_->handle_request(act, "a@b.cn", "1"))["why"].get<std::string>();
  };
  EXPECT_EQ(why("send_code"), "太频繁了");
  EXPECT_EQ(why("send_code"), "HTTP 500");
  EXPECT_EQ(why("send_code"), "不行");
  EXPECT_EQ(why("send_code"), "服务器回的不认识（tfa_check）");
  EXPECT_EQ(why("login"), "服务器回的不认识（）");
  EXPECT_EQ(why("login"), "服务器没给令牌");
  EXPECT_EQ(account_->status()["logged_in"], false);
}

TEST_F(AccountNet, TwoStepKeepsThePendingLoginAfterAWrongCode) {
  start([](const std::string& req) {
    const json body = body_of(req);
    if (body.value("type", "") == "account") {
      return Script{json_reply(
          200,
          R"({"type":"email_check","tfa_type":"tfa_check","secret":"S","user":{"name":"阿","email":"real@b.cn"}})")};
    }
    if (body.value("tfaCode", "") == "222222") {
      return Script{json_reply(200, R"({"type":"access_token","access_token":"T2"})")};
    }
    return Script{json_reply(400, R"({"error":"两步验证码不对"})")};
  });
  account_->load(dir_.path, node_with_id("555"), "机", idle_.get_executor());
  EXPECT_EQ(run(io_, account_->handle_request("login", "a@b.cn", "111111")).dump(),
            R"({"email":"real@b.cn","ok":true,"tfa":"totp"})");
  EXPECT_EQ(run(io_, account_->handle_request("tfa", "", "999999"))["why"], "两步验证码不对");
  ASSERT_TRUE(account_->pending_tfa());
  EXPECT_EQ(run(io_, account_->handle_request("tfa", "", "222222")).dump(),
            R"({"email":"a@b.cn","ok":true,"user":null})");
  EXPECT_FALSE(account_->pending_tfa());
  const std::vector<std::string> logins = requests_to("/api/login");
  ASSERT_EQ(logins.size(), 3u);
  const json third = body_of(logins[2]);
  EXPECT_EQ(third["type"], "email_code");
  EXPECT_EQ(third["secret"], "S");
  EXPECT_EQ(third["username"], "阿");
  EXPECT_EQ(third["verificationCode"], "222222");
}

json service_devices(int count) {
  json out = json::array();
  for (int i = 0; i < count; ++i) {
    out.push_back(
        json{{"id", std::to_string(1000 + i)},
             {"user_name", "a@b.cn"},
             {"info", {{"device_name", "d" + std::to_string(i)}, {"os", "windows tolva"}}}});
  }
  return out;
}

TEST_F(AccountNet, DevicesPageByPageAndA401DropsTheLogin) {
  const json all = service_devices(250);
  bool expired = false;
  start(
      [&](const std::string& req) {
        if (expired) return Script{json_reply(401, "{}")};
        const std::string line = line_of(req);
        const std::size_t at = line.find("current=");
        const int page = std::atoi(line.c_str() + at + 8);
        json data = json::array();
        for (int i = (page - 1) * 100; i < std::min(250, page * 100); ++i) data.push_back(all[i]);
        return Script{json_reply(200, json{{"data", data}, {"total", 250}}.dump())};
      },
      "T0K");
  account_->load(dir_.path, node_with_id("1000"), "机", idle_.get_executor());
  vq::Result<json> list = run(io_, account_->fetch_devices());
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ((*list)["devices"].size(), 250u);
  EXPECT_EQ((*list)["devices"][249]["id"], "1249");
  const std::vector<std::string> gets = server_->requests();
  ASSERT_EQ(gets.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(line_of(gets[i]), "GET /api/peers?current=" + std::to_string(i + 1) +
                                    "&pageSize=100&accessible=&status=1 HTTP/1.1");
    EXPECT_NE(gets[i].find("\r\nAuthorization: Bearer T0K\r\n"), std::string::npos);
  }

  // The set leaves out this device; a second ask within 5 s starts no refresh.
  EXPECT_TRUE(run(io_, account_->is_same_account_device("1001")));
  EXPECT_EQ(server_->requests().size(), 6u);
  EXPECT_FALSE(run(io_, account_->is_same_account_device("1000")));
  EXPECT_FALSE(run(io_, account_->is_same_account_device("fp:1001")));
  EXPECT_EQ(server_->requests().size(), 6u);

  expired = true;
  EXPECT_EQ(run(io_, account_->handle_request("devices", "", "")).dump(),
            R"({"ok":false,"why":"登录过期了，重新登录"})");
  EXPECT_EQ(account_->status()["logged_in"], false);
  EXPECT_EQ(read_file(dir_.path / "account.json").find("token"), std::string::npos);
  // The old set still answers until a refresh finds no login.
  EXPECT_TRUE(run(io_, account_->is_same_account_device("1001")));
  run(io_, account_->refresh_same_account());
  EXPECT_FALSE(run(io_, account_->is_same_account_device("1001")));
}

TEST_F(AccountNet, SlowServiceAnswersFalseWithinTheLimit) {
  tolva::AccountTimings fast;
  fast.refresh_wait = std::chrono::milliseconds(200);
  start([](const std::string&) { return Script{json_reply(200, "{}"), After::hold}; }, "T", fast);
  account_->load(dir_.path, node_with_id("1"), "机", idle_.get_executor());
  EXPECT_FALSE(run(io_, account_->is_same_account_device("2")));
  EXPECT_TRUE(account_->same_account_ids().empty());
}

TEST_F(AccountNet, HeartbeatCyclesAndConnections) {
  tolva::AccountTimings fast;
  fast.beat_idle = std::chrono::milliseconds(1500);
  fast.beat_busy = std::chrono::milliseconds(200);
  int sysinfo_answers = 0;
  start(
      [&](const std::string& req) {
        if (line_of(req).find("/api/sysinfo") != std::string::npos) {
          return Script{json_reply(sysinfo_answers++ == 0 ? 500 : 200, "{}")};
        }
        if (line_of(req).find("/api/peers") != std::string::npos) {
          return Script{json_reply(200, R"({"data":[],"total":0})")};
        }
        return Script{json_reply(200, "{}")};
      },
      "T0K", fast);
  account_->load(dir_.path, node_with_id("555"), "机", io_.get_executor());
  io_.run_for(std::chrono::milliseconds(300));
  // First cycle: the device list, the report (500), a heartbeat.
  std::vector<std::string> lines;
  for (const std::string& r : server_->requests()) lines.push_back(line_of(r));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("GET /api/peers"), std::string::npos);
  EXPECT_EQ(lines[1], "POST /api/sysinfo HTTP/1.1");
  EXPECT_EQ(lines[2], "POST /api/heartbeat HTTP/1.1");
  json beat = body_of(server_->requests()[2]);
  EXPECT_EQ(beat["access_token"], "T0K");
  EXPECT_FALSE(beat.contains("conns"));
  EXPECT_EQ(server_->requests()[2].find("Authorization"), std::string::npos);
  EXPECT_EQ(account_->status()["beat_ago"], 0);

  // A first connection wakes the loop at once; the report is sent again, once answered 200
  // it stops.
  account_->track_connection("peer", {});
  io_.run_for(std::chrono::milliseconds(700));
  const std::vector<std::string> beats = requests_to("/api/heartbeat");
  ASSERT_GE(beats.size(), 3u);
  EXPECT_EQ(body_of(beats[1])["conns"], json::array({1}));
  EXPECT_EQ(requests_to("/api/sysinfo").size(), 2u);
}

}  // namespace
