// Service control through a stand-in systemctl placed first on PATH.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tolva-ffi/tolva_ffi.h"

namespace {

namespace fs = std::filesystem;

// Answers from files in $FAKE_SYSTEMCTL_DIR: down (no service manager), load, active,
// after_start (the state a start leads to), start_refused, stop_refused.
constexpr const char* kFakeSystemctl = R"sh(#!/bin/sh
d="$FAKE_SYSTEMCTL_DIR"
case "$1" in
  show)
    if [ -f "$d/down" ]; then
      echo "System has not been booted with systemd as init system (PID 1). Can't operate." >&2
      exit 1
    fi
    echo "LoadState=$(cat "$d/load")"
    echo "ActiveState=$(cat "$d/active")"
    echo "MainPID=4242"
    ;;
  start)
    if [ -f "$d/start_refused" ]; then
      echo "Failed to start tolva.service: Access denied" >&2
      exit 4
    fi
    cp "$d/after_start" "$d/active"
    ;;
  stop)
    if [ -f "$d/stop_refused" ]; then
      echo "Failed to stop tolva.service: refused" >&2
      exit 1
    fi
    echo inactive >"$d/active"
    ;;
esac
)sh";

class ServiceSystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tolva-ffi-systemctl-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    { std::ofstream(dir_ / "systemctl") << kFakeSystemctl; }
    ::chmod((dir_ / "systemctl").c_str(), 0755);
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    setenv("PATH", (dir_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    setenv("FAKE_SYSTEMCTL_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    unsetenv("FAKE_SYSTEMCTL_DIR");
    fs::remove_all(dir_);
  }
  void put(const char* name, const char* text) { std::ofstream(dir_ / name) << text << "\n"; }

  fs::path dir_;
  std::optional<std::string> old_path_;
};

TEST_F(ServiceSystemdTest, StatesStartsAndStops) {
  struct Case {
    const char* name;
    const char* down;  // non-null: no service manager
    const char* load;
    const char* active;
    const char* after_start;
    bool start_refused;
    bool stop_refused;
    int op;
    int state_before;
    int result;
    const char* error;  // with result -1
    int state_after;
  };
  const Case cases[] = {
      {"no service manager, start", "", "", "", "", false, false, 1, 0, -1,
       "连服务管理器：System has not been booted with systemd as init system (PID 1). Can't "
       "operate.",
       0},
      {"no service manager, stop", "", "", "", "", false, false, 2, 0, 0, "", 0},
      {"no unit, start", nullptr, "not-found", "inactive", "inactive", false, false, 1, 0, -1,
       "打开 tolva 服务：没有 tolva.service", 0},
      {"no unit, stop", nullptr, "not-found", "inactive", "inactive", false, false, 2, 0, 0, "", 0},
      {"start", nullptr, "loaded", "inactive", "active", false, false, 1, 2, 0, "", 1},
      {"start while running", nullptr, "loaded", "active", "active", false, false, 1, 1, 0, "", 1},
      {"start refused", nullptr, "loaded", "failed", "active", true, false, 1, 2, -1,
       "起 tolva 服务：Failed to start tolva.service: Access denied", 2},
      {"stop", nullptr, "loaded", "active", "active", false, false, 2, 1, 0, "", 2},
      // A refused stop fails at once with systemctl's words, not after the 30 s wait.
      {"stop refused", nullptr, "loaded", "active", "active", false, true, 2, 1, -1,
       "叫 tolva 服务停：Failed to stop tolva.service: refused", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "down");
    fs::remove(dir_ / "start_refused");
    fs::remove(dir_ / "stop_refused");
    if (c.down != nullptr) put("down", "");
    put("load", c.load);
    put("active", c.active);
    put("after_start", c.after_start);
    if (c.start_refused) put("start_refused", "");
    if (c.stop_refused) put("stop_refused", "");

    EXPECT_EQ(tolva_service(), c.state_before);
    char err[512];
    std::strcpy(err, "untouched");
    EXPECT_EQ(tolva_service_ctl(c.op, err, sizeof err), c.result);
    EXPECT_EQ(std::string(err), c.result == 0 ? std::string("untouched") : std::string(c.error));
    EXPECT_EQ(tolva_service(), c.state_after);
  }
}

TEST_F(ServiceSystemdTest, AnInstalledServiceNamesTheDefaultDirectory) {
  put("load", "loaded");
  put("active", "inactive");
  unsetenv("TOLVA_DIR");
  char buf[4096];
  const int32_t n = tolva_default_dir(buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "/var/lib/tolva");
  setenv("TOLVA_DIR", "/srv/own", 1);
  EXPECT_EQ(tolva_default_dir(buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "/srv/own");
  unsetenv("TOLVA_DIR");
}

}  // namespace
