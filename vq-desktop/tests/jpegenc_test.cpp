// JPEG budget, sizes, quality adaptation, refinement and starvation.
#include "vq-desktop/jpegenc.hpp"

#include <random>

#include <gtest/gtest.h>
#include <turbojpeg.h>

namespace vq::desktop {
namespace {

using namespace std::chrono_literals;

TEST(JpegRules, TargetBytesSizesAndQuality) {
  EXPECT_EQ(jpeg_target_bytes(2000, 15), 50000U);
  EXPECT_EQ(jpeg_target_bytes(50, 15), 2000U);
  EXPECT_EQ(jpeg_target_bytes(2000, 2), 125000U);

  struct SizeCase {
    std::size_t w, h;
    std::uint32_t max_width;
    FrameSize out;
  };
  const SizeCase sizes[] = {{2560, 1440, 0, {1280, 720}}, {2560, 1440, 1920, {1280, 720}},
                            {1080, 1920, 0, {720, 1280}}, {1280, 720, 0, {1280, 720}},
                            {1281, 721, 0, {1280, 720}},  {800, 600, 0, {800, 600}},
                            {1920, 1200, 0, {1152, 720}}};
  for (const auto& c : sizes) {
    EXPECT_EQ(jpeg_target_size(c.w, c.h, c.max_width), c.out) << c.w << "x" << c.h;
  }

  struct QualityCase {
    int base;
    std::size_t size;
    int next;
  };
  for (const auto& c : {QualityCase{70, 70000, 65},
                        {70, 20000, 75},
                        {70, 50000, 70},
                        {20, 90000, 20},
                        {22, 90000, 20},
                        {90, 100, 90},
                        {88, 100, 90}}) {
    EXPECT_EQ(jpeg_next_base_quality(c.base, c.size, 50000), c.next) << c.base << " " << c.size;
  }
}

TEST(JpegRules, BoxRanges) {
  EXPECT_EQ(box_ranges(4, 2), (std::vector<BoxRange>{{0, 2}, {2, 4}}));
  EXPECT_EQ(box_ranges(5, 2), (std::vector<BoxRange>{{0, 2}, {2, 5}}));
  EXPECT_EQ(box_ranges(3, 3), (std::vector<BoxRange>{{0, 1}, {1, 2}, {2, 3}}));
  EXPECT_EQ(box_ranges(1281, 1280).back(), (BoxRange{1279, 1281}));
}

struct Noise {
  std::vector<std::uint8_t> bytes;
  Picture pic;
  Noise(std::size_t w, std::size_t h) : bytes(w * h * 4) {
    std::mt19937 rng(3);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    pic = Picture{bytes.data(), bytes.size(), w, h, w * 4};
  }
};

int subsampling(const std::vector<std::uint8_t>& jpeg) {
  tjhandle h = tjInitDecompress();
  int w = 0, hh = 0, sub = -1, cs = 0;
  tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &w, &hh, &sub, &cs);
  tjDestroy(h);
  return sub;
}

// The scalar formula, box by box.
std::vector<std::uint8_t> box_reference(const Picture& p, std::size_t tw, std::size_t th) {
  std::vector<std::uint8_t> out;
  const auto cols = box_ranges(p.width, tw);
  for (std::size_t m = 0; m < th; ++m) {
    const std::size_t r0 = m * p.height / th;
    const std::size_t r1 = std::max((m + 1) * p.height / th, r0 + 1);
    for (const BoxRange& c : cols) {
      for (std::uint8_t off : {p.red, p.green, p.blue}) {
        std::uint64_t sum = 0;
        for (std::size_t r = r0; r < r1; ++r) {
          const std::uint8_t* row = p.data + r * p.stride;
          for (std::size_t x = c.first; x < c.second; ++x) sum += row[4 * x + off];
        }
        const std::uint64_t count = (r1 - r0) * (c.second - c.first);
        out.push_back(static_cast<std::uint8_t>((sum + count / 2) / count));
      }
    }
  }
  return out;
}

TEST(JpegRules, BoxDownscaleMatchesTheFormula) {
  struct Case {
    std::size_t w, h, tw, th, pad;
    std::uint8_t red, green, blue;
    int fill;  // -1: noise
  };
  const Case cases[] = {
      {2560, 1440, 1280, 720, 0, 2, 1, 0, -1},
      {1920, 1080, 1280, 720, 0, 2, 1, 0, -1},
      {1366, 768, 1280, 720, 12, 0, 1, 2, -1},
      {7680, 4320, 1280, 720, 0, 2, 1, 0, 255},  // 36-pixel boxes at the largest sums
      {1921, 1081, 1152, 648, 4, 3, 1, 0, -1},
      {37, 23, 5, 3, 2, 1, 2, 3, -1},
      {3000, 17, 1000, 1, 0, 2, 1, 0, 255},
      {4100, 2, 1, 1, 0, 2, 1, 0, 255},  // a box of 8200 pixels: plain division
      {4100, 2, 1, 1, 0, 2, 1, 0, -1},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " → " << c.tw << "x" << c.th);
    const std::size_t stride = 4 * c.w + c.pad;
    std::vector<std::uint8_t> bytes(stride * c.h);
    for (auto& b : bytes) b = c.fill < 0 ? static_cast<std::uint8_t>(rng()) : c.fill;
    Picture p{bytes.data(), bytes.size(), c.w, c.h, stride, c.red, c.green, c.blue};
    std::vector<std::uint8_t> out(c.tw * c.th * 3);
    BoxScratch scratch;
    box_downscale(p, box_ranges(c.w, c.tw), c.th, scratch, out.data());
    ASSERT_EQ(out, box_reference(p, c.tw, c.th));
  }
}

