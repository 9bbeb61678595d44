// A hub fed by the synthetic screen through H.264 with two temporal layers, watched over real
// QUIC streams by a viewer that acknowledges every frame and one that never does.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/desktop/app_desktop.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/pipeline.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using tolva::test::must;
using vq::Result;

struct Watched {
  std::string reply;
  std::vector<json> stats;
  std::vector<std::vector<std::uint8_t>> payloads;
  std::size_t videos = 0;
};

// Reads the viewer's stream to its end; `ack` answers every video frame with its number.
asio::awaitable<void> watch(vq::net::Stream& stream, bool ack, Watched& out,
                            std::function<void()> on_video) {
  auto body = co_await vq::msg::read_msg_body(stream, 65536);
  if (body && *body) out.reply = **body;
  for (;;) {
    Result<std::optional<vq::msg::TaggedFrame>> f = co_await vq::msg::read_tagged_frame(stream);
    if (!f || !*f) co_return;
    if ((*f)->kind == vq::msg::kFrameControl) {
      json r = json::parse((*f)->payload.begin(), (*f)->payload.end());
      if (r["t"] == "stats") out.stats.push_back(r);
      continue;
    }
    if ((*f)->kind != vq::msg::kFrameVideo) continue;
    auto h = vq::desktop::parse_frame_header((*f)->payload);
    if (!h) co_return;
    ++out.videos;
    out.payloads.emplace_back(h->payload.begin(), h->payload.end());
    if (ack) {
      const std::string rec = json{{"n", h->seq}, {"t", "ack"}}.dump();
      static_cast<void>(co_await vq::msg::write_tagged_frame(
          stream, vq::msg::kFrameControl,
          {reinterpret_cast<const std::uint8_t*>(rec.data()), rec.size()}));
    }
    on_video();
  }
}

asio::awaitable<void> produce(vq::desktop::FrameReceiver& frames,
                              std::function<void(vq::desktop::EncodedFrame)> sink) {
  while (std::optional<vq::desktop::EncodedFrame> f = co_await frames.receive())
    sink(std::move(*f));
}

// The session, then the end of its stream as the peer dispatch would leave it.
asio::awaitable<void> serve(tolva::AppDesktopParams params, std::optional<Result<void>>* ended,
                            vq::net::Stream* host) {
  *ended = co_await tolva::serve_app_desktop(std::move(params));
  host->finish();
}

class AppDesktopQuic : public tolva::test::LoopbackPair {};

