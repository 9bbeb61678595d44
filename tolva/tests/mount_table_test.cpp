// Tests of the mount table's rules: its keys, their order and the errno-1 hint's condition.
#include "tolva/daemon/mount_table.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-fs/client.hpp"

namespace {

TEST(TrimPathEnd, Table) {
  struct Case {
    const char* in;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"z:", "Z:"},           {"Z:\\", "Z:"}, {"z:/", "Z:"}, {"z:\\//", "Z:"}, {"*:", "*:"},
      {"*:\\", "*:"},         {"", ""},       {"/", "/"},    {"//", "//"},     {"/mnt/a", "/mnt/a"},
      {"/mnt/a/", "/mnt/a/"}, {"é:", "é:"},   {"1:", "1:"},  {"ab:", "ab:"},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::trim_path_end(c.in), c.key) << c.in;
}

TEST(MountKeyLess, ComparesComponents) {
  const tolva::MountKeyLess less;
  auto same = [&](const std::string& a, const std::string& b) {
    return !less(a, b) && !less(b, a);
  };
  EXPECT_TRUE(same("/mnt/a", "/mnt/a/"));
  EXPECT_TRUE(same("/mnt//a", "/mnt/a"));
  EXPECT_FALSE(same("/mnt/a", "/mnt/A"));
  EXPECT_FALSE(same("/mnt/a", "mnt/a"));
  EXPECT_FALSE(same("Z:", "z:"));
  // Component order: "/a/b" before "/a-b" although '-' < '/'.
  EXPECT_TRUE(less("/a/b", "/a-b"));
}

TEST(IsEperm, Table) {
  struct Case {
    vq::Error error;
    bool eperm;
  };
  const std::vector<Case> cases = {
      {vq::fs::errno_error(1), true},
      {vq::fs::errno_error(13), false},
      {vq::fs::errno_error(1).context("挂 1 的 /x"), true},
      {vq::fs::errno_error(11), false},
      {vq::Error::msg("Operation not permitted (os error 1) 以后"), false},
      {vq::Error::msg("外层").context("更外层"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::is_eperm(c.error), c.eperm) << c.error.text();
}

TEST(MountTable, FreshListIsEmpty) {
  tolva::MountTable table;
  EXPECT_EQ(tolva::list_mounts(table).dump(), "[]");
}

}  // namespace
