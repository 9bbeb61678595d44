// Tests of the audio device layer: formats, sample conversion, resampling and the queues.
#include "vq-desktop/audio/device.hpp"

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace vq::audio {
namespace {

TEST(MixFormat, Classification) {
  struct Case {
    FormatTag f;
    std::optional<SampleKind> kind;
    std::string error;
  };
  const Case cases[] = {
      {{1, 16, 2, 48000}, SampleKind::i16, ""},
      {{1, 32, 2, 48000}, SampleKind::i32, ""},
      {{3, 32, 2, 44100}, SampleKind::f32, ""},
      {{0xFFFE, 32, 6, 48000, 22, 3}, SampleKind::f32, ""},
      {{0xFFFE, 16, 2, 48000, 22, 1}, SampleKind::i16, ""},
      {{1, 24, 2, 48000}, std::nullopt, "设备混音格式不支持（tag 1，24 位）"},
      {{0xFFFE, 32, 2, 48000, 0, 3}, std::nullopt, "设备混音格式不支持（tag 65534，32 位）"},
      {{3, 64, 2, 48000}, std::nullopt, "设备混音格式不支持（tag 3，64 位）"},
      {{3, 32, 0, 48000}, std::nullopt, "设备混音格式不对（0 声道，48000 Hz）"},
      {{3, 32, 2, 0}, std::nullopt, "设备混音格式不对（2 声道，0 Hz）"},
  };
  for (const auto& c : cases) {
    auto m = classify_mix_format(c.f);
    if (c.kind) {
      ASSERT_TRUE(m) << c.f.tag << "/" << c.f.bits;
      EXPECT_EQ(m->kind, *c.kind);
      EXPECT_EQ(m->bytes_per_frame, std::uint64_t{c.f.channels} * c.f.bits / 8);
      EXPECT_EQ(m->rate, c.f.rate);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text(), c.error);
    }
  }
}

TEST(SampleConversion, OneSample) {
  struct F {
    float in;
    std::int16_t out;
  };
  for (auto [in, out] : {F{1.5f, 32767}, F{-1.0f, -32767}, F{-3.0f, -32767}, F{0.5f, 16383},
                         F{-0.5f, -16383}, F{0.0f, 0}}) {
    EXPECT_EQ(sample_to_i16(in), out) << in;
  }
  EXPECT_EQ(sample_to_i16(std::int32_t{0x12345678}), 0x1234);
  EXPECT_EQ(sample_to_i16(std::int32_t{-1}), -1);  // arithmetic shift
  EXPECT_EQ(sample_to_i16(std::int32_t{-65536}), -1);
}

TEST(SampleConversion, ChannelLayouts) {
  std::vector<std::int16_t> out;
  // Mono device asked for stereo: each sample twice.
  const std::int16_t mono[] = {5, -7};
  convert_frames(mono, 2, 1, SampleKind::i16, 2, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{5, 5, -7, -7}));
  // Stereo device asked for mono: truncated average.
  out.clear();
  const std::int16_t stereo[] = {3, -6, 32767, 32767, -32768, -32767};
  convert_frames(stereo, 3, 2, SampleKind::i16, 1, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{-1, 32767, -32767}));
  // A 5.1 float device gives its first two channels.
  out.clear();
  const float six[] = {0.5f, -0.5f, 1, 1, 1, 1, 1.5f, -1.0f, 1, 1, 1, 1};
  convert_frames(six, 2, 6, SampleKind::f32, 2, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -16383, 32767, -32767}));
  // No data (a silent packet) yields zeros for every frame.
  out.clear();
  convert_frames(nullptr, 3, 2, SampleKind::i32, 2, out);
  EXPECT_EQ(out, std::vector<std::int16_t>(6, 0));
}

TEST(LinearResampler, CountsAcrossRates) {
  struct Case {
    std::uint32_t from;
    std::size_t channels;
    std::size_t expect;  // output frames for one second of input in 10 ms blocks
  };
  for (auto c : {Case{44100, 2, 48000}, Case{48000, 2, 48000}, Case{44100, 1, 48000},
                 Case{96000, 2, 48000}, Case{24000, 1, 48000}}) {
    LinearResampler rs(c.channels, c.from, 48000);
    std::vector<std::int16_t> in(c.from / 100 * c.channels, 100), out;
    for (int i = 0; i < 100; ++i) rs.process(in, out);
    ASSERT_EQ(out.size() % c.channels, 0u);
    EXPECT_NEAR(static_cast<double>(out.size() / c.channels), c.expect, 1) << c.from;
  }
}

