// Area scaler weights and plane scaling.
#include "vq-desktop/scale.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vq::desktop {
namespace {

struct WeightCase {
  std::size_t src, dst, taps;
  std::vector<std::size_t> first;
  std::vector<std::uint32_t> weights;
};

TEST(ScaleWeights, MatchTheAreaRule) {
  const WeightCase cases[] = {
      {3, 1, 3, {0}, {5462, 5461, 5461}},
      {5, 2, 4, {0, 1}, {6553, 6554, 3277, 0, 0, 3277, 6553, 6554}},
      {3, 2, 3, {0, 0}, {10923, 5461, 0, 0, 5461, 10923}},
      {4, 4, 2, {0, 1, 2, 2}, {16384, 0, 16384, 0, 16384, 0, 0, 16384}},
      {1, 1, 1, {0}, {16384}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.src << "→" << c.dst);
    AxisWeights w = scale_weights(c.src, c.dst);
    EXPECT_EQ(w.taps, c.taps);
    EXPECT_EQ(w.first, c.first);
    EXPECT_EQ(w.weights, c.weights);
  }
}

TEST(ScaleWeights, EveryRowSumsToOneAndStaysInside) {
  for (auto [src, dst] : {std::pair<std::size_t, std::size_t>{2560, 1920},
                          {1440, 1080},
                          {1365, 7},
                          {7, 3},
                          {1000, 999},
                          {3840, 1}}) {
    AxisWeights w = scale_weights(src, dst);
    for (std::size_t o = 0; o < dst; ++o) {
      std::uint32_t sum = 0;
      for (std::size_t k = 0; k < w.taps; ++k) sum += w.weights[o * w.taps + k];
      ASSERT_EQ(sum, 16384U) << src << "→" << dst << " row " << o;
      ASSERT_LE(w.first[o] + w.taps, src);
    }
  }
}

TEST(ScalePlane, AveragesAndKeepsConstants) {
  {
    const std::uint8_t src[] = {0, 255, 255, 255};
    Scaler s = new_scaler(2, 2, 1, 1);
    std::uint8_t out = 0;
    scale_plane(s, src, 2, &out);
    EXPECT_EQ(out, 191);
  }
  for (std::uint8_t v : {0, 1, 128, 254, 255}) {
    std::vector<std::uint8_t> src(37 * 21 + 5, v), out(13 * 8, 0);
    Scaler s = new_scaler(35, 21, 13, 8);
    scale_plane(s, src.data(), 37, out.data());
    for (std::uint8_t o : out) ASSERT_EQ(o, v);
  }
}

TEST(ScalePlane, SameSizeCopiesWithStride) {
  std::mt19937 rng(7);
  const std::size_t w = 67, h = 19, stride = 80;
  std::vector<std::uint8_t> src(stride * h), out(w * h);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  Scaler s = new_scaler(w, h, w, h);
  scale_plane(s, src.data(), stride, out.data());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) ASSERT_EQ(out[y * w + x], src[y * stride + x]);
  }
}

}  // namespace
}  // namespace vq::desktop
