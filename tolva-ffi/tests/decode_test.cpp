// Tests of the viewer's decoding: colour rule, conversions, AV1 threads, real pictures, the thread.
#include "tolva-ffi/decode.hpp"

#include <pthread.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>
#include <gtest/gtest.h>

#include "tolva-ffi/av1dec.hpp"
#include "vq-desktop/encode.hpp"
#include "vq-desktop/jpegenc.hpp"
#include "vq-desktop/wire.hpp"

namespace tolva::ffi {
namespace {

using vq::desktop::Codec;

// ---- the colour rules ---------------------------------------------------------------------------

TEST(ColourRule, KnownValues) {
  // One colour with the result of each rule. The two columns differ just in the last two rows, so
  // a converter built on the wrong rule is told apart there.
  struct Case {
    const char* name;
    int y, u, v;
    Rgb as_float;
    Rgb as_fixed;
  };
  // Luma 16 and 0 both give black, and 235 and 255 both give white, which pins the clamping at
  // either end. The rows with extreme chroma push single channels past their limits while others
  // stay inside.
  const Case cases[] = {
      {"black", 16, 128, 128, {0, 0, 0}, {0, 0, 0}},
      {"white", 235, 128, 128, {255, 255, 255}, {255, 255, 255}},
      {"grey", 126, 128, 128, {128, 128, 128}, {128, 128, 128}},
      {"luma below the limited range", 0, 128, 128, {0, 0, 0}, {0, 0, 0}},
      {"luma above the limited range", 255, 128, 128, {255, 255, 255}, {255, 255, 255}},
      {"red", 81, 90, 240, {254, 0, 0}, {254, 0, 0}},
      {"green", 145, 54, 34, {0, 255, 0}, {0, 255, 0}},
      {"blue", 41, 240, 110, {0, 0, 255}, {0, 0, 255}},
      {"yellow", 210, 16, 146, {254, 255, 0}, {254, 255, 0}},
      {"chroma extremes", 255, 0, 255, {255, 225, 20}, {255, 225, 20}},
      {"chroma extremes, dark", 0, 255, 0, {0, 35, 237}, {0, 35, 237}},
      // Where 13 fractional bits land on the other side of an integer.
      {"fixed one below", 0, 87, 115, {0, 8, 0}, {0, 7, 0}},
      {"fixed one above", 0, 123, 30, {0, 62, 0}, {0, 63, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(yuv_to_rgb_float(c.y, c.u, c.v), c.as_float) << c.name;
    EXPECT_EQ(yuv_to_rgb_fixed(c.y, c.u, c.v), c.as_fixed) << c.name;
  }
}

// The buffer starts at zero, so an alpha byte that a converter forgets stays 0 and fails the check
// for 255. Rows are packed, at width times 4 bytes.
std::vector<std::uint8_t> planes_picture(const I420Planes& p,
                                         void (*convert)(const I420Planes&, std::uint8_t*)) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4, 0);
  convert(p, out.data());
  return out;
}

// Gives the converter that returns a bool the signature of the others, so that it fits the table.
// A refusal fails the test here and leaves the zeroed picture to the caller.
void fixed_converter(const I420Planes& p, std::uint8_t* rgba) {
  ASSERT_TRUE(i420_to_rgba_fixed(p, rgba));
}

// Pairs a converter with the single-pixel rule that its output has to match.
struct Converter {
  const char* name;
  void (*convert)(const I420Planes&, std::uint8_t*);
  Rgb (*rule)(int, int, int);
};
const Converter kConverters[] = {
    {"float scalar", i420_to_rgba_float_scalar, yuv_to_rgb_float},
    {"float vector", i420_to_rgba_float, yuv_to_rgb_float},
    {"fixed scalar", i420_to_rgba_fixed_scalar, yuv_to_rgb_fixed},
    {"fixed vector", fixed_converter, yuv_to_rgb_fixed},
};

// Every luma value against every chroma pair: 64 pictures of 512 × 512 whose 2 × 2 blocks each
// hold four luma values under one (U, V), each given to `check`.
template <class Check>
void every_colour(Check check) {
  constexpr std::uint32_t side = 512;
  std::vector<std::uint8_t> y(side * side), u(256 * 256), v(256 * 256);
  for (std::size_t row = 0; row < 256; ++row) {
    for (std::size_t col = 0; col < 256; ++col) {
      // U is the column and V the row of the chroma planes, so 256 × 256 samples hold each pair
      // once, and each covers one 2 × 2 block of luma.
      u[row * 256 + col] = static_cast<std::uint8_t>(col);
      v[row * 256 + col] = static_cast<std::uint8_t>(row);
    }
  }
  for (int k = 0; k < 64; ++k) {
    for (std::size_t row = 0; row < side; ++row) {
      for (std::size_t col = 0; col < side; ++col) {
        // Each block holds the four values from 4k to 4k + 3. For k = 5 the odd row and odd column
        // get 20 + 2 + 1 = 23; k = 63 ends at 255, so the 64 pictures cover the whole range.
        y[row * side + col] = static_cast<std::uint8_t>(4 * k + 2 * (row % 2) + col % 2);
      }
    }
    check(I420Planes{y.data(), u.data(), v.data(), side, 256, 256, side, side});
  }
}

TEST(ColourRule, FixedWithinOneStepOfFloatEverywhere) {
  std::vector<std::uint8_t> a(512 * 512 * 4), b(512 * 512 * 4);
  int worst = 0;
  std::size_t differing = 0;
  every_colour([&](const I420Planes& p) {
    i420_to_rgba_float(p, a.data());
    // A failed assertion inside the lambda leaves that call alone; the remaining pictures are
    // still run.
    ASSERT_TRUE(i420_to_rgba_fixed(p, b.data()));
    for (std::size_t i = 0; i < a.size(); ++i) {
      const int d = std::abs(int(a[i]) - int(b[i]));
      worst = std::max(worst, d);
      differing += d != 0;
    }
  });
  // Exactly 1, not at most 1: the rules are known to part, for instance at (0, 87, 115), where
  // green is 8 in one and 7 in the other. A worst case of 0 would mean that both buffers came from
  // the same rule.
  EXPECT_EQ(worst, 1);
  EXPECT_GT(differing, 0u);
}

// The vector rows fold the offsets into the chroma terms and clamp by saturating packs: the
// pixels must still be those of the fixed-point rule, bit for bit.
TEST(ColourRule, FixedVectorIsTheFixedRuleEverywhere) {
  std::vector<std::uint8_t> a(512 * 512 * 4), b(512 * 512 * 4);
  std::size_t differing = 0;
  every_colour([&](const I420Planes& p) {
    i420_to_rgba_fixed_scalar(p, a.data());
    ASSERT_TRUE(i420_to_rgba_fixed(p, b.data()));
    // The differences are counted over about 67 million bytes and checked once, so a fault gives
    // one message instead of a flood.
    for (std::size_t i = 0; i < a.size(); ++i) differing += a[i] != b[i];
  });
  EXPECT_EQ(differing, 0u);
}

// A 5 × 3 picture: chroma is 3 × 2, the last column and row have a chroma sample of their own.
TEST(Convert, OddSizesTakeTheirBlocksChroma) {
  const std::uint32_t w = 5, h = 3;
  // The strides are wider than the 5 luma and 3 chroma samples of a row, and the padding holds
  // 0xEE. A converter that steps by the width, or reads past the row, picks up wrong samples and
  // fails.
  const std::size_t ys = 8, cs = 4;  // padded strides
  std::vector<std::uint8_t> y(ys * h, 0xEE), u(cs * 2, 0xEE), v(cs * 2, 0xEE);
  for (std::size_t r = 0; r < h; ++r) {
    for (std::size_t c = 0; c < w; ++c)
      y[r * ys + c] = static_cast<std::uint8_t>(40 + 30 * r + 7 * c);
  }
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      // The six U values and the six V values differ among themselves, so a chroma sample from a
      // neighbouring block shows in the colour. The last block has U = 60 + 100 + 20 = 180 and V =
      // 200 - 80 - 30 = 90.
      u[r * cs + c] = static_cast<std::uint8_t>(60 + 50 * c + 20 * r);
      v[r * cs + c] = static_cast<std::uint8_t>(200 - 40 * c - 30 * r);
    }
  }
  const I420Planes p{y.data(), u.data(), v.data(), ys, cs, cs, w, h};
  for (const Converter& conv : kConverters) {
    const auto out = planes_picture(p, conv.convert);
    for (std::size_t r = 0; r < h; ++r) {
      for (std::size_t c = 0; c < w; ++c) {
        // Halving rounds down, so a pixel takes its block's sample without blending. The corner
        // pixel at column 4, row 2 reads chroma column 2, row 1, which is index 1 * 4 + 2 = 6,
        // together with luma 40 + 60 + 28 = 128.
        const Rgb want = conv.rule(y[r * ys + c], u[(r / 2) * cs + c / 2], v[(r / 2) * cs + c / 2]);
        const std::uint8_t* px = &out[(r * w + c) * 4];
        EXPECT_EQ((Rgb{px[0], px[1], px[2]}), want) << conv.name << " at " << c << "," << r;
        EXPECT_EQ(px[3], 255) << conv.name;
      }
    }
  }
}

