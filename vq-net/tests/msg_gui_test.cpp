// GUI operations: key chords, screenshot regions, result objects and the reply on the stream.
#include "vq-net/msg_gui.hpp"

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vq-net/msg_gui_reply.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace {

using vq::msg::Chord;
using vq::msg::ChordKey;

const ChordKey kCtrl{"ControlLeft", "Control"};
const ChordKey kShift{"ShiftLeft", "Shift"};
const ChordKey kAlt{"AltLeft", "Alt"};
const ChordKey kMeta{"MetaLeft", "Meta"};

TEST(GuiChord, Grammar) {
  struct Case {
    const char* combo;
    Chord chord;
  };
  const Case cases[] = {
      {"ctrl+shift+t", {{kCtrl, kShift}, ChordKey{"KeyT", "t"}}},
      {"Ctrl+Shift+T", {{kCtrl, kShift}, ChordKey{"KeyT", "t"}}},
      {"shift+ctrl+t", {{kShift, kCtrl}, ChordKey{"KeyT", "t"}}},
      {"ctrl+", {{kCtrl}, std::nullopt}},
      {"a+b", {{}, ChordKey{"KeyB", "b"}}},
      {"control+opt+cmd+win+super+option+meta+command+alt",
       {{kCtrl, kAlt, kMeta, kMeta, kMeta, kAlt, kMeta, kMeta, kAlt}, std::nullopt}},
      {"alt+F4", {{kAlt}, ChordKey{"F4", "F4"}}},
      {"f024", {{}, ChordKey{"F24", "F24"}}},
      {"f25", {{}, ChordKey{"f25", "f25"}}},
      {"f0", {{}, ChordKey{"f0", "f0"}}},
      {"Return", {{}, ChordKey{"Enter", "Enter"}}},
      {"space", {{}, ChordKey{"Space", " "}}},
      {"prior", {{}, ChordKey{"PageUp", "PageUp"}}},
      {"next", {{}, ChordKey{"PageDown", "PageDown"}}},
      {"esc", {{}, ChordKey{"Escape", "Escape"}}},
      {"del", {{}, ChordKey{"Delete", "Delete"}}},
      {"ctrl+5", {{kCtrl}, ChordKey{"Digit5", "5"}}},
      {"ctrl+/", {{kCtrl}, ChordKey{"", "/"}}},
      {"ctrl+é", {{kCtrl}, ChordKey{"", "é"}}},
      {"ctrl+MediaPlay", {{kCtrl}, ChordKey{"MediaPlay", "MediaPlay"}}},
      {"", {{}, std::nullopt}},
      {"++", {{}, std::nullopt}},
  };
  for (const auto& c : cases) EXPECT_EQ(vq::msg::parse_chord(c.combo), c.chord) << c.combo;
}

TEST(GuiRegion, ClipsToThePicture) {
  using Region = std::optional<std::array<std::uint32_t, 4>>;
  struct Case {
    Region region;
    std::optional<vq::msg::CaptureRect> rect;  // none: "截的范围是空的"
  };
  const Case cases[] = {
      {std::nullopt, vq::msg::CaptureRect{0, 0, 1920, 1080}},
      {Region{{10, 20, 100, 50}}, vq::msg::CaptureRect{10, 20, 100, 50}},
      {Region{{1900, 1000, 100, 100}}, vq::msg::CaptureRect{1900, 1000, 20, 80}},
      {Region{{0, 0, 4294967295u, 4294967295u}}, vq::msg::CaptureRect{0, 0, 1920, 1080}},
      {Region{{1920, 0, 10, 10}}, std::nullopt},
      {Region{{0, 1080, 10, 10}}, std::nullopt},
      {Region{{5000, 5000, 10, 10}}, std::nullopt},
      {Region{{0, 0, 0, 10}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = vq::msg::clip_region(c.region, 1920, 1080);
    if (c.rect) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, *c.rect);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "截的范围是空的");
    }
  }
}

