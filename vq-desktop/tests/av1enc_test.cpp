// AV1 settings from the environment and the size, escalation, give-up, frames and the
// hand-over to H.264 when libaom cannot start.
#include "vq-desktop/av1enc.hpp"

#include <aom/aomdx.h>
#include <gtest/gtest.h>

#include "vq-desktop/jpegenc.hpp"
#include "vq-desktop/wire.hpp"

namespace vq::desktop {
namespace {

TEST(Av1Settings, SpeedAndThreadsFromEnvironment) {
  struct SpeedCase {
    const char* text;
    int speed;
  };
  for (const auto& c : {SpeedCase{nullptr, 0},
                        {"3", 3},
                        {"+7", 7},
                        {"20", 20},
                        {"-3", 0},
                        {"0", 0},
                        {"fast", 0},
                        {"", 0},
                        {"5x", 0}}) {
    EXPECT_EQ(av1_speed_from_env(c.text), c.speed) << (c.text ? c.text : "unset");
  }
  struct ThreadCase {
    const char* text;
    unsigned threads;
  };
  for (const auto& c : {ThreadCase{nullptr, 0},
                        {"1", 1},
                        {"2", 2},
                        {"4", 4},
                        {"8", 8},
                        {"3", 0},
                        {"16", 0},
                        {"-4", 0},
                        {"four", 0}}) {
    EXPECT_EQ(av1_threads_from_env(c.text), c.threads) << (c.text ? c.text : "unset");
  }
}

TEST(Av1Settings, BySizeAndProcessors) {
  EXPECT_EQ(av1_auto_speed(1920, 1080), 10);
  EXPECT_EQ(av1_auto_speed(640, 360), 9);
  EXPECT_EQ(av1_auto_speed(320, 180), 8);
  struct Case {
    unsigned env;
    std::uint32_t w, h;
    unsigned cpus, threads;
    std::pair<int, int> tiles;
  };
  const Case cases[] = {
      {0, 1920, 1080, 8, 4, {1, 1}}, {0, 1920, 1080, 16, 8, {2, 1}}, {4, 320, 180, 1, 4, {1, 1}},
      {0, 640, 360, 4, 2, {1, 0}},   {0, 320, 180, 8, 2, {1, 0}},    {0, 160, 90, 8, 1, {0, 0}},
      {0, 1280, 720, 2, 1, {0, 0}},
  };
  for (const auto& c : cases) {
    const unsigned t = av1_thread_count(c.env, c.w, c.h, c.cpus);
    EXPECT_EQ(t, c.threads) << c.w << "x" << c.h << " on " << c.cpus;
    EXPECT_EQ(av1_tile_log2(t), c.tiles);
  }
  EXPECT_EQ(av1_tile_log2(3), (std::pair<int, int>{0, 0}));
}

TEST(Av1Escalation, SpeedsUpThenGivesUp) {
  using std::chrono::milliseconds;
  Av1Encoder enc(30, 1000, 0);
  enc.choose_speed(1920, 1080);
  ASSERT_EQ(enc.escalation_speed(), 10);
  // 29 slow frames, one fast: the count starts again.
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(enc.note_frame_time(milliseconds(40), true, 8, 8));
  EXPECT_FALSE(enc.note_frame_time(milliseconds(10), true, 8, 8));
  EXPECT_EQ(enc.slow_frames(), 0U);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(enc.note_frame_time(milliseconds(40), true, 8, 8));
  EXPECT_EQ(enc.escalation_speed(), 11);
  EXPECT_EQ(enc.cpu_used(), 11);
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(enc.note_frame_time(milliseconds(40), false, 8, 8));
  EXPECT_EQ(enc.escalation_speed(), 12);
  // At 12 without codec_auto AV1 goes on however slow it is.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(enc.note_frame_time(milliseconds(40), false, 8, 8));
  EXPECT_EQ(enc.escalation_speed(), 12);

  Av1Encoder giving(30, 1000, 0);
  giving.set_speed(12);
  giving.choose_speed(64, 64);  // 8: escalation needs four steps of 30 frames first
  int late = 0;
  std::optional<std::string> reason;
  while (!reason && late < 1000) {
    ++late;
    reason = giving.note_frame_time(milliseconds(40), true, 64, 64);
  }
  EXPECT_EQ(reason, "调到最快还是编不过来");
  EXPECT_EQ(late, 4 * 30 + 60);
}

TEST(Av1Frames, KeyFrameWithSequenceHeaderFirst) {
  Av1Encoder enc(30, 500, 0);
  auto backend = open_synthetic_capture({.width = 320, .height = 180});
  std::vector<VideoFrame> frames;
  for (int i = 0; i < 3; ++i) {
    auto pic = backend->grab();
    Av1Step step = av1_encode_picture(enc, *pic, i == 0, false);
    ASSERT_TRUE(step.outcome) << step.outcome.error().text();
    EXPECT_FALSE(step.fallback);
    if (step.outcome->has_value()) frames.push_back(std::move(**step.outcome));
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(frames[0].key);
  EXPECT_EQ(frames[0].codec, Codec::av1);
  EXPECT_EQ(frames[0].layers, 1);
  auto types = av1_obu_types(frames[0].payload);
  EXPECT_NE(std::find(types.begin(), types.end(), 1), types.end());
}

// libaom refuses to open its decoder interface as an encoder: a real initialisation failure.
// The variant gives up AV1 whatever codec_auto says, and the same picture comes out as an
// H.264 key frame.
TEST(Av1Fallback, InitialisationFailureHandsOverToH264) {
  auto av1 = std::make_unique<Av1Encoder>(30, 500, 0);
  av1->set_codec_interface(aom_codec_av1_dx());
  Encoder enc(std::move(av1));
  ASSERT_EQ(enc.name(), "libaom");
  auto backend = open_synthetic_capture({.width = 320, .height = 180});
  auto pic = backend->grab();
  auto out = encode_picture(enc, *pic, false, 0, false, true);
  ASSERT_TRUE(out) << out.error().text();
  ASSERT_TRUE(out->has_value());
  const VideoFrame& f = **out;
  EXPECT_EQ(f.codec, Codec::h264);
  EXPECT_TRUE(f.key);
  EXPECT_EQ(f.width, 320U);
  EXPECT_EQ(f.layers, 1);
  EXPECT_EQ(h264_nal_types(f.payload).front(), 7);
  EXPECT_EQ(enc.codec(), Codec::h264);
  EXPECT_EQ(enc.name(), "openh264");

  // Later pictures stay on H.264.
  pic = backend->grab();
  auto next = encode_picture(enc, *pic, false, 33, false, false);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->has_value());
  EXPECT_EQ((*next)->codec, Codec::h264);
  EXPECT_FALSE((*next)->key);
}

}  // namespace
}  // namespace vq::desktop
