// Camera picture conversion: range tables, the packed, semi-planar and planar layouts with their
// length checks, and Motion-JPEG with and without Huffman tables.
#include "vq-desktop/camera/convert.hpp"

#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

namespace vq::desktop {
namespace {

using B = std::vector<std::uint8_t>;

std::string error_of(const Result<void>& r) { return r ? std::string() : r.error().text(); }

TEST(CameraConvert, RangeTables) {
  const RangeTable l = luma_table(), c = chroma_table();
  const std::pair<int, int> luma[] = {{0, 16}, {1, 17}, {128, 126}, {254, 234}, {255, 235}};
  for (auto [in, out] : luma) EXPECT_EQ(l[in], out) << in;
  const std::pair<int, int> chroma[] = {{0, 16},    {1, 16},    {127, 127},
                                        {128, 128}, {200, 191}, {255, 240}};
  for (auto [in, out] : chroma) EXPECT_EQ(c[in], out) << in;
}

// A YUYV picture whose bytes tell their position: Y = column + row, U = 10 + row, V = 200 - row.
B yuyv_picture(std::size_t w, std::size_t h, std::size_t stride, bool uyvy) {
  B d((h - 1) * stride + 2 * w, 0xEE);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t g = 0; g < w / 2; ++g) {
      std::uint8_t* p = d.data() + r * stride + 4 * g;
      const auto y0 = static_cast<std::uint8_t>(2 * g + r),
                 y1 = static_cast<std::uint8_t>(2 * g + 1 + r);
      const auto u = static_cast<std::uint8_t>(10 + r), v = static_cast<std::uint8_t>(200 - r);
      if (uyvy) {
        p[0] = u, p[1] = y0, p[2] = v, p[3] = y1;
      } else {
        p[0] = y0, p[1] = u, p[2] = y1, p[3] = v;
      }
    }
  }
  return d;
}

TEST(CameraConvert, PackedRowsSizesAndChroma) {
  for (bool uyvy : {false, true}) {
    // 641 × 481 with a padded stride: the last column and row go, padding is never read.
    const std::size_t w = 641, h = 481, stride = 2 * 642 + 6;
    B d = yuyv_picture(w - 1, h, stride, uyvy);
    d.resize(479 * stride + 2 * 640);  // exactly what the last kept row needs
    I420Frame out;
    ASSERT_TRUE(yuyv_to_i420(d, stride, w, h, uyvy, out)) << uyvy;
    EXPECT_EQ(out.width, 640u);
    EXPECT_EQ(out.height, 480u);
    EXPECT_EQ(out.buf.size(), 640u * 480 * 3 / 2);
    auto [Y, U, V] = out.planes();
    EXPECT_EQ(Y[0], 0);
    EXPECT_EQ(Y[1], 1);
    EXPECT_EQ(Y[640 * 3 + 5], static_cast<std::uint8_t>(8));
    // Rows 10 and 11 hold U 20 and 21 → 21 (halves upward); V 190 and 189 → 190.
    EXPECT_EQ(U[5 * 320 + 7], 21);
    EXPECT_EQ(V[5 * 320 + 7], 190);
    // U 10 and 11 of rows 0 and 1 give 11.
    EXPECT_EQ(U[0], 11);
    B shorter(d.begin(), d.end() - 1);
    const std::string expected = fmt::format("{} 的一帧不完整：{} 字节（至少要 {}）",
                                             uyvy ? "UYVY" : "YUYV", shorter.size(), d.size());
    EXPECT_EQ(error_of(yuyv_to_i420(shorter, stride, w, h, uyvy, out)), expected);
  }
}

TEST(CameraConvert, EmptyPicturesForEveryLayout) {
  const B d(4096, 0);
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1, 20}, {20, 1}, {0, 0}};
  for (auto [w, h] : sizes) {
    I420Frame out;
    EXPECT_EQ(error_of(yuyv_to_i420(d, 64, w, h, false, out)), "画面是空的");
    EXPECT_EQ(error_of(nv12_to_i420(d, 64, d, 64, w, h, false, out)), "画面是空的");
    EXPECT_EQ(error_of(nv12_buffer_to_i420(d, 64, w, h, out)), "画面是空的");
    EXPECT_EQ(error_of(i420_to_i420(d, 64, w, h, out)), "画面是空的");
    EXPECT_EQ(out.buf.size(), 0u);
  }
}

