// A desktop session in process against a generated screen and a scripted viewer: the answer,
// the first records, and live changes of settings with their fall-backs.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/desktop/desktop.hpp"
#include "vq-desktop/capture.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Result;
using vq::aio::Receiver;
using vq::aio::Sender;
using vq::msg::TaggedFrame;

// The viewer's end of the stream: what the session wrote, one buffer per write, and the frames
// it is given to read.
struct FakeViewer {
  explicit FakeViewer(asio::io_context& io)
      : wrote(std::make_shared<vq::aio::Notify>(io.get_executor())) {
    auto [tx, rx] = vq::aio::make_channel<TaggedFrame>(16);
    to_host = std::move(tx);
    host_side = std::make_shared<Receiver<TaggedFrame>>(std::move(rx));
  }

  std::vector<std::vector<std::uint8_t>> writes;
  std::size_t seen = 0;
  std::shared_ptr<vq::aio::Notify> wrote;
  Sender<TaggedFrame> to_host;
  std::shared_ptr<Receiver<TaggedFrame>> host_side;

  void send(const json& record) {
    const std::string text = record.dump();
    to_host.try_send(TaggedFrame{vq::msg::kFrameControl, {text.begin(), text.end()}});
  }
};

asio::awaitable<Result<void>> keep_write(FakeViewer* v, std::span<const std::uint8_t> bytes) {
  v->writes.emplace_back(bytes.begin(), bytes.end());
  v->wrote->notify();
  co_return Result<void>{};
}

asio::awaitable<Result<std::optional<TaggedFrame>>> read_from(
    std::shared_ptr<Receiver<TaggedFrame>> rx) {
  std::optional<TaggedFrame> f = co_await rx->receive();
  co_return f;
}

tolva::ViewerIo viewer_io(FakeViewer& v) {
  tolva::ViewerIo io;
  io.write = [&v](std::span<const std::uint8_t> b) { return keep_write(&v, b); };
  io.read_frame = [rx = v.host_side] { return read_from(rx); };
  return io;
}

asio::awaitable<std::string> next_write(FakeViewer& v) {
  while (v.seen == v.writes.size()) co_await v.wrote->wait();
  const auto& w = v.writes[v.seen++];
  co_return std::string(w.begin(), w.end());
}

// The next control record whose `t` is `t`; other frames are passed over.
asio::awaitable<json> next_record(FakeViewer& v, std::string_view t) {
  for (;;) {
    const std::string w = co_await next_write(v);
    if (w.size() < 5 || static_cast<std::uint8_t>(w[0]) != vq::msg::kFrameControl) continue;
    json r = json::parse(w.substr(5));
    if (r["t"] == t) co_return r;
  }
}

struct Screen {
  std::atomic<bool> broken{false};  // every display fails to open
  std::string bad_display = "DISPLAY2";
};

tolva::DesktopPlatform fake_platform(Screen& screen) {
  tolva::DesktopPlatform p;
  p.open_capture = [&screen](const std::string& display) -> Result<vq::desktop::CaptureBackendPtr> {
    if (screen.broken || display == screen.bad_display) return vq::Error::msg("坏了 " + display);
    return vq::desktop::open_synthetic_capture({320, 240, false, 0, 0});
  };
  p.open_input = [](std::string_view) -> Result<vq::desktop::InjectorPtr> {
    return vq::Error::msg("no input here");
  };
  p.list_displays = [] {
    return std::vector<tolva::DisplayInfo>{
        {"DISPLAY1", "DISPLAY1", 0, 0, 320, 240, true, false},
        {"DISPLAY2", "DISPLAY2", 320, 0, 320, 240, false, false}};
  };
  p.start_audio = [](std::uint32_t) -> Result<std::shared_ptr<vq::audio::AudioCapture>> {
    return vq::Error::msg("这台机器没有声音");
  };
  return p;
}

