// The records and tables of peer authentication without a connection: temporary passwords,
// hexadecimal text, typed passwords, the policy, service keys, keys.json and the lock-out.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_lockout.hpp"
#include "tolva/auth/auth_otp.hpp"
#include "tolva/auth/auth_policy.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/auth/service_key.hpp"
#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva;
namespace fs = std::filesystem;

void records_write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string records_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TemporaryPassword, ByteMapping) {
  struct Case {
    std::uint8_t byte;
    char want;
  };
  const std::vector<Case> cases = {{0, '2'},   {55, '2'}, {110, '2'}, {54, 'Z'},
                                   {255, 'E'}, {1, '3'},  {8, 'a'},   {35, 'E'}};
  for (const Case& c : cases) {
    const std::uint8_t b[1] = {c.byte};
    EXPECT_EQ(otp_from_bytes(b), std::string(1, c.want)) << int(c.byte);
  }
  for (int i = 0; i < 50; ++i) {
    const std::string otp = generate_otp().value();
    ASSERT_EQ(otp.size(), 6u);
    EXPECT_EQ(otp.find_first_of("01ilIoO"), std::string::npos) << otp;
  }
}

TEST(HexText, DecodingAndErrors) {
  struct Case {
    std::string text;
    std::string want;  // lower-case hex of the bytes, or the error
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"00ff", "00ff"},
      {"ABcd", "abcd"},
      {"abc", "十六进制长度不对"},
      {"0g", "不是十六进制"},
      {"gg", "不是十六进制"},
      {"\xc3\xa9", "不是十六进制"},  // one non-ASCII character
  };
  for (const Case& c : cases) {
    auto got = decode_hex(c.text);
    EXPECT_EQ(got ? to_hex(*got) : got.error().text(), c.want) << c.text;
  }
}

TEST(TypedPassword, Normalised) {
  const std::string refused =
      "密码里有中文或别的文字，多半是中文输入法打出来的（密码框只显示圆点，看不出来）："
      "切到英文输入法再输";
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc 123~", "abc 123~"},
      {"\xef\xbd\x81\xef\xbc\x91\xe3\x80\x80\xef\xbd\x9e", "a1 ~"},  // ａ１　～
      {"密码", refused},
      {"tab\there", refused},
      {"\xff", refused},
  };
  for (const Case& c : cases) {
    auto got = normalize_password(c.text);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.text;
  }
}