TEST(CameraConvert, ShortInputsNameTheirLayout) {
  I420Frame out;
  const B tiny(10, 0);
  struct Case {
    Result<void> got;
    std::string want;
  } cases[] = {
      {yuyv_to_i420(tiny, 16, 8, 4, false, out), "YUYV 的一帧不完整：10 字节（至少要 64）"},
      {nv12_to_i420(tiny, 8, tiny, 8, 8, 4, false, out),
       "NV12 的 Y 平面 的一帧不完整：10 字节（至少要 32）"},
      {nv12_to_i420(B(32), 8, tiny, 8, 8, 4, false, out),
       "NV12 的 UV 平面 的一帧不完整：10 字节（至少要 16）"},
      // Shorter than stride × height: all of it is the Y plane, the UV plane is empty.
      {nv12_buffer_to_i420(B(40), 8, 8, 6, out),
       "NV12 的 Y 平面 的一帧不完整：40 字节（至少要 48）"},
      {nv12_buffer_to_i420(B(48), 8, 8, 6, out),
       "NV12 的 UV 平面 的一帧不完整：0 字节（至少要 24）"},
      {i420_to_i420(tiny, 8, 8, 4, out), "I420 的一帧不完整：10 字节（至少要 48）"},
      // A stride below the width: the Y rows need more than the chroma planes' end.
      {i420_to_i420(B(20), 2, 16, 4, out), "I420 的一帧不完整：20 字节（至少要 22）"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(c.got), c.want);
}

TEST(CameraConvert, Nv12RangeAndCopy) {
  B y = {0, 255, 7, 9, 100, 101, 102, 103};  // 4 × 2, stride 4
  B uv = {0, 255, 1, 200};
  I420Frame out;
  ASSERT_TRUE(nv12_to_i420(y, 4, uv, 4, 4, 2, true, out));
  EXPECT_EQ(out.buf, (B{16, 235, 22, 24, 102, 103, 104, 104, 16, 16, 240, 191}));
  ASSERT_TRUE(nv12_to_i420(y, 4, uv, 4, 4, 2, false, out));
  EXPECT_EQ(out.buf, (B{0, 255, 7, 9, 100, 101, 102, 103, 0, 1, 255, 200}));
  B one(y);
  one.insert(one.end(), uv.begin(), uv.end());
  I420Frame again;
  ASSERT_TRUE(nv12_buffer_to_i420(one, 4, 4, 2, again));
  EXPECT_EQ(again.buf, out.buf);
}

TEST(CameraConvert, I420LocatesChromaWithTheDeliveredHeight) {
  B d(30);
  std::iota(d.begin(), d.end(), 0);
  I420Frame out;
  ASSERT_TRUE(i420_to_i420(d, 4, 4, 5, out));
  EXPECT_EQ(out.width, 4u);
  EXPECT_EQ(out.height, 4u);
  // Y rows 0..3, U at 20 (rows of 2), V at 20 + 2 × 3 = 26.
  EXPECT_EQ(out.buf, (B{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                        12, 13, 14, 15, 20, 21, 22, 23, 26, 27, 28, 29}));
  EXPECT_FALSE(i420_to_i420(B(29), 4, 4, 5, out));
}

// ---- Motion-JPEG ----

// A JPEG of a YCbCr (or grey) picture, standard Huffman tables, 4:2:0.
B make_jpeg(std::uint32_t w, std::uint32_t h, bool grey) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = grey ? 1 : 3;
  c.in_color_space = grey ? JCS_GRAYSCALE : JCS_YCbCr;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  std::vector<std::uint8_t> row(std::size_t{w} * c.input_components);
  while (c.next_scanline < h) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t y = c.next_scanline;
      if (grey) {
        row[x] = static_cast<std::uint8_t>(x * 4 + y);
      } else {
        row[3 * x] = static_cast<std::uint8_t>(40 + x * 2 + y);
        row[3 * x + 1] = static_cast<std::uint8_t>(90 + y);
        row[3 * x + 2] = static_cast<std::uint8_t>(170 - x);
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  B out(mem, mem + size);
  std::free(mem);
  jpeg_destroy_compress(&c);
  return out;
}

// The same frame without its segments of one kind (DHT, as many cameras send it).
B strip(const B& j, std::uint8_t marker = 0xC4) {
  B out(j.begin(), j.begin() + 2);
  std::size_t p = 2;
  while (p + 4 <= j.size() && j[p] == 0xFF && j[p + 1] != 0xDA) {
    const std::size_t len = (std::size_t{j[p + 2]} << 8) | j[p + 3];
    if (j[p + 1] != marker) out.insert(out.end(), j.begin() + p, j.begin() + p + 2 + len);
    p += 2 + len;
  }
  out.insert(out.end(), j.begin() + p, j.end());
  return out;
}

TEST(CameraConvert, MjpegWithAndWithoutHuffmanTables) {
  const B jpeg = make_jpeg(66, 35, false);
  const B bare = strip(jpeg);
  ASSERT_LT(bare.size(), jpeg.size());
  EXPECT_TRUE(mjpeg_has_huffman_tables(jpeg));
  EXPECT_FALSE(mjpeg_has_huffman_tables(bare));
  MjpegConverter conv;
  I420Frame a, b;
  ASSERT_TRUE(conv.mjpeg_to_i420(jpeg, a)) << error_of(conv.mjpeg_to_i420(jpeg, a));
  ASSERT_TRUE(conv.mjpeg_to_i420(bare, b)) << error_of(conv.mjpeg_to_i420(bare, b));
  EXPECT_EQ(a.width, 66u);
  EXPECT_EQ(a.height, 34u);
  EXPECT_EQ(a.buf, b.buf);
  // Video range after the tables, close to the source samples: Y(10, 4) = 64 → 71.
  auto [Y, U, V] = a.planes();
  EXPECT_NEAR(Y[4 * 66 + 10], luma_table()[64], 3);
  EXPECT_NEAR(U[2 * 33 + 5], chroma_table()[94], 3);
  EXPECT_NEAR(V[2 * 33 + 5], chroma_table()[159], 3);
}

TEST(CameraConvert, MjpegFailures) {
  MjpegConverter conv;
  I420Frame out;
  const B grey = make_jpeg(16, 16, true);
  B truncated = make_jpeg(32, 32, false);
  truncated.resize(20);
  struct Case {
    B data;
    std::string want;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF}, "MJPEG 帧不是 JPEG（3 字节）"},
      {{0x89, 'P', 'N', 'G', 0, 0}, "MJPEG 帧不是 JPEG（6 字节）"},
      {grey, "MJPEG 帧解不成 YCbCr（GRAYSCALE）"},
      {strip(grey), "MJPEG 帧解不成 YCbCr（GRAYSCALE）"},
  };
  for (auto& c : cases) EXPECT_EQ(error_of(conv.mjpeg_to_i420(c.data, out)), c.want);
  // No frame decodes with the tables of the one before it.
  const B whole = make_jpeg(16, 16, false);
  ASSERT_TRUE(conv.mjpeg_to_i420(whole, out));
  EXPECT_TRUE(
      error_of(conv.mjpeg_to_i420(strip(whole, 0xDB), out)).starts_with("MJPEG 帧解不开："));
  EXPECT_TRUE(error_of(conv.mjpeg_to_i420(truncated, out)).starts_with("MJPEG 帧头解不开："))
      << error_of(conv.mjpeg_to_i420(truncated, out));
  // The converter keeps working after a failed frame.
  EXPECT_TRUE(conv.mjpeg_to_i420(make_jpeg(16, 16, false), out));
}

TEST(CameraConvert, MarkerWalk) {
  struct Case {
    B data;
    bool tables;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02}, true},
      {{0xFF, 0xD8, 0xFF, 0xC4, 0x00}, false},             // shorter than 6 bytes
      {{0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC4, 0, 2}, true},  // fill bytes
      {{0xFF, 0xD8, 0xFF, 0xD0, 0xFF, 0xC4, 0, 2}, true},  // RST without a length
      {{0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x04, 1, 2, 0xFF, 0xC4, 0, 2}, true},
      {{0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xC4, 0, 2}, false},  // after the scan
      {{0xFF, 0xD8, 0x00, 0xC4, 0x00, 0x02, 0xFF, 0xC4}, false},
      {{0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0xFF, 0xC4, 0, 2}, false},  // a length past the end
  };
  for (auto& c : cases) EXPECT_EQ(mjpeg_has_huffman_tables(c.data), c.tables);
}

}  // namespace
}  // namespace vq::desktop
