// The admission decision, the prompt texts and the judgement of policy changes and exports, as
// tables.
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "tolva/auth/auth_admit.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva;

AuthPolicy policy_of(bool password, bool otp, bool click) {
  AuthPolicy p;
  if (password)
    p.password = PwHash{HexBytes(std::vector<std::uint8_t>(16, 1)), 100000,
                        HexBytes(std::vector<std::uint8_t>(32, 2))};
  p.accept_otp = otp;
  p.accept_click = click;
  return p;
}

TEST(AdmitDecision, CodesFollowPolicyMethodsKeyAccountAndWeb) {
  struct Case {
    const char* what;
    AuthPolicy policy;
    std::string_view feature;
    std::uint8_t bits;
    bool key, same, web;
    int code;
  };
  const AuthPolicy nothing = policy_of(false, false, false);
  const AuthPolicy pw_click = policy_of(true, false, true);
  const AuthPolicy pw_only = policy_of(true, false, false);
  const AuthPolicy otp_only = policy_of(false, true, false);
  const AuthPolicy click_only = policy_of(false, false, true);
  const std::vector<Case> cases = {
      {"no way in, feature on", nothing, "file", 0, false, false, false, 1},
      {"no way in, clicked before", nothing, "file", kAdmitClick, false, false, false, 1},
      {"trusted key opens a feature that is off", nothing, "shell", 0, true, false, false, 0},
      {"trusted key of a web client counts for nothing", pw_click, "shell", 0, true, false, true,
       4},
      {"fixed password opens everything", pw_only, "shell", kAdmitPassword, false, false, false, 0},
      {"key bit opens everything", pw_only, "shell", kAdmitKey, false, false, false, 0},
      {"web client with password is held to features", pw_only, "shell", kAdmitPassword, false,
       false, true, 4},
      {"web client with password, feature on", pw_only, "file", kAdmitPassword, false, false, true,
       0},
      {"same account with otp opens shell", otp_only, "shell", kAdmitOtp, false, true, false, 0},
      {"other account with otp, password set", pw_only, "shell", kAdmitOtp, false, false, false, 3},
      {"other account with otp, no password", otp_only, "shell", kAdmitOtp, false, false, false, 4},
      {"same account, feature off, nothing proved", pw_only, "shell", 0, false, true, false, 2},
      {"approval only, feature off, password set", pw_click, "shell", kAdmitClick, false, false,
       false, 3},
      {"approval, feature on", click_only, "desktop", kAdmitClick, false, false, false, 0},
      {"feature on, nothing proved", pw_click, "file", 0, false, false, false, 5},
      {"feature on, nothing proved, approval only", click_only, "file", 0, false, false, false, 5},
      {"key outside the table counts as off", click_only, "present", kAdmitClick, false, false,
       false, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decide_admission(c.policy, c.feature, c.bits, c.key, c.same, c.web), c.code)
        << c.what;
  }
  AuthPolicy present_on = click_only;
  present_on.features["present"] = true;
  EXPECT_EQ(decide_admission(present_on, "present", kAdmitClick, false, false, false), 0);
}

TEST(AdmitDecision, WhatTextsLabelsAndSecondsLeft) {
  using namespace vq::msg;
  struct WhatCase {
    Req req;
    std::string what;
  };
  const std::vector<WhatCase> whats = {
      {Req{req::Desktop{}}, "screen"},
      {Req{req::Desktop{"camera", false, 0, 0, 0, {}}}, "camera"},
      {Req{req::Audio{"listen", "mic"}}, "audio:listen"},
      {Req{req::Present{"dir:/tmp/x", true}}, "present:dir:/tmp/x"},
      {Req{req::List{"~"}}, ""},
  };
  for (const WhatCase& c : whats) EXPECT_EQ(request_what(c.req), c.what) << c.what;

  // The label a prompt shows, and what its Allow grants: the whole service where the label is
  // the service's, else that one request.
  struct LabelCase {
    std::string svc, what, label, grant;
  };
  const std::vector<LabelCase> labels = {
      {"present", "present:camera", "给你看他的摄像头", "present:present:camera"},
      {"present", "present:screen", "给你看他的屏幕", "present:present:screen"},
      {"present", "present:dir:/home/a", "给你看他的一个目录", "present:present:dir:/home/a"},
      {"call", "audio:play", "从你的喇叭放声音（对讲）", "call:audio:play"},
      {"call", "audio:listen", "听你的麦克风", "call:audio:listen"},
      {"call", "camera", "视频通话", "call"},
      {"desktop", "screen", "远程桌面", "desktop"},
      {"desktop", ":1", "远程桌面", "desktop"},
      {"file", "", "文件", "file"},
  };
  for (const LabelCase& c : labels) {
    EXPECT_EQ(prompt_label(c.svc, c.what), c.label) << c.what;
    EXPECT_EQ(click_grant(c.svc, c.what), c.grant) << c.what;
  }

  using std::chrono::milliseconds;
  struct SecsCase {
    milliseconds elapsed;
    std::uint32_t secs;
  };
  const std::vector<SecsCase> secs = {
      {milliseconds(0), 30},    {milliseconds(12000), 18}, {milliseconds(12500), 17},
      {milliseconds(29999), 0}, {milliseconds(30000), 0},  {milliseconds(45000), 0},
  };
  for (const SecsCase& c : secs) EXPECT_EQ(prompt_secs(c.elapsed), c.secs) << c.elapsed.count();

  EXPECT_EQ(
      ask_event(7, "p", "n", "file", "", 30, "", std::nullopt).dump(),
      R"({"ev":"ask","id":7,"label":"文件","name":"n","peer":"p","secs":30,"svc":"file","what":""})");
  EXPECT_EQ(
      ask_event(7, "p", "n", "file", "", 3, "42", std::string("浏览器")).dump(),
      R"({"claimed":"42","ev":"ask","id":7,"label":"文件","name":"n","peer":"p","secs":3,"svc":"file","web":"浏览器","what":""})");
}