TEST(Convert, VectorisedMatchesScalarOnRandomPlanes) {
  struct Size {
    std::uint32_t w, h;
  };
  // Widths just below, at and just above 16, and around 32 and 128, leave different remainders
  // after whole vector steps. The odd heights end in a row that shares its chroma with no other.
  const Size sizes[] = {{1, 1},  {2, 2},   {3, 5},   {15, 2},  {16, 3}, {17, 2},
                        {33, 3}, {127, 3}, {129, 4}, {301, 7}, {640, 9}};
  // A fixed seed, so a failure comes back with the same planes on the next run.
  std::mt19937 rng(20261217);
  for (const Size s : sizes) {
    // Chroma sizes round up: a 3 × 5 picture has 2 × 3 samples per chroma plane. With the padding
    // its strides are 16 for luma and 7 for chroma.
    const std::size_t ys = s.w + 13, cs = (s.w + 1) / 2 + 5, ch = (s.h + 1) / 2;
    std::vector<std::uint8_t> y(ys * s.h), u(cs * ch), v(cs * ch);
    for (auto* plane : {&y, &u, &v}) {
      for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
    }
    const I420Planes p{y.data(), u.data(), v.data(), ys, cs, cs, s.w, s.h};
    const auto fs = planes_picture(p, i420_to_rgba_float_scalar);
    const auto fv = planes_picture(p, i420_to_rgba_float);
    const auto xs = planes_picture(p, i420_to_rgba_fixed_scalar);
    const auto xv = planes_picture(p, fixed_converter);
    int worst_float = 0, worst_fixed = 0, worst_rules = 0;
    for (std::size_t i = 0; i < fs.size(); ++i) {
      worst_float = std::max(worst_float, std::abs(int(fs[i]) - int(fv[i])));
      worst_fixed = std::max(worst_fixed, std::abs(int(xs[i]) - int(xv[i])));
      worst_rules = std::max(worst_rules, std::abs(int(fs[i]) - int(xs[i])));
    }
    // The float versions may differ by one step between scalar and vector, while the fixed
    // versions have to agree in each byte. The two rules may be one step apart, as in the
    // exhaustive test above.
    EXPECT_LE(worst_float, 1) << s.w << "x" << s.h;
    EXPECT_EQ(worst_fixed, 0) << s.w << "x" << s.h;
    EXPECT_LE(worst_rules, 1) << s.w << "x" << s.h;
  }
}

// A null luma plane, a width of zero and a height of zero each have to come back as false, not as
// an empty success.
TEST(Convert, FixedRefusesAPictureWithoutPixels) {
  std::uint8_t plane[4] = {};
  std::uint8_t out[16] = {};
  const I420Planes cases[] = {
      {nullptr, plane, plane, 2, 1, 1, 2, 2},
      {plane, plane, plane, 2, 1, 1, 0, 2},
      {plane, plane, plane, 2, 1, 1, 2, 0},
  };
  for (const I420Planes& p : cases) EXPECT_FALSE(i420_to_rgba_fixed(p, out));
}

// ---- pictures that change in places -------------------------------------------------------------

