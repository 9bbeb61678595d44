// Session lock and its fallback through a stand-in loginctl, the program runner's errors, the
// refused curtain and the desktop services that are no-ops on X11.
#include "vq-desktop/local_actions.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "vq-desktop/desktop.hpp"

namespace vq::desktop {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and puts the old value back.
class EnvVar {
 public:
  // An empty `value` unsets the variable for the scope, which differs from setting it to an empty
  // string.
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~EnvVar() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_, v->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  // Stays empty when the variable did not exist before, so that the destructor unsets it again.
  std::optional<std::string> old_;
};

// A directory with a loginctl that records its arguments and fails as told by LOCK_FAIL and
// END_FAIL.
class FakeLoginctl {
 public:
  FakeLoginctl() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vq-loginctl-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const fs::path script = dir_ / "loginctl";
    // Each argument is logged in brackets, one line per call, so an empty argument still shows as
    // `[]`. The stream is a temporary: it is flushed and closed at the end of this statement,
    // before the script is ever run.
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$CALLS\"\n"
                             "echo >> \"$CALLS\"\n"
                             "case \"$1\" in\n"
                             "  lock-session) fail=\"$LOCK_FAIL\";;\n"
                             "  terminate-session) fail=\"$END_FAIL\";;\n"
                             "esac\n"
                             "[ -z \"$fail\" ] && exit 0\n"
                             "printf '  %s\\n' \"$fail\" >&2\n"
                             "exit 1\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  ~FakeLoginctl() { fs::remove_all(dir_); }

  const fs::path& dir() const { return dir_; }
  // One line per loginctl call, in order. Gives an empty string when the script never ran, since
  // the file does not exist then.
  std::string calls() const {
    std::ifstream in(dir_ / "calls");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path dir_;
};

TEST(LockOrDisconnect, LocksOrFallsBackAsTheSwitchSays) {
  struct Case {
    const char* name;
    bool dry;
    bool follow;
    const char* session;  // XDG_SESSION_ID, null: unset
    const char* lock_fail;
    const char* end_fail;
    const char* calls;
    const char* result;  // the text, or the error's text
    bool ok;
  };
  // In "agent ends session" the ID is unset: lock-session then gets no second argument, while
  // terminate-session gets an empty one, hence `[]`. With the switch off, a failed lock must leave
  // no terminate-session line.
  const Case cases[] = {
      {"dry run", true, true, "c1", "", "", "", "演习：会调 LockWorkStation", true},
      {"locked", false, false, nullptr, "", "", "[lock-session]\n", "LockWorkStation", true},
      {"agent session", false, true, "c7", "", "", "[lock-session][c7]\n", "LockWorkStation", true},
      {"lock fails outside agent", false, false, "c7", "no lock", "", "[lock-session][c7]\n",
       "LockWorkStation 失败：loginctl lock-session c7 失败（退出码 1）：no lock", false},
      {"agent ends session", false, true, nullptr, "no lock", "",
       "[lock-session]\n[terminate-session][]\n",
       "LockWorkStation 不成（loginctl lock-session 失败（退出码 1）：no "
       "lock），断开了本会话（回到登录界面）",
       true},
      {"agent cannot end session", false, true, "c2", "no lock", "denied",
       "[lock-session][c2]\n[terminate-session][c2]\n",
       "LockWorkStation 失败（loginctl lock-session c2 失败（退出码 1）：no "
       "lock），断开会话也失败："
       "loginctl terminate-session c2 失败（退出码 1）：denied",
       false},
  };
  FakeLoginctl fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script appends, so lines of the previous case would otherwise show up in this one.
    fs::remove(fake.dir() / "calls");
    EnvVar path("PATH", fake.dir().string() + ":/usr/bin:/bin");
    EnvVar calls("CALLS", (fake.dir() / "calls").string());
    EnvVar session("XDG_SESSION_ID",
                   c.session ? std::optional<std::string>(c.session) : std::nullopt);
    EnvVar lock_fail("LOCK_FAIL", c.lock_fail);
    EnvVar end_fail("END_FAIL", c.end_fail);
    set_follow_input_desktop(c.follow);
    auto r = lock_or_disconnect(c.dry);
    // The switch outlives the call, so it is turned off again before the next case.
    set_follow_input_desktop(false);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(r ? *r : r.error().text(), c.result);
    EXPECT_EQ(fake.calls(), c.calls);
  }
}

TEST(RunProgram, ReportsStartFailuresAndExitStatus) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    const char* error;  // empty: success
  };
  // The byte `\377` is not valid UTF-8 and is expected as U+FFFD, with the blanks and newlines
  // around the output trimmed. In the last `sh` case the shell kills itself, so a signal is
  // reported in place of an exit code.
  const Case cases[] = {
      {"true", {}, ""},
      {"sh", {"-c", "exit 3"}, "sh -c exit 3 失败（退出码 3）："},
      {"sh",
       {"-c", "printf ' bad \\377\\n\\n' >&2; exit 1"},
       "sh -c printf ' bad \\377\\n\\n' >&2; exit 1 失败（退出码 1）：bad \uFFFD"},
      {"sh", {"-c", "kill -9 $$"}, "sh -c kill -9 $$ 失败（信号 9）："},
      {"vq-no-such-program", {"x"}, "起不来 vq-no-such-program：No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = run_program(c.program, c.args);
    // Success is mapped to an empty string to match the table.
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error);
  }
  // The start failure is one message: nothing behind it.
  auto missing = run_program("vq-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "起不来 vq-no-such-program：No such file or directory");
  EXPECT_EQ(missing.error().cause(), nullptr);
  EXPECT_EQ(
      cannot_start_error("shutdown", vq::Error::os(ENOENT, "No such file or directory")).text(),
      "起不来 shutdown：No such file or directory");
}

TEST(InputDesktop, FollowingNeverSwitchesOnX11) {
  for (bool on : {false, true}) {
    set_follow_input_desktop(on);
    EXPECT_EQ(follow_input_desktop_enabled(), on);
    EXPECT_FALSE(follow_input_desktop(true));
    EXPECT_FALSE(follow_input_desktop_if_on(true));
  }
  // The loop ends with the switch on, which later tests in this process would inherit.
  set_follow_input_desktop(false);
}

}  // namespace
}  // namespace vq::desktop
