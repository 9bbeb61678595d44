// GUI operations through an app link: the request text the app is given, and this machine's
// operations (control request `open` to "local") answered through the link or refused without it.
#include "tolva/desktop/app_gui.hpp"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testsupport/test_app.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/daemon/ctl_relay.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_gui_reply.hpp"

namespace {

namespace asio = boost::asio;
namespace gui_op = vq::msg::gui_op;
using namespace tolva;

TEST(AppRequestText, TheOperationWithWhoInKeyOrder) {
  struct Case {
    vq::msg::GuiOp op;
    const char* who;
    const char* want;
  } cases[] = {
      {gui_op::Info{}, "", R"({"op":"info","who":""})"},
      {gui_op::Key{"ctrl+a"}, "甲（abc）", R"({"combo":"ctrl+a","op":"key","who":"甲（abc）"})"},
      {gui_op::Move{3, 4}, "w", R"({"op":"move","who":"w","x":3,"y":4})"},
      {gui_op::Screenshot{std::array<std::uint32_t, 4>{1, 2, 3, 4}}, "w",
       R"({"op":"screenshot","region":[1,2,3,4],"who":"w"})"},
  };
  for (const Case& c : cases) {
    vq::Result<std::string> got = app_request_text("", c.op, c.who);
    ASSERT_TRUE(got) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AppRequestText, OnlyTheOneScreen) {
  for (const char* display : {"", "0", "@0", "screen", "@screen"}) {
    EXPECT_TRUE(app_request_text(display, gui_op::Info{}, "w")) << display;
  }
  struct Case {
    const char* display;
    const char* named;
  } refused[] = {{"1", "1"}, {"@@2", "2"}, {"@@0", "0"}, {"DISPLAY1", "DISPLAY1"}, {"@", ""}};
  for (const Case& c : refused) {
    vq::Result<std::string> got = app_request_text(c.display, gui_op::Info{}, "w");
    ASSERT_FALSE(got) << c.display;
    EXPECT_EQ(got.error().text(),
              std::string("这台设备只有一块屏（vqs info 列的序号 0），没有 ") + c.named);
  }
}

// What the client of one `open` to "local" reads: the reply, the PNG when one follows, and
// whether the stream then ends.
struct LocalOutcome {
  vq::msg::Resp resp;
  std::vector<std::uint8_t> png;
  bool ended = false;
};

class LocalOpen : public ::testing::Test {
 protected:
  LocalOutcome open_local(const AppLink& link, std::string display, vq::msg::GuiOp op) {
    const ipc::Open req{"local", vq::msg::Req{vq::msg::req::Gui{std::move(display), op}}};
    const bool screenshot = std::holds_alternative<gui_op::Screenshot>(op);
    auto task = [&]() -> asio::awaitable<LocalOutcome> {
      auto ex = co_await asio::this_coro::executor;
      DuplexPair pair = make_duplex(ex, ex);
      vq::Result<void> served = co_await serve_open(nullptr, nullptr, ConnNotes{}, pair.server, req,
                                                    LocalApp{link, pool_.get_executor()});
      EXPECT_TRUE(served);
      LocalOutcome out;
      auto resp = co_await vq::msg::read_msg<vq::msg::Resp>(pair.client);
      if (!resp || !*resp) {
        ADD_FAILURE() << "no reply";
        co_return out;
      }
      out.resp = **resp;
      if (screenshot && out.resp.ok) {
        auto png = co_await vq::msg::read_screenshot_png(pair.client);
        EXPECT_TRUE(png);
        if (png) out.png = std::move(*png);
      }
      auto more = co_await vq::msg::read_msg<vq::msg::Resp>(pair.client);
      out.ended = more && !*more;
      co_return out;
    };
    auto fut = asio::co_spawn(io_, task(), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
};

TEST_F(LocalOpen, OperationsGoThroughTheLink) {
  struct Case {
    const char* display;
    vq::msg::GuiOp op;
    bool ok;
    const char* why;
  } cases[] = {
      {"@screen", gui_op::Click{107, 239, 0, false}, true,
       R"({"echo":{"button":0,"double":false,"op":"click","who":"","x":107,"y":239}})"},
      {"", gui_op::Click{108, 0, 0, false}, false, "(108, 0) 不在屏幕里（屏幕 108×240）"},
      {"1", gui_op::Info{}, false, "这台设备只有一块屏（vqs info 列的序号 0），没有 1"},
      {"0", gui_op::Screenshot{std::array<std::uint32_t, 4>{108, 0, 5, 5}}, false,
       "截的范围是空的"},
      {"0", gui_op::Screenshot{std::array<std::uint32_t, 4>{100, 230, 50, 50}}, true,
       R"({"height":10,"screen":[108,240],"via":"fake","width":8})"},
  };
  for (const Case& c : cases) {
    LocalOutcome got = open_local(test_app_link, c.display, c.op);
    EXPECT_EQ(got.resp.ok, c.ok) << c.why;
    EXPECT_EQ(got.resp.why, std::optional<std::string>(c.why));
    EXPECT_TRUE(got.ended) << c.why;
    if (std::holds_alternative<gui_op::Screenshot>(c.op) && c.ok) {
      // A PNG signature: the app's bytes reached the client behind the reply.
      ASSERT_GT(got.png.size(), 8u);
      EXPECT_EQ(got.png[1], 'P');
    }
  }
}

TEST_F(LocalOpen, TheAppIsToldTheOperationAndAnEmptyWho) {
  std::vector<std::string> seen;
  AppLink recording = [&seen](std::string_view request) -> vq::Result<AppAnswer> {
    seen.emplace_back(request);
    return AppAnswer{nlohmann::json{{"done", true}}, std::nullopt};
  };
  LocalOutcome got = open_local(recording, "", gui_op::Key{"ctrl+a"});
  EXPECT_TRUE(got.resp.ok);
  EXPECT_EQ(got.resp.why, std::optional<std::string>(R"({"done":true})"));
  EXPECT_EQ(seen, std::vector<std::string>{R"({"combo":"ctrl+a","op":"key","who":""})"});
}

TEST_F(LocalOpen, WithoutALinkTheyAreRefused) {
  LocalOutcome got = open_local(AppLink{}, "", gui_op::Info{});
  EXPECT_FALSE(got.resp.ok);
  EXPECT_EQ(got.resp.why, std::optional<std::string>("这个版本的 tolva 没有本机界面操作"));
  EXPECT_TRUE(got.ended);
}

}  // namespace
