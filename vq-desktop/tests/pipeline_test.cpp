// The capture pipeline on the synthetic source: every codec end to end (checked by ffprobe
// where it is installed), header flags, unchanged skipping, the in-flight gate and endings.
#include "vq-desktop/pipeline.hpp"

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "vq-desktop/wire.hpp"

namespace vq::desktop {
namespace {

using namespace std::chrono_literals;

BackendOpener synthetic(SyntheticOptions o) {
  return [o](const std::string&) -> Result<CaptureBackendPtr> { return open_synthetic_capture(o); };
}

std::vector<EncodedFrame> take(FrameReceiver& rx, std::size_t n) {
  std::vector<EncodedFrame> out;
  while (out.size() < n) {
    auto f = rx.receive_for(10s);
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

bool have_program(const char* name) {
  return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

struct CodecCase {
  Codec codec;
  const char* encoder;
  const char* demuxer;  // nullptr: no video stream to probe
  std::uint32_t width, height;
  std::uint8_t first_flags;
};

class PipelineCodec : public testing::TestWithParam<CodecCase> {};

TEST_P(PipelineCodec, SyntheticScreenEndToEnd) {
  const CodecCase& c = GetParam();
  CaptureConfig cfg;
  cfg.display = "synthetic";
  cfg.fps = 60;
  cfg.kbps = 4000;
  cfg.max_width = 1920;
  cfg.codec = c.codec;
  auto started = start_capture(cfg, synthetic({.width = 2560, .height = 1440}));
  ASSERT_TRUE(started) << started.error().text();
  std::vector<EncodedFrame> frames = take(started->frames, 6);
  stop_capture(started->handle);
  ASSERT_EQ(frames.size(), 6U);

  const auto path = std::filesystem::temp_directory_path() /
                    ("vq_pipeline_" + std::to_string(getpid()) + "_" + c.encoder);
  std::ofstream file(path, std::ios::binary);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const EncodedFrame& f = frames[i];
    EXPECT_EQ(f.seq, i + 1);
    EXPECT_EQ(f.codec, c.codec);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
    auto msg = encode_frame_header(f, unix_time_us());
    auto h = parse_frame_header(msg);
    ASSERT_TRUE(h);
    if (i == 0) {
      EXPECT_EQ(h->flags, c.first_flags);
    }
    file.write(reinterpret_cast<const char*>(h->payload.data()),
               static_cast<std::streamsize>(h->payload.size()));
  }
  file.close();
  CaptureStats stats = capture_stats(started->handle);
  EXPECT_EQ(stats.backend, "synthetic");
  EXPECT_EQ(pipeline_stats(&started->handle), std::optional<std::string>("synthetic"));
  EXPECT_EQ(pipeline_stats(nullptr), std::nullopt);
  EXPECT_EQ(stats.encoder, c.encoder);
  EXPECT_EQ(stats.src_width, 2560U);
  EXPECT_EQ(stats.width, c.width);
  EXPECT_GE(stats.frames, 6U);
  EXPECT_GE(stats.keyframes, 1U);

  if (c.demuxer == nullptr) {
    std::filesystem::remove(path);
    // Every JPEG payload is a whole image of the encoded size.
    std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitDecompress(), tjDestroy);
    for (const EncodedFrame& f : frames) {
      int w = 0, h = 0, sub = 0, cs = 0;
      ASSERT_EQ(
          tjDecompressHeader3(tj.get(), f.payload->data(), f.payload->size(), &w, &h, &sub, &cs),
          0);
      EXPECT_EQ(w, static_cast<int>(c.width));
      EXPECT_EQ(h, static_cast<int>(c.height));
    }
    return;
  }
  if (!have_program("ffprobe") || !have_program("ffmpeg")) {
    std::filesystem::remove(path);
    GTEST_SKIP() << "ffprobe/ffmpeg not installed: the stream was not decoded";
  }
  const std::string in = std::string(" -f ") + c.demuxer + " -i " + path.string();
  const std::string probe =
      run("ffprobe -v error -select_streams v:0 -show_entries "
          "frame=key_frame,width,height -of default=nw=1" +
          in + " 2>&1");
  const std::string decode = run("ffmpeg -hide_banner -nostdin -v error" + in + " -f null - 2>&1");
  std::filesystem::remove(path);
  EXPECT_EQ(decode, "");
  const std::string first = "key_frame=1\nwidth=" + std::to_string(c.width) +
                            "\nheight=" + std::to_string(c.height) + "\n";
  EXPECT_EQ(probe.substr(0, first.size()), first) << probe;
  EXPECT_EQ(probe.find("error"), std::string::npos) << probe;
}

INSTANTIATE_TEST_SUITE_P(Codecs, PipelineCodec,
                         testing::Values(CodecCase{Codec::h264, "openh264", "h264", 1920, 1080,
                                                   0x03},
                                         CodecCase{Codec::av1, "libaom", "obu", 1920, 1080, 0x43},
                                         CodecCase{Codec::jpeg, "jpeg", nullptr, 1280, 720, 0x81}),
                         [](const auto& info) { return std::string(info.param.encoder); });

TEST(KeyFrameRule, Table) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<milliseconds> since_last_key;  // none: no key frame yet
    milliseconds interval;
    bool requested;
    bool wanted;
  };
  const Case cases[] = {
      {std::nullopt, 0ms, false, true},  // the first picture, with nothing asked for
      {std::nullopt, 5000ms, true, true}, {100ms, 0ms, false, false},
      {3600s, 0ms, false, false},  // interval 0: never periodic
      {4999ms, 5000ms, false, false},     {5000ms, 5000ms, false, true},
      {200ms, 0ms, true, false},  // a request too soon after a key frame waits
      {499ms, 0ms, true, false},          {500ms, 0ms, true, true},
      {200ms, 5000ms, true, false},       {250ms, 200ms, false, true},
  };
  const auto now = std::chrono::steady_clock::now();
  for (const Case& c : cases) {
    std::optional<std::chrono::steady_clock::time_point> last;
    if (c.since_last_key) last = now - *c.since_last_key;
    EXPECT_EQ(key_frame_wanted(last, now, c.interval, c.requested), c.wanted)
        << (c.since_last_key ? c.since_last_key->count() : -1) << " ms, interval "
        << c.interval.count() << ", requested " << c.requested;
  }
}

// The periodic key frame beats the skipping of a still picture.
TEST(Pipeline, IntervalForcesKeyFramesOnAStillPicture) {
  CaptureConfig cfg;
  cfg.fps = 60;
  cfg.keyframe_interval_ms = 250;
  auto started = start_capture(cfg, synthetic({.width = 320, .height = 240, .moving = false}));
  ASSERT_TRUE(started);
  std::vector<EncodedFrame> keys;
  // A loaded machine may grab only when a key frame is due at first: wait for a skipped one too.
  while (keys.size() < 3 || capture_stats(started->handle).unchanged == 0) {
    auto f = started->frames.receive_for(10s);
    if (!f) break;
    if (f->key != 0 && keys.size() < 3) keys.push_back(std::move(*f));
  }
  stop_capture(started->handle);
  ASSERT_EQ(keys.size(), 3U);
  CaptureStats s = capture_stats(started->handle);
  EXPECT_GT(s.unchanged, 0U);
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // The rule compares grab-done instants; capture times are taken just before the grab.
    EXPECT_GE(keys[i].capture_us - keys[i - 1].capture_us, 245'000U);
  }
}

// A request right after a key frame is kept and honoured 0.5 s after that key frame.
TEST(Pipeline, KeyFrameRequestWaitsHalfASecond) {
  CaptureConfig cfg;
  cfg.fps = 60;
  cfg.keyframe_interval_ms = 0;
  auto started = start_capture(cfg, synthetic({.width = 320, .height = 240}));
  ASSERT_TRUE(started);
  auto first = started->frames.receive_for(10s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->key, 1);
  request_capture_keyframe(started->handle);
  std::size_t between = 0;
  std::optional<EncodedFrame> key;
  while (auto f = started->frames.receive_for(10s)) {
    if (f->key != 0) {
      key = std::move(f);
      break;
    }
    ++between;
  }
  stop_capture(started->handle);
  ASSERT_TRUE(key);
  EXPECT_GE(key->capture_us - first->capture_us, 495'000U);
  EXPECT_GT(between, 0U);
}

TEST(Pipeline, TwoTemporalLayersMarkTheFlags) {
  CaptureConfig cfg;
  cfg.fps = 120;
  cfg.layers = 2;
  auto started = start_capture(cfg, synthetic({.width = 320, .height = 240}));
  ASSERT_TRUE(started);
  std::vector<EncodedFrame> frames = take(started->frames, 6);
  stop_capture(started->handle);
  ASSERT_EQ(frames.size(), 6U);
  std::map<std::uint8_t, int> seen;
  for (const auto& f : frames) {
    auto h = parse_frame_header(encode_frame_header(f, 0));
    EXPECT_EQ(h->flags & 0x3C, f.layer_id == 0 ? 0x10 : 0x14);
    ++seen[f.layer_id];
  }
  EXPECT_EQ(frames[0].layer_id, 0);
  EXPECT_EQ(encode_frame_header(frames[0], 0)[1], 0x13);
  EXPECT_GT(seen[1], 0);
}

// JPEG's threshold is 1: a still picture is sent, sent once more refined, then skipped.
TEST(Pipeline, StillPictureStopsBeingEncoded) {
  CaptureConfig cfg;
  cfg.fps = 120;
  cfg.kbps = 100000;
  cfg.codec = Codec::jpeg;
  auto started = start_capture(cfg, synthetic({.width = 320, .height = 240, .moving = false}));
  ASSERT_TRUE(started);
  std::vector<EncodedFrame> frames = take(started->frames, 2);
  ASSERT_EQ(frames.size(), 2U);
  while (capture_stats(started->handle).unchanged < 3) std::this_thread::sleep_for(5ms);
  stop_capture(started->handle);
  CaptureStats s = capture_stats(started->handle);
  EXPECT_EQ(s.frames, 2U);
  EXPECT_EQ(s.encodes, 2U);
  EXPECT_EQ(s.encoder_skipped, 0U);
  EXPECT_EQ(s.grabs, s.encodes + s.unchanged);
  EXPECT_GT(frames[1].payload->size(), frames[0].payload->size());  // quality 90
}

// A still screen: the first T + 1 pictures are encoded and every later one only counted, whether
// the fingerprint comes before the encode (JPEG reads it) or after the frame is out (H.264).
TEST(Pipeline, StillPictureEncodedThresholdPlusOneTimes) {
  struct Case {
    Codec codec;
    std::uint32_t fps;
    std::uint64_t encodes;  // T + 1
  };
  const Case cases[] = {{Codec::jpeg, 30, 2}, {Codec::h264, 30, 11}, {Codec::h264, 6, 3}};
  for (const Case& c : cases) {
    CaptureConfig cfg;
    cfg.fps = c.fps;
    cfg.kbps = 100000;
    cfg.codec = c.codec;
    auto started = start_capture(cfg, synthetic({.width = 320, .height = 240, .moving = false}));
    ASSERT_TRUE(started);
    // Ends also when the skipping never starts.
    for (CaptureStats s = capture_stats(started->handle);
         s.unchanged < 3 && s.encodes < c.encodes + 30; s = capture_stats(started->handle)) {
      (void)started->frames.receive_for(5ms);
    }
    stop_capture(started->handle);
    const CaptureStats s = capture_stats(started->handle);
    EXPECT_EQ(s.encodes, c.encodes) << s.encoder << " " << c.fps;
    EXPECT_EQ(s.grabs, s.encodes + s.unchanged) << s.encoder << " " << c.fps;
  }
}

// A still picture from a backend that hears of changes: the test says when the screen changed,
// and sees every wait for a change and every grab.
struct ChangeLog {
  std::mutex mu;
  std::condition_variable cv;
  bool changed = false;  // told by the test, taken by the next grab
  bool waiting = false;
  std::size_t grabs = 0;
  std::vector<std::size_t> grabs_at_timeout;                         // for each wait that ran out
  std::optional<std::chrono::steady_clock::time_point> woken_until;  // the deadline of the wake
  std::optional<std::chrono::steady_clock::time_point> grab_after_wake;
};

class ChangeReportingCapture final : public CaptureBackend {
 public:
  explicit ChangeReportingCapture(std::shared_ptr<ChangeLog> log)
      : log_(std::move(log)), pixels_(64 * 48 * 4, 0x40) {}
  Result<Picture> grab() override {
    std::lock_guard lk(log_->mu);
    if (log_->changed) {
      log_->changed = false;
      ++pixels_[0];
    }
    if (log_->woken_until && !log_->grab_after_wake)
      log_->grab_after_wake = std::chrono::steady_clock::now();
    ++log_->grabs;
    Picture p;
    p.data = pixels_.data();
    p.len = pixels_.size();
    p.width = 64;
    p.height = 48;
    p.stride = 64 * 4;
    return p;
  }
  std::string_view name() const override { return "changes"; }
  bool reports_changes() override { return true; }
  bool wait_for_change(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lk(log_->mu);
    log_->waiting = true;
    log_->cv.notify_all();
    const bool changed = log_->cv.wait_until(lk, deadline, [&] { return log_->changed; });
    log_->waiting = false;
    if (changed) {
      log_->woken_until = deadline;
    } else {
      log_->grabs_at_timeout.push_back(log_->grabs);
      log_->cv.notify_all();
    }
    return changed;
  }

 private:
  std::shared_ptr<ChangeLog> log_;
  std::vector<std::uint8_t> pixels_;
};

// With a backend that hears of changes, an unchanged picture is refined without waiting for a
// change only two periods after the last grab, a still screen is grabbed again only four periods
// after it, and a change is grabbed at once, not at the end of the wait that heard of it (half a
// second or more away at 2 fps). A due key frame ends the wait without a change.
TEST(Pipeline, StillScreenWaitsForItsNextChange) {
  struct Case {
    Codec codec;
    std::uint32_t keyframe_interval_ms;
  };
  for (const Case& c : {Case{Codec::jpeg, 0}, Case{Codec::h264, 1200}}) {
    SCOPED_TRACE(c.keyframe_interval_ms);
    auto log = std::make_shared<ChangeLog>();
    CaptureConfig cfg;
    cfg.fps = 2;
    cfg.kbps = 100000;
    cfg.codec = c.codec;
    cfg.keyframe_interval_ms = c.keyframe_interval_ms;
    auto started = start_capture(cfg, [log](const std::string&) -> Result<CaptureBackendPtr> {
      return CaptureBackendPtr(std::make_unique<ChangeReportingCapture>(log));
    });
    ASSERT_TRUE(started);
    std::vector<EncodedFrame> frames;
    const auto next_frame = [&] {
      auto f = started->frames.receive_for(20s);
      if (f) frames.push_back(std::move(*f));
      return f.has_value();
    };
    const auto timeouts = [&] {
      std::lock_guard lk(log->mu);
      return log->grabs_at_timeout.size();
    };
    if (c.keyframe_interval_ms == 0) {
      // Still: after the skip, two waits in a row run out, a whole period apart, with no grab
      // between them.
      for (int i = 0; capture_stats(started->handle).unchanged == 0 && i < 4000; ++i) {
        if (auto f = started->frames.receive_for(5ms)) frames.push_back(std::move(*f));
      }
      const std::size_t skipped_at = timeouts();
      for (int i = 0; timeouts() < skipped_at + 2 && i < 4000; ++i) {
        if (auto f = started->frames.receive_for(5ms)) frames.push_back(std::move(*f));
      }
      // Then it is grabbed again without a change all the same.
      const auto regrabbed = [&] {
        std::lock_guard lk(log->mu);
        return log->grabs_at_timeout.size() > skipped_at &&
               log->grabs_at_timeout.back() > log->grabs_at_timeout[skipped_at];
      };
      for (int i = 0; !regrabbed() && i < 4000; ++i) {
        if (auto f = started->frames.receive_for(5ms)) frames.push_back(std::move(*f));
      }
      EXPECT_TRUE(regrabbed());
      std::lock_guard lk(log->mu);
      ASSERT_GE(log->grabs_at_timeout.size(), skipped_at + 2);
      EXPECT_EQ(log->grabs_at_timeout[skipped_at], log->grabs_at_timeout[skipped_at + 1]);
      // The grab that refined the unchanged picture came after a wait that heard of nothing.
      EXPECT_EQ(log->grabs_at_timeout[0], 1U);
      EXPECT_EQ(log->grabs_at_timeout[1], 2U);
    } else {
      // Key frames keep coming on a still screen: the third after the skip.
      int keys = 0;
      while (keys < 3) {
        ASSERT_TRUE(next_frame());
        keys += frames.back().key;
      }
      EXPECT_GT(capture_stats(started->handle).unchanged, 0U);
    }
    {
      // The change comes while the pipeline waits for one.
      std::unique_lock lk(log->mu);
      ASSERT_TRUE(log->cv.wait_for(lk, 20s, [&] { return log->waiting; }));
      EXPECT_FALSE(log->woken_until);
      log->changed = true;
      log->cv.notify_all();
    }
    for (;;) {
      ASSERT_TRUE(next_frame());
      std::lock_guard lk(log->mu);
      if (log->grab_after_wake) break;
    }
    stop_capture(started->handle);
    std::lock_guard lk(log->mu);
    EXPECT_LT(*log->grab_after_wake, *log->woken_until);
  }
}

TEST(Pipeline, InFlightLimitGatesUntilAcknowledged) {
  CaptureConfig cfg;
  cfg.fps = 120;
  cfg.inflight_limit = 3;
  auto started = start_capture(cfg, synthetic({.width = 320, .height = 240}));
  ASSERT_TRUE(started);
  ASSERT_EQ(take(started->frames, 3).size(), 3U);
  while (capture_stats(started->handle).gated < 2) std::this_thread::sleep_for(2ms);
  CaptureStats s = capture_stats(started->handle);
  EXPECT_EQ(s.frames, 3U);
  EXPECT_EQ(s.inflight, 3U);
  ack_frames(started->handle, 1);
  EXPECT_EQ(capture_stats(started->handle).inflight, 2U);
  ack_frames(started->handle, 3);
  auto next = take(started->frames, 1);
  stop_capture(started->handle);
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].seq, 4U);
}