// Planes with padded strides that a sequence of edits changes in place.
struct Planes {
  std::uint32_t w, h;
  std::size_t ys, cs;
  std::vector<std::uint8_t> y, u, v;
  // The strides are set in the initialiser list, in the order of the members, because the body
  // sizes the planes from them. The random fill reaches the padding as well.
  Planes(std::uint32_t width, std::uint32_t height, std::mt19937& rng)
      : w(width), h(height), ys(width + 7), cs((width + 1) / 2 + 3) {
    y.resize(ys * h);
    u.resize(cs * ((h + 1) / 2));
    v.resize(u.size());
    for (auto* plane : {&y, &u, &v}) {
      for (auto& b : *plane) b = static_cast<std::uint8_t>(rng());
    }
  }
  // Borrows the vectors, so a view must not be used after the planes are replaced. The test takes
  // a new one for each use.
  I420Planes view() const { return {y.data(), u.data(), v.data(), ys, cs, cs, w, h}; }
};

// Buffers that take turns as the viewer's work buffer and slot do, and one that holds an early
// picture for long, each brought up to date with the tiles changed since its picture: each must
// then be the whole picture's conversion.
TEST(Tiles, BuffersCatchUpWithWhatChanged) {
  enum Edit {
    luma_dot,
    u_dot,
    v_dot,
    block,
    tile_edges,
    luma_and_u,
    u_back,
    nothing,
    everything,
    new_size
  };
  // A chroma change undone in the picture after the one where it came with a luma change in the
  // same tile: the buffer holding that picture must still get the tile again.
  const Edit edits[] = {luma_dot,   u_dot,      v_dot,      nothing,  block,
                        tile_edges, luma_and_u, u_back,     nothing,  v_dot,
                        new_size,   block,      everything, luma_dot, u_dot};
  struct Size {
    std::uint32_t w, h;
  };
  const Size sizes[] = {{1, 1}, {2, 3}, {33, 17}, {64, 32}, {100, 50}, {301, 37}};
  for (const Size size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + "x" + std::to_string(size.h));
    // Seeded from the size, 33017 for 33 × 17, so each size repeats its own sequence whatever the
    // other sizes do.
    std::mt19937 rng(size.w * 1000 + size.h);
    Planes p(size.w, size.h, rng);
    I420Tiles tiles;
    std::vector<std::uint8_t> turns[2];
    // The number of the picture that each buffer holds. 0 stands for a buffer without a picture,
    // which has to receive the whole conversion.
    std::uint64_t holds[2] = {0, 0};
    std::vector<std::uint8_t> stale;
    std::uint64_t stale_holds = 0;
    const auto bring = [&](std::vector<std::uint8_t>& buf, std::uint64_t& held,
                           std::uint64_t number) {
      const I420Planes v = p.view();
      buf.resize(std::size_t{v.width} * v.height * 4);
      // The buffer tells which picture it holds, and just the tiles changed since then need
      // converting. The number is updated afterwards, so that the next call counts from this
      // picture.
      ASSERT_TRUE(tiles.to_rgba(v, buf.data(), held));
      held = number;
      std::vector<std::uint8_t> want(buf.size());
      // The reference is a whole conversion by the scalar code, made without any memory of earlier
      // pictures. One missed tile makes the two buffers differ.
      i420_to_rgba_fixed_scalar(v, want.data());
      ASSERT_EQ(buf, want);
    };
    for (std::size_t step = 0; step < std::size(edits); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::size_t cw = (p.w + 1) / 2, ch = (p.h + 1) / 2;
      switch (edits[step]) {
        case luma_dot:
          // Flipping a bit changes the sample whatever its value was, so the edit cannot come out
          // as no change.
          p.y[(rng() % p.h) * p.ys + rng() % p.w] ^= 0x40;
          break;
        case u_dot:
          p.u[(rng() % ch) * p.cs + rng() % cw] ^= 0x40;
          break;
        case v_dot:
          p.v[(rng() % ch) * p.cs + rng() % cw] ^= 0x40;
          break;
        case block:
          // At most 5 rows by 9 columns. In a 100 × 50 picture these are rows 16 to 20 and columns
          // 25 to 33, so the block crosses the tile border between columns 31 and 32.
          for (std::size_t r = p.h / 3; r < p.h / 3 + 5 && r < p.h; ++r) {
            for (std::size_t c = p.w / 4; c < p.w / 4 + 9 && c < p.w; ++c) p.y[r * p.ys + c] += 7;
          }
          break;
        case tile_edges:
          // The last column and row of the first tile, the first of the next ones.
          for (std::size_t r : {std::size_t{15}, std::size_t{16}}) {
            for (std::size_t c : {std::size_t{31}, std::size_t{32}}) {
              // Small pictures lack some or all of these four pixels. At 1 × 1 none of them exists
              // and the step equals one without a change.
              if (r < p.h && c < p.w) p.y[r * p.ys + c] ^= 0x11;
            }
          }
          break;
        case luma_and_u:
          p.y[0] ^= 0x20;
          p.u[0] ^= 0x30;
          break;
        case u_back:
          // The same flip as in the step before brings back the old U value, while the luma change
          // stays.
          p.u[0] ^= 0x30;
          break;
        case nothing:
          break;
        case everything:
          // Adding one, with 255 wrapping to 0, changes each luma sample and leaves chroma alone.
          for (auto& b : p.y) b = static_cast<std::uint8_t>(b + 1);
          break;
        case new_size:
          // Fresh planes of another size. The numbers held by the buffers now belong to pictures
          // of the old size, so nothing in those buffers can be reused.
          p = Planes(p.w + 16, p.h + 2, rng);
          break;
      }
      // Called once per picture, before a buffer is brought up to date, so that the comparison
      // with the previous picture is made once and its number serves each buffer.
      const std::uint64_t number = tiles.note(p.view());
      bring(turns[step % 2], holds[step % 2], number);
      // The third buffer sleeps from the first step to the last and so has to catch up over the
      // whole sequence, the change of size included.
      if (step == 0 || step + 1 == std::size(edits)) bring(stale, stale_holds, number);
    }
  }
}

// ---- AV1 decoder set-up -------------------------------------------------------------------------