TEST(JpegEncoder, RefinementThenNothing) {
  const auto t0 = JpegEncoder::Clock::now();
  JpegEncoder enc(15, 100000, 0, t0);  // a budget that never runs dry
  Noise n(64, 48);
  auto first = jpeg_encode_frame(enc, n.pic, false, t0);
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(subsampling((*first)->payload), TJSAMP_420);
  EXPECT_EQ((*first)->codec, Codec::jpeg);
  EXPECT_TRUE((*first)->key);
  EXPECT_EQ(enc.last_quality(), 70);
  auto refined = jpeg_encode_frame(enc, n.pic, true, t0);
  ASSERT_TRUE(refined && refined->has_value());
  EXPECT_EQ(subsampling((*refined)->payload), TJSAMP_444);  // quality 90
  EXPECT_EQ(enc.last_quality(), 70);

  // Small images raise the base quality 70 → 75 → 80 → 85 → 90; after a frame at 85 no
  // refinement is sent.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(jpeg_encode_frame(enc, n.pic, false, t0));
  EXPECT_EQ(enc.last_quality(), 85);
  auto none = jpeg_encode_frame(enc, n.pic, true, t0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(JpegEncoder, StarvesAndRecovers) {
  const auto t0 = JpegEncoder::Clock::now();
  JpegEncoder enc(15, 50, 0, t0);  // 6250 bytes a second
  Noise n(640, 480);
  auto big = jpeg_encode_frame(enc, n.pic, false, t0);
  ASSERT_TRUE(big && big->has_value());
  EXPECT_GT((*big)->payload.size(), 6250U);
  EXPECT_LT(enc.budget(), 0);
  auto starved = jpeg_encode_frame(enc, n.pic, true, t0 + 10ms);
  ASSERT_TRUE(starved);
  EXPECT_FALSE(starved->has_value());
  EXPECT_TRUE(enc.starved());
  // Back above zero: the still picture goes out at base quality, not as a refinement.
  auto again = jpeg_encode_frame(enc, n.pic, true, t0 + 600s);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_FALSE(enc.starved());
  EXPECT_EQ(subsampling((*again)->payload), TJSAMP_420);
}

TEST(JpegEncoder, DownscalesTo720p) {
  Noise n(2560, 1440);
  JpegEncoder enc(15, 100000, 1920);
  auto out = jpeg_encode_frame(enc, n.pic, false);
  ASSERT_TRUE(out && out->has_value());
  EXPECT_EQ((*out)->width, 1280U);
  EXPECT_EQ((*out)->height, 720U);
}

}  // namespace
}  // namespace vq::desktop