TEST(Pipeline, NoLimitKeepsNoRecords) {
  CaptureConfig cfg;
  cfg.fps = 120;
  auto started = start_capture(cfg, synthetic({.width = 64, .height = 64}));
  ASSERT_TRUE(started);
  ASSERT_EQ(take(started->frames, 3).size(), 3U);
  ack_frames(started->handle, 2);
  EXPECT_EQ(capture_stats(started->handle).inflight, 0U);
  stop_capture(started->handle);
}

TEST(Pipeline, EndingsAndStartFailures) {
  // A grab error ends the stream after the frames that came before.
  CaptureConfig cfg;
  cfg.fps = 120;
  auto failing = start_capture(cfg, synthetic({.width = 64, .height = 64, .fail_after = 2}));
  ASSERT_TRUE(failing);
  std::vector<EncodedFrame> frames = take(failing->frames, 10);
  EXPECT_EQ(frames.size(), 2U);
  EXPECT_TRUE(failing->frames.ended());
  stop_capture(failing->handle);

  // The opener's error comes back unchanged.
  auto refused = start_capture(cfg, [](const std::string& d) -> Result<CaptureBackendPtr> {
    return Error::msg("找不到显示器 " + d);
  });
  ASSERT_FALSE(refused);

  // Dropping the receiver ends the thread by itself; stop then only joins.
  auto dropped = start_capture(cfg, synthetic({.width = 64, .height = 64}));
  ASSERT_TRUE(dropped);
  { FrameReceiver gone = std::move(dropped->frames); }
  dropped->handle.thread().join();
  SUCCEED();
}