TEST_F(AppDesktopQuic, TwoViewersOfOneSyntheticStream) {
  vq::desktop::CaptureConfig cfg;
  cfg.fps = 20;
  cfg.kbps = 3000;
  cfg.max_width = 1280;
  cfg.layers = 2;
  cfg.codec = vq::desktop::Codec::h264;
  auto started = vq::desktop::start_capture(cfg, [](const std::string&) {
    return Result<vq::desktop::CaptureBackendPtr>(
        vq::desktop::open_synthetic_capture({.width = 1280, .height = 720}));
  });
  ASSERT_TRUE(started) << started.error().text();

  // Joining viewers ask for a key frame.
  auto hub = tolva::new_hub(
      [handle = &started->handle](const tolva::HubEvent& e) {
        if (!std::holds_alternative<tolva::hub_event::NoViewers>(e)) {
          vq::desktop::request_capture_keyframe(*handle);
        }
      },
      false);
  auto size = std::make_shared<tolva::HubFrameSize>();
  auto source = std::make_shared<tolva::AppSource>();
  source->hub = hub;
  source->size = [size] {
    std::lock_guard lk(size->lock);
    return std::pair<std::uint32_t, std::uint32_t>{size->width, size->height};
  };
  auto tables = std::make_shared<tolva::AppSources>();

  Watched one, two;
  std::optional<Result<void>> ended[2];
  bool ready_while_held = true;
  constexpr std::size_t kFrames = 50;

  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    vq::aio::Task<> producer =
        vq::aio::Task<>::spawn(ex, produce(started->frames, tolva::hub_frame_sink(hub, size)));

    vq::net::Stream host[2];
    vq::net::Stream viewer[2];
    vq::aio::Task<> sessions[2];
    for (int i : {1, 0}) {  // viewer 2 first, so that viewer 1's first stats count both
      viewer[i] = must(co_await c.out.open_bi());
      static_cast<void>(co_await vq::msg::write_tagged_frame(viewer[i], vq::msg::kFrameControl,
                                                             {}));  // opens the stream
      host[i] = must(co_await c.in.accept_bi());
      tolva::AppDesktopParams p;
      p.io = tolva::stream_io(host[i]);
      p.from = i == 0 ? "甲机" : "乙机";
      p.source_name = "camera";
      p.label = "合成屏";
      p.source = source;
      p.view_only = true;
      p.fps = 20;
      p.max_width = 1280;
      p.sources = tables;
      sessions[i] = vq::aio::Task<>::spawn(ex, serve(std::move(p), &ended[i], &host[i]));
    }
    vq::aio::Task<> watch_two = vq::aio::Task<>::spawn(ex, watch(viewer[1], false, two, [] {}));
    // Viewer 2 joined first: id 1.
    bool held_checked = false;
    co_await watch(viewer[0], true, one, [&] {
      if (one.videos == kFrames) tolva::close_hub(*hub);
      std::size_t held = 0;
      {
        std::lock_guard lk(hub->lock);
        for (const tolva::Viewer& v : hub->viewers) {
          if (v.id == 1) held = v.in_flight.size();
        }
      }
      if (held >= 4) {
        held_checked = true;
        if (tolva::hub_ready(*hub)) ready_while_held = false;
      }
    });
    co_await watch_two.join();
    for (auto& s : sessions) co_await s.join();
    producer.cancel();
    EXPECT_TRUE(held_checked);
  });
  vq::desktop::stop_capture(started->handle);

  for (const auto& e : ended) {
    ASSERT_TRUE(e.has_value());
    ASSERT_FALSE(*e);
    EXPECT_EQ(e->error().text(), "采集停了");
  }
  EXPECT_TRUE(ready_while_held) << "hub_ready while the silent viewer held 4 in flight";

  EXPECT_EQ(one.reply, R"({"ok":true,"why":"合成屏"})");
  ASSERT_GE(one.stats.size(), 2u);  // at once, then every second
  EXPECT_EQ(one.stats[0]["cap"]["backend"], "android-app");
  EXPECT_EQ(one.stats[0]["cap"]["viewers"], 2);
  EXPECT_EQ(one.stats.back()["cap"]["w"], 1280);
  EXPECT_EQ(one.stats.back()["cap"]["h"], 720);
  EXPECT_EQ(one.videos, kFrames);
  EXPECT_EQ(one.stats.back()["dropped"]["layer"], 0);
  EXPECT_EQ(one.stats.back()["dropped"]["wait"], 0);
  ASSERT_GE(two.stats.size(), 2u);
  EXPECT_GT(two.stats.back()["dropped"]["layer"].get<std::uint64_t>(),
            two.stats.front()["dropped"]["layer"].get<std::uint64_t>());
  EXPECT_LT(two.videos, one.videos);

  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  const fs::path dir =
      fs::temp_directory_path() / ("tolva-app-desktop-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    std::ofstream out(dir / "one.h264", std::ios::binary);
    for (const auto& p : one.payloads) out.write(reinterpret_cast<const char*>(p.data()), p.size());
  }
  const std::string cmd = "ffmpeg -v error -nostdin -f h264 -i " + (dir / "one.h264").string() +
                          " -f null - >" + (dir / "err.txt").string() + " 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream err(dir / "err.txt");
  const std::string errors((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(errors, "");
  fs::remove_all(dir);
}

}  // namespace
