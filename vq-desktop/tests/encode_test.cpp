// The encoder factory, target sizes, I420 conversion with scaling, and H.264.
#include "vq-desktop/encode.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/image.hpp"
#include "vq-desktop/wire.hpp"

namespace vq::desktop {
namespace {

TEST(TargetSize, Table) {
  struct Case {
    std::size_t w, h;
    std::uint32_t max_width;
    FrameSize out;
  };
  const Case cases[] = {
      {2560, 1440, 1920, {1920, 1080}}, {2560, 1440, 0, {2560, 1440}},
      {1365, 767, 0, {1364, 766}},      {5120, 2880, 0, {3840, 2160}},
      {2160, 3840, 0, {2160, 3840}},    {1920, 1080, 1920, {1920, 1080}},
      {3, 10000, 0, {2, 3840}},         {4000, 3, 0, {3840, 2}},
      {1366, 768, 1280, {1280, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(i420_target_size(c.w, c.h, c.max_width), c.out) << c.w << "x" << c.h;
  }
}

// A uniform picture stays uniform through conversion and scaling.
TEST(PictureToI420, ScalesToTheTarget) {
  auto backend = open_synthetic_capture({.width = 2560, .height = 1440, .moving = false});
  auto pic = backend->grab();
  ASSERT_TRUE(pic);
  I420Converter conv(1920);
  auto out = picture_to_i420(conv, *pic);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width, 1920U);
  EXPECT_EQ(out->height, 1080U);
  EXPECT_EQ(out->y_len, 1920U * 1080);
  EXPECT_EQ(out->u_len, 960U * 540);
  EXPECT_EQ(out->c_stride, 960U);

  std::vector<std::uint8_t> grey(6 * 4 * 5, 0);
  for (std::size_t i = 0; i < grey.size(); i += 4) grey[i] = grey[i + 1] = grey[i + 2] = 200;
  Picture g{grey.data(), grey.size(), 5, 6, 20};
  I420Converter small(4);
  auto s = picture_to_i420(small, g);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width, 4U);  // 5 × 6 at most 4 wide: 4 × 4.8, made even
  EXPECT_EQ(s->height, 4U);
  for (std::size_t i = 0; i < s->y_len; ++i) EXPECT_EQ(s->y[i], bt601_luma(200, 200, 200));
}

TEST(EncoderFactory, CodecEdgeRules) {
  struct Case {
    Codec asked;
    std::uint8_t layers;
    Codec built;
    const char* name;
  };
  const Case cases[] = {{Codec::h264, 1, Codec::h264, "openh264"},
                        {Codec::h264, 3, Codec::h264, "openh264"},
                        {Codec::av1, 1, Codec::av1, "libaom"},
                        {Codec::av1, 2, Codec::h264, "openh264"},
                        {Codec::jpeg, 4, Codec::jpeg, "jpeg"}};
  auto backend = open_synthetic_capture({.width = 320, .height = 180});
  for (const auto& c : cases) {
    auto enc = new_encoder(30, 500, 0, c.layers, c.asked);
    ASSERT_TRUE(enc);
    EXPECT_EQ(enc->codec(), c.built);
    EXPECT_EQ(enc->name(), c.name);
    auto pic = backend->grab();
    auto out = encode_picture(*enc, *pic, true, 0, false, false);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->has_value());
    EXPECT_EQ((*out)->codec, c.built);
  }
}

struct H264Run {
  std::vector<VideoFrame> frames;
};

H264Run run_h264(std::uint8_t layers,
                 const std::vector<std::pair<std::size_t, std::size_t>>& sizes) {
  H264Run run;
  auto enc = create_h264_encoder({30, 1'000'000, layers, 0});
  EXPECT_TRUE(enc);
  std::uint64_t ts = 0;
  for (auto [w, h] : sizes) {
    auto backend = open_synthetic_capture({.width = w, .height = h});
    auto pic = backend->grab();
    I420Converter conv(0);
    auto i420 = picture_to_i420(conv, *pic);
    auto out = h264_encode_frame(*enc, *i420, false, ts += 33);
    EXPECT_TRUE(out);
    if (out && out->has_value()) run.frames.push_back(std::move(**out));
  }
  return run;
}

TEST(H264, KeyFramesAndLayers) {
  // One layer: an IDR with SPS first; a size change reconfigures and starts with a key frame.
  H264Run one = run_h264(1, {{320, 240}, {320, 240}, {320, 240}, {480, 270}});
  ASSERT_EQ(one.frames.size(), 4U);
  EXPECT_TRUE(one.frames[0].key);
  EXPECT_EQ(h264_nal_types(one.frames[0].payload)[0], 7);
  EXPECT_FALSE(one.frames[1].key);
  EXPECT_TRUE(one.frames[3].key);
  EXPECT_EQ(one.frames[3].width, 480U);
  for (const auto& f : one.frames) EXPECT_EQ(f.layers, 1);

  // Three layers asked for: screen video keeps two, and the ids alternate.
  H264Run two = run_h264(3, std::vector<std::pair<std::size_t, std::size_t>>(6, {320, 240}));
  ASSERT_EQ(two.frames.size(), 6U);
  bool saw_upper = false;
  for (const auto& f : two.frames) {
    EXPECT_EQ(f.layers, 2);
    EXPECT_LE(f.layer_id, 1);
    saw_upper = saw_upper || f.layer_id == 1;
  }
  EXPECT_EQ(two.frames[0].layer_id, 0);
  EXPECT_TRUE(saw_upper);
}

// The library places no key frame of its own: only the first picture after (re)configuration
// and the ones asked for are key frames.
TEST(H264, KeyFramesOnlyWhenAsked) {
  struct Step {
    std::size_t width;
    bool idr;
    bool key;
  };
  const Step steps[] = {{320, false, true},  {320, false, false}, {320, false, false},
                        {320, true, true},   {320, false, false}, {320, true, true},
                        {320, true, true},   {480, false, true},  {480, false, false},
                        {480, false, false}, {480, true, true},   {480, false, false}};
  auto enc = create_h264_encoder({30, 2'000'000, 1, 0});
  ASSERT_TRUE(enc);
  auto small = open_synthetic_capture({.width = 320, .height = 240});
  auto large = open_synthetic_capture({.width = 480, .height = 270});
  I420Converter conv(0);
  std::uint64_t ts = 0;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    auto pic = (s.width == 320 ? small : large)->grab();
    auto i420 = picture_to_i420(conv, *pic);
    ASSERT_TRUE(i420);
    auto out = h264_encode_frame(*enc, *i420, s.idr, ts += 33);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->has_value()) << "step " << i;
    EXPECT_EQ((*out)->key, s.key) << "step " << i;
    EXPECT_EQ(h264_nal_types((*out)->payload).front() == 7, s.key) << "step " << i;
  }
}

