// GUI operations: the record as peers send it, the result objects, the input events each
// operation builds, screenshots and the shared input connection.
#include "tolva/desktop/desk_gui.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <png.h>

#include "tolva/desktop/desk_text.hpp"
#include "vq-net/record.hpp"

namespace {

namespace rec = ::vq::rec;
namespace ie = vq::msg::input_event;
namespace gui_op = vq::msg::gui_op;
using vq::msg::GuiOp;
using vq::msg::InputEvent;

TEST(DeskGui, RecordReadsWithDefaultsAndRefusesBadOnes) {
  struct Case {
    const char* json;
    std::optional<GuiOp> want;  // none: invalid
  };
  const Case cases[] = {
      {R"({"op":"click","x":10,"y":20})", GuiOp(gui_op::Click{10, 20, 0, false})},
      {R"({"op":"click","x":1,"y":2,"button":2,"double":true})",
       GuiOp(gui_op::Click{1, 2, 2, true})},
      {R"({"op":"click","x":-1,"y":0})", std::nullopt},
      {R"({"op":"click","x":4294967296,"y":0})", std::nullopt},
      {R"({"op":"click","x":0,"y":0,"button":256})", std::nullopt},
      {R"({"op":"click","y":0})", std::nullopt},
      {R"({"op":"click","x":1,"x":2,"y":0})", std::nullopt},
      {R"({"op":"move","x":5,"y":6,"button":1})", GuiOp(gui_op::Move{5, 6})},
      {R"({"op":"screenshot"})", GuiOp(gui_op::Screenshot{std::nullopt})},
      {R"({"op":"screenshot","region":null})", GuiOp(gui_op::Screenshot{std::nullopt})},
      {R"({"op":"screenshot","region":[1,2,3,4]})",
       GuiOp(gui_op::Screenshot{std::array<std::uint32_t, 4>{1, 2, 3, 4}})},
      {R"({"op":"screenshot","region":[0,0,100]})", std::nullopt},
      {R"({"op":"screenshot","region":[0,0,1,1,1]})", std::nullopt},
      {R"({"op":"screenshot","region":[0,0,-1,1]})", std::nullopt},
      {R"({"op":"scroll","dx":0,"dy":1.5})", GuiOp(gui_op::Scroll{0, 1.5f})},
      {R"({"op":"scroll","dx":-2,"dy":3})", GuiOp(gui_op::Scroll{-2, 3})},
      {R"({"op":"scroll","dy":1})", std::nullopt},
      {R"({"op":"scroll","dx":"1","dy":1})", std::nullopt},
      {R"({"op":"type","text":"a\nb"})", GuiOp(gui_op::Type{"a\nb"})},
      {R"({"op":"type"})", std::nullopt},
      {R"({"op":"key","combo":"ctrl+shift+t"})", GuiOp(gui_op::Key{"ctrl+shift+t"})},
      {R"({"op":"key","combo":5})", std::nullopt},
      {R"({"op":"info","extra":1})", GuiOp(gui_op::Info{})},
      {R"({"op":"info","op":"info"})", std::nullopt},
      {R"({"op":"drag","x":1,"y":1})", std::nullopt},
      {R"({"x":1,"y":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = rec::from_json<GuiOp>(c.json);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
  }
}

TEST(DeskGui, RecordWritesEveryMember) {
  struct Case {
    GuiOp op;
    const char* want;
  };
  const Case cases[] = {
      {GuiOp(gui_op::Screenshot{}), R"({"op":"screenshot","region":null})"},
      {GuiOp(gui_op::Click{3, 4, 0, false}),
       R"({"op":"click","x":3,"y":4,"button":0,"double":false})"},
      {GuiOp(gui_op::Info{}), R"({"op":"info"})"},
      {GuiOp(gui_op::Scroll{0, 1.5f}), R"({"op":"scroll","dx":0.0,"dy":1.5})"},
  };
  for (const auto& c : cases) {
    auto text = rec::to_json(c.op);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
}

InputEvent key(const char* code, const char* value, bool down) {
  return ie::Key{code, value, down, std::nullopt};
}

TEST(DeskGui, OperationsBuildTheirInputEvents) {
  struct Case {
    const char* name;
    GuiOp op;
    std::vector<InputEvent> want;
  };
  const Case cases[] = {
      {"click at the corner",
       GuiOp(gui_op::Click{0, 0, 0, false}),
       {ie::Move{0.5f / 1920, 0.5f / 1080}, ie::Button{0, true}, ie::Button{0, false}}},
      {"double right click",
       GuiOp(gui_op::Click{1919, 1079, 2, true}),
       {ie::Move{1919.5f / 1920, 1079.5f / 1080}, ie::Button{2, true}, ie::Button{2, false},
        ie::Button{2, true}, ie::Button{2, false}}},
      {"move beyond the edge stays unclamped",
       GuiOp(gui_op::Move{5000, 540}),
       {ie::Move{5000.5f / 1920, 540.5f / 1080}}},
      {"scroll", GuiOp(gui_op::Scroll{-1, 2.5f}), {ie::Wheel{-1, 2.5f}}},
      {"ctrl+shift+t",
       GuiOp(gui_op::Key{"Ctrl+Shift+T"}),
       {key("ControlLeft", "", true), key("ShiftLeft", "", true), key("KeyT", "t", true),
        key("KeyT", "t", false), key("ShiftLeft", "", false), key("ControlLeft", "", false)}},
      {"alt+f4",
       GuiOp(gui_op::Key{"alt+f4"}),
       {key("AltLeft", "", true), key("F4", "F4", true), key("F4", "F4", false),
        key("AltLeft", "", false)}},
      {"f25 is sent as written",
       GuiOp(gui_op::Key{"f25"}),
       {key("f25", "f25", true), key("f25", "f25", false)}},
      {"the last key wins",
       GuiOp(gui_op::Key{"a+b"}),
       {key("KeyB", "b", true), key("KeyB", "b", false)}},
      {"modifiers only, repeated",
       GuiOp(gui_op::Key{"win++cmd"}),
       {key("MetaLeft", "", true), key("MetaLeft", "", true), key("MetaLeft", "", false),
        key("MetaLeft", "", false)}},
      {"named keys",
       GuiOp(gui_op::Key{"space"}),
       {key("Space", " ", true), key("Space", " ", false)}},
      {"digit and other character",
       GuiOp(gui_op::Key{"shift+5"}),
       {key("ShiftLeft", "", true), key("Digit5", "5", true), key("Digit5", "5", false),
        key("ShiftLeft", "", false)}},
      {"empty chord", GuiOp(gui_op::Key{""}), {}},
      {"type with a new line",
       GuiOp(gui_op::Type{"a\nb"}),
       {key("", "a", true), key("", "a", false), key("Enter", "Enter", true),
        key("Enter", "Enter", false), key("", "b", true), key("", "b", false)}},
      {"type tab, space and é",
       GuiOp(gui_op::Type{"\t é"}),
       {key("Tab", "Tab", true), key("Tab", "Tab", false), key("Space", " ", true),
        key("Space", " ", false), key("", "é", true), key("", "é", false)}},
      {"info injects nothing", GuiOp(gui_op::Info{}), {}},
      {"screenshot injects nothing", GuiOp(gui_op::Screenshot{}), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tolva::gui_op_events(c.op, 1920, 1080), c.want);
  }
}

TEST(DeskGui, ResultObjects) {
  const std::vector<tolva::DisplayInfo> two = {
      {"DISPLAY1", "DISPLAY1", 0, 0, 1920, 1080, true, false},
      {"DISPLAY2", "DISPLAY2", -1280, 0, 1280, 1024, false, false},
  };
  EXPECT_EQ(
      tolva::gui_info(two, "DISPLAY2", 1280, 1024).dump(),
      R"({"displays":[)"
      R"({"all":false,"current":false,"height":1080,"id":"DISPLAY1","index":0,"name":"DISPLAY1","primary":true,"width":1920,"x":0,"y":0},)"
      R"({"all":false,"current":true,"height":1024,"id":"DISPLAY2","index":1,"name":"DISPLAY2","primary":false,"width":1280,"x":-1280,"y":0}]})");
  // "primary" is no display's id: nothing is current.
  const auto primary = tolva::gui_info(two, "primary", 1920, 1080);
  for (const auto& d : primary["displays"]) EXPECT_FALSE(d["current"].get<bool>());
  EXPECT_EQ(
      tolva::gui_info({}, "primary", 800, 600).dump(),
      R"({"displays":[{"current":true,"height":600,"id":"primary","index":0,"name":"primary","width":800}]})");

  EXPECT_EQ(vq::msg::type_result("a\nb", false).dump(), R"({"chars":3})");
  EXPECT_EQ(vq::msg::type_result("é中", true).dump(), R"({"chars":2,"pasted":true})");
}

struct Decoded {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

Decoded decode(const std::vector<std::uint8_t>& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size()));
  Decoded out{img.width, img.height, {}};
  EXPECT_EQ(img.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  img.format = PNG_FORMAT_RGB;
  out.rgb.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr));
  return out;
}

// A picture whose pixels tell where they are: R = x, G = y, B = 7.
vq::desktop::RgbImage coordinate_picture(std::uint32_t w, std::uint32_t h) {
  vq::desktop::RgbImage img;
  img.width = w;
  img.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      img.data.push_back(static_cast<std::uint8_t>(x));
      img.data.push_back(static_cast<std::uint8_t>(y));
      img.data.push_back(7);
    }
  }
  return img;
}