TEST(GuiResult, ObjectsHaveSortedKeys) {
  vq::msg::DisplayEntry d;
  d.all = false;
  d.current = true;
  d.height = 1080;
  d.id = "\\\\.\\DISPLAY1";
  d.name = "HDMI-1";
  d.primary = true;
  d.width = 1920;
  d.x = -1920;
  EXPECT_EQ(vq::msg::info_result({d}).dump(),
            R"({"displays":[{"all":false,"current":true,"height":1080,"id":"\\\\.\\DISPLAY1",)"
            R"("index":0,"name":"HDMI-1","primary":true,"width":1920,"x":-1920,"y":0}]})");
  EXPECT_EQ(
      vq::msg::info_result_fallback(":0", 800, 600).dump(),
      R"({"displays":[{"current":true,"height":600,"id":":0","index":0,"name":":0","width":800}]})");
  EXPECT_EQ(vq::msg::screenshot_result({10, 20, 100, 50}, 1920, 1080).dump(),
            R"({"height":50,"screen":[1920,1080],"width":100})");
  EXPECT_EQ(vq::msg::type_result("你好吗", false).dump(), R"({"chars":3})");
  EXPECT_EQ(vq::msg::type_result("ok", true).dump(), R"({"chars":2,"pasted":true})");
}

TEST(GuiReply, ScreenshotFollowsTheRespAndFailuresCarryTheText) {
  boost::asio::io_context io;
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  const auto result = vq::msg::screenshot_result({0, 0, 2, 1}, 2, 1);

  vq::test::MemoryStream out(io.get_executor());
  ASSERT_TRUE(vq::test::run_task(io, vq::msg::write_gui_result(out, result, png, true)).value());
  const auto& bytes = out.written();
  const std::string body = R"({"ok":true,"why":"{\"height\":1,\"screen\":[2,1],\"width\":2}"})";
  ASSERT_EQ(bytes.size(), 4 + body.size() + 4 + png.size());
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 4 + body.size()), body);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - 11, bytes.end() - 7),
            (std::vector<std::uint8_t>{0, 0, 0, 7}));

  vq::test::MemoryStream in(io.get_executor(), std::span<const std::uint8_t>(bytes));
  const auto reply = vq::test::run_task(io, vq::msg::read_gui_reply(in, true));
  ASSERT_TRUE(reply && *reply) << (reply && !*reply ? (*reply).error().text() : "");
  EXPECT_EQ((*reply)->result, result);
  EXPECT_EQ((*reply)->png, png);

  vq::test::MemoryStream failed(io.get_executor());
  ASSERT_TRUE(
      vq::test::run_task(io, vq::msg::write_gui_failure(failed, vq::Error::msg("截的范围是空的")))
          .value());
  vq::test::MemoryStream failed_in(io.get_executor(),
                                   std::span<const std::uint8_t>(failed.written()));
  const auto refused = vq::test::run_task(io, vq::msg::read_gui_reply(failed_in, true));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ((*refused).error().text(), "截的范围是空的");
}

TEST(GuiReply, ScreenshotLengthIsCheckedBeforeThePng) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  const std::uint32_t over = static_cast<std::uint32_t>(vq::msg::kMaxScreenshotBytes) + 1;
  struct Case {
    const char* name;
    std::string input;
    std::string png;  // read back when error is empty
    vq::IoKind kind;
    std::string error;
    std::size_t unread;
  };
  const Case cases[] = {
      {"a png", be32(4) + "\x89PNG" + "next", "\x89PNG", vq::IoKind::none, "", 4},
      {"an empty png", be32(0), "", vq::IoKind::none, "", 0},
      {"above the limit", be32(over) + "abc", "", vq::IoKind::invalid_data,
       "截图太大：" + std::to_string(over) + " 字节", 3},
      {"no length", "", "", vq::IoKind::unexpected_eof, "early eof", 0},
      {"cut short", be32(9) + "abc", "", vq::IoKind::unexpected_eof, "early eof", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    vq::test::MemoryStream in(io.get_executor(), c.input);
    const auto png = vq::test::run_task(io, vq::msg::read_screenshot_png(in));
    ASSERT_TRUE(png);
    EXPECT_EQ(in.unread(), c.unread);
    if (c.error.empty()) {
      ASSERT_TRUE(*png) << png->error().text();
      EXPECT_EQ(std::string((*png)->begin(), (*png)->end()), c.png);
    } else {
      ASSERT_FALSE(*png);
      EXPECT_EQ(png->error().kind(), c.kind);
      EXPECT_EQ(png->error().text(), c.error);
    }
  }
}

}  // namespace