TEST(H264, ThreadsAndSlicesBySize) {
  struct Case {
    std::uint32_t w, h;
    unsigned cpus;
    int want;
  };
  for (const Case& c :
       {Case{320, 240, 8, 1}, Case{1280, 718, 8, 1}, Case{1280, 720, 8, 4}, Case{720, 1280, 8, 4},
        Case{1920, 1080, 2, 2}, Case{1920, 1080, 0, 1}, Case{3840, 2160, 16, 4}}) {
    EXPECT_EQ(h264_threads(c.w, c.h, c.cpus), c.want) << c.w << "x" << c.h << " on " << c.cpus;
  }
  // A large picture comes out as one slice per thread, the key frame's and the next one's.
  const int threads = h264_threads(1920, 1080, std::thread::hardware_concurrency());
  auto enc = create_h264_encoder({30, 50'000'000, 1, 0});
  ASSERT_TRUE(enc);
  auto src = open_synthetic_capture({.width = 1920, .height = 1080});
  I420Converter conv(0);
  for (int i = 0; i < 2; ++i) {
    auto i420 = picture_to_i420(conv, *src->grab());
    ASSERT_TRUE(i420);
    auto out = h264_encode_frame(*enc, *i420, false, 33 * static_cast<std::uint64_t>(i));
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(out->has_value()) << "picture " << i;
    const std::vector<std::uint8_t> types = h264_nal_types((*out)->payload);
    EXPECT_EQ(std::count(types.begin(), types.end(), i == 0 ? 5 : 1), threads) << "picture " << i;
  }
}

TEST(H264, RefusesPicturesAboveTheLimit) {
  auto enc = create_h264_encoder({30, 1'000'000, 1, 0});
  ASSERT_TRUE(enc);
  std::vector<std::uint8_t> planes(4096 * 2160 * 3 / 2);
  I420Picture pic{planes.data(), 4096 * 2160, planes.data(), 2048 * 1080, planes.data(),
                  2048 * 1080,   4096,        2160,          4096,        2048};
  auto out = h264_encode_frame(*enc, pic, false, 0);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(),
            "OpenH264 最大编 3840×2160（横）或 2160×3840（竖），这是 4096×2160");
}

}  // namespace
}  // namespace vq::desktop
