// The in-process daemon's directory rule and its refusals of bad arguments.
#include "tolva-ffi/inproc.hpp"

#include <gtest/gtest.h>

#include "tolva-ffi/tolva_ffi.h"

namespace {

using tolva::ffi::same_dir;

TEST(SameDir, SeparatorsDotsAndDriveLetters) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"/home/u/tolva", "/home/u/tolva", true},
      {"/home/u/tolva", "/home/u/tolva/", true},
      {"/home/u/tolva", "/home//u///tolva//", true},
      {"/home/u/tolva", "/home/./u/tolva/.", true},
      {"C:\\Users\\u\\tolva", "C:/Users/u/tolva", true},
      {"C:\\Users\\u\\tolva", "c:\\Users\\u\\tolva\\", true},
      {"C:\\Users\\u\\tolva", "C:\\users\\u\\tolva", false},
      {"/home/u/tolva", "/home/u/Tolva", false},
      {"/home/u/tolva", "home/u/tolva", false},
      {"./data", "data", false},
      {"./data", "./data/", true},
      {"/a/../b", "/b", false},
      {"/a/b", "/a/b/c", false},
      {"C:\\tolva", "D:\\tolva", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_dir(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_dir(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(InProcessDaemon, BadDirectoriesStartNothing) {
  struct Case {
    const char* dir;
    const char* text;
  };
  for (const Case& c : {Case{nullptr, "目录是空指针"}, Case{"\xFF\x00", "目录不是 UTF-8"},
                        Case{"", "目录是空的"}}) {
    char err[64] = {};
    EXPECT_EQ(tolva_start(c.dir, err, sizeof err), -1);
    EXPECT_STREQ(err, c.text);
  }
  EXPECT_EQ(tolva_running(), 0);
  EXPECT_EQ(tolva_stop(), 1);
}

}  // namespace
