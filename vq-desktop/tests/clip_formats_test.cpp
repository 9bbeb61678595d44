// Tests of the Latin-1 and file URI list forms other programs' clipboard owners offer.
#include "vq-desktop/clip_formats.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vq::desktop {
namespace {

using Paths = std::optional<std::vector<std::string>>;

TEST(ClipFormats, Latin1BothWays) {
  const std::vector<std::uint8_t> e_acute{0xE9, 'x'};
  EXPECT_EQ(latin1_to_utf8(e_acute), "éx");
  struct Case {
    std::string utf8, latin1;
  } cases[] = {
      {"é", "\xE9"},   {"abc", "abc"}, {"你", "?"},     {"😀a", "?a"},
      {"\x80z", "?z"}, {"\xC3", "?"},  {"\xC3z", "?z"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1) << c.utf8;
}

TEST(ClipFormats, FileUriLists) {
  struct Case {
    std::string text;
    Paths paths;
  } cases[] = {
      {"file:///tmp/a%20b.txt", Paths({"/tmp/a b.txt"})},
      {"file:///a\r\nfile:///b\r\n", Paths({"/a", "/b"})},
      {"# comment\nfile://host/x\n\n", Paths({"/x"})},
      {"file:///%E4%BD%A0%zz%4", Paths({"/你%zz%4"})},
      {"file:///a\nhttp://example.invalid/", std::nullopt},
      {"http://example.invalid/", std::nullopt},
      {"file://hostonly", std::nullopt},
      {"", std::nullopt},
      {"# only a comment\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(paths_of_uri_list(c.text), c.paths) << c.text;

  EXPECT_EQ(paths_of_gnome_files("copy\nfile:///a\nfile:///b"), Paths({"/a", "/b"}));
  EXPECT_EQ(paths_of_gnome_files("cut\nfile:///a"), Paths({"/a"}));
  EXPECT_EQ(paths_of_gnome_files("move\nfile:///a"), std::nullopt);
  EXPECT_EQ(paths_of_gnome_files("file:///a"), std::nullopt);
}

TEST(ClipFormats, PathsTravelAsUrisAndBack) {
  for (const std::string path : {"/tmp/a b.txt", "/x/你好/%41", "/line\nbreak\r", "/#hash?q"}) {
    const std::string uri = uri_of_path(path);
    EXPECT_EQ(uri.find_first_of(" \n\r#?"), std::string::npos) << uri;
    EXPECT_EQ(path_of_uri(uri), path) << uri;
  }
  EXPECT_EQ(uri_of_path("/tmp/a b.txt"), "file:///tmp/a%20b.txt");
}

}  // namespace
}  // namespace vq::desktop