TEST(DeskGui, ScreenshotsCropAndEncode) {
  const auto picture = coordinate_picture(120, 120);
  struct Case {
    std::optional<std::array<std::uint32_t, 4>> region;
    std::uint32_t x, y, w, h;
  };
  const Case cases[] = {
      {std::nullopt, 0, 0, 120, 120},
      {std::array<std::uint32_t, 4>{100, 100, 50, 50}, 100, 100, 20, 20},
      {std::array<std::uint32_t, 4>{10, 30, 5, 2}, 10, 30, 5, 2},
  };
  for (const auto& c : cases) {
    auto got = tolva::gui_screenshot(picture, c.region, 1920, 1080);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->value.dump(), "{\"height\":" + std::to_string(c.h) +
                                     ",\"screen\":[1920,1080],\"width\":" + std::to_string(c.w) +
                                     "}");
    ASSERT_TRUE(got->png);
    // 8-bit RGB, not interlaced: IHDR byte 24 is the depth, 25 the colour type, 28 interlace.
    ASSERT_GT(got->png->size(), 29u);
    EXPECT_EQ((*got->png)[24], 8);
    EXPECT_EQ((*got->png)[25], 2);
    EXPECT_EQ((*got->png)[28], 0);
    Decoded d = decode(*got->png);
    ASSERT_EQ(d.width, c.w);
    ASSERT_EQ(d.height, c.h);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        const std::size_t at = (std::size_t{y} * c.w + x) * 3;
        ASSERT_EQ(d.rgb[at], c.x + x);
        ASSERT_EQ(d.rgb[at + 1], c.y + y);
        ASSERT_EQ(d.rgb[at + 2], 7);
      }
    }
  }
  for (auto region :
       {std::array<std::uint32_t, 4>{120, 0, 5, 5}, std::array<std::uint32_t, 4>{0, 500, 5, 5},
        std::array<std::uint32_t, 4>{0, 0, 0, 5}}) {
    auto got = tolva::gui_screenshot(picture, region, 120, 120);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "截的范围是空的");
  }
}