TEST(Av1Threads, FromEnvironmentOrProcessors) {
  struct Case {
    const char* env;
    unsigned cpus;
    unsigned want;
  };
  // Without a usable value the count is the number of processors, at most 4 and at least 1: 8
  // gives 4, 3 gives 3, 0 gives 1. A valid value is taken as it is, even 0 or more than the
  // processors. One leading plus is allowed; spaces, a minus sign or a number above 4294967295
  // fall back to the default.
  const Case cases[] = {
      {nullptr, 8, 4},      {nullptr, 3, 3},
      {nullptr, 0, 1},      {"+3", 8, 3},
      {"3", 1, 3},          {"0", 8, 0},
      {"16", 2, 16},        {"4294967295", 8, 4294967295u},
      {"4294967296", 8, 4}, {"99999999999999999999", 2, 2},
      {"three", 8, 4},      {"", 8, 4},
      {"+", 8, 4},          {"-1", 8, 4},
      {" 3", 8, 4},         {"3 ", 8, 4},
      {"++3", 8, 4},        {"\xff", 8, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(av1_dec_threads(c.env, c.cpus), c.want)
        << (c.env ? c.env : "(unset)") << " / " << c.cpus;
  }
}

TEST(Av1Threads, DecoderTakesTheVariable) {
  ::setenv("TOLVA_AV1_DEC_THREADS", "+3", 1);
  // The variable is set just around the creation and removed before the first assertion, so a
  // failure here cannot leave it behind for other tests.
  auto d = create_av1_decoder();
  ::unsetenv("TOLVA_AV1_DEC_THREADS");
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(d->threads(), 3u);
}

TEST(Av1Format, ErrorText) {
  // The format is shown in hexadecimal. 0x902 is the one that the 10-bit picture further down runs
  // into.
  EXPECT_EQ(av1_format_error(0x902), "AV1 画面格式不认（0x902，只认 8 位 I420）");
  EXPECT_EQ(av1_format_error(0x106), "AV1 画面格式不认（0x106，只认 8 位 I420）");
}

// ---- real pictures ------------------------------------------------------------------------------

// A BGRA picture of smooth gradients and solid blocks; `shift` moves the gradient.
struct Source {
  std::vector<std::uint8_t> bgra;
  std::size_t width = 0;
  std::size_t height = 0;

  Source(std::size_t w, std::size_t h, int shift) : bgra(w * h * 4), width(w), height(h) {
    for (std::size_t r = 0; r < h; ++r) {
      for (std::size_t c = 0; c < w; ++c) {
        std::uint8_t* px = &bgra[(r * w + c) * 4];
        // The quotient stays below 255, so the later cast loses nothing. At width 320 and shift 3
        // it runs from 3 * 255 / 323 = 2 at the left edge to 254 at the right.
        int red = static_cast<int>((c + shift) * 255 / (w + shift));
        int green = static_cast<int>(r * 255 / h);
        int blue = 160;
        // The two blocks stay in place whatever the shift is. At 320 × 180 this one covers columns
        // 40 to 79 and rows 45 to 89, and the next one columns 160 to 239 and rows 90 to 156.
        if (c >= w / 8 && c < w / 4 && r >= h / 4 && r < h / 2) red = 230, green = 30, blue = 40;
        if (c >= w / 2 && c < 3 * w / 4 && r >= h / 2 && r < 7 * h / 8)
          red = 20, green = 200, blue = 90;
        px[0] = static_cast<std::uint8_t>(blue);
        px[1] = static_cast<std::uint8_t>(green);
        px[2] = static_cast<std::uint8_t>(red);
        px[3] = 255;
      }
    }
  }
  vq::desktop::Picture picture() const {
    // The picture points into `bgra`, so the source has to outlive its use by the encoder.
    return {bgra.data(), bgra.size(), width, height, width * 4};
  }

  // Mean absolute difference over R, G, B against a decoded RGBA picture.
  double mean_error(const std::vector<std::uint8_t>& rgba) const {
    double sum = 0;
    for (std::size_t i = 0; i < width * height; ++i) {
      // The source is stored as BGRA and the result as RGBA, so red at 0 is compared with offset 2
      // and blue at 2 with offset 0. Alpha is left out, which is why the sum is divided by three
      // per pixel.
      sum += std::abs(int(rgba[4 * i]) - int(bgra[4 * i + 2]));
      sum += std::abs(int(rgba[4 * i + 1]) - int(bgra[4 * i + 1]));
      sum += std::abs(int(rgba[4 * i + 2]) - int(bgra[4 * i]));
    }
    return sum / static_cast<double>(width * height * 3);
  }
};

struct Encoded {
  std::vector<std::uint8_t> picture;
  bool key = false;
};

// Pictures of a moving source through the desktop encoders; key frames where asked.
std::vector<Encoded> encode_sequence(Codec codec, std::size_t w, std::size_t h, int count,
                                     std::vector<int> keys = {0}) {
  auto enc = vq::desktop::new_encoder(30, codec == Codec::jpeg ? 100'000 : 4000,
                                      static_cast<std::uint32_t>(w), 1, codec);
  // The fatal assertions need a function that returns nothing, so failures are recorded here and
  // the list comes back short. Callers check its length before they index into it.
  EXPECT_TRUE(enc) << enc.error().text();
  std::vector<Encoded> out;
  if (!enc) return out;
  for (int i = 0; i < count; ++i) {
    const Source src(w, h, i * 3);
    const bool key = std::find(keys.begin(), keys.end(), i) != keys.end();
    auto frame = vq::desktop::encode_picture(*enc, src.picture(), key,
                                             static_cast<std::uint64_t>(i) * 33, false, false);
    EXPECT_TRUE(frame) << frame.error().text();
    EXPECT_TRUE(frame && frame->has_value()) << "picture " << i << " produced no frame";
    // Two levels have to hold: the encoder did not fail, and it did produce a frame.
    if (frame && frame->has_value()) out.push_back({(*frame)->payload, (*frame)->key});
  }
  return out;
}

std::vector<std::uint8_t> to_rgba(const I420Planes& p, bool fixed) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(p.width) * p.height * 4);
  if (fixed) {
    EXPECT_TRUE(i420_to_rgba_fixed(p, out.data()));
  } else {
    i420_to_rgba_float(p, out.data());
  }
  return out;
}

