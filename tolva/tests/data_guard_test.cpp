// The refusals of peer requests that would reach the data directory: each text, the walk's and
// the receiver's checks, and a removal of a tree that holds another mount of it.
#include "tolva/run/data_guard.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "vq-net/tests/temp_dir.hpp"

namespace tolva {
namespace {

namespace fs = std::filesystem;

class DataGuardTest : public ::testing::Test {
 protected:
  DataGuardTest() {
    fs::create_directories(data_ / "clip_history");
    fs::create_directories(base_.path() / "apart" / "sub");
    std::ofstream(data_ / "key.der") << "secret";
    guard_ = vq::fs::SealedDir::open(data_.string());
  }
  vq::test::TempDir base_;
  fs::path home_ = base_.path() / "home";
  fs::path data_ = home_ / ".config" / "tolva";
  DataGuard guard_;
};

TEST_F(DataGuardTest, WhatEachRequestIsTold) {
  const std::string d = data_.string();
  const std::string config = (home_ / ".config").string();
  const struct {
    fs::path path;
    bool above_too;
    std::optional<std::string> why;
  } cases[] = {
      {data_, false, d + " 是本机 tolva 的数据目录，对方碰不到"},
      {data_ / "key.der", false, d + "/key.der 在本机 tolva 的数据目录里，对方碰不到"},
      {data_ / "authorized_keys", false,
       d + "/authorized_keys 在本机 tolva 的数据目录里，对方碰不到"},
      {home_ / ".config", false, std::nullopt},
      {home_ / ".config", true, config + " 里有本机 tolva 的数据目录，对方删不了"},
      {base_.path() / "apart", true, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(data_dir_refused(guard_, c.path, true, c.above_too), c.why) << c.path;
  }
  EXPECT_EQ(data_dir_refused(nullptr, data_ / "key.der", true), std::nullopt);
  const auto check = data_dir_write_check(guard_);
  ASSERT_TRUE(check);
  EXPECT_FALSE(check(data_ / "authorized_keys"));
  EXPECT_TRUE(check(base_.path() / "apart" / "new"));
  const auto left_out = data_dir_left_out(guard_);
  struct stat st {};
  ASSERT_EQ(::stat(data_.c_str(), &st), 0);
  EXPECT_TRUE(left_out(st));
  ASSERT_EQ(::stat((data_ / "clip_history").c_str(), &st), 0);
  EXPECT_FALSE(left_out(st));
  EXPECT_FALSE(data_dir_left_out(nullptr));
}

// A tree that holds another mount of the home holds the data directory: removing it would remove
// the key through that mount. Checked in a child with a mount namespace of its own.
TEST_F(DataGuardTest, ARemovalThatWouldReachItThroughAnotherMount) {
  const fs::path victim = base_.path() / "apart" / "sub";
  fs::create_directories(victim / "view");
  EXPECT_EQ(data_dir_refused_removal(guard_, base_.path() / "apart"), std::nullopt);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount(home_.c_str(), (victim / "view").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(77);
    }
    const std::optional<std::string> why = data_dir_refused_removal(guard_, base_.path() / "apart");
    const std::string want =
        (base_.path() / "apart").string() + " 里有本机 tolva 的数据目录，对方删不了";
    ::_exit(why == want ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tolva
