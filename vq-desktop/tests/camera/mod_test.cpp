// Camera choice, sizes and rates, the synthetic camera, and the capture loop over synthetic
// pictures with a counting sink: pace, first keyframe, late requests, gapless sequence.
#include "vq-desktop/camera/mod.hpp"

#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vq-desktop/camera/fake.hpp"
#include "vq-desktop/tests/camera/scripted_v4l2.hpp"
#include "vq-desktop/wire.hpp"

namespace vq::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A null pointer means the variable is absent, which differs from an empty string. The environment
// belongs to the whole process and the destructor unsets the variable instead of restoring it, so
// a value set before the test is gone afterwards.
struct FakeEnv {
  explicit FakeEnv(const char* v) {
    if (v == nullptr) {
      unsetenv("VQ_CAMERA_FAKE");
    } else {
      setenv("VQ_CAMERA_FAKE", v, 1);
    }
  }
  ~FakeEnv() { unsetenv("VQ_CAMERA_FAKE"); }
};

// Requests are trimmed and may be a word, an index, an id or a name. "back" means the second
// camera, but falls back to the first when the list has one entry. "+1" is read as index 1, while
// a lone "+" is no number and fails. The error repeats the trimmed request, so " -1 " appears
// there as -1, followed by the cameras that do exist.
TEST(CameraChoice, Requests) {
  const std::vector<CameraInfo> two = {{"fake:0", "测试画面 1"}, {"fake:1", "测试画面 2"}};
  const std::vector<CameraInfo> one = {{"/dev/v4l/by-id/usb-cam", "USB Cam"}};
  struct Case {
    const std::vector<CameraInfo>* list;
    const char* request;
    const char* id;  // empty: fails with `error`
    const char* error;
  } cases[] = {
      {&two, "front", "fake:0", ""},
      {&two, " default ", "fake:0", ""},
      {&two, "", "fake:0", ""},
      {&two, "0", "fake:0", ""},
      {&two, "back", "fake:1", ""},
      {&one, "back", "/dev/v4l/by-id/usb-cam", ""},
      {&two, "+1", "fake:1", ""},
      {&two, "fake:1", "fake:1", ""},
      {&two, "测试画面 2", "fake:1", ""},
      {&one, "USB Cam", "/dev/v4l/by-id/usb-cam", ""},
      {&two, "5", "", "没有摄像头 5（有：0：测试画面 1（fake:0）、1：测试画面 2（fake:1））"},
      {&two, " -1 ", "", "没有摄像头 -1（有：0：测试画面 1（fake:0）、1：测试画面 2（fake:1））"},
      {&one, "+", "", "没有摄像头 +（有：0：USB Cam（/dev/v4l/by-id/usb-cam））"},
  };
  for (const Case& c : cases) {
    auto got = choose_camera(*c.list, c.request);
    if (*c.id != '\0') {
      ASSERT_TRUE(got) << c.request << ": " << got.error().text();
      EXPECT_EQ(got->id, c.id) << c.request;
    } else {
      ASSERT_FALSE(got) << c.request;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  // With no cameras the text is a different one, even for the empty request that otherwise picks
  // the first camera.
  EXPECT_EQ(choose_camera({}, "").error().text(), "这台设备没有摄像头");
}

// The limit applies to the width, not to the longer side, so 1080 × 1920 passes a limit of 1280
// unchanged. Both sides end up even: 1080 × 1002 / 1920 is 563.6, which becomes 562. A limit of 0
// still caps the width at 3840, and 2160 × 3840 / 4096 = 2025 then drops to 2024.
TEST(CameraSizes, ScalingTargetsAndExpectedSizes) {
  struct Case {
    std::uint32_t w, h, max;
    FrameSize scaled;
  } cases[] = {
      {1920, 1080, 1000, {1000, 562}},
      {1920, 1080, 1002, {1002, 562}},
      {1920, 1080, 1280, {1280, 720}},
      {1080, 1920, 1280, {1080, 1920}},
      {4096, 2160, 0, {3840, 2024}},
      {640, 480, 0, {640, 480}},
      {3, 3, 2, {2, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(camera_scaled_size(c.w, c.h, c.max), c.scaled) << c.w << "x" << c.h << " " << c.max;
  }
  EXPECT_EQ(encode_size(1920, 1080, 1280), (FrameSize{1280, 720}));
  // A side is never taken below 2, because 4:2:0 chroma needs a 2 × 2 block for one sample.
  EXPECT_EQ(encode_size(1, 1, 0), (FrameSize{2, 2}));
}

TEST(CameraSizes, LimitsAndRates) {
  // Zero means the default, 1280 wide at 30 per second. Other values are clamped: 10000 to 3840,
  // 32 up to 64, and 120 per second to 60.
  struct Limit {
    std::uint32_t max_width, fps, want_w, want_f;
  } limits[] = {{0, 0, 1280, 30}, {10000, 120, 3840, 60}, {32, 15, 64, 15}, {800, 60, 800, 60}};
  for (const Limit& l : limits) {
    CameraConfig c;
    c.max_width = l.max_width;
    c.fps = l.fps;
    const CameraLimits got = camera_limits(c);
    EXPECT_EQ(got.max_width, l.want_w);
    EXPECT_EQ(got.fps, l.want_f);
  }
  // The expected rate is one bit per twelve pixels of the scaled picture: 1280 × 720 × 30 / 12
  // gives 2304 kbit/s. The result is kept within 300 and 3000, so 320 × 240 at 15, which works out
  // at 96, is raised to 300. 1920 × 1080 lands on 2304 too because it is scaled to 1280 first. An
  // explicit 777 is used as given. Layers run from 1 to 4, and a camera that reports 0 per second
  // counts as 1.
  struct Rate {
    std::uint32_t w, h, cam_fps, max_width, fps, kbps_in, layers;
    std::uint32_t want_fps, want_kbps, want_layers;
  } rates[] = {
      {1280, 720, 30, 1280, 30, 0, 0, 30, 2304, 1},  {1920, 1080, 30, 1280, 30, 0, 3, 30, 2304, 3},
      {640, 480, 30, 1280, 30, 0, 7, 30, 768, 4},    {320, 240, 15, 1280, 30, 0, 1, 15, 300, 1},
      {3840, 2160, 30, 3840, 30, 0, 0, 30, 3000, 1}, {1280, 720, 30, 1280, 15, 0, 0, 15, 1152, 1},
      {1280, 720, 0, 1280, 30, 0, 0, 1, 300, 1},     {1280, 720, 30, 1280, 30, 777, 0, 30, 777, 1},
  };
  for (const Rate& r : rates) {
    CameraConfig c;
    c.max_width = r.max_width;
    c.fps = r.fps;
    c.kbps = r.kbps_in;
    c.layers = r.layers;
    CameraDescription d;
    d.width = r.w;
    d.height = r.h;
    d.fps = r.cam_fps;
    const CameraRates got = camera_rates(c, d);
    EXPECT_EQ(got.fps, r.want_fps) << r.w << "x" << r.h;
    EXPECT_EQ(got.kbps, r.want_kbps) << r.w << "x" << r.h;
    EXPECT_EQ(got.layers, r.want_layers) << r.w << "x" << r.h;
  }
}

// ---- the synthetic camera ----

TEST(FakeCamera, CountsPatternsAndSizes) {
  // A number above the limit is cut to 8, but one too long to parse gives nothing, as do zero, a
  // negative number and plain text.
  const std::pair<const char*, std::optional<std::uint32_t>> counts[] = {
      {"2", 2},
      {" 3 ", 3},
      {"12", 8},
      {"+4", 4},
      {"0", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"99999999999999999999", std::nullopt}};
  for (auto [v, want] : counts) EXPECT_EQ(parse_fake_camera_count(v), want) << v;
  // An index past the last pattern wraps: 4 gives 1 and 2 stays 2, as a remainder by three would.
  // An id without a readable number falls back to pattern 0 instead of failing.
  const std::pair<const char*, std::uint32_t> patterns[] = {
      {"fake:4", 1}, {"fake:", 0}, {"fake:+", 0}, {"fake:-", 0}, {"fake:2", 2}, {"fake:x1", 0}};
  for (auto [id, want] : patterns) EXPECT_EQ(fake_camera_pattern(id), want) << id;
  // The picture keeps a 4:3 shape and is at most 640 wide. The height is rounded down to even: 100
  // wide would be 75 high and becomes 74.
  const std::pair<std::uint32_t, FrameSize> sizes[] = {
      {640, {640, 480}}, {2000, {640, 480}}, {320, {320, 240}}, {100, {100, 74}}, {64, {64, 48}}};
  for (auto [width, want] : sizes) {
    auto cam = open_fake_camera({"fake:0", "测试画面 1"}, width, 60);
    const CameraDescription d = cam->describe();
    EXPECT_EQ((FrameSize{d.width, d.height}), want) << width;
    // The camera was asked for 60 per second and answers with its own ceiling of 30.
    EXPECT_EQ(d.fps, 30u);
    EXPECT_EQ(d.backend, "fake");
    EXPECT_EQ(d.format, "i420");
  }
}

TEST(FakeCamera, ListedFromTheEnvironment) {
  // A scripted system without nodes keeps the machine's real cameras out of the list, so whatever
  // is listed comes from the variable.
  testing::ScriptedSystem none;
  {
    FakeEnv env(" 3 ");
    auto l = list_cameras(none);
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 3u);
    // Ids count from zero and names from one.
    EXPECT_EQ((*l)[2], (CameraInfo{"fake:2", "测试画面 3"}));
  }
  // The cast gives the three list elements one type. A bare nullptr next to string literals would
  // leave the type of the braced list undeducible. An unusable value gives an empty list, not an
  // error.
  for (const char* v : {"abc", "0", static_cast<const char*>(nullptr)}) {
    FakeEnv env(v);
    auto l = list_cameras(none);
    ASSERT_TRUE(l);
    // A null pointer must not be streamed as a C string, so the unset case prints a word instead.
    EXPECT_TRUE(l->empty()) << (v ? v : "unset");
  }
}

// Finds the left edge as the first pixel of luma 235 in the row, or w when there is none. The bit
// cells use 235 as well, so the row has to lie clear of them.
std::size_t square_left(const std::vector<std::uint8_t>& buf, std::size_t w, std::size_t row) {
  for (std::size_t x = 0; x < w; ++x) {
    if (buf[row * w + x] == 235) return x;
  }
  return w;
}

TEST(FakeCamera, SquareCellsAndBackground) {
  // I420 holds a full luma plane and two quarter-size chroma planes, 1.5 bytes per pixel.
  std::vector<std::uint8_t> buf(640 * 480 * 3 / 2);
  // The edges fit a step of 160 / 30 pixels per picture, cut to whole pixels: picture 2 is at 10
  // and 97 at 517. Picture 98 would be at 522 and wraps around to 2, so the travel is 520 pixels.
  const std::pair<std::uint64_t, std::size_t> lefts[] = {{1, 5}, {2, 10}, {97, 517}, {98, 2}};
  for (auto [count, x] : lefts) {
    draw_fake_picture(buf, 640, 480, 1, count, 30);
    EXPECT_EQ(square_left(buf, 640, 200), x) << count;  // a row inside the square's band
  }
  // The low 16 bits of the count are drawn as a row of cells, white for 1 and black for 0, so a
  // picture can be identified from its pixels.
  draw_fake_picture(buf, 640, 480, 1, 0b1010000000000101, 30);
  for (std::size_t i = 0; i < 16; ++i) {
    const bool bit = (0b1010000000000101 >> i) & 1;
    // Bit i sits in the cell that starts at 16 × (i + 1), after one cell of margin. The probe
    // reads 3 pixels into it, away from the edge.
    EXPECT_EQ(buf[20 * 640 + 16 * (i + 1) + 3], bit ? 235 : 16) << i;
  }
  EXPECT_EQ(buf[0], 130);
  // Luma rises by 40 from top to bottom in integer arithmetic: row 479 adds 40 × 479 / 480 = 39,
  // giving 169.
  EXPECT_EQ(buf[479 * 640 + 639], 130 + 40 * 479 / 480);
  EXPECT_EQ(buf[640 * 480], 80);              // U
  EXPECT_EQ(buf[640 * 480 + 320 * 240], 70);  // V
  // 64 × 48: cells of 4, cells 0..14 fit, bit 15 is not drawn.
  std::vector<std::uint8_t> small(64 * 48 * 3 / 2);
  // With every bit set, each cell that fits is white. Cell 14 covers columns 60 to 63, the last of
  // the row, and bit 15 would start at column 64, outside it.
  draw_fake_picture(small, 64, 48, 0, 0xFFFF, 30);
  EXPECT_EQ(small[5 * 64 + 4 * 15 + 1], 235);  // cell 14
}

TEST(FakeCamera, PacedWithoutBursts) {
  auto cam = open_fake_camera({"fake:0", "测试画面 1"}, 64, 10);
  const auto t0 = Clock::now();
  auto first = cam->next_frame(200ms);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_LT(Clock::now() - t0, 90ms);  // the first picture is drawn at once
  // Polls of 20 ms at 10 per second: most answer none, and never two pictures in a row.
  int pictures = 0, none = 0;
  // 25 polls of 20 ms last about half a second, room for some five pictures at 10 per second. The
  // bounds below are loose so that a busy machine does not break the test.
  for (int i = 0; i < 25; ++i) {
    auto f = cam->next_frame(20ms);
    // A timeout is a success that holds no picture, so the result itself has to be good on every
    // poll.
    ASSERT_TRUE(f);
    (f->has_value() ? pictures : none)++;
  }
  EXPECT_GE(none, 15);
  EXPECT_GE(pictures, 1);
  EXPECT_LE(pictures, 6);
}

// ---- the capture loop ----

// Synthetic pictures at a chosen period (0: silent), stamped when drawn.
class PeriodicSource final : public CameraSource {
 public:
  // The first picture is due at construction, so the loop gets it without waiting for a period.
  PeriodicSource(std::chrono::milliseconds period, std::uint32_t w, std::uint32_t h)
      : period_(period), w_(w), h_(h), buf_(std::size_t{w} * h * 3 / 2), next_(Clock::now()) {}
  Result<std::optional<CameraFrame>> next_frame(std::chrono::milliseconds timeout) override {
    // A silent source still uses up the timeout, as a waiting camera would. Returning at once
    // would make the loop spin.
    if (period_.count() == 0) {
      std::this_thread::sleep_for(timeout);
      return std::optional<CameraFrame>();
    }
    // This wait follows the schedule and ignores the timeout, so the period should stay short.
    std::this_thread::sleep_until(next_);
    // The next due time is counted from the last due time and not from now. A late call therefore
    // does not shift the schedule, and the pictures it missed follow without a pause.
    next_ += period_;
    draw_fake_picture(buf_, w_, h_, 2, ++count_, 30);
    CameraFrame f;
    f.layout = CameraLayout::i420;
    f.data = buf_;
    f.stride = w_;
    f.width = w_;
    f.height = h_;
    // The tests measure time by this stamp, which reaches them as capture_us.
    f.captured_us = unix_time_us();
    return std::optional<CameraFrame>(f);
  }
  // The reported 60 per second does not depend on the period. The loop tests pass their own pace
  // in the run settings.
  CameraDescription describe() const override { return {"t", "t", "fake", "i420", w_, h_, 60}; }
  Orientation orientation() const override { return {}; }
  std::optional<std::string> pause_reason() const override { return std::nullopt; }

 private:
  std::chrono::milliseconds period_;
  std::uint32_t w_, h_;
  std::vector<std::uint8_t> buf_;
  Clock::time_point next_;
  std::uint64_t count_ = 0;
};

// The mutex guards frames while the loop runs. run_loop returns after the loop has ended, so the
// tests then read frames without locking.
struct Counted {
  std::mutex mu;
  std::vector<EncodedFrame> frames;
};

// Runs the loop on a thread until `until` says so (called by the sink on each frame).
Result<void> run_loop(std::chrono::milliseconds period, std::uint32_t fps, Counted& out,
                      std::shared_ptr<CameraShared> shared,
                      std::function<bool(const std::vector<EncodedFrame>&)> until,
                      std::uint32_t w = 160, std::uint32_t h = 120) {
  auto enc = new_camera_encoder(false, fps, 500, 1);
  if (!enc) return enc.error();
  // The first value is the width limit; 0 leaves these small pictures at their own size.
  CameraRunSettings s{0, fps, 0};
  auto src = std::make_unique<PeriodicSource>(period, w, h);
  return run_camera_encoder(
      s, std::move(src), std::move(*enc), shared, [] { return true; },
      [&out, shared, until](EncodedFrame f) {
        std::lock_guard lk(out.mu);
        out.frames.push_back(std::move(f));
        // until runs with out.mu held and must not lock it again. The stop flag is set from inside
        // the sink, and the loop sees it before it delivers another frame, which lets a test
        // expect an exact number of frames.
        if (until(out.frames)) shared->stop.store(true);
      });
}

TEST(CameraLoop, PaceFirstKeyframeAndGaplessSequence) {
  Counted out;
  auto shared = std::make_shared<CameraShared>();
  auto r = run_loop(16ms, 30, out, shared, [](const auto& f) { return f.size() >= 30; });
  ASSERT_TRUE(r) << r.error().text();
  const CameraStats s = shared->stats;
  ASSERT_EQ(out.frames.size(), 30u);
  EXPECT_TRUE(out.frames[0].key);
  for (std::size_t i = 0; i < out.frames.size(); ++i) {
    // Numbers start at 1 and are given to delivered frames. Pictures dropped for pace leave no
    // hole, so a receiver can take a gap as loss.
    EXPECT_EQ(out.frames[i].seq, i + 1);
    EXPECT_EQ(out.frames[i].width, 160u);
    EXPECT_EQ(out.frames[i].codec, Codec::h264);
    if (i > 0) {
      EXPECT_FALSE(out.frames[i].key) << i;  // no interval: requests only
    }
  }
  // Pictures every 16 ms against a 30 ms pace: about every other one is paced.
  EXPECT_EQ(s.captured, s.encoded + s.paced + s.encoder_skipped);
  // Multiplying by ten keeps the 30 to 70 percent bounds in integers. With 30 paced of 60
  // captured, 300 lies between 180 and 420.
  EXPECT_GE(s.paced * 10, s.captured * 3) << s.paced << " of " << s.captured;
  EXPECT_LE(s.paced * 10, s.captured * 7) << s.paced << " of " << s.captured;
  EXPECT_EQ(s.keyframes, 1u);
  EXPECT_EQ(s.width, 160u);
  EXPECT_EQ(s.encoder, "openh264");
}

// A request that comes soon after a keyframe is held until half a second has passed since that
// keyframe, then answered once. Here it is made at about 330 ms, the first 33 ms step past 300,
// and answered at about 500 ms or one picture later.
TEST(CameraLoop, LateKeyframeRequestWaitsForHalfASecond) {
  Counted out;
  auto shared = std::make_shared<CameraShared>();
  bool asked = false;
  std::uint64_t asked_at = 0;
  auto r = run_loop(33ms, 30, out, shared, [&](const std::vector<EncodedFrame>& f) {
    const std::uint64_t since = f.back().capture_us - f.front().capture_us;
    if (!asked && since >= 300'000) {
      asked = true;
      asked_at = since;
      shared->keyframe_wanted.store(true);
    }
    // The first frame is a keyframe too, so the size check keeps the loop from stopping on it.
    return f.back().key && f.size() > 1;
  });
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(asked);
  // If the machine stalled and the request came after the half second, the wait would not be
  // exercised, so the test demands that it was early. Times are in microseconds.
  EXPECT_LT(asked_at, 450'000u);
  const std::uint64_t key_at = out.frames.back().capture_us - out.frames.front().capture_us;
  EXPECT_GE(key_at, 490'000u);  // the receipt instant, a little before the stamp
  EXPECT_LE(key_at, 700'000u);
  // Everything between the first frame and the last must be a plain frame: the request was neither
  // answered early nor answered twice.
  for (std::size_t i = 1; i + 1 < out.frames.size(); ++i) EXPECT_FALSE(out.frames[i].key);
}

TEST(CameraLoop, SilentSourceStalls) {
  Counted out;
  auto shared = std::make_shared<CameraShared>();
  const auto t0 = Clock::now();
  // The condition never asks for a stop, so the loop can end here through its own five-second
  // stall limit. The test takes that long in real time.
  auto r = run_loop(0ms, 30, out, shared, [](const auto&) { return false; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "摄像头 5 秒没出画面（拔掉了？被别的程序拿走了？）");
  EXPECT_GE(Clock::now() - t0, 5s);
  EXPECT_TRUE(out.frames.empty());
}

// The loop must not clear the flag when it starts and must read it before taking a picture. Being
// stopped counts as success, not as an error.
TEST(CameraLoop, StopSetBeforeStartEndsAtOnce) {
  Counted out;
  auto shared = std::make_shared<CameraShared>();
  shared->stop.store(true);
  EXPECT_TRUE(run_loop(16ms, 30, out, shared, [](const auto&) { return false; }));
  EXPECT_EQ(shared->stats.captured, 0u);
}

TEST(CameraLoop, GateAndScaling) {
  auto enc = new_camera_encoder(false, 30, 500, 1);
  ASSERT_TRUE(enc);
  auto shared = std::make_shared<CameraShared>();
  int asks = 0;
  std::vector<EncodedFrame> got;
  // A period of 34 ms is just over the 33 ms pace of 30 per second, so the gate is what drops
  // pictures here. The gate refuses odd asks and lets even ones through, so four frames take eight
  // asks, four of them gated.
  auto r = run_camera_encoder(
      {200, 30, 0}, std::make_unique<PeriodicSource>(34ms, 640, 480), std::move(*enc), shared,
      [&] { return ++asks % 2 == 0; },
      [&](EncodedFrame f) {
        got.push_back(std::move(f));
        if (got.size() == 4) shared->stop.store(true);
      });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(got[0].width, 200u);
  // 640 × 480 limited to 200 wide gives 150 high, while src_width below keeps the size before
  // scaling.
  EXPECT_EQ(got[0].height, 150u);
  EXPECT_EQ(shared->stats.gated, 4u);
  EXPECT_EQ(shared->stats.src_width, 640u);
}

TEST(CameraOpen, FakeCameraRunsOnItsThread) {
  FakeEnv env("2");
  // The mutex and the vector are declared before the handle, so they are destroyed after it and
  // the sink's references stay valid for as long as the handle lives.
  std::mutex mu;
  std::vector<EncodedFrame> got;
  CameraConfig c;
  c.device = "1";
  c.max_width = 320;
  c.layers = 7;
  auto h = open_camera(
      c, [] { return true; },
      [&](EncodedFrame f) {
        std::lock_guard lk(mu);
        got.push_back(std::move(f));
      });
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->info(), (CameraInfo{"fake:1", "测试画面 2"}));
  EXPECT_TRUE(camera_running(*h));
  // Waits up to two seconds. The lock ends with the inner block, because sleeping with it held
  // would keep the sink from adding frames.
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard lk(mu);
      if (got.size() >= 5) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const CameraStats s = camera_stats(*h);
  EXPECT_EQ(s.backend, "fake");
  EXPECT_EQ(s.format, "i420");
  EXPECT_EQ(s.src_width, 320u);
  EXPECT_EQ(s.fps, 30u);
  // 320 × 240 × 30 / 12 works out at 192 and is raised to the minimum of 300.
  EXPECT_EQ(s.kbps, 300u);
  EXPECT_EQ(s.cam_fps, 30u);
  EXPECT_TRUE(s.mirror);
  stop_camera(*h);
  // The test does not count on the thread being gone when stop_camera returns, so it polls for up
  // to a second.
  for (int i = 0; i < 50 && camera_running(*h); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(camera_running(*h));
  // A requested stop leaves no error behind, unlike a stall or an unplugged camera.
  EXPECT_FALSE(camera_stats(*h).error);
  std::lock_guard lk(mu);
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0].layers, 4);
}

}  // namespace
}  // namespace vq::desktop