// Records what it is given; fails the injections listed in `fail_at` (counted over all
// fake connections).
struct FakeLog {
  std::vector<std::string> opened;
  std::vector<InputEvent> injected;
  std::vector<int> fail_at;
  int count = 0;
};

class FakeInjector : public vq::desktop::Injector {
 public:
  explicit FakeInjector(FakeLog& log) : log_(log) {}
  vq::Result<void> inject(const InputEvent& event) override {
    const int n = log_.count++;
    if (std::find(log_.fail_at.begin(), log_.fail_at.end(), n) != log_.fail_at.end()) {
      return vq::Error::msg("BadAccess " + std::to_string(n));
    }
    log_.injected.push_back(event);
    return {};
  }
  vq::Result<void> release_all() override { return {}; }

 private:
  FakeLog& log_;
};

TEST(DeskGui, InjectionReusesTheConnectionAndRetriesOnce) {
  FakeLog log;
  tolva::GuiInput input;
  tolva::set_gui_input_opener(
      input, [&log](std::string_view display) -> vq::Result<vq::desktop::InjectorPtr> {
        log.opened.emplace_back(display);
        if (display == "DISPLAY9") return vq::Error::msg("没有显示器 DISPLAY9");
        return vq::desktop::InjectorPtr(std::make_unique<FakeInjector>(log));
      });
  const std::vector<InputEvent> batch = {ie::Button{0, true}, ie::Button{0, false}};

  ASSERT_TRUE(tolva::inject_batch(input, "DISPLAY1", batch));
  ASSERT_TRUE(tolva::inject_batch(input, "DISPLAY1", batch));
  EXPECT_EQ(log.opened, std::vector<std::string>{"DISPLAY1"});

  // Another display gets a connection of its own; one that cannot be opened is the error.
  ASSERT_TRUE(tolva::inject_batch(input, "DISPLAY2", batch));
  auto refused = tolva::inject_batch(input, "DISPLAY9", batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "没有显示器 DISPLAY9");
  EXPECT_EQ(log.opened, (std::vector<std::string>{"DISPLAY1", "DISPLAY2", "DISPLAY9"}));

  // A failure in the middle: a new connection and the whole batch again.
  log = FakeLog{};
  log.fail_at = {1};
  ASSERT_TRUE(tolva::inject_batch(input, "DISPLAY1", batch));
  EXPECT_EQ(log.opened, (std::vector<std::string>{"DISPLAY1", "DISPLAY1"}));
  EXPECT_EQ(log.injected, (std::vector<InputEvent>{ie::Button{0, true}, ie::Button{0, true},
                                                   ie::Button{0, false}}));

  // Failing on the second pass too: that second error is the answer.
  log = FakeLog{};
  log.fail_at = {0, 2};
  auto twice = tolva::inject_batch(input, "DISPLAY1", batch);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "BadAccess 2");
  EXPECT_EQ(log.opened, std::vector<std::string>{"DISPLAY1"});

  tolva::set_gui_input_opener(input, nullptr);
}

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Writes one outcome on one end of a socket pair and reads it back as a requester does.
vq::Result<vq::msg::GuiReply> round_trip(const vq::Result<tolva::GuiResult>& outcome,
                                         bool screenshot) {
  asio::io_context io;
  Socket host(io), requester(io);
  asio::local::connect_pair(host, requester);
  auto written = asio::co_spawn(io, tolva::write_gui_outcome(host, outcome), asio::use_future);
  auto reply = asio::co_spawn(io, vq::msg::read_gui_reply(requester, screenshot), asio::use_future);
  io.run();
  EXPECT_TRUE(written.get());
  return reply.get();
}

