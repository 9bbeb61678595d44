// Tests of replacing a file whole: the temporary sibling's name, the mode of the result, and what
// a failed write or rename leaves behind.
#include "vq-net/replace_file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vq::replace_file;
using vq::TmpName;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ReplaceFile, TemporarySiblingNames) {
  struct Case {
    const char* target;
    TmpName name;
    const char* tmp;
  };
  const Case cases[] = {
      {"tolva.json", TmpName::suffix, "tolva.json.tmp"},
      {"id_tolva", TmpName::suffix, "id_tolva.tmp"},
      {"keys.json", TmpName::extension, "keys.tmp"},
      {"id_tolva", TmpName::extension, "id_tolva.tmp"},
      {"a.b.json", TmpName::extension, "a.b.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::tmp_sibling(fs::path("/d") / c.target, c.name), fs::path("/d") / c.tmp)
        << c.target;
  }
}

TEST(ReplaceFile, NewContentIsPrivateAndNoSiblingStays) {
  vq::test::TempDir dir;
  const fs::path target = dir.path() / "tolva.json";
  const fs::path tmp = dir.path() / "tolva.json.tmp";
  {
    std::ofstream(target) << "old";
    std::ofstream(tmp) << "a leftover of a crash";
  }
  fs::permissions(target, fs::perms(0644));
  fs::permissions(tmp, fs::perms(0666));
  ASSERT_TRUE(replace_file(target, "new\n"));
  EXPECT_EQ(read_all(target), "new\n");
  EXPECT_EQ(mode_of(target), 0600u) << "a leftover sibling's wider mode is not kept";
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(ReplaceFile, FailuresLeaveTheTargetAndNoSibling) {
  vq::test::TempDir dir;
  // Write: the sibling's name is taken by a directory. Rename: the target is a directory.
  const fs::path file = dir.path() / "keys.json";
  std::ofstream(file) << "kept";
  fs::create_directory(dir.path() / "keys.tmp");
  auto write_failed = replace_file(file, "x", TmpName::extension);
  ASSERT_FALSE(write_failed);
  EXPECT_EQ(write_failed.error().text(),
            "写 " + (dir.path() / "keys.tmp").string() + "：Is a directory (os error 21)");
  EXPECT_EQ(read_all(file), "kept");

  const fs::path busy = dir.path() / "busy";
  fs::create_directories(busy / "inside");
  auto rename_failed = replace_file(busy, "x");
  ASSERT_FALSE(rename_failed);
  EXPECT_TRUE(rename_failed.error().text().starts_with("改名到 " + busy.string() + "："))
      << rename_failed.error().text();
  EXPECT_FALSE(fs::exists(dir.path() / "busy.tmp"));
}

// Callers that word their own failures (the identity files, the connection log) learn the stage
// and the temporary name; the mode asked for holds whatever the umask.
TEST(ReplaceFile, StagedFailuresAndModes) {
  vq::test::TempDir dir;
  const fs::path file = dir.path() / "cert.der";
  const vq::ReplaceOptions readable{TmpName::suffix, 0644, vq::Durability::crash};
  const mode_t old_mask = ::umask(077);
  ASSERT_TRUE(vq::replace_file_staged(file, "der", readable));
  ::umask(old_mask);
  EXPECT_EQ(read_all(file), "der");
  EXPECT_EQ(mode_of(file), 0644u);

  struct Case {
    const char* name;
    const char* taken;  // made a directory: the sibling's name, or the target's
    vq::ReplaceStage stage;
  };
  const Case cases[] = {
      {"write", "key.der.tmp", vq::ReplaceStage::write},
      {"rename", "key.der", vq::ReplaceStage::rename},
  };
  for (const Case& c : cases) {
    vq::test::TempDir d;
    fs::create_directories(d.path() / c.taken / "inside");
    auto r = vq::replace_file_staged(d.path() / "key.der", "k", vq::ReplaceOptions{});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().stage, c.stage) << c.name;
    EXPECT_EQ(r.error().tmp, d.path() / "key.der.tmp") << c.name;
    EXPECT_TRUE(r.error().cause.code()) << c.name;
    if (c.stage == vq::ReplaceStage::rename) {
      EXPECT_FALSE(fs::exists(d.path() / "key.der.tmp")) << c.name;
    }
  }
}

}  // namespace
