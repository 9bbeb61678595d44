// Which processes may name the session agent's X display and authority, the /proc texts that
// say so, and the refusals of authority files that are not the session's to give.
#include "tolva/daemon/session_display.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

namespace fs = std::filesystem;

std::string nul_joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    out += p;
    out += '\0';
  }
  return out;
}

ProcEntry proc(unsigned real, unsigned effective, const std::vector<std::string>& cmd,
               const std::vector<std::string>& env = {}, std::string cgroup = "0::/init.scope\n") {
  ProcEntry p;
  p.status = "Name:\tx\nUid:\t" + std::to_string(real) + "\t" + std::to_string(effective) + "\t" +
             std::to_string(effective) + "\t" + std::to_string(effective) + "\n";
  p.cmdline = nul_joined(cmd);
  p.environ = nul_joined(env);
  p.cgroup = std::move(cgroup);
  return p;
}

constexpr unsigned kUser = 1000;
const std::string kScope7 = "0::/user.slice/user-1000.slice/session-7.scope\n";
const std::string kScope8 = "0::/user.slice/user-1000.slice/session-8.scope\n";
const std::string kUserService = "0::/user.slice/user-1000.slice/user@1000.service/app.slice\n";

TEST(SessionDisplay, OnlyTheSessionAndRootNameIt) {
  const ProcEntry attacker = proc(4242, 4242, {"sleep", ":1", "-auth", "/dev/zero"});
  const ProcEntry attacker_env =
      proc(4242, 4242, {"sh"}, {"XDG_SESSION_ID=7", "DISPLAY=:9", "XAUTHORITY=/dev/zero"});
  const ProcEntry root_x = proc(0, 0, {"/usr/lib/xorg/Xorg", ":1", "-auth", "/run/lightdm/:1"});
  const ProcEntry user_x = proc(kUser, kUser, {"Xorg", ":1", "-auth", "/run/user/x"}, {}, kScope7);
  const ProcEntry other_session_x =
      proc(kUser, kUser, {"Xorg", ":1", "-auth", "/run/user/8"}, {}, kScope8);
  const ProcEntry user_env =
      proc(kUser, kUser, {"gnome-shell"},
           {"XDG_SESSION_ID=7", "DISPLAY=:1", "XAUTHORITY=/home/u/.Xauthority"}, kUserService);
  const ProcEntry scoped_elsewhere =
      proc(kUser, kUser, {"sh"}, {"XDG_SESSION_ID=7", "XAUTHORITY=/home/u/8"}, kScope8);
  const ProcEntry scoped_here = proc(kUser, kUser, {"sh"}, {"XAUTHORITY=/home/u/s"}, kScope7);
  const ProcEntry setuid_to_user =
      proc(4242, kUser, {"sh"}, {"XDG_SESSION_ID=7", "XAUTHORITY=/tmp/a"}, kUserService);
  const ProcEntry root_env = proc(0, 0, {"sh"}, {"XDG_SESSION_ID=7", "XAUTHORITY=/root/.Xa"});
  const ProcEntry no_status = [&] {
    ProcEntry p = user_env;
    p.status = "Name:\tx\n";
    return p;
  }();

  LoginSession with_display{"7", kUser, "user", ":1"};
  LoginSession without_display{"7", kUser, "user", ""};
  const struct {
    const char* what;
    LoginSession session;
    std::vector<ProcEntry> processes;
    std::optional<SessionDisplay> want;
  } cases[] = {
      {"another user's -auth", with_display, {attacker}, SessionDisplay{":1", std::nullopt}},
      {"another user's environment",
       with_display,
       {attacker_env},
       SessionDisplay{":1", std::nullopt}},
      {"nothing but others: no display", without_display, {attacker, attacker_env}, std::nullopt},
      {"root's X server",
       with_display,
       {attacker, root_x},
       SessionDisplay{":1", "/run/lightdm/:1"}},
      {"the user's X server in the session",
       with_display,
       {user_x},
       SessionDisplay{":1", "/run/user/x"}},
      {"the user's X server of another session",
       with_display,
       {other_session_x},
       SessionDisplay{":1", std::nullopt}},
      {"the session's environment",
       without_display,
       {attacker_env, user_env},
       SessionDisplay{":1", "/home/u/.Xauthority"}},
      {"the X server before the environment",
       with_display,
       {user_env, root_x},
       SessionDisplay{":1", "/run/lightdm/:1"}},
      {"a scope of another session outweighs the variable",
       with_display,
       {scoped_elsewhere},
       SessionDisplay{":1", std::nullopt}},
      {"the session's scope without the variable",
       with_display,
       {scoped_here},
       SessionDisplay{":1", "/home/u/s"}},
      {"an effective uid alone",
       with_display,
       {setuid_to_user},
       SessionDisplay{":1", std::nullopt}},
      {"root's environment", with_display, {root_env}, SessionDisplay{":1", std::nullopt}},
      {"root's environment in root's session",
       LoginSession{"7", 0, "user", ":1"},
       {root_env},
       SessionDisplay{":1", "/root/.Xa"}},
      {"no uid line", with_display, {no_status}, SessionDisplay{":1", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pick_session_display(c.session, c.processes), c.want);
  }
}

TEST(SessionDisplay, ProcTexts) {
  const struct {
    std::string status;
    std::optional<ProcUids> uids;
  } statuses[] = {
      {"Name:\tXorg\nUid:\t1000\t0\t0\t0\nGid:\t5\t5\t5\t5\n", ProcUids{1000, 0}},
      {"Uid:  7 8", ProcUids{7, 8}},
      {"Uid:\t7\n", std::nullopt},
      {"Uid:\t7\t-8\t8\t8\n", std::nullopt},
      {"Uid:\t7\t99999999999\t8\t8\n", std::nullopt},
      {"Gid:\t1\t1\nXUid:\t1\t1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : statuses) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(proc_uids(c.status), c.uids);
  }
  const struct {
    std::string cgroup;
    std::optional<std::string> session;
  } cgroups[] = {
      {kScope7, "7"},
      {"12:pids:/user.slice/user-0.slice/session-c2.scope\n0::/x\n", "c2"},
      {kUserService, std::nullopt},
      {"0::/user.slice/session-.scope\n", std::nullopt},
      {"0::/user.slice/session-7.scopex\n", std::nullopt},
      {"0::/user.slice/session-7\\x2d1.scope\n", std::nullopt},
      {"session-7.scope\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cgroups) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(cgroup_session(c.cgroup), c.session);
  }
  EXPECT_EQ(split_nul(std::string("a\0\0b\0", 5)), (std::vector<std::string>{"a", "", "b"}));
}

class Xauthority : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "tolva_xauth_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(Xauthority, OnlyRegularFilesOfTheUserOrRootWithinTheCap) {
  const unsigned me = ::geteuid();
  const std::string kCookie("\x01\x00\x00\x04host", 8);
  const std::string cookie = file("cookie", kCookie);
  const std::string big = file("big", "");
  fs::resize_file(big, kMaxXauthorityBytes + 1);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string to_zero = (dir_ / "zero").string();
  fs::create_symlink("/dev/zero", to_zero);
  const std::string to_cookie = (dir_ / "link").string();
  fs::create_symlink(cookie, to_cookie);
  // A file of a third user: neither the session's nor root's.
  const std::string foreign = file("foreign", "x");
  unsigned session_user = me + 1;
  if (me == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), 4242, 4242), 0);
    session_user = 1000;
  }

  const struct {
    std::string path;
    unsigned uid;
    const char* why;  // empty: read
  } cases[] = {
      {cookie, me, ""},
      {to_cookie, me, ""},
      {"/etc/passwd", me + 1, ""},  // root's
      {foreign, session_user, "属于用户"},
      {"/dev/zero", me, "不是普通文件"},
      {to_zero, me, "不是普通文件"},
      {fifo, me, "不是普通文件"},
      {big, me, "超过 1048576 字节"},
      {(dir_ / "missing").string(), me, "No such file"},
      {"cookie", me, "不是绝对路径"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    vq::Result<std::string> got = read_session_xauthority(c.path, c.uid);
    if (c.why[0] == '\0') {
      ASSERT_TRUE(got) << got.error().message();
      if (c.path != "/etc/passwd") {
        EXPECT_EQ(*got, kCookie);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.why), std::string::npos) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tolva