TEST(PasswordKey, DerivationAndMac) {
  const std::vector<std::uint8_t> salt = {1, 2, 3};
  EXPECT_EQ(derive_password_key("pw", salt, 0), derive_password_key("pw", salt, 1));
  EXPECT_NE(derive_password_key("pw", salt, 1), derive_password_key("pw", salt, 2));
  // RFC 7914 section 11 vector of PBKDF2-HMAC-SHA256 (first 32 bytes).
  const std::string s = "salt";
  EXPECT_EQ(to_hex(derive_password_key("passwd", std::vector<std::uint8_t>(s.begin(), s.end()), 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");

  const Key32 k = derive_password_key("pw", salt, 1);
  const std::vector<std::uint8_t> nonce(32, 1);
  const std::vector<std::uint8_t> exported(32, 2);
  const std::string fp(64, 'f');
  const Bytes input = password_mac_input(fp, nonce, exported);
  EXPECT_EQ(input.size(), 13u + 64u + 32u + 32u);
  EXPECT_EQ(std::string(input.begin(), input.begin() + 13), kPasswordProofLabel);
  EXPECT_EQ(key_proof_input(fp, nonce, exported).size(), 17u + 64u + 32u + 32u);
  const Key32 tag = password_mac(k, fp, nonce, exported);
  EXPECT_TRUE(verify_password_mac(k, fp, nonce, exported, tag));
  EXPECT_FALSE(verify_password_mac(k, fp, nonce, exported, std::span(tag).first(31)));
  EXPECT_FALSE(verify_password_mac(k, fp, nonce, exported, {}));
  const std::vector<std::uint8_t> other_export(32, 3);
  EXPECT_FALSE(verify_password_mac(k, fp, nonce, other_export, tag));
}

TEST(PasswordKey, HashMadeOnThePoolVerifies) {
  boost::asio::io_context io;
  PasswordPool pool;
  auto made =
      boost::asio::co_spawn(io, make_password_hash("secret", pool), boost::asio::use_future);
  io.run();
  const PwHash hash = made.get().value();
  EXPECT_EQ(hash.salt.bytes.size(), 16u);
  EXPECT_EQ(hash.iters, 100000u);
  const Key32 key = derive_password_key("secret", hash.salt.bytes, 100000);
  EXPECT_EQ(hash.key.bytes, Bytes(key.begin(), key.end()));
  const nlohmann::ordered_json written = serialize_pw_hash(hash);
  EXPECT_EQ(written.dump(), R"({"salt":")" + to_hex(hash.salt.bytes) +
                                R"(","iters":100000,"key":")" + to_hex(key) + R"("})");
}

TEST(AuthPolicyFile, Parsing) {
  struct Case {
    std::string name;
    std::string json;
    bool password, click, otp;
    std::string warn;  // expected WARN line, empty for none
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", false, false, false, ""},
      {"not an object", "[1]", false, false, false, ""},
      {"ask", R"({"auth":"ask"})", false, true, false, ""},
      {"password", R"({"auth":"password"})", true, false, true, ""},
      {"password, accept_password off", R"({"auth":"password","accept_password":false})", false,
       false, false, ""},
      {"explicit otp", R"({"auth":"allow","accept_otp":true})", false, false, true, ""},
      {"unknown mode", R"({"auth":"Password"})", false, false, false,
       "tolva.json 的 auth 不认识：Password（只认 allow / ask / password），按授权名单"},
  };
  for (const Case& c : cases) {
    vq::test::LogCapture log;
    const AuthPolicy p = parse_auth_settings(nlohmann::json::parse(c.json));
    EXPECT_EQ(p.accept_password, c.password) << c.name;
    EXPECT_EQ(p.accept_click, c.click) << c.name;
    EXPECT_EQ(p.accept_otp, c.otp) << c.name;
    EXPECT_FALSE(p.password.has_value()) << c.name;
    if (c.warn.empty()) {
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << c.name << log.text();
    } else {
      EXPECT_TRUE(log.has("warning " + c.warn)) << c.name << log.text();
    }
  }

  const AuthPolicy p = parse_auth_settings(nlohmann::json::parse(R"({
    "features": {"shell": true, "desktop": false, "call": "yes"},
    "password": {"salt": "00", "iters": 5},
    "allow": {"a": ["desktop"]},
    "name": "书房"})"));
  EXPECT_TRUE(feature_enabled(p, "shell"));
  EXPECT_FALSE(feature_enabled(p, "desktop"));
  EXPECT_TRUE(feature_enabled(p, "call"));
  EXPECT_FALSE(feature_enabled(p, "ping"));
  EXPECT_FALSE(p.password.has_value()) << "a password with a missing field";
  EXPECT_EQ(p.allow.at("a"), std::vector<std::string>{"desktop"});
  EXPECT_EQ(host_display_name(p), "书房");
  EXPECT_EQ(default_features(p).dump(),
            R"({"call":true,"clip":true,"desktop":false,"exit":false,"file":true,"fwd":false,)"
            R"("joy":false,"mount":false,"serial":false,"shell":true,"usb":false,"vpn":false})");
  EXPECT_EQ(default_features(AuthPolicy{}).dump(),
            R"({"call":true,"clip":true,"desktop":true,"exit":false,"file":true,"fwd":false,)"
            R"("joy":false,"mount":false,"serial":false,"shell":false,"usb":false,"vpn":false})");

  const std::vector<std::pair<std::string, std::string>> labels = {
      {"desktop", "远程桌面"},
      {"exit", "经本机上网（出口）"},
      {"usb", "USB 设备"},
      {"joy", "手柄遥控"},
      {"present", "给你看东西（摄像头、屏幕、目录）"},
      {"wake", "网络唤醒"},
      {"power", "电源键"},
      {"ping", "ping"}};
  for (const auto& [service, label] : labels) EXPECT_EQ(service_label(service), label);
}

vq::msg::req::Desktop desktop(std::string display) {
  vq::msg::req::Desktop d;
  d.display = std::move(display);
  return d;
}

TEST(ServiceKey, EveryRequestVariant) {
  namespace r = vq::msg::req;
  using vq::msg::Req;
  struct Case {
    Req req;
    std::string key;
  };
  const std::vector<Case> cases = {
      {r::Shell{}, "shell"},
      {r::Pty{}, "shell"},
      {r::Term{}, "shell"},
      {r::Spawn{}, "shell"},
      {r::Fwd{}, "fwd"},
      {r::Get{}, "file"},
      {r::Put{}, "file"},
      {r::List{}, "file"},
      {r::Rm{}, "file"},
      {r::Clip{}, "clip"},
      {r::Vpn{"a", "b", false}, "vpn"},
      {r::Vpn{"a", "b", true}, "exit"},
      {r::Fs{}, "mount"},
      {r::Gui{}, "desktop"},
      {r::Desktop{}, "desktop"},
      {desktop("screen"), "desktop"},
      {desktop("camer"), "desktop"},
      {desktop("camera"), "call"},
      {desktop("camera2"), "call"},
      {desktop("relay:"), "meet"},
      {desktop("relay:room:7:screen"), "meet"},
      {r::Link{}, "link"},
      {r::Joy{}, "joy"},
      {r::Audio{}, "call"},
      {r::Present{}, "present"},
      {r::Meet{}, "meet"},
      {r::Ping{}, "ping"},
      {r::Auth{}, "auth"},
      {r::Web{}, "web"},
      {r::Serial{}, "serial"},
      {r::Usb{}, "usb"},
      {r::Wake{}, "wake"},
      {r::Power{}, "power"},
  };
  std::vector<bool> seen(std::variant_size_v<Req::variant>, false);
  for (const Case& c : cases) {
    EXPECT_EQ(service_key(c.req), c.key) << Req::variant_names[c.req.index()];
    seen[c.req.index()] = true;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << Req::variant_names[i];
}

TEST(ClientKeysFile, ReadingAndLayout) {
  const std::string key64(64, 'a');
  struct Case {
    std::string name;
    std::string text;
    std::size_t entries;
  };
  const std::vector<Case> cases = {
      {"one entry", R"({"p":{"salt":"s!","iters":5,"key":"AB","extra":1}})", 1},
      {"salt is only text", R"({"p":{"salt":"not hex","iters":5,"key":"ab"}})", 1},
      {"odd key", R"({"p":{"salt":"00","iters":5,"key":"abc"}})", 0},
      {"key not hex", R"({"p":{"salt":"00","iters":5,"key":"zz"}})", 0},
      {"iters missing", R"({"p":{"salt":"00","key":"ab"}})", 0},
      {"negative iters", R"({"p":{"salt":"00","iters":-1,"key":"ab"}})", 0},
      {"iters above 32 bits", R"({"p":{"salt":"00","iters":4294967296,"key":"ab"}})", 0},
      {"trailing text", R"({} x)", 0},
      {"not an object", R"([])", 0},
  };
  for (const Case& c : cases) {
    std::optional<ClientKeys> got = parse_client_keys(c.text);
    EXPECT_EQ(got ? got->size() : 0u, c.entries) << c.name;
  }

  vq::test::TempDir dir;
  auto state = make_auth_state(dir.path(), Config{});
  save_client_keys(*state);
  EXPECT_EQ(records_read_text(dir.path() / "keys.json"), "{}\n");
  remember_client_key(*state, "123", ClientKey{"0A", 100000, Bytes{0xab, 0x01}});
  EXPECT_EQ(records_read_text(dir.path() / "keys.json"),
            "{\n  \"123\": {\n    \"salt\": \"0A\",\n    \"iters\": 100000,\n    \"key\": "
            "\"ab01\"\n  }\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "keys.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_client_keys(dir.path()).at("123"), (ClientKey{"0A", 100000, Bytes{0xab, 0x01}}));

  // A save that cannot write keeps the table and says so.
  vq::test::LogCapture log;
  state->dir = dir.path() / "gone";
  save_client_keys(*state);
  EXPECT_NE(
      log.text().find("记着的密码没存上（" + (dir.path() / "gone" / "keys.json").string() + "）："),
      std::string::npos)
      << log.text();
  EXPECT_TRUE(remembered_key_for(state.get(), "123").has_value());
}

TEST(LockOut, PerIdentityWithExpiry) {
  vq::test::TempDir dir;
  auto state = make_auth_state(dir.path(), Config{});
  AuthClock::time_point now = AuthClock::now();
  state->now = [&] { return now; };

  for (int i = 0; i < 4; ++i) note_auth_failure(*state, "a");
  EXPECT_FALSE(is_locked_out(*state, "a"));
  note_auth_failure(*state, "a");
  EXPECT_TRUE(is_locked_out(*state, "a"));
  EXPECT_FALSE(is_locked_out(*state, "b")) << "keys are independent";

  now += std::chrono::milliseconds(59'900);
  EXPECT_TRUE(is_locked_out(*state, "a")) << "whole seconds: 59.9 s is 59";
  now += std::chrono::milliseconds(100);
  EXPECT_FALSE(is_locked_out(*state, "a"));
  note_auth_failure(*state, "a");
  EXPECT_EQ(state->failures.at("a").count, 1u) << "counting starts again";

  for (int i = 0; i < 2; ++i) note_auth_failure(*state, "a");
  clear_auth_failures(*state, "a");
  for (int i = 0; i < 3; ++i) note_auth_failure(*state, "a");
  EXPECT_FALSE(is_locked_out(*state, "a")) << "a success cleared the earlier three";
}

TEST(LockOut, GuessBudgetAcrossIdentities) {
  vq::test::TempDir dir;
  auto state = make_auth_state(dir.path(), Config{});
  AuthClock::time_point now = AuthClock::now();
  state->now = [&] { return now; };

  for (std::size_t i = 0; i < kGuessBudget; ++i) {
    ASSERT_FALSE(try_reserve_guess(*state).has_value()) << i;
    release_guess(*state, /*failed=*/true);
    now += std::chrono::seconds(1);
  }
  // The oldest failure is 20 s old: the next proof waits the 40 s until it leaves the minute.
  std::optional<AuthClock::duration> wait = try_reserve_guess(*state);
  ASSERT_TRUE(wait.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), 40);
  now += std::chrono::seconds(40);
  EXPECT_FALSE(try_reserve_guess(*state).has_value());
  release_guess(*state, /*failed=*/false);

  // Proofs being checked hold their place too.
  now += std::chrono::seconds(120);
  for (std::size_t i = 0; i < kGuessBudget; ++i) ASSERT_FALSE(try_reserve_guess(*state)) << i;
  EXPECT_TRUE(try_reserve_guess(*state).has_value());
  release_guess(*state, false);
  EXPECT_FALSE(try_reserve_guess(*state).has_value());
}

TEST(LockOut, BudgetsOfSourceAddressesAndOfRememberedDevices) {
  vq::test::TempDir dir;
  auto state = make_auth_state(dir.path(), Config{});
  AuthClock::time_point now = AuthClock::now();
  state->now = [&] { return now; };
  auto guess = [&](const Guesser& who) {
    if (try_reserve_guess(*state, who)) return false;
    release_guess(*state, /*failed=*/true, who);
    return true;
  };

  // Guessers at one address, with a fresh certificate each, use up that address's budget only.
  const Guesser attacker{"10.0.0.66", ""};
  for (std::size_t i = 0; i < kAddrGuessBudget; ++i) ASSERT_TRUE(guess(attacker)) << i;
  EXPECT_TRUE(try_reserve_guess(*state, attacker).has_value());
  EXPECT_TRUE(guess(Guesser{"10.0.0.67", ""})) << "a neighbour still gets its turn";

  // From enough addresses they fill the budget of all peers together...
  for (std::size_t i = 0; i + kAddrGuessBudget + 1 < kGuessBudget; ++i) {
    ASSERT_TRUE(guess(Guesser{"10.0.1." + std::to_string(i), ""})) << i;
  }
  EXPECT_TRUE(try_reserve_guess(*state, Guesser{"10.0.2.1", ""}).has_value());
  // ...but not the one of a remembered device that proved a password before.
  const Guesser own{"10.0.0.66", std::string(64, 'd')};
  for (std::size_t i = 0; i < kOwnGuessBudget; ++i) ASSERT_TRUE(guess(own)) << i;
  EXPECT_TRUE(try_reserve_guess(*state, own).has_value()) << "held to its own budget";

  // A minute later everything is free again and no entry is left over.
  now += kGuessWindow;
  EXPECT_FALSE(try_reserve_guess(*state, attacker).has_value());
  release_guess(*state, /*failed=*/false, attacker);
  EXPECT_TRUE(state->guesses_by_addr.empty());
  EXPECT_TRUE(state->guesses_by_device.empty());
  EXPECT_TRUE(state->guesses.failures.empty());
}

TEST(LockOut, OwnBudgetOnlyForRememberedDevicesThatProvedAPassword) {
  struct Case {
    const char* name;
    bool proved;
    std::function<bool(const std::string&)> remembered;
    bool want;
  };
  const std::string fp(64, 'a');
  const Case cases[] = {
      {"proved and remembered", true, [&](const std::string& k) { return k == fp; }, true},
      {"never proved", false, [](const std::string&) { return true; }, false},
      {"proved, not in peer memory", true, [](const std::string&) { return false; }, false},
      {"proved, no peer memory", true, nullptr, false},
  };
  for (const Case& c : cases) {
    vq::test::TempDir dir;
    auto state = make_auth_state(dir.path(), Config{});
    state->remembered_device = c.remembered;
    if (c.proved) note_device_proved_password(*state, fp);
    EXPECT_EQ(password_proved_before(*state, fp), c.want) << c.name;
    EXPECT_FALSE(password_proved_before(*state, std::string(64, 'b'))) << c.name;
  }
}

TEST(LockOut, SourceAddressKeys) {
  using vq::net::udp;
  auto at = [](const char* ip) { return udp::endpoint(boost::asio::ip::make_address(ip), 4000); };
  struct Case {
    udp::endpoint a;
    udp::endpoint b;
    bool same;
  };
  const Case cases[] = {
      {at("10.1.2.3"), udp::endpoint(at("10.1.2.3").address(), 5), true},
      {at("10.1.2.3"), at("::ffff:10.1.2.3"), true},
      {at("10.1.2.3"), at("10.1.2.4"), false},
      // One host's /64 is one address.
      {at("2001:db8:1:2::1"), at("2001:db8:1:2:ffff:1:2:3"), true},
      {at("2001:db8:1:2::1"), at("2001:db8:1:3::1"), false},
      // Every relayed connection arrives from a route address of its own.
      {vq::net::route_addr(7), vq::net::route_addr(8), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guess_addr_key(c.a) == guess_addr_key(c.b), c.same)
        << guess_addr_key(c.a) << " / " << guess_addr_key(c.b);
  }
  EXPECT_EQ(guess_addr_key(at("::ffff:10.1.2.3")), "10.1.2.3");
  EXPECT_EQ(guess_addr_key(at("2001:db8:1:2:3:4:5:6")), "2001:db8:1:2::/64");
}

TEST(AuthStateStart, LogLinesAndDefaults) {
  struct Case {
    std::string name;
    std::string config;
    std::map<std::string, std::vector<std::string>> allow;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"first start",
       R"({"auth":"password","accept_click":true,"accept_otp":true})",
       {},
       {"[info] 谁能连我：连接时允许、临时密码；点允许、临时密码进来的只能用：远程桌面、视频通话、"
        "文件、剪贴板（固定密码、密钥对什么都能用）"}},
      {"everything off",
       R"({"auth":"allow","features":{"desktop":false}})",
       {{"1", {}}, {"2", {"desktop"}}},
       {"[warning] tolva.json 里的授权名单（2 "
        "项：1、2）不再算了：同一账号的设备输一次本机的固定密码"
        "就全部能用，别的设备输密码或这边点允许",
        "[info] 谁能连我：都关着（只认 authorized_keys）；点允许、临时密码进来的只能用：视频通话、"
        "文件、剪贴板（固定密码、密钥对什么都能用）"}},
      {"not JSON", "{", {}, {"[info] 谁能连我：都关着（只认 authorized_keys）"}},
  };
  for (const Case& c : cases) {
    vq::test::TempDir dir;
    records_write_text(dir.path() / "tolva.json", c.config);
    Config config;
    config.allow = c.allow;
    config.name = "客厅";
    vq::test::LogCapture log;
    auto state = make_auth_state(dir.path(), config);
    for (const std::string& line : c.lines) {
      EXPECT_NE(log.text().find(line), std::string::npos) << c.name << "\n" << log.text();
    }
    if (c.allow.empty()) {
      EXPECT_EQ(log.text().find("warning"), std::string::npos) << c.name;
    }
    EXPECT_EQ(host_display_name(auth_policy(*state)), "客厅") << c.name;
    EXPECT_EQ(current_otp(*state).size(), 6u);
    const std::string before = current_otp(*state);
    std::string after = refresh_otp(*state);
    for (int i = 0; i < 3 && after == before; ++i) after = refresh_otp(*state);
    EXPECT_NE(after, before);
  }
}

TEST(WebClientName, Cleaning) {
  EXPECT_EQ(clean_claimed_name("a\x01"
                               "b\x7f"
                               "c\xc2\x85"
                               "d"),
            "abcd");
  EXPECT_EQ(clean_claimed_name("\n\t\r"), "");
  // Marks that would reorder the text shown around the name go too.
  EXPECT_EQ(clean_claimed_name("\u202egnp.exe\u202c\u2066x\u2069\u200e\u2028"), "gnp.exex");
  std::string long_name;
  for (int i = 0; i < 200; ++i) long_name += "名";
  std::string want;
  for (int i = 0; i < 120; ++i) want += "名";
  EXPECT_EQ(clean_claimed_name(long_name), want);
}

}  // namespace
