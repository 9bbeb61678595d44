// I420 conversion, picture fingerprint and RGB extraction.
#include "vq-desktop/image.hpp"

#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace vq::desktop {
namespace {

Picture view(const std::vector<std::uint8_t>& buf, std::size_t w, std::size_t h,
             std::size_t stride) {
  Picture p;
  p.data = buf.data();
  p.len = buf.size();
  p.width = w;
  p.height = h;
  p.stride = stride;
  return p;
}

TEST(Bt601, KnownColours) {
  struct Case {
    int r, g, b;
    std::uint8_t y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {255, 0, 0, 81, 90, 240},
      {0, 255, 0, 144, 54, 34}, {0, 0, 255, 40, 240, 110},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r << "," << c.g << "," << c.b);
    EXPECT_EQ(bt601_luma(c.r, c.g, c.b), c.y);
    EXPECT_EQ(bt601_u(4 * c.r, 4 * c.g, 4 * c.b), c.u);
    EXPECT_EQ(bt601_v(4 * c.r, 4 * c.g, 4 * c.b), c.v);
  }
}

// Every path (vectorised BGRX, RGBX, any offsets) gives the formula's values exactly.
TEST(I420Conversion, EveryPathMatchesTheFormula) {
  struct Layout {
    std::uint8_t red, green, blue;
    std::size_t pad;
  };
  const Layout layouts[] = {{2, 1, 0, 0}, {0, 1, 2, 0}, {2, 1, 0, 12}, {1, 2, 3, 0}, {3, 0, 1, 8}};
  std::mt19937 rng(42);
  for (const auto& l : layouts) {
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{2, 2}, {66, 10}, {130, 6}}) {
      SCOPED_TRACE(testing::Message()
                   << w << "x" << h << " red " << int{l.red} << " pad " << l.pad);
      const std::size_t stride = 4 * w + l.pad;
      std::vector<std::uint8_t> buf(stride * h);
      for (auto& b : buf) b = static_cast<std::uint8_t>(rng());
      Picture p = view(buf, w, h, stride);
      p.red = l.red;
      p.green = l.green;
      p.blue = l.blue;
      std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
      picture_to_i420_planes(p, w, h, y.data(), u.data(), v.data());
      auto at = [&](std::size_t x, std::size_t r, std::uint8_t off) {
        return int{buf[r * stride + 4 * x + off]};
      };
      for (std::size_t r = 0; r < h; ++r) {
        for (std::size_t x = 0; x < w; ++x) {
          ASSERT_EQ(y[r * w + x], bt601_luma(at(x, r, l.red), at(x, r, l.green), at(x, r, l.blue)));
        }
      }
      for (std::size_t r = 0; r < h / 2; ++r) {
        for (std::size_t x = 0; x < w / 2; ++x) {
          int rs = 0, gs = 0, bs = 0;
          for (std::size_t k = 0; k < 4; ++k) {
            rs += at(2 * x + k % 2, 2 * r + k / 2, l.red);
            gs += at(2 * x + k % 2, 2 * r + k / 2, l.green);
            bs += at(2 * x + k % 2, 2 * r + k / 2, l.blue);
          }
          ASSERT_EQ(u[r * (w / 2) + x], bt601_u(rs, gs, bs));
          ASSERT_EQ(v[r * (w / 2) + x], bt601_v(rs, gs, bs));
        }
      }
    }
  }
}

TEST(PictureFingerprint, ReadsOnlyVisibleBytes) {
  std::mt19937 rng(1);
  const std::size_t w = 13, h = 5, stride = 4 * w + 16;  // 52 bytes a row: a block and a tail
  std::vector<std::uint8_t> a(stride * h);
  for (auto& b : a) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> padded = a;
  for (std::size_t r = 0; r < h; ++r) padded[r * stride + 4 * w + 3] ^= 0xff;
  EXPECT_EQ(picture_fingerprint(view(a, w, h, stride)),
            picture_fingerprint(view(padded, w, h, stride)));
  // The fourth byte of a pixel counts, in the 32-byte body and in the tail.
  for (std::size_t at : {std::size_t{3}, std::size_t{4 * 9 + 3}, 2 * stride + 4 * 12 + 3}) {
    std::vector<std::uint8_t> b = a;
    b[at] ^= 1;
    EXPECT_NE(picture_fingerprint(view(a, w, h, stride)),
              picture_fingerprint(view(b, w, h, stride)))
        << at;
  }
  const std::uint64_t empty = 0x9E3779B97F4A7C15ULL ^ std::rotl(0x9E3779B96D7E2A6DULL, 16) ^
                              std::rotl(0xF372FE94F82B3C6EULL, 32) ^
                              std::rotl(0x94F82B3C6EF372FEULL, 48);
  EXPECT_EQ(picture_fingerprint(view(a, 0, h, stride)), empty);
  EXPECT_EQ(picture_fingerprint(view(a, w, 0, stride)), empty);
}

TEST(BgraToRgb, TakesChannelsByOffset) {
  std::vector<std::uint8_t> one = {10, 20, 30, 40};
  RgbImage img = bgra_to_rgb(view(one, 1, 1, 4));
  EXPECT_EQ(img.data, (std::vector<std::uint8_t>{30, 20, 10}));
  EXPECT_EQ(img.width, 1U);
  EXPECT_EQ(img.height, 1U);
  // Two rows with padding, red first.
  std::vector<std::uint8_t> two = {1, 2, 3, 4, 9, 9, 5, 6, 7, 8, 9, 9};
  Picture p = view(two, 1, 2, 6);
  p.red = 0;
  p.green = 1;
  p.blue = 2;
  EXPECT_EQ(bgra_to_rgb(p).data, (std::vector<std::uint8_t>{1, 2, 3, 5, 6, 7}));
}

}  // namespace
}  // namespace vq::desktop