TEST(Decoders, RealPicturesComeBackClose) {
  struct Case {
    Codec codec;
    std::uint32_t w, h;
  };
  // 1280 × 720 H.264 comes in several slices, one per encoder thread.
  for (const Case& c : {Case{Codec::h264, 320, 180}, Case{Codec::h264, 1280, 720},
                        Case{Codec::av1, 320, 180}, Case{Codec::jpeg, 320, 180}}) {
    const Codec codec = c.codec;
    const std::uint32_t w = c.w, h = c.h;
    const Source src(w, h, 0);
    SCOPED_TRACE(std::to_string(static_cast<int>(codec)) + " " + std::to_string(w));
    auto frames = encode_sequence(codec, w, h, 1);
    ASSERT_EQ(frames.size(), 1u);
    std::vector<std::uint8_t> rgba;
    PictureSize size;
    if (codec == Codec::h264) {
      auto dec = create_h264_decoder();
      ASSERT_TRUE(dec) << dec.error().text();
      auto p = decode_h264_picture(*dec, frames[0].picture);
      ASSERT_TRUE(p) << p.error().text();
      // The result has three outcomes: an error, success without a picture, and a picture. A
      // single key frame has to give the last.
      ASSERT_TRUE(p->has_value());
      size = {(*p)->width, (*p)->height};
      // The planes are bare pointers, so they are converted while the decoder is still alive; it
      // goes away at the end of this branch.
      rgba = to_rgba(**p, false);
    } else if (codec == Codec::av1) {
      auto dec = create_av1_decoder();
      ASSERT_TRUE(dec) << dec.error().text();
      auto p = decode_av1_picture(*dec, frames[0].picture);
      ASSERT_TRUE(p) << p.error().text();
      ASSERT_TRUE(p->has_value());
      size = {(*p)->width, (*p)->height};
      rgba = to_rgba(**p, true);
    } else {
      JpegDecoder dec;
      // The JPEG path writes RGBA itself and sizes the vector, so there are no planes to convert
      // here.
      auto s = decode_jpeg_picture(dec, frames[0].picture, rgba);
      ASSERT_TRUE(s) << s.error().text();
      size = *s;
      EXPECT_EQ(rgba.size(), w * h * 4);
    }
    ASSERT_EQ(size, (PictureSize{w, h}));
    // Lossy coding leaves small differences. Swapped red and blue would not pass: in the gradient,
    // red runs over the whole range while blue stays at 160, which puts the mean error in the
    // tens.
    EXPECT_LT(src.mean_error(rgba), 4.0);
    for (std::size_t i = 0; i < w * h; ++i) ASSERT_EQ(rgba[4 * i + 3], 255) << "alpha at " << i;
  }
}

std::vector<std::uint8_t> jpeg_bytes(std::size_t w, std::size_t h) {
  auto frames = encode_sequence(Codec::jpeg, w, h, 1);
  // Empty when encoding failed; encode_sequence has recorded the failure by then.
  return frames.empty() ? std::vector<std::uint8_t>() : frames[0].picture;
}

// Offset of the SOF0 marker's height field.
std::size_t sof_size_offset(const std::vector<std::uint8_t>& jpeg) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // The marker takes two bytes, the segment length two and the sample precision one, so the
    // height starts 5 bytes on: a marker at 158 has its height at 163 and 164. 0xC2, the
    // progressive variant, has the same layout.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return i + 5;
  }
  // 0 can mean "not found" because a match gives at least 2 + 5 = 7.
  return 0;
}

TEST(Decoders, JpegErrors) {
  const auto good = jpeg_bytes(64, 48);
  ASSERT_FALSE(good.empty());
  const std::size_t sof = sof_size_offset(good);
  ASSERT_NE(sof, 0u);
  auto huge = good;
  // The height is stored with its high byte first: 0x4E * 256 + 0x20 = 19968 + 32. The image data
  // stays as it was, so the refusal has to come from the size in the header.
  huge[sof] = 0x4E;  // height 20000
  huge[sof + 1] = 0x20;
  auto cut = good;
  // A third is cut from the end, which leaves the header readable; the failure is expected from
  // the decoding and not from the header, as its prefix shows.
  cut.resize(good.size() * 2 / 3);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* prefix;
  };
  const Case cases[] = {
      // The header reader takes a stream that ends before any frame for one of tables only.
      {"nothing after the marker", {0xFF, 0xD8, 0xFF}, "JPEG 帧没有大小"},
      {"garbage after the marker", {0xFF, 0xD8, 0xFF, 0x00, 0x01, 0x02, 0x03}, "JPEG 帧没有大小"},
      {"two start markers", {0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, "JPEG 帧头解不开："},
      {"larger than any screen", huge, "JPEG 帧解不开："},
      {"cut short", cut, "JPEG 帧解不开："},
  };
  // One decoder takes all the broken pictures in turn and a good one at the end, so an error that
  // leaves it unusable shows up.
  JpegDecoder dec;
  for (const Case& c : cases) {
    std::vector<std::uint8_t> rgba;
    auto r = decode_jpeg_picture(dec, c.bytes, rgba);
    ASSERT_FALSE(r) << c.name;
    // A search that may match just at position 0 is a test for the beginning. The rest of the text
    // is not fixed here and is printed on failure.
    EXPECT_EQ(r.error().text().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().text();
  }
  // The same handle goes on decoding good pictures.
  std::vector<std::uint8_t> rgba;
  auto r = decode_jpeg_picture(dec, good, rgba);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, (PictureSize{64, 48}));
}

// One key frame of a 10-bit stream, straight from libaom.
std::vector<std::uint8_t> ten_bit_av1() {
  std::vector<std::uint8_t> out;
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  // A failure gives an empty vector, and the tests that use it assert that it is not empty.
  if (aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_REALTIME) != AOM_CODEC_OK) return out;
  cfg.g_w = 64;
  cfg.g_h = 64;
  cfg.g_bit_depth = AOM_BITS_10;
  cfg.g_input_bit_depth = 10;
  // Without frames held back for lookahead the encoder can return the picture at once.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  aom_codec_ctx_t ctx;
  // The flag lets the encoder take samples stored in 16 bits; the bit depth in the configuration
  // alone does not describe the input's layout.
  if (aom_codec_enc_init(&ctx, iface, &cfg, AOM_CODEC_USE_HIGHBITDEPTH) != AOM_CODEC_OK) return out;
  aom_codec_control(&ctx, AOME_SET_CPUUSED, 10);
  aom_image_t* img = aom_img_alloc(nullptr, AOM_IMG_FMT_I42016, 64, 64, 16);
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? 64 : 32;
    const int cols = plane == 0 ? 64 : 32;
    for (int r = 0; r < rows; ++r) {
      // The stride counts bytes, so it is added to the byte pointer before the cast to 16-bit
      // samples.
      auto* row = reinterpret_cast<std::uint16_t*>(img->planes[plane] + r * img->stride[plane]);
      // Luma reaches at most 8 * 63 + 63 = 567, inside the 10-bit range up to 1023. Chroma sits at
      // 512, the middle of that range, so the picture is grey.
      for (int c = 0; c < cols; ++c)
        row[c] = static_cast<std::uint16_t>(plane == 0 ? 8 * c + r : 512);
    }
  }
  // The second round passes no image, which tells libaom to flush. It is reached when the first
  // round gave no data.
  for (aom_image_t* in : {img, static_cast<aom_image_t*>(nullptr)}) {
    if (aom_codec_encode(&ctx, in, 0, 1, 0) != AOM_CODEC_OK) break;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &iter)) {
      // The encoder can return other kinds of packets, and their union member must not be read as
      // a frame.
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      out.insert(out.end(), data, data + pkt->data.frame.sz);
    }
    if (!out.empty()) break;
  }
  aom_img_free(img);
  aom_codec_destroy(&ctx);
  return out;
}

