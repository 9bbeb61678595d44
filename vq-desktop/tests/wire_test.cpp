// Video frame header and audio packet: flags, layouts and the NAL/OBU/LEB128 readers.
#include "vq-desktop/wire.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vq::desktop {
namespace {

using FrameBytes = std::vector<std::uint8_t>;

EncodedFrame frame(Codec codec, bool key, FrameBytes payload, std::uint8_t layer = 0,
                   std::uint8_t layers = 1) {
  EncodedFrame f;
  f.payload = std::make_shared<const FrameBytes>(std::move(payload));
  f.codec = codec;
  f.key = key ? 1 : 0;
  f.layer_id = layer;
  f.layers = layers;
  return f;
}

const FrameBytes sps_pps_idr = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 9, 9};
const FrameBytes p_slice = {0, 0, 0, 1, 0x41, 9, 9, 9};
// Temporal delimiter, sequence header (size 2), frame (size 1).
const FrameBytes av1_key = {0x12, 0x00, 0x0A, 0x02, 0xAA, 0xBB, 0x32, 0x01, 0xCC};
const FrameBytes av1_inter = {0x12, 0x00, 0x32, 0x01, 0xCC};

TEST(FrameHeader, Flags) {
  struct Case {
    const char* what;
    EncodedFrame f;
    std::uint8_t flags;
  };
  const Case cases[] = {
      {"h264 key with SPS", frame(Codec::h264, true, sps_pps_idr), 0x03},
      {"h264 P", frame(Codec::h264, false, p_slice), 0x00},
      {"h264 layer 1 of 2", frame(Codec::h264, false, p_slice, 1, 2), 0x14},
      {"h264 layer 0 of 2", frame(Codec::h264, false, p_slice, 0, 2), 0x10},
      {"layer above count", frame(Codec::h264, false, p_slice, 3, 2), 0x14},
      {"five layers", frame(Codec::h264, false, p_slice, 3, 5), 0x3C},
      {"av1 key", frame(Codec::av1, true, av1_key), 0x43},
      {"av1 inter", frame(Codec::av1, false, av1_inter), 0x40},
      {"jpeg", frame(Codec::jpeg, true, {0xFF, 0xD8}), 0x81},
  };
  for (const auto& c : cases) {
    FrameBytes msg = encode_frame_header(c.f, 0);
    ASSERT_EQ(msg.size(), frame_header_len + c.f.payload->size()) << c.what;
    EXPECT_EQ(msg[1], c.flags) << c.what;
  }
}

