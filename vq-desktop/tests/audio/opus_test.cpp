// Tests of the Opus pipeline: bitrate limits, round trips, loss concealment and the play queue.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <opus/opus.h>

#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/tests/audio/tone.hpp"

namespace vq::audio {
namespace {

// Wire bytes of `frames` consecutive 20 ms frames of a tone, numbered from `first_seq`.
std::vector<std::vector<std::uint8_t>> encode_tone(std::uint8_t channels, std::size_t frames,
                                                   double hz = 440, std::uint32_t kbps = 64) {
  auto enc = opus_encoder_new(48000, channels, kbps);
  EXPECT_TRUE(enc);
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; i < frames; ++i) {
    auto pcm = test::tone(hz, frame_samples, channels, i * frame_samples);
    auto bytes = opus_encode_frame(*enc, pcm);
    EXPECT_TRUE(bytes);
    AudioPacket p;
    p.data.assign(bytes->begin(), bytes->end());
    p.seq = static_cast<std::uint32_t>(i + 1);
    p.samples = frame_samples;
    p.channels = channels;
    out.push_back(desktop::encode_audio_packet(p));
  }
  return out;
}

std::vector<std::uint8_t> with_seq(std::vector<std::uint8_t> b, std::uint32_t seq) {
  b[8] = static_cast<std::uint8_t>(seq >> 24);
  b[9] = static_cast<std::uint8_t>(seq >> 16);
  b[10] = static_cast<std::uint8_t>(seq >> 8);
  b[11] = static_cast<std::uint8_t>(seq);
  return b;
}

TEST(OpusSteps, BitrateClampAndChannelLimits) {
  struct B {
    std::uint32_t kbps;
    std::int32_t bps;
  };
  for (auto [kbps, bps] : {B{0, 6000}, B{6, 6000}, B{64, 64000}, B{510, 510000}, B{1000, 510000}}) {
    EXPECT_EQ(clamp_bitrate(kbps), bps) << kbps;
  }
  for (std::uint8_t c : {0, 3}) {
    auto e = opus_encoder_new(48000, c, 64);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), fmt::format("Opus 只编 1、2 个声道（要的是 {}）", c));
    auto d = opus_decoder_new(48000, c);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), fmt::format("Opus 只解 1、2 个声道（要的是 {}）", c));
  }
  auto e = opus_encoder_new(44000, 2, 64);  // not an Opus rate
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "Opus 编码器起不来（错误 -1）");
}

TEST(OpusSteps, VoiceEncoderIsMonoVoipVbr) {
  struct Case {
    std::uint32_t kbps;
    opus_int32 bps;
  };
  for (auto [kbps, bps] : {Case{32, 32000}, Case{1, 6000}}) {
    auto enc = create_opus_encoder(24000, kbps);
    ASSERT_TRUE(enc) << kbps;
    EXPECT_EQ(enc->channels(), 1);
    EXPECT_EQ(enc->buffer().size(), max_packet_bytes);
    opus_int32 app = 0, vbr = 0, rate = 0;
    opus_encoder_ctl(enc->state(), OPUS_GET_APPLICATION(&app));
    opus_encoder_ctl(enc->state(), OPUS_GET_VBR(&vbr));
    opus_encoder_ctl(enc->state(), OPUS_GET_BITRATE(&rate));
    EXPECT_EQ(app, OPUS_APPLICATION_VOIP);
    EXPECT_EQ(vbr, 1);
    EXPECT_EQ(rate, bps) << kbps;
    // 20 ms at 24 kHz is one frame.
    std::vector<std::int16_t> pcm(480, 1000);
    EXPECT_TRUE(opus_encode(enc->state(), enc->buffer(), pcm, 480));
  }
  auto bad = create_opus_encoder(22050, 32);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Opus 编码器起不来（错误 -1）");
}