TEST(LinearResampler, InterpolatesAndContinuesAcrossCalls) {
  // Doubling the rate: the first call holds the first frame for one input interval.
  LinearResampler rs(1, 24000, 48000);
  std::vector<std::int16_t> out;
  const std::int16_t a[] = {0, 100, 200};
  rs.process(a, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 0, 50, 100, 150}));
  out.clear();
  const std::int16_t b[] = {301};
  rs.process(b, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{200, 251}));  // 250.5 rounds away from zero
  // Too short an input is dropped without being remembered.
  out.clear();
  LinearResampler st(2, 24000, 48000);
  const std::int16_t one[] = {7};
  st.process(one, out);
  EXPECT_TRUE(out.empty());
  // Equal rates pass everything through, odd lengths included.
  LinearResampler pass(2, 48000, 48000);
  pass.process(one, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{7}));
}

TEST(PlayQueue, StartsAt40msAndCountsUnderruns) {
  PlayQueue q;
  std::vector<std::int16_t> out;
  struct Step {
    std::size_t add;
    std::size_t nonzero;  // samples of the 960 taken that came from the queue
    bool playing;
    std::uint64_t underruns;
  };
  // Queued samples are 1 so that silence padding is visible as 0.
  const Step steps[] = {
      {0, 0, false, 0},      // empty queue: silence, no underrun
      {3839, 0, false, 0},   // one short of 40 ms
      {1, 960, true, 0},     // 3840 queued: playback starts
      {0, 960, true, 0},     // 1920 left
      {0, 960, true, 0},     // 960 left
      {0, 960, true, 0},     // exactly drained, still playing
      {0, 0, false, 1},      // dry: one underrun, silence
      {1000, 0, false, 1},   // must refill to 3840 first
      {2840, 960, true, 1},  // 3840 again
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    q.samples.insert(q.samples.end(), s.add, 1);
    out.clear();
    take_for_playback(q, out, 960);
    ASSERT_EQ(out.size(), 960u) << i;
    EXPECT_EQ(static_cast<std::size_t>(std::count(out.begin(), out.end(), 1)), s.nonzero) << i;
    EXPECT_EQ(q.playing, s.playing) << i;
    EXPECT_EQ(q.underruns, s.underruns) << i;
  }
}

TEST(CaptureQueue, KeepsNewestSecondAndReportsErrors) {
  CaptureShared sh(96000);
  std::vector<std::int16_t> block(960);
  for (int i = 0; i < 200; ++i) {  // two seconds
    std::fill(block.begin(), block.end(), static_cast<std::int16_t>(i));
    sh.push(block);
  }
  std::vector<std::int16_t> out;
  ASSERT_TRUE(sh.read(out, std::chrono::milliseconds(100)));
  ASSERT_EQ(out.size(), 96000u);
  EXPECT_EQ(out.front(), 100);
  EXPECT_EQ(out.back(), 199);

  out.clear();
  EXPECT_TRUE(sh.read(out, std::chrono::milliseconds(20)));  // idle: nothing, no error
  EXPECT_TRUE(out.empty());

  // A reader already waiting is woken by the error; later reads get it too.
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sh.fail("录声音停了：断了");
  });
  auto r = sh.read(out, std::chrono::seconds(5));
  t.join();
  if (r) r = sh.read(out, std::chrono::milliseconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "录声音停了：断了");
}

TEST(Descriptions, NamesAndFallbacks) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {capture_description(Source::loopback, "", 48000),
       "正在放的声音（PulseAudio 48000 Hz，正在放的声音）"},
      {capture_description(Source::loopback, "Null Output", 44100),
       "Null Output（PulseAudio 44100 Hz，正在放的声音）"},
      {capture_description(Source::microphone, "", 48000), "默认麦克风（PulseAudio 48000 Hz）"},
      {capture_description(Source::microphone, "USB Mic", 16000), "USB Mic（PulseAudio 16000 Hz）"},
      {playback_description("", 44100), "默认输出（PulseAudio 44100 Hz）"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace vq::audio
