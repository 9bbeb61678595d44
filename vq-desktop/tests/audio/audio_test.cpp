// The audio pipeline over the fake source and sink: capture cut into 20 ms Opus packets
// whatever the source's read size, the capture's end and its statistics, and decoded packets
// played from the play queue.
#include "vq-desktop/audio/audio.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vq-desktop/tests/audio/tone.hpp"

namespace vq::audio {
namespace {

struct Opened {
  Source source;
  std::uint8_t channels;
  std::uint32_t rate;
};

// Opens a fake source with the channel count the pipeline asks for, and notes what it asked.
OpenSource fake_opener(FakeSourceOptions options, std::optional<Opened>& opened) {
  return [options, &opened](Source source, std::uint8_t channels,
                            std::uint32_t rate) -> Result<std::unique_ptr<AudioSource>> {
    opened = Opened{source, channels, rate};
    FakeSourceOptions o = options;
    o.channels = channels;
    return make_fake_source(o);
  };
}

// Every packet until the capture ends.
std::vector<AudioPacket> drain(AudioCapture& capture) {
  std::vector<AudioPacket> out;
  while (auto p = capture.receive_for(std::chrono::seconds(10))) out.push_back(std::move(*p));
  return out;
}

// What a fresh encoder makes of the tone, frame by frame.
std::vector<std::vector<std::uint8_t>> reference_packets(std::uint8_t channels, std::size_t count,
                                                         std::uint32_t kbps) {
  auto enc = opus_encoder_new(pipeline_rate, channels, kbps);
  EXPECT_TRUE(enc);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    auto bytes = opus_encode_frame(*enc, tone(440, frame_samples, channels, i * frame_samples));
    EXPECT_TRUE(bytes);
    out.emplace_back(bytes->begin(), bytes->end());
  }
  return out;
}

TEST(AudioPipeline, CaptureCutsAnyReadSizeIntoFramesOfTheTone) {
  struct Case {
    std::uint8_t asked;
    bool microphone;
    std::size_t frames;
    std::size_t per_read;
    std::uint8_t channels;
    std::size_t packets;
  };
  const Case cases[] = {
      {2, false, 24000, 480, 2, 25},   // 10 ms reads, as PulseAudio delivers them
      {1, true, 24000, 441, 1, 25},    // reads that never line up with a frame
      {2, false, 10000, 2000, 2, 10},  // several frames a read; the 400 left over never go out
      {0, false, 4800, 960, 1, 5},     // no channel count asked: mono
      {3, false, 4800, 4800, 2, 5},    // all in one read; more than two asked: stereo
      {2, false, 959, 480, 2, 0},      // short of one frame
      {2, false, 0, 480, 2, 0},        // the source fails on its first read
  };
  const std::uint32_t kbps = 64;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "frames " << c.frames << ", reads of " << c.per_read
                                    << ", asked " << int(c.asked));
    std::optional<Opened> opened;
    FakeSourceOptions options;
    options.frames = c.frames;
    options.frames_per_read = c.per_read;
    auto capture = start_audio_capture(kbps, c.asked, c.microphone, fake_opener(options, opened));
    ASSERT_TRUE(capture) << capture.error().text();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->source, c.microphone ? Source::microphone : Source::loopback);
    EXPECT_EQ(opened->channels, c.channels);
    EXPECT_EQ(opened->rate, 48000u);

    const std::vector<AudioPacket> packets = drain(*capture);
    EXPECT_TRUE(capture->ended());
    ASSERT_EQ(packets.size(), c.packets);
    const auto want = reference_packets(c.channels, c.packets, kbps);
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].seq, i + 1);
      EXPECT_EQ(packets[i].samples, 960);
      EXPECT_EQ(packets[i].channels, c.channels);
      EXPECT_EQ(packets[i].data, want[i]) << "packet " << i;
      bytes += packets[i].data.size();
    }
    const AudioStats stats = capture->audio_stats();
    EXPECT_EQ(stats.source, "假声音源（440 Hz）");
    EXPECT_EQ(stats.packets, c.packets);
    EXPECT_EQ(stats.bytes, bytes);
    EXPECT_EQ(stats.dropped, 0u);
  }
}