// Runs the session and the viewer's script together; the session's result.
Result<void> run_session(const std::string& display,
                         std::function<asio::awaitable<void>(FakeViewer&, Screen&)> script) {
  asio::io_context io;
  FakeViewer viewer(io);
  Screen screen;
  tolva::DesktopInputs inputs;
  inputs.viewer_id = "123456789";
  inputs.request.display = display;
  inputs.request.view_only = true;
  std::optional<Result<void>> result;
  asio::co_spawn(io,
                 tolva::desktop_session(std::move(inputs), viewer_io(viewer), std::nullopt,
                                        fake_platform(screen)),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                 });
  asio::co_spawn(io, script(viewer, screen), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  asio::steady_timer watchdog(io, std::chrono::seconds(60));
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  while (!result && io.run_one() > 0) {
  }
  // Let the session's helper tasks finish too: the frame pump ends once its capture thread has.
  watchdog.cancel();
  io.run();
  return result.value_or(Result<void>(vq::Error::msg("session did not end")));
}

TEST(DesktopSession, RefusesADisplayTheResolverDoesNotKnow) {
  Result<void> end = run_session("@7", [](FakeViewer& v, Screen&) -> asio::awaitable<void> {
    const std::string resp = co_await next_write(v);
    EXPECT_EQ(resp.substr(4), R"({"ok":false,"why":"没有显示器 7（有：0 DISPLAY1、1 DISPLAY2）"})");
  });
  EXPECT_TRUE(end.has_value());
}

TEST(DesktopSession, ChangesOfSettingsAndTheirFallBacks) {
  Result<void> end = run_session("", [](FakeViewer& v, Screen& screen) -> asio::awaitable<void> {
    const std::string resp = co_await next_write(v);
    EXPECT_EQ(resp.substr(4), R"({"ok":true,"why":"primary"})");
    json config = co_await next_record(v, "config");
    EXPECT_EQ(config["display"], "primary");
    const json displays = co_await next_record(v, "displays");
    EXPECT_EQ(displays["cur"], "DISPLAY1");
    json stats = co_await next_record(v, "stats");

    // An unknown display changes nothing, not even the members that came with it.
    v.send({{"t", "config"}, {"display", "DISPLAY3"}, {"fps", 30}});
    config = co_await next_record(v, "config");
    EXPECT_EQ(config["ok"], false);
    EXPECT_EQ(config["why"], "没有显示器 DISPLAY3");
    EXPECT_EQ(config["fps"], 15);

    // codec_auto alone restarts nothing.
    v.send({{"t", "config"}, {"codec", "h264"}, {"codec_auto", false}});
    config = co_await next_record(v, "config");
    EXPECT_EQ(config["ok"], true);
    EXPECT_EQ(config["codec_auto"], false);

    // The new display does not open: the old settings run again.
    v.send({{"t", "config"}, {"display", "DISPLAY2"}});
    config = co_await next_record(v, "config");
    EXPECT_EQ(config["ok"], false);
    EXPECT_EQ(config["why"], "坏了 DISPLAY2");
    EXPECT_EQ(config["display"], "primary");

    // Neither opens: no pipeline until a later change works.
    screen.broken = true;
    v.send({{"t", "config"}, {"fps", 5}});
    config = co_await next_record(v, "config");
    EXPECT_EQ(config["ok"], false);
    EXPECT_EQ(config["why"], "原来的也开不回去了：坏了 primary");
    EXPECT_EQ(config["fps"], 15);
    stats = co_await next_record(v, "stats");
    EXPECT_TRUE(stats["cap"].is_null()) << stats;
    v.send({{"t", "key"}});
    v.send({{"t", "ack"}, {"n", 3}});
    v.send({{"t", "ping"}, {"c", "still here"}});
    const json pong = co_await next_record(v, "pong");
    EXPECT_EQ(pong["c"], "still here");

    screen.broken = false;
    v.send({{"t", "config"}, {"codec", "jpeg"}});
    config = co_await next_record(v, "config");
    EXPECT_EQ(config["ok"], true);
    EXPECT_EQ(config["codec"], "jpeg");
    EXPECT_EQ(config["codec_auto"], true);
    for (;;) {
      stats = co_await next_record(v, "stats");
      if (!stats["cap"].is_null() && stats["cap"]["encoder"] == "jpeg") break;
    }
    EXPECT_EQ(stats["cap"]["src_width"], 320);

    v.send({{"t", "audio"}, {"on", true}});
    const json audio = co_await next_record(v, "audio");
    EXPECT_EQ(audio.dump(), R"({"on":false,"t":"audio","why":"这台机器没有声音"})");
    v.to_host.reset();  // the viewer closes its side
  });
  EXPECT_TRUE(end.has_value()) << end.error().text();
}

}  // namespace