TEST(Decoders, Av1TenBitIsRefused) {
  const auto tu = ten_bit_av1();
  ASSERT_FALSE(tu.empty()) << "libaom made no 10-bit picture";
  auto dec = create_av1_decoder();
  ASSERT_TRUE(dec) << dec.error().text();
  auto r = decode_av1_picture(*dec, tu);
  ASSERT_FALSE(r);
  // The stream itself is valid, so the error has to come from the check of the picture's format.
  // The exact text pins both the code and the wording.
  EXPECT_EQ(r.error().text(), "AV1 画面格式不认（0x902，只认 8 位 I420）");
}

// ---- the decode thread --------------------------------------------------------------------------

// One view's records around a decode thread; pictures may be queued before it starts.
class View {
 public:
  std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();
  std::shared_ptr<ViewerStatus> status = std::make_shared<ViewerStatus>();
  std::shared_ptr<std::atomic<std::uint64_t>> pending =
      std::make_shared<std::atomic<std::uint64_t>>(0);

  View() {
    // The queues exist before the thread does, so a test can fill the decode queue first and then
    // start, which makes the skipping of pictures repeatable.
    auto [s, r] = DecodeQueue::make();
    sender_ = std::move(s);
    receiver_ = std::move(r);
    auto [o, t] = OutQueue::make();
    out_ = std::move(o);
    texts_ = std::move(t);
  }
  // A joinable thread must not be destroyed, so leaving a test early through a failed assertion
  // still closes the queue and joins.
  ~View() { finish(); }