// A source that paces its reads like a device and notes when the pipeline has let go of it.
class PacedSource final : public AudioSource {
 public:
  explicit PacedSource(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
  ~PacedSource() override { closed_->store(true); }
  const std::string& description() const override { return description_; }
  std::string_view backend() const override { return "paced"; }
  Result<void> read(std::vector<std::int16_t>& out) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.resize(out.size() + frame_samples, 0);
    return {};
  }

 private:
  std::shared_ptr<std::atomic<bool>> closed_;
  std::string description_ = "paced";
};

// The capture thread must be gone when the capture is: a thread left running logs after the
// program's logger is destroyed.
TEST(AudioPipeline, DroppingTheCaptureWaitsForItsThread) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  {
    auto capture = start_audio_capture(
        64, 1, false,
        [closed](Source, std::uint8_t, std::uint32_t) -> Result<std::unique_ptr<AudioSource>> {
          return std::unique_ptr<AudioSource>(std::make_unique<PacedSource>(closed));
        });
    ASSERT_TRUE(capture);
    ASSERT_TRUE(capture->receive_for(std::chrono::seconds(10)));
  }
  EXPECT_TRUE(closed->load());
}

TEST(AudioPipeline, AnOpenFailureIsTheBackendsText) {
  auto capture = start_audio_capture(
      64, 2, false,
      [](Source, std::uint8_t, std::uint32_t) -> Result<std::unique_ptr<AudioSource>> {
        return Error::msg("连不上 PulseAudio：Connection refused");
      });
  ASSERT_FALSE(capture);
  EXPECT_EQ(capture.error().text(), "连不上 PulseAudio：Connection refused");

  auto player =
      start_playback([](PullSamples, std::uint32_t) -> Result<std::unique_ptr<AudioSink>> {
        return Error::msg("PulseAudio 没有默认输出");
      });
  ASSERT_FALSE(player);
  EXPECT_EQ(player.error().text(), "PulseAudio 没有默认输出");
}

TEST(AudioPipeline, PlaybackPlaysWhatWasCapturedThenRunsDry) {
  std::optional<Opened> opened;
  FakeSourceOptions options;
  options.frames = 9600;  // ten packets, 200 ms
  auto capture = start_audio_capture(64, 2, false, fake_opener(options, opened));
  ASSERT_TRUE(capture);
  const std::vector<AudioPacket> packets = drain(*capture);
  ASSERT_EQ(packets.size(), 10u);

  FakeSink* sink = nullptr;
  std::optional<std::uint32_t> sink_rate;
  auto player = start_playback([&](PullSamples pull, std::uint32_t rate) {
    sink_rate = rate;
    auto s = make_fake_sink(std::move(pull));
    sink = s.get();
    return Result<std::unique_ptr<AudioSink>>(std::move(s));
  });
  ASSERT_TRUE(player);
  ASSERT_NE(sink, nullptr);
  EXPECT_EQ(sink_rate, 48000u);
  EXPECT_EQ(play_stats(**player).device, "假放音设备");

  for (const AudioPacket& p : packets) {
    ASSERT_TRUE(decode_audio_packet(**player, desktop::encode_audio_packet(p)));
  }
  std::vector<std::int16_t> queued;
  {
    std::lock_guard lk((*player)->state().mu);
    queued.assign((*player)->state().queue.samples.begin(), (*player)->state().queue.samples.end());
  }
  ASSERT_EQ(queued.size(), 10u * 1920);
  EXPECT_NEAR(test::dominant_hz(queued, 2), 440, 5);

  // Ten 20 ms pulls play the queue out exactly; the eleventh finds it dry and plays silence.
  for (int i = 0; i < 10; ++i) sink->play(1920);
  EXPECT_EQ(sink->played(), queued);
  EXPECT_EQ(play_stats(**player).underruns, 0u);
  sink->play(1920);
  ASSERT_EQ(sink->played().size(), 11u * 1920);
  EXPECT_EQ(std::vector<std::int16_t>(sink->played().begin() + 10 * 1920, sink->played().end()),
            std::vector<std::int16_t>(1920, 0));
  EXPECT_EQ(play_stats(**player).underruns, 1u);
}

}  // namespace
}  // namespace vq::audio