TEST(DeskGui, RepliesCarryTheResultAndTheImage) {
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto shot = round_trip(tolva::GuiResult{nlohmann::json{{"width", 1}}, png}, true);
  ASSERT_TRUE(shot) << shot.error().text();
  EXPECT_EQ(shot->result.dump(), R"({"width":1})");
  EXPECT_EQ(shot->png, png);

  auto click = round_trip(tolva::GuiResult{nlohmann::json::object(), std::nullopt}, false);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->result.dump(), "{}");

  auto failed = round_trip(vq::Error::msg("截的范围是空的"), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "截的范围是空的");
}

TEST(DeskGui, AgentRequestIsAnsweredOnItsStream) {
  tolva::GuiInput input;
  asio::io_context io;
  asio::thread_pool pool(1);
  Socket agent(io), service(io);
  asio::local::connect_pair(agent, service);
  // An unknown display fails before anything touches the screen.
  const tolva::agent_req::Gui request{"@no-such", vq::msg::GuiOp(vq::msg::gui_op::Info{})};
  auto answered =
      asio::co_spawn(io,
                     tolva::answer_agent_gui(agent, request, pool.get_executor(), io.get_executor(),
                                             input, tolva::make_paste_state()),
                     asio::use_future);
  auto reply = asio::co_spawn(io, vq::msg::read_gui_reply(service, false), asio::use_future);
  io.run();
  EXPECT_TRUE(answered.get());
  auto got = reply.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("没有显示器 no-such（有：")) << got.error().text();
}

}  // namespace
