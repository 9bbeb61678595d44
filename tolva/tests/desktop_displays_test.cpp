// Tests of the display list, display texts and the display picker, over given monitor lists.
#include "tolva/desktop/desktop_displays.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using tolva::DisplayInfo;
using vq::desktop::Monitor;

Monitor mon(const char* name, std::int32_t left, std::int32_t top, bool primary = false) {
  return {name, left, top, left + 1920, top + 1080, primary};
}

DisplayInfo info(const char* id, std::int32_t x, bool primary, bool all = false) {
  return {id, id, x, 0, 1920, 1080, primary, all};
}

// DISPLAY2 is primary at x 0, DISPLAY1 right of it: the list is DISPLAY2 then DISPLAY1.
std::vector<DisplayInfo> two_displays() {
  return tolva::list_displays(
      {mon("\\\\.\\DISPLAY2", 0, 0, true), mon("\\\\.\\DISPLAY1", 1920, 0)});
}

TEST(DesktopDisplays, ListMakesIdsAndRectangles) {
  const std::vector<Monitor> monitors = {
      mon("\\\\.\\DISPLAY2", 0, 0, true),
      {"\\\\.\\display1", -1280, -200, 0, 824, false},
      // No device prefix: the whole name is kept, upper-cased; only ASCII letters change.
      {"hdmi-1é", 1920, 0, 3840, 1080, false},
      // Only one prefix is removed.
      {"\\\\.\\\\\\.\\x", 0, 1080, 100, 1180, false},
      // Edges the wrong way round give 0, not a wrapped size.
      {"\\\\.\\BACKWARDS", 500, 400, 100, 300, false},
      {"\\\\.\\WIDE", INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX, false},
  };
  const std::vector<DisplayInfo> want = {
      {"DISPLAY2", "DISPLAY2", 0, 0, 1920, 1080, true, false},
      {"DISPLAY1", "DISPLAY1", -1280, -200, 1280, 1024, false, false},
      {"HDMI-1é", "HDMI-1é", 1920, 0, 1920, 1080, false, false},
      {"\\\\.\\X", "\\\\.\\X", 0, 1080, 100, 100, false, false},
      {"BACKWARDS", "BACKWARDS", 500, 400, 0, 0, false, false},
      {"WIDE", "WIDE", INT32_MIN, INT32_MIN, UINT32_MAX, UINT32_MAX, false, false},
  };
  EXPECT_EQ(tolva::list_displays(monitors), want);
  EXPECT_TRUE(tolva::list_displays(std::vector<Monitor>{}).empty());
}

TEST(DesktopDisplays, PlainTextsNeedNoMonitors) {
  int listed = 0;
  const tolva::DisplayLister counting = [&] {
    ++listed;
    return two_displays();
  };
  const std::pair<const char*, const char*> cases[] = {
      {"", "primary"}, {"DISPLAY9", "DISPLAY9"}, {"display1", "display1"},
      {" 1", " 1"},    {"x@1", "x@1"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = tolva::resolve_display(text, counting);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(listed, 0);
}

TEST(DesktopDisplays, AtTextsResolveByNameIdOrIndex) {
  const tolva::DisplayLister lister = two_displays;
  const std::pair<const char*, const char*> found[] = {
      {"@0", "DISPLAY2"},  {"@1", "DISPLAY1"},        {"@+1", "DISPLAY1"},
      {"@00", "DISPLAY2"}, {"@DISPLAY1", "DISPLAY1"}, {"@DISPLAY2", "DISPLAY2"},
  };
  for (const auto& [text, want] : found) {
    SCOPED_TRACE(text);
    auto r = tolva::resolve_display(text, lister);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, want);
  }

  const char* failed[] = {"@display1",
                          "@-1",
                          "@1x",
                          "@",
                          "@+",
                          "@-",
                          "@2",
                          "@++1",
                          "@ 1",
                          "@18446744073709551616",
                          "@\\\\.\\DISPLAY1"};
  for (const char* text : failed) {
    SCOPED_TRACE(text);
    auto r = tolva::resolve_display(text, lister);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vq::IoKind::other);
    EXPECT_EQ(r.error().text(),
              std::string("没有显示器 ") + (text + 1) + "（有：0 DISPLAY2、1 DISPLAY1）");
  }
}

TEST(DesktopDisplays, AtTextMatchesNameBeforeIndex) {
  // A display whose name is a number is found by name first; the index is the fallback.
  std::vector<DisplayInfo> list = {info("A", 0, true), info("B", 10, false), info("0", 20, false)};
  list[1].name = "1";
  const std::pair<const char*, const char*> cases[] = {
      {"@0", "0"}, {"@1", "B"}, {"@2", "0"}, {"@B", "B"}, {"@A", "A"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = tolva::resolve_display(text, [&] { return list; });
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, want);
  }

  auto none = tolva::resolve_display("@0", [] { return std::vector<DisplayInfo>{}; });
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "没有显示器 0（有：）");
}

TEST(DesktopDisplays, PickByIdOrDefault) {
  const auto two = two_displays();
  const std::vector<DisplayInfo> secondary_only = {info("DISPLAY5", 0, false)};
  const std::vector<DisplayInfo> all_first = {info("ALL", 0, true, true), info("B", 10, false),
                                              info("C", 20, true)};
  const std::vector<DisplayInfo> only_all = {info("ALL", 0, true, true), info("X", 0, false, true)};
  struct Case {
    const char* id;
    const std::vector<DisplayInfo>* list;
    const char* want;
  };
  const Case cases[] = {
      {"", &two, "DISPLAY2"},     {"DISPLAY1", &two, "DISPLAY1"}, {"", &secondary_only, "DISPLAY5"},
      {"", &all_first, "C"},                               // primary and not all
      {"ALL", &all_first, "ALL"}, {"", &only_all, "ALL"},  // nothing but "all" entries: the first
                                                           // one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = tolva::pick_display(c.id, *c.list);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->id, c.want);
  }
  const std::vector<DisplayInfo> no_primary = {info("ALL", 0, false, true), info("B", 10, false),
                                               info("C", 20, false)};
  EXPECT_EQ(tolva::pick_display("", no_primary)->id, "B");
  EXPECT_EQ(*tolva::pick_display("DISPLAY1", two), two[1]);
}

TEST(DesktopDisplays, PickFailures) {
  const std::vector<DisplayInfo> ones = {info("DISPLAY1", 0, true), info("DISPLAY2", 1920, false)};
  const std::vector<DisplayInfo> empty;
  const std::tuple<const char*, const std::vector<DisplayInfo>*, const char*> cases[] = {
      {"DISPLAY3", &ones, "没有显示器 DISPLAY3（有：DISPLAY1、DISPLAY2）"},
      {"display1", &ones, "没有显示器 display1（有：DISPLAY1、DISPLAY2）"},
      {"DISPLAY1", &empty, "没有显示器 DISPLAY1（有：）"},
      {"", &empty, "这台电脑上没找到显示器"},
  };
  for (const auto& [id, list, message] : cases) {
    SCOPED_TRACE(id);
    auto r = tolva::pick_display(id, *list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), vq::IoKind::other);
    EXPECT_EQ(r.error().text(), message);
  }
}

}  // namespace
