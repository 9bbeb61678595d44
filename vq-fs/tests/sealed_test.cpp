// The sealed directory judged on what paths really open: itself, what lies below it, what lies
// above it, links into it, and another mount of the tree that holds it.
#include "vq-fs/sealed.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace vq::fs {
namespace {

namespace stdfs = std::filesystem;

// Fixture with a fresh tree for each test, named after the process and the test so that runs side
// by side don't share files. sealed_ is opened last, by way of a link to data_, and the tests
// compare where other paths lead against it.
class Sealed : public ::testing::Test {
 protected:
  Sealed() {
    base_ = stdfs::temp_directory_path() /
            ("vq_fs_sealed_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Leftovers of an earlier run under the same name go first: making a link that already exists
    // would throw.
    stdfs::remove_all(base_);
    home_ = base_ / "home";
    data_ = home_ / ".config" / "tolva";
    stdfs::create_directories(data_ / "history");
    stdfs::create_directories(home_ / "exp" / "sub");
    stdfs::create_directories(base_ / "other");
    std::ofstream(data_ / "key.der") << "secret";
    std::ofstream(home_ / "exp" / "ok.txt") << "fine";
    // A relative target is resolved from the folder holding the link, so home/exp/../.config/tolva
    // is data_.
    stdfs::create_directory_symlink("../.config/tolva", home_ / "exp" / "to_data");
    stdfs::create_symlink(data_ / "key.der", home_ / "exp" / "to_key");
    stdfs::create_directory_symlink(home_ / ".config", home_ / "exp" / "to_config");
    // The data directory named through a link of its own.
    stdfs::create_directory_symlink(data_, base_ / "data_link");
    sealed_ = SealedDir::open((base_ / "data_link").string());
  }
  ~Sealed() override { stdfs::remove_all(base_); }

  stdfs::path base_, home_, data_;
  std::shared_ptr<const SealedDir> sealed_;
};

TEST_F(Sealed, WhereEachPathLeads) {
  ASSERT_FALSE(sealed_->empty());
  // Opened by a link, yet reported by its real path; canonical() also resolves links in the
  // temporary directory's own path.
  EXPECT_EQ(sealed_->path(), stdfs::canonical(data_).string());
  // follow matters for a link in last place: exp/to_key is inside when followed and apart as
  // itself. Links earlier in a path are gone through either way, as in exp/to_data/key.der.
  const struct {
    stdfs::path path;
    bool follow;
    SealedReach want;
  } cases[] = {
      {data_, true, SealedReach::self},
      {data_ / "key.der", false, SealedReach::inside},
      {data_ / "history", true, SealedReach::inside},
      {data_ / "authorized_keys", false, SealedReach::inside},  // not there yet
      {data_ / "new" / "deeper" / "x", false, SealedReach::inside},
      {home_ / "exp" / ".." / ".config" / "tolva" / "key.der", false, SealedReach::inside},
      {home_ / "exp" / "to_data", true, SealedReach::self},
      {home_ / "exp" / "to_data" / "key.der", false, SealedReach::inside},
      {home_ / "exp" / "to_data" / "authorized_keys", false, SealedReach::inside},
      {home_ / "exp" / "to_key", true, SealedReach::inside},
      {home_ / "exp" / "to_config" / "tolva" / "x", false, SealedReach::inside},
      {base_ / "data_link", true, SealedReach::self},
      {home_, true, SealedReach::above},
      {home_ / ".config", true, SealedReach::above},
      {home_ / "exp" / "to_config", true, SealedReach::above},
      {"/", true, SealedReach::above},
      // The link itself lies apart; what a link names is another matter.
      {home_ / "exp" / "to_key", false, SealedReach::apart},
      {home_ / "exp" / "to_data", false, SealedReach::apart},
      {home_ / "exp", true, SealedReach::apart},
      {home_ / "exp" / "ok.txt", false, SealedReach::apart},
      {home_ / "exp" / "sub" / "new" / "x", false, SealedReach::apart},
      {home_ / ".config" / "other", false, SealedReach::apart},  // made fresh beside it
      {base_ / "other", true, SealedReach::apart},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sealed_->reach(c.path.string(), c.follow), c.want)
        << c.path << (c.follow ? " followed" : " as itself");
  }
}

TEST_F(Sealed, OpenedObjectsAndNothingSealed) {
  const struct {
    stdfs::path path;
    bool holds;
  } cases[] = {{data_, true},
               {data_ / "key.der", true},
               {data_ / "history", true},
               {home_ / "exp" / "to_data" / "key.der", true},
               {home_, false},
               {home_ / "exp" / "ok.txt", false},
               {base_ / "other", false}};
  for (const auto& c : cases) {
    // O_PATH needs no read permission on the file and still follows a last link; the descriptor
    // stands for the object, however it was reached.
    const int fd = ::open(c.path.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    EXPECT_EQ(sealed_->holds(fd), c.holds) << c.path;
    ::close(fd);
  }
  // A directory that isn't there gives an empty object, not a null pointer, and reach() can still
  // be asked and says apart.
  const std::shared_ptr<const SealedDir> none = SealedDir::open((base_ / "missing").string());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(none->reach((data_ / "key.der").string(), true), SealedReach::apart);
}

// A second mount of the tree (as a mount of "/" would be) names the same directories: the key
// through it is still inside. Checked in a child with a mount namespace of its own.
TEST_F(Sealed, AnotherMountOfTheTree) {
  const stdfs::path bind = base_ / "bind";
  stdfs::create_directories(bind);
  // The child must leave by _exit: returning from here would run the fixture's destructor and
  // delete the tree under the parent.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 77 means the machine doesn't allow this. The check bits add up to 15 at most, so the two
    // can't be confused.
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(77);
    // Without private propagation the bind mount could show up in the parent's namespace too,
    // where the destructor would then delete through it.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    // bind/.config/tolva is now the same directory as data_ under an unrelated path, with no link
    // to resolve, so comparing path text would not find it.
    if (::mount(home_.c_str(), bind.c_str(), nullptr, MS_BIND, nullptr) != 0) ::_exit(77);
    // A failed EXPECT in the child would not reach the parent's report, so results travel as bits
    // in the exit status: 9 would mean the first and the last check failed.
    int bad = 0;
    const std::string key = (bind / ".config" / "tolva" / "key.der").string();
    if (sealed_->reach(key, false) != SealedReach::inside) bad |= 1;
    if (sealed_->reach((bind / ".config" / "tolva").string(), true) != SealedReach::self) {
      bad |= 2;
    }
    if (sealed_->reach((bind / "exp" / "ok.txt").string(), false) != SealedReach::apart) bad |= 4;
    const int fd = ::open((bind / ".config" / "tolva" / "history").c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0 || !sealed_->holds_dir(fd)) bad |= 8;
    ::_exit(bad);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here (needs root)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

}  // namespace
}  // namespace vq::fs
