// The viewer's C operations on views whose records the test fills itself.
#include "tolva-ffi/viewer.hpp"

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolva-ffi/tolva_ffi.h"

namespace tolva::ffi {
namespace {

namespace asio = boost::asio;

// A view in the table without a session; the test keeps the out queue's receiver.
struct Held {
  std::int64_t handle = 0;
  std::shared_ptr<ViewerInstance> view;
  OutQueue::Receiver receiver;
};

Held hold_view() {
  auto [view, receiver] = make_viewer_instance();
  Held h;
  h.view = view;
  h.receiver = std::move(receiver);
  h.handle = viewer_table().insert(std::move(view));
  return h;
}

nlohmann::json stats_of(std::int64_t handle) {
  std::vector<char> buf(8192);
  const std::int32_t n = tolva_viewer_stats(handle, buf.data(), static_cast<int>(buf.size()));
  EXPECT_GT(n, 0);
  return nlohmann::json::parse(std::string(buf.data(), static_cast<std::size_t>(n)));
}

std::string bad_utf8() { return std::string("a\xFF", 2); }

TEST(ViewerOpen, ChecksArgumentsInOrderAndConsumesNoHandleOnFailure) {
  const std::string bad = bad_utf8();
  struct Case {
    const char* dir;
    const char* peer;
    const char* display;
    const char* codec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, nullptr, "目录是空指针"},
      {bad.c_str(), "p", "", "", "目录不是 UTF-8"},
      {"", "p", "", "", "目录是空的"},
      {"/nonexistent/t", nullptr, bad.c_str(), "", "对方 ID 是空指针"},
      {"/nonexistent/t", bad.c_str(), "", "", "对方 ID 不是 UTF-8"},
      {"/nonexistent/t", "p", bad.c_str(), bad.c_str(), "display 不是 UTF-8"},
      {"/nonexistent/t", "p", "", bad.c_str(), "codec 不是 UTF-8"},
  };
  const std::int64_t first = tolva_viewer_open("/nonexistent/t", "p", 0, nullptr, 0);
  ASSERT_GE(first, 1);
  for (const Case& c : cases) {
    char err[64] = "untouched";
    EXPECT_EQ(tolva_viewer_open3(c.dir, c.peer, c.display, 0, 0, c.codec, err, sizeof err), -1);
    EXPECT_EQ(std::string(err), c.want);
  }
  // An empty peer and null display and codec are accepted; the failures took no number.
  char err[64] = "";
  const std::int64_t second =
      tolva_viewer_open3("/nonexistent/t", "", nullptr, 1, 1, nullptr, err, sizeof err);
  EXPECT_EQ(second, first + 1) << err;
  EXPECT_EQ(tolva_viewer_open2("/nonexistent/t", "p", "", 0, 0, err, sizeof err), first + 2);
  for (std::int64_t h : {first, second, first + 2}) tolva_viewer_close(h);
}

TEST(ViewerFrame, CopiesOnlyANewerPictureThatFits) {
  Held held = hold_view();
  {
    std::lock_guard lock(held.view->slot->mutex);
    held.view->slot->pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    held.view->slot->width = 2;
    held.view->slot->height = 1;
    held.view->slot->seq = 5;
  }
  struct Case {
    std::int64_t last_seq;
    std::int64_t cap;
    bool null_buf;
    std::int64_t want;
    bool size_written;
  };
  const std::vector<Case> cases = {
      {5, 8, false, 0, false},                             // nothing newer
      {6, 8, false, 0, false},   {4, 7, false, -8, true},  // one byte short: the size, and w and h
      {4, 0, true, -8, true},                              // asking for the size only
      {4, 8, false, 5, true},    {-1, 8, false, 5, true},  // signed comparison
      {4, -1, false, -1, false},                           // negative capacity
      {4, 8, true, -1, false},                             // null buffer with a capacity
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> buf(8, 0);
    std::int32_t w = -7;
    std::int32_t h = -7;
    EXPECT_EQ(tolva_viewer_frame(held.handle, c.last_seq, c.null_buf ? nullptr : buf.data(), c.cap,
                                 &w, &h),
              c.want)
        << c.last_seq << "/" << c.cap;
    EXPECT_EQ(w, c.size_written ? 2 : -7) << c.last_seq << "/" << c.cap;
    EXPECT_EQ(h, c.size_written ? 1 : -7);
    const std::vector<std::uint8_t> copied{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(buf, c.want > 0 ? copied : std::vector<std::uint8_t>(8, 0));
  }
  std::uint8_t buf[8];
  std::int32_t w = 0;
  EXPECT_EQ(tolva_viewer_frame(held.handle, 0, buf, 8, &w, nullptr), -1);
  EXPECT_EQ(tolva_viewer_frame(held.handle, 0, buf, 8, nullptr, &w), -1);
  {
    // A slot without pixels has nothing to give, whatever its number says.
    std::lock_guard lock(held.view->slot->mutex);
    held.view->slot->pixels.clear();
  }
  EXPECT_EQ(tolva_viewer_frame(held.handle, 0, buf, 8, &w, &w), 0);
  tolva_viewer_close(held.handle);
}

TEST(ViewerFrame, StageTimesOnlyOfThePictureInTheSlot) {
  Held held = hold_view();
  const PictureTimes times{11, 1000, 2000, 3000, 4000, 5000};
  {
    std::lock_guard lock(held.view->slot->mutex);
    held.view->slot->pixels = {1, 2, 3, 4};
    held.view->slot->width = 1;
    held.view->slot->height = 1;
    held.view->slot->seq = 5;
    held.view->slot->times = times;
  }
  struct Case {
    std::int64_t handle;
    std::uint64_t seq;
    bool found;
  };
  const Case cases[] = {
      {held.handle, 5, true},          // the picture in the slot
      {held.handle, 4, false},         // replaced since
      {held.handle, 6, false},         // not there yet
      {held.handle + 1000, 5, false},  // no such view
  };
  for (const Case& c : cases) {
    const std::optional<PictureTimes> got = picture_times(c.handle, c.seq);
    ASSERT_EQ(got.has_value(), c.found) << c.handle << "/" << c.seq;
    if (!got) continue;
    EXPECT_EQ(got->frame_seq, times.frame_seq);
    EXPECT_EQ(got->capture_us, times.capture_us);
    EXPECT_EQ(got->encode_us, times.encode_us);
    EXPECT_EQ(got->send_us, times.send_us);
    EXPECT_EQ(got->received_us, times.received_us);
    EXPECT_EQ(got->decoded_us, times.decoded_us);
  }
  tolva_viewer_close(held.handle);
  EXPECT_FALSE(picture_times(held.handle, 5));
}

TEST(ViewerPoll, HandsOutTheOldestTextWhenItFits) {
  Held held = hold_view();
  EXPECT_EQ(tolva_viewer_poll(held.handle, nullptr, 0), 0);
  push_event(*held.view->events, "0123456789");
  push_event(*held.view->events, "next");
  char buf[32];
  EXPECT_EQ(tolva_viewer_poll(held.handle, buf, 10), -12);
  EXPECT_EQ(tolva_viewer_poll(held.handle, nullptr, 100), -12);
  EXPECT_EQ(tolva_viewer_poll(held.handle, buf, 0), -12);
  EXPECT_EQ(tolva_viewer_poll(held.handle, buf, 11), 10);
  EXPECT_STREQ(buf, "0123456789");
  EXPECT_EQ(tolva_viewer_poll(held.handle, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "next");
  EXPECT_EQ(tolva_viewer_poll(held.handle, buf, sizeof buf), 0);

  // The 65th record pushes out the first.
  for (int i = 0; i < 65; ++i) push_event(*held.view->events, "e" + std::to_string(i));
  EXPECT_EQ(tolva_viewer_poll(held.handle, buf, sizeof buf), 2);
  EXPECT_STREQ(buf, "e1");
  tolva_viewer_close(held.handle);
}

TEST(ViewerInput, QueuesLossyTextUntilTheReceiverGoes) {
  Held held = hold_view();
  const std::string bad = "{\"t\":\"\xFF\"}";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(bad.data());
  EXPECT_EQ(tolva_viewer_input(held.handle, bytes, 0), -1);
  EXPECT_EQ(tolva_viewer_input(held.handle, nullptr, 3), -1);
  EXPECT_EQ(tolva_viewer_input(held.handle, bytes, -1), -1);
  EXPECT_EQ(tolva_viewer_input(held.handle, bytes, static_cast<std::int64_t>(bad.size())), 0);

  asio::io_context io;
  auto got = asio::co_spawn(io, held.receiver.receive(), asio::use_future);
  io.run();
  EXPECT_EQ(got.get(), std::optional<std::string>("{\"t\":\"\xEF\xBF\xBD\"}"));

  held.receiver.close();
  EXPECT_EQ(tolva_viewer_input(held.handle, bytes, 3), -1);
  tolva_viewer_close(held.handle);
}

TEST(ViewerStats, FreshViewAndBufferRules) {
  Held held = hold_view();
  const nlohmann::json fresh = stats_of(held.handle);
  const nlohmann::json want = {
      {"state", "connecting"},
      {"error", nullptr},
      {"auth", nullptr},
      {"fps", 0},
      {"kbps", 0},
      {"net_ms", nullptr},
      {"decode_ms", nullptr},
      {"rtt_ms", nullptr},
      {"frames", 0},
      {"keyframes", 0},
      {"peer", nullptr},
      {"w", 0},
      {"h", 0},
      {"codec", ""},
      {"audio_packets", 0},
      {"audio_error", nullptr},
      {"audio_on", false},
      {"rec", nullptr},
      {"quiet_ms", nullptr},
      {"lost", false},
  };
  EXPECT_EQ(fresh, want);

  const std::string text = fresh.dump();
  std::vector<char> buf(text.size() + 1);
  const auto n = static_cast<std::int32_t>(text.size());
  EXPECT_EQ(tolva_viewer_stats(held.handle, buf.data(), n), -(n + 2));
  EXPECT_EQ(tolva_viewer_stats(held.handle, nullptr, 0), -(n + 2));
  EXPECT_EQ(tolva_viewer_stats(held.handle, buf.data(), n + 1), n);
  EXPECT_EQ(std::strlen(buf.data()), text.size());
  tolva_viewer_close(held.handle);
}

TEST(ViewerStats, WindowsMediansAndRoundTrip) {
  Held held = hold_view();
  {
    ViewerStatus& s = *held.view->status;
    std::lock_guard lock(s.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Older than a second: pruned; the others make 2 fps of 1000 + 1125 bytes.
    s.frame_window.emplace_back(now - std::chrono::seconds(5), 999999);
    s.frame_window.emplace_back(now, 1000);
    s.frame_window.emplace_back(now, 1125);
    s.net_ms = {4.0, 1.0, 3.0, 2.0};  // upper middle of the sorted window
    s.decode_ms = {0.25};             // halves round away from zero
    s.clock = {{0, 99999}, {0, 12350}};
    s.state = "open";
    s.error = "坏了";
    s.peer = nlohmann::json{{"fps", 30}};
  }
  held.view->audio_on->store(true);
  const nlohmann::json got = stats_of(held.handle);
  EXPECT_EQ(got["fps"], 2);
  EXPECT_EQ(got["kbps"], 17);  // 2125 * 8 / 1000
  EXPECT_EQ(got["net_ms"], 3.0);
  EXPECT_EQ(got["decode_ms"], 0.3);
  EXPECT_EQ(got["rtt_ms"], 12.4);  // the newest pair: 12350 µs
  EXPECT_EQ(got["state"], "open");
  EXPECT_EQ(got["error"], "坏了");
  EXPECT_EQ(got["peer"], (nlohmann::json{{"fps", 30}}));
  EXPECT_EQ(got["audio_on"], true);

  struct Median {
    std::deque<double> window;
    nlohmann::json want;
  };
  const std::vector<Median> medians = {
      {{}, nullptr}, {{7.04}, 7.0}, {{-0.25}, -0.3}, {{5, 1}, 5.0}, {{2.25, 9, 1}, 2.3},
  };
  for (const Median& m : medians) EXPECT_EQ(median_ms(m.window), m.want) << m.want;
  tolva_viewer_close(held.handle);
}

TEST(ViewerStats, QuietTimeOfAnOpenViewOnly) {
  Held held = hold_view();
  const auto heard = [&](const char* state, std::optional<std::chrono::seconds> ago) {
    ViewerStatus& s = *held.view->status;
    std::lock_guard lock(s.mutex);
    s.state = state;
    s.heard.reset();
    if (ago) s.heard = std::chrono::steady_clock::now() - *ago;
  };
  heard("open", std::chrono::seconds(4));
  const nlohmann::json quiet = stats_of(held.handle)["quiet_ms"];
  ASSERT_TRUE(quiet.is_number()) << quiet;
  EXPECT_GE(quiet.get<std::int64_t>(), 4000);
  EXPECT_LT(quiet.get<std::int64_t>(), 60000);
  heard("closed", std::chrono::seconds(4));
  EXPECT_TRUE(stats_of(held.handle)["quiet_ms"].is_null()) << "a closed view is not quiet";
  heard("connecting", std::nullopt);
  EXPECT_TRUE(stats_of(held.handle)["quiet_ms"].is_null());
  tolva_viewer_close(held.handle);
}

TEST(ViewerClose, ClosedHandleFailsEverywhereAndClosesOnce) {
  Held held = hold_view();
  tolva_viewer_close(held.handle);
  tolva_viewer_close(held.handle);
  tolva_viewer_close(-1);
  std::uint8_t buf[8];
  std::int32_t w = 0;
  std::int32_t h = 0;
  char text[16];
  EXPECT_EQ(tolva_viewer_frame(held.handle, 0, buf, 8, &w, &h), -1);
  EXPECT_EQ(tolva_viewer_poll(held.handle, text, sizeof text), -1);
  EXPECT_EQ(tolva_viewer_input(held.handle, buf, 1), -1);
  EXPECT_EQ(tolva_viewer_stats(held.handle, text, sizeof text), -1);
  EXPECT_EQ(tolva_viewer_record(held.handle, "/tmp/x.mp4"), -1);
  EXPECT_EQ(tolva_viewer_codecs(), 3);
}

}  // namespace
}  // namespace tolva::ffi