TEST(Pipeline, AsyncReceiveUntilTheEnd) {
  CaptureConfig cfg;
  cfg.fps = 120;
  auto started = start_capture(cfg, synthetic({.width = 64, .height = 64, .fail_after = 3}));
  ASSERT_TRUE(started);
  boost::asio::io_context io;
  std::vector<std::uint64_t> seqs;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (;;) {
          auto f = co_await started->frames.receive();
          if (!f) break;
          seqs.push_back(f->seq);
        }
        ended = true;
      },
      boost::asio::detached);
  io.run();
  stop_capture(started->handle);
  EXPECT_TRUE(ended);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(CaptureStatsRecord, JsonKeysInOrder) {
  CaptureStats s;
  s.backend = "synthetic";
  s.encoder = "openh264";
  s.frames = 3;
  auto json = rec::to_json(s);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json,
            R"({"backend":"synthetic","encoder":"openh264","src_width":0,"src_height":0,)"
            R"("width":0,"height":0,"frames":3,"keyframes":0,"bytes":0,"grabs":0,"grab_us":0,)"
            R"("encodes":0,"convert_us":0,"encode_us":0,"gated":0,"unchanged":0,)"
            R"("encoder_skipped":0,"inflight":0})");
}

}  // namespace
}  // namespace vq::desktop