TEST(FrameHeader, RoundTripAndRefusals) {
  EncodedFrame f = frame(Codec::h264, true, sps_pps_idr);
  f.width = 0x11780;  // only the low 16 bits travel
  f.height = 1080;
  f.seq = 0x0102030405060708ULL;
  f.capture_us = 1'700'000'000'000'000ULL;
  f.encode_us = 0xFFFFFFFF;
  FrameBytes msg = encode_frame_header(f, 42);
  EXPECT_EQ(FrameBytes(msg.begin(), msg.begin() + 14),
            (FrameBytes{1, 3, 0x17, 0x80, 0x04, 0x38, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto h = parse_frame_header(msg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0x03);
  EXPECT_EQ(h->width, 0x1780);
  EXPECT_EQ(h->height, 1080);
  EXPECT_EQ(h->seq, f.seq);
  EXPECT_EQ(h->capture_us, f.capture_us);
  EXPECT_EQ(h->encode_us, 0xFFFFFFFFU);
  EXPECT_EQ(h->send_us, 42U);
  EXPECT_EQ(FrameBytes(h->payload.begin(), h->payload.end()), sps_pps_idr);

  EXPECT_FALSE(parse_frame_header(FrameBytes(msg.begin(), msg.begin() + 33)));
  FrameBytes wrong = msg;
  wrong[0] = 2;
  EXPECT_FALSE(parse_frame_header(wrong));
  auto empty = parse_frame_header(FrameBytes(msg.begin(), msg.begin() + 34));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload.empty());
}

TEST(FrameHeader, LayerBits) {
  struct Case {
    std::uint8_t id, count, bits, read_id, read_count;
  };
  const Case cases[] = {{0, 1, 0x00, 0, 1}, {1, 1, 0x00, 0, 1}, {0, 2, 0x10, 0, 2},
                        {1, 2, 0x14, 1, 2}, {2, 3, 0x28, 2, 3}, {7, 4, 0x3C, 3, 4},
                        {1, 5, 0x34, 1, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(layer_flags(c.id, c.count), c.bits) << int{c.id} << "/" << int{c.count};
    auto [id, count] = frame_layers(static_cast<std::uint8_t>(c.bits | 0x03));
    EXPECT_EQ(id, c.read_id);
    EXPECT_EQ(count, c.read_count);
  }
  // A reader never takes a layer id above the count.
  EXPECT_EQ(frame_layers(0x1C), (std::pair<std::uint8_t, std::uint8_t>{1, 2}));
}

TEST(NalAndObuLists, Table) {
  struct Case {
    FrameBytes in;
    FrameBytes nal;
    FrameBytes obu;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{0, 0, 1, 0x65}, {5}, {0}},  // a 0 header byte: type 0 with no size field
      {sps_pps_idr, {7, 8, 5}, {0}},
      {{0, 0, 0, 1, 0x67}, {7}, {0}},
      {av1_key, {}, {2, 1, 6}},
      {{0x30, 0xAA}, {}, {6}},                    // no size field: runs to the end
      {{0x12, 0x00, 0x32, 0x05, 0xCC}, {}, {2}},  // second size points past the end
      {{0x12, 0x80}, {}, {}},                     // first size field never ends
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h264_nal_types(c.in), c.nal);
    EXPECT_EQ(av1_obu_types(c.in), c.obu);
  }
}

TEST(Leb128, Table) {
  using R = std::optional<std::pair<std::uint64_t, std::size_t>>;
  struct Case {
    FrameBytes in;
    R out;
  };
  const Case cases[] = {
      {{0x00}, R({0, 1})},
      {{0x7F, 0xFF}, R({127, 1})},
      {{0x80, 0x01}, R({128, 2})},
      {{0xE5, 0x8E, 0x26}, R({624485, 3})},
      {{}, std::nullopt},
      {{0x80}, std::nullopt},
      {FrameBytes(8, 0x80), std::nullopt},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, R({1ULL << 49, 8})},
  };
  for (const auto& c : cases) EXPECT_EQ(read_leb128(c.in), c.out);
}

TEST(AudioPacket, RoundTripAndRefusals) {
  AudioPacket p{{9, 8, 7}, 0x0102030405060708ULL, 77, 960, 2};
  FrameBytes bytes = encode_audio_packet(p);
  EXPECT_EQ(bytes, (FrameBytes{'A', 2, 0x03, 0xC0, 0, 0, 0xBB, 0x80, 0, 0, 0, 77,
                               1,   2, 3,    4,    5, 6, 7,    8,    9, 8, 7}));
  auto v = parse_audio_packet(bytes);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->channels, 2);
  EXPECT_EQ(v->samples, 960);
  EXPECT_EQ(v->sample_rate, 48000U);
  EXPECT_EQ(v->seq, 77U);
  EXPECT_EQ(v->ts_us, p.ts_us);
  EXPECT_EQ(FrameBytes(v->payload.begin(), v->payload.end()), p.data);
  EXPECT_FALSE(parse_audio_packet(FrameBytes(bytes.begin(), bytes.begin() + 19)));
  FrameBytes b = bytes;
  b[0] = 'B';
  EXPECT_FALSE(parse_audio_packet(b));
  auto bare = parse_audio_packet(FrameBytes(bytes.begin(), bytes.begin() + 20));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->payload.empty());
}

}  // namespace
}  // namespace vq::desktop