  void start() {
    // The receiver is moved into the thread, so a view can be started once. The slot, the status
    // and the counter are shared, and stay readable after the thread has ended.
    auto t = start_decode_thread({std::move(receiver_), slot, status, out_, pending});
    ASSERT_TRUE(t) << t.error().text();
    thread_ = std::move(*t);
  }
  // As the receive loop does: count first, then hand over.
  void send(bool av1, bool key, std::vector<std::uint8_t> picture, PictureTimes times = {}) {
    // In the other order the thread could count the picture off before it was counted on; the
    // unsigned counter would wrap, and settle() could not rely on it.
    pending->fetch_add(1);
    DecodeMsg m{av1, key, std::move(picture), times};
    ASSERT_EQ(sender_.try_send(std::move(m)), vq::aio::Sent::placed);
  }
  PictureTimes times() {
    std::lock_guard lock(slot->mutex);
    return slot->times;
  }
  // Waits until the thread has worked through everything queued.
  void settle() {
    while (pending->load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void finish() {
    // Dropping the sender lets the thread work off what is queued and then end. A second call, as
    // from the destructor after a test has finished the view itself, does nothing.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }
  std::thread& thread() { return thread_; }

  std::uint64_t seq() {
    std::lock_guard lock(slot->mutex);
    return slot->seq;
  }
  PictureSize size() {
    std::lock_guard lock(slot->mutex);
    // Checked under the same lock as the size that is returned: the pixel buffer has to fit the
    // width and height stored beside it.
    EXPECT_EQ(slot->pixels.size(), std::size_t{slot->width} * slot->height * 4);
    return {slot->width, slot->height};
  }
  // Every text sent so far.
  std::vector<std::string> texts() {
    while (auto t = texts_.try_receive().item) seen_.push_back(std::move(*t));
    // Texts already taken from the queue are kept, so repeated calls return the full list.
    return seen_;
  }
  std::optional<std::string> error() {
    std::lock_guard lock(status->mutex);
    return status->error;
  }
  std::size_t window() {
    std::lock_guard lock(status->mutex);
    return status->decode_ms.size();
  }

 private:
  DecodeQueue::Sender sender_;
  DecodeQueue::Receiver receiver_;
  OutQueue::Sender out_;
  OutQueue::Receiver texts_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

TEST(DecodeThread, EveryCodecInOneViewCountsEachPicture) {
  const auto h264 = encode_sequence(Codec::h264, 160, 96, 3);
  const auto av1 = encode_sequence(Codec::av1, 192, 108, 2);
  const auto jpeg = encode_sequence(Codec::jpeg, 64, 48, 1);
  ASSERT_EQ(h264.size(), 3u);
  ASSERT_EQ(av1.size(), 2u);
  ASSERT_EQ(jpeg.size(), 1u);
  struct Step {
    bool av1;
    std::vector<std::uint8_t> picture;
    PictureSize size;
  };
  // Each picture is taken before the next is queued, so nothing is skipped.
  const Step steps[] = {
      {true, av1[0].picture, {192, 108}},  {false, h264[0].picture, {160, 96}},
      {false, h264[1].picture, {160, 96}}, {true, av1[1].picture, {192, 108}},
      {false, jpeg[0].picture, {64, 48}},  {false, h264[2].picture, {160, 96}},
  };
  View view;
  view.start();
  std::uint64_t want = 0;
  for (const Step& s : steps) {
    // The key flag is false even for pictures that are key frames. Here it makes no difference,
    // since the queue holds one picture at a time and nothing can be skipped.
    view.send(s.av1, false, s.picture);
    view.settle();
    EXPECT_EQ(view.seq(), ++want);
    // The size changes at nearly each step, so the slot's buffer has to follow it. The later H.264
    // and AV1 pictures build on earlier ones, so each decoder has to keep its state while the
    // others work.
    EXPECT_EQ(view.size(), s.size);
  }
  view.finish();
  // Six pictures give six decode times, well below the limit of the window.
  EXPECT_EQ(view.window(), want);
  EXPECT_TRUE(view.texts().empty());
  EXPECT_FALSE(view.error());
  EXPECT_EQ(view.pending->load(), 0u);
}

// Pictures of a still source in which one small block moves, as on a desktop.
std::vector<std::vector<std::uint8_t>> block_sequence(Codec codec, std::size_t w, std::size_t h,
                                                      std::size_t count) {
  auto enc = vq::desktop::new_encoder(30, 4000, static_cast<std::uint32_t>(w), 1, codec);
  EXPECT_TRUE(enc) << enc.error().text();
  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t i = 0; enc && i < count; ++i) {
    Source src(w, h, 0);
    for (std::size_t r = 40; r < 56; ++r) {
      // The block is 20 columns wide and 16 rows high and moves right by its own width: columns 8
      // to 27 in picture 0 and 108 to 127 in picture 5. The offset of 1 is green in BGRA. The
      // caller's size has to hold rows up to 55 and the last block.
      for (std::size_t c = 8 + 20 * i; c < 28 + 20 * i; ++c) src.bgra[(r * w + c) * 4 + 1] = 250;
    }
    auto frame = vq::desktop::encode_picture(*enc, src.picture(), i == 0, i * 33, false, false);
    EXPECT_TRUE(frame && frame->has_value());
    if (frame && frame->has_value()) out.push_back((*frame)->payload);
  }
  return out;
}

// H.264 and AV1 pictures that change in one small block, with a JPEG picture of the same size and
// each other's pictures in between: every picture in the slot is still the whole conversion of
// what its decoder gave.
TEST(DecodeThread, PicturesThatChangeInPlacesComeOutWhole) {
  constexpr std::size_t w = 160, h = 96;
  const auto h264 = block_sequence(Codec::h264, w, h, 6);
  const auto av1 = block_sequence(Codec::av1, w, h, 4);
  ASSERT_EQ(h264.size(), 6u);
  ASSERT_EQ(av1.size(), 4u);
  // The expected pictures come from separate decoders that are fed the same streams in order, each
  // converted whole. Any difference in the slot then comes from the conversion in places, not from
  // lossy coding.
  std::vector<std::vector<std::uint8_t>> want_h264, want_av1;
  {
    auto dec = create_h264_decoder();
    ASSERT_TRUE(dec);
    for (const auto& picture : h264) {
      auto p = decode_h264_picture(*dec, picture);
      ASSERT_TRUE(p && p->has_value());
      want_h264.push_back(to_rgba(**p, true));
    }
    auto dec1 = create_av1_decoder();
    ASSERT_TRUE(dec1);
    for (const auto& picture : av1) {
      auto p = decode_av1_picture(*dec1, picture);
      ASSERT_TRUE(p && p->has_value());
      want_av1.push_back(to_rgba(**p, true));
    }
  }
  struct Step {
    bool av1;
    std::size_t index;  // into the pictures of the codec; JPEG when past them
  };
  // Index 9 is past the six H.264 pictures and so stands for the JPEG. It has the same size as its
  // neighbours, so a buffer left with its pixels cannot be noticed by size. The later steps return
  // to a codec after pictures of the other one.
  const Step steps[] = {{false, 0}, {false, 1}, {false, 2}, {false, 9}, {false, 3}, {true, 0},
                        {true, 1},  {false, 4}, {true, 2},  {true, 3},  {false, 5}};
  const auto jpeg = jpeg_bytes(w, h);
  View view;
  view.start();
  for (const Step& s : steps) {
    SCOPED_TRACE((s.av1 ? "av1 " : "h264 ") + std::to_string(s.index));
    const auto& pictures = s.av1 ? av1 : h264;
    const bool is_jpeg = s.index >= pictures.size();
    view.send(s.av1, s.index == 0, is_jpeg ? jpeg : pictures[s.index]);
    view.settle();
    // There is no expected picture for the JPEG. It is there to overwrite the slot between two
    // pictures that change in places.
    if (is_jpeg) continue;
    // Held for the comparison, since the slot belongs to the decode thread as well.
    std::lock_guard lock(view.slot->mutex);
    ASSERT_EQ(view.slot->pixels, (s.av1 ? want_av1 : want_h264)[s.index]);
  }
  EXPECT_TRUE(view.texts().empty());
  EXPECT_FALSE(view.error());
}

TEST(DecodeThread, DecodeWindowKeepsThirty) {
  const auto jpeg = jpeg_bytes(32, 32);
  View view;
  view.start();
  // 35 pictures are more than the window keeps. The sequence number counts them all, while the
  // window stays at its limit.
  for (int i = 0; i < 35; ++i) {
    view.send(false, false, jpeg);
    view.settle();
  }
  EXPECT_EQ(view.seq(), 35u);
  EXPECT_EQ(view.window(), kDecodeWindow);
}

TEST(DecodeThread, FailuresAskForKeyFramesOrReport) {
  const auto av1_10bit = ten_bit_av1();
  ASSERT_FALSE(av1_10bit.empty());
  struct Case {
    const char* name;
    bool av1;
    std::vector<std::uint8_t> picture;
    bool key_request;
    const char* error_prefix;  // null: no error text
  };
  // The codec decides what a failure causes. H.264 and AV1 pictures build on earlier ones, so a
  // key frame can help and no error is shown. A JPEG stands alone, so its failure is reported as a
  // text and asks for nothing.
  const Case cases[] = {
      {"H.264 slice without parameter sets",
       false,
       {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xA0},
       true,
       nullptr},
      {"H.264 garbage", false, {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46}, true, nullptr},
      {"JPEG without a frame", false, {0xFF, 0xD8, 0xFF, 0xE0, 0x00}, false, "JPEG 帧没有大小"},
      {"broken JPEG", false, {0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xE0}, false, "JPEG 帧头解不开："},
      // Kind 1 is AV1 whatever it begins with.
      {"AV1 that looks like a JPEG", true, {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10}, true, nullptr},
      {"10-bit AV1", true, av1_10bit, true, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh view per case, so that neither a text nor an error carries over to the next one.
    View view;
    view.start();
    view.send(c.av1, false, c.picture);
    // Joins the thread, so the checks below see its final state and no further text can follow.
    view.finish();
    EXPECT_EQ(view.seq(), 0u) << c.name;
    EXPECT_EQ(view.window(), 0u) << c.name;
    // A picture that fails is counted off like one that succeeds; otherwise the count of waiting
    // pictures would grow with each failure.
    EXPECT_EQ(view.pending->load(), 0u) << c.name;
    const auto texts = view.texts();
    if (c.key_request) {
      EXPECT_EQ(texts, std::vector<std::string>{R"({"t":"key"})"}) << c.name;
    } else {
      EXPECT_TRUE(texts.empty()) << c.name;
    }
    const auto error = view.error();
    if (c.error_prefix) {
      ASSERT_TRUE(error) << c.name;
      EXPECT_EQ(error->rfind(c.error_prefix, 0), 0u) << c.name << ": " << *error;
    } else {
      EXPECT_FALSE(error) << c.name << ": " << error.value_or("");
    }
  }
}

// Too short to be a JPEG even when they begin like one: the H.264 decoder gets them, and the
// JPEG error never appears.
TEST(DecodeThread, ShortPicturesGoToH264) {
  View view;
  view.start();
  for (const auto& p : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0xFF},
                        std::vector<std::uint8_t>{0xFF, 0xD8}}) {
    view.send(false, false, p);
    view.settle();
  }
  view.finish();
  EXPECT_EQ(view.seq(), 0u);
  EXPECT_FALSE(view.error()) << view.error().value_or("");
  EXPECT_EQ(view.pending->load(), 0u);
}

TEST(DecodeThread, FailedPicturesKeepTheLastGoodOne) {
  const auto jpeg = jpeg_bytes(48, 32);
  View view;
  view.start();
  view.send(false, false, jpeg);
  view.settle();
  for (const auto& bad : {std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0xD8, 0xFF, 0xE0},
                          std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF, 0x01},
                          std::vector<std::uint8_t>{0, 0, 0, 1, 0x65, 0x00}}) {
    view.send(false, false, bad);
    view.settle();
    // A failure moves neither the sequence number nor the size, so the view goes on showing the
    // last good picture.
    EXPECT_EQ(view.seq(), 1u);
    EXPECT_EQ(view.size(), (PictureSize{48, 32}));
  }
  // Failed pictures add no decode time: one good picture, one entry.
  EXPECT_EQ(view.window(), 1u);
  EXPECT_TRUE(view.error().has_value());
  // A broken JPEG does not spoil the next one.
  const auto next = jpeg_bytes(40, 24);
  view.send(false, false, next);
  view.finish();
  EXPECT_EQ(view.seq(), 2u);
  EXPECT_EQ(view.size(), (PictureSize{40, 24}));
  EXPECT_EQ(view.pending->load(), 0u);
}