TEST(AdmitDecision, PolicyWithdrawals) {
  const AuthPolicy base = policy_of(true, true, true);
  AuthPolicy new_salt = base;
  new_salt.password->salt = HexBytes(std::vector<std::uint8_t>(16, 9));
  AuthPolicy shell_off = base;
  shell_off.features["file"] = false;
  AuthPolicy shell_on = base;
  shell_on.features["shell"] = true;
  AuthPolicy renamed = base;
  renamed.name = "客厅";
  renamed.accept_password = !base.accept_password;
  struct Case {
    const char* what;
    AuthPolicy from, to;
    std::uint8_t bits;
    bool feature_off;
  };
  const std::vector<Case> cases = {
      {"saved unchanged", base, base, 0, false},
      {"password removed", base, policy_of(false, true, true), kAdmitPassword, false},
      {"password set anew with a new salt", base, new_salt, kAdmitPassword, false},
      {"otp off", base, policy_of(true, false, true), kAdmitOtp, false},
      {"otp on", policy_of(true, false, true), base, 0, false},
      {"click off", base, policy_of(true, true, false), kAdmitClick, false},
      {"a feature off", base, shell_off, 0, true},
      {"a feature on", base, shell_on, 0, false},
      {"name and accept_password only", base, renamed, 0, false},
  };
  for (const Case& c : cases) {
    const PolicyWithdrawal w = policy_withdrawal(c.from, c.to);
    EXPECT_EQ(w.bits, c.bits) << c.what;
    EXPECT_EQ(w.feature_off, c.feature_off) << c.what;
  }
}

TEST(AdmitDecision, ExportsPickTheDeepestMatchAndReadOnlyInside) {
  vq::test::TempDir tmp;
  const auto root = std::filesystem::canonical(tmp.path());
  for (const char* d : {"data/ro/x", "a/b/c", "other"})
    std::filesystem::create_directories(root / d);
  std::ofstream(root / "data" / "file.txt") << "x";
  const std::vector<ExportCfg> exports = {
      {(root / "data").string(), false},   {(root / "data" / "ro").string(), true},
      {(root / "gone").string(), false},   {(root / "a").string(), false},
      {(root / "a" / "b").string(), true},
  };
  struct Case {
    std::string path;
    std::string served;  // empty: refused
    bool readonly;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"data/ro/x", "data/ro/x", true, ""},
      {"data", "data", true, ""},  // a read-only export lies inside it
      {"a/b/c", "a/b/c", true, ""},
      {"other", "", false, (root / "other").string() + " 不在允许导出的目录里"},
      {"data/file.txt", "", false, (root / "data" / "file.txt").string() + " 不是目录"},
  };
  for (const Case& c : cases) {
    vq::Result<FsRoot> got = find_export(exports, root / c.path);
    if (c.served.empty()) {
      EXPECT_FALSE(got) << c.path;
      if (!got) {
        EXPECT_EQ(got.error().message(), c.error) << c.path;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().text();
    EXPECT_EQ(got->path, root / c.served) << c.path;
    EXPECT_EQ(got->readonly, c.readonly) << c.path;
  }
  EXPECT_TRUE(path_within("/a/b", "/a/b"));
  EXPECT_TRUE(path_within("/a/b/c", "/a/b"));
  EXPECT_FALSE(path_within("/a/bc", "/a/b"));
  EXPECT_FALSE(path_within("/a", "/a/b"));
  EXPECT_EQ(export_list({}).size(), 1u);
  EXPECT_FALSE(export_list({}).front().readonly);
}

// Callers tell the causes apart by kind and code, never by the message.
TEST(FsGate, DirectoryFailuresCarryTheirCause) {
  vq::test::TempDir dir;
  const std::filesystem::path file = dir.path() / "file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::filesystem::path path;
    vq::IoKind kind;
    std::optional<std::errc> code;  // none: no system call failed
    std::string message;
  };
  const Case cases[] = {
      {file, vq::IoKind::not_a_directory, std::nullopt, file.string() + " 不是目录"},
      {file / "below", vq::IoKind::not_a_directory, std::errc::not_a_directory,
       (file / "below").string()},
      {dir.path() / "gone", vq::IoKind::not_found, std::errc::no_such_file_or_directory,
       (dir.path() / "gone").string()},
  };
  for (const Case& c : cases) {
    vq::Result<std::filesystem::path> got = canonical_directory(c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().kind(), c.kind) << c.path;
    if (c.code) {
      EXPECT_TRUE(got.error().code() == *c.code) << c.path << ": " << got.error().code();
    } else {
      EXPECT_FALSE(got.error().code()) << c.path;
    }
    EXPECT_EQ(got.error().message(), c.message) << c.path;
  }
}

}  // namespace