TEST(OpusSteps, RoundTripKeepsTheTone) {
  for (std::uint8_t channels : {1, 2}) {
    PlayState st;
    for (const auto& p : encode_tone(channels, 50)) ASSERT_TRUE(decode_audio_packet(st, p));
    auto s = play_stats(st);
    EXPECT_EQ(s.packets, 50u);
    EXPECT_EQ(s.concealed, 0u);
    // The queue keeps the newest 300 ms, always as stereo.
    std::vector<std::int16_t> pcm(st.queue.samples.begin(), st.queue.samples.end());
    ASSERT_EQ(pcm.size(), play_queue_limit);
    EXPECT_NEAR(test::dominant_hz(pcm, 2), 440, 5) << int(channels);
  }
}

TEST(DecodeAudioPacket, LossConcealment) {
  struct Case {
    std::vector<std::uint32_t> seqs;
    std::uint64_t concealed;
  };
  const Case cases[] = {
      {{1, 2, 3}, 0},       {{1, 7}, 3},   {{1, 3}, 1},
      {{1, 4}, 2},          {{500, 1}, 3},  // sender restarted
      {{0xFFFFFFFF, 0}, 0}, {{5, 5}, 3},    // a repeat wraps to a huge gap
  };
  auto packets = encode_tone(2, 8);
  for (const auto& c : cases) {
    PlayState st;
    for (std::size_t i = 0; i < c.seqs.size(); ++i) {
      ASSERT_TRUE(decode_audio_packet(st, with_seq(packets[i], c.seqs[i])));
    }
    auto s = play_stats(st);
    EXPECT_EQ(s.concealed, c.concealed) << c.seqs.back();
    EXPECT_EQ(s.packets, c.seqs.size());
    EXPECT_EQ(st.queue.samples.size(), (c.seqs.size() + c.concealed) * 1920);
  }
}

TEST(DecodeAudioPacket, MonoIsQueuedAsStereo) {
  PlayState st;
  auto p = encode_tone(1, 2);
  ASSERT_TRUE(decode_audio_packet(st, p[0]));
  ASSERT_TRUE(decode_audio_packet(st, p[1]));
  ASSERT_EQ(st.queue.samples.size(), 2u * 1920);
  bool any = false;
  for (std::size_t i = 0; i < st.queue.samples.size(); i += 2) {
    EXPECT_EQ(st.queue.samples[i], st.queue.samples[i + 1]);
    any = any || st.queue.samples[i] != 0;
  }
  EXPECT_TRUE(any);
}

TEST(DecodeAudioPacket, Refusals) {
  auto good = encode_tone(2, 1)[0];
  auto three = good;
  three[1] = 3;
  auto small = good;  // header says 120 samples, packet holds 960
  small[2] = 0;
  small[3] = 120;
  auto b = good;
  b[0] = 'B';
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string error;
  };
  const Case cases[] = {
      {std::vector<std::uint8_t>(good.begin(), good.begin() + 19), "不是声音包"},
      {b, "不是声音包"},
      {three, "Opus 只解 1、2 个声道（要的是 3）"},
      {small, "Opus 解码出错（-2）"},
  };
  for (const auto& c : cases) {
    PlayState st;
    auto r = decode_audio_packet(st, c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(play_stats(st).packets, 0u);
    EXPECT_TRUE(st.queue.samples.empty());
  }
  // A refused channel count keeps the decoder in place and its sequence memory.
  PlayState st;
  ASSERT_TRUE(decode_audio_packet(st, with_seq(good, 1)));
  ASSERT_FALSE(decode_audio_packet(st, with_seq(three, 2)));
  ASSERT_TRUE(decode_audio_packet(st, with_seq(good, 2)));
  EXPECT_EQ(play_stats(st).concealed, 0u);
}

TEST(DecodeAudioPacket, QueueStaysAt300ms) {
  PlayState st;
  auto packets = encode_tone(2, 20);
  for (const auto& p : packets) ASSERT_TRUE(decode_audio_packet(st, p));
  // 15 frames fit; each of the 5 beyond them drops 20 ms.
  EXPECT_EQ(st.queue.samples.size(), play_queue_limit);
  EXPECT_EQ(play_stats(st).dropped_ms, 100u);
}

}  // namespace
}  // namespace vq::audio