// The slot's stage times are those of the picture it shows, stamped when it was handed over;
// a picture that fails leaves them with the last good one.
TEST(DecodeThread, SlotKeepsTheTimesOfItsPicture) {
  const auto h264 = encode_sequence(Codec::h264, 160, 96, 1);
  ASSERT_EQ(h264.size(), 1u);
  struct Case {
    std::vector<std::uint8_t> picture;
    PictureTimes times;
    bool shown;
  };
  // The last member, the decode time, is 0 in each case, because the decode thread is to fill it
  // in. The failing pictures have numbers of their own, 4 and 10, so times taken from them would
  // be noticed.
  const Case cases[] = {
      {jpeg_bytes(32, 16), {3, 1000, 40, 2000, 2500, 0}, true},
      {{0xFF, 0xD8, 0xFF, 0x01}, {4, 3000, 41, 4000, 4500, 0}, false},
      {h264[0].picture, {9, 5000, 42, 6000, 6500, 0}, true},
      {{0, 0, 0, 1, 0x65, 0x00}, {10, 7000, 43, 8000, 8500, 0}, false},
  };
  View view;
  view.start();
  PictureTimes want;
  std::uint64_t handed_from = 0;
  std::uint64_t handed_to = 0;
  for (const Case& c : cases) {
    // Read before the picture is sent and again after it is settled, so the stamp of a shown
    // picture has to lie between the two. After a failure the older bounds stay in force, which
    // shows that the stamp was not renewed.
    const std::uint64_t before = vq::desktop::unix_time_us();
    view.send(false, false, c.picture, c.times);
    view.settle();
    if (c.shown) {
      want = c.times;
      handed_from = before;
      handed_to = vq::desktop::unix_time_us();
    }
    const PictureTimes got = view.times();
    EXPECT_EQ(got.frame_seq, want.frame_seq) << c.times.frame_seq;
    EXPECT_EQ(got.capture_us, want.capture_us);
    EXPECT_EQ(got.encode_us, want.encode_us);
    EXPECT_EQ(got.send_us, want.send_us);
    EXPECT_EQ(got.received_us, want.received_us);
    EXPECT_GE(got.decoded_us, handed_from);
    EXPECT_LE(got.decoded_us, handed_to);
  }
  EXPECT_EQ(view.seq(), 2u);
}

// Non-key pictures queued in front of a key frame are dropped unseen: had they reached the
// decoder without their reference it would have asked for a key frame.
TEST(DecodeThread, SkipsToTheQueuedKeyFrame) {
  // Pictures 0 and 4 are key frames. Picture 0 is never sent, so pictures 1 to 3 lack their
  // reference and just picture 4 can be decoded alone.
  const auto frames = encode_sequence(Codec::h264, 160, 96, 5, {0, 4});
  ASSERT_EQ(frames.size(), 5u);
  ASSERT_TRUE(frames[4].key);
  ASSERT_FALSE(frames[1].key);
  View view;
  // Queued before the thread starts, so it finds all four at once and the outcome does not depend
  // on timing.
  for (int i = 1; i <= 4; ++i) view.send(false, frames[i].key, frames[i].picture);
  view.start();
  view.finish();
  EXPECT_EQ(view.seq(), 1u);
  EXPECT_EQ(view.window(), 1u);
  EXPECT_TRUE(view.texts().empty());
  // The three dropped pictures have to be counted off as well, although no decoder saw them.
  EXPECT_EQ(view.pending->load(), 0u);
}

TEST(DecodeThread, RunsAsTolvaViewer) {
  View view;
  view.start();
  view.send(false, false, jpeg_bytes(16, 16));
  // Once a picture has been worked through, the thread has surely begun to run, so its name can be
  // read while it is still alive.
  view.settle();
  char name[32] = {};
  ASSERT_EQ(pthread_getname_np(view.thread().native_handle(), name, sizeof name), 0);
  // Linux limits a thread's name to 15 characters; this one has 12 and comes back whole.
  EXPECT_STREQ(name, "tolva-viewer");
}

}  // namespace
}  // namespace tolva::ffi
