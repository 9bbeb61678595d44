// BT.601 I420 conversion, the picture fingerprint and RGB extraction, written so that the
// compiler vectorises the conversion for the processor found at run time.
#include "vq-desktop/image.hpp"

#include <bit>
#include <cstring>

namespace vq::desktop {
namespace {

static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian");

// One pair of rows; R, G, B are the bit shifts of the channels inside a little-endian pixel.
template <int R, int G, int B>
[[gnu::always_inline]] inline void convert_rows(const std::uint32_t* __restrict p0,
                                                const std::uint32_t* __restrict p1,
                                                std::uint8_t* __restrict y0,
                                                std::uint8_t* __restrict y1,
                                                std::uint8_t* __restrict u,
                                                std::uint8_t* __restrict v, std::size_t half) {
  for (std::size_t i = 0; i < half; ++i) {
    const std::uint32_t a = p0[2 * i], b = p0[2 * i + 1], c = p1[2 * i], d = p1[2 * i + 1];
    const int ar = (a >> R) & 0xff, ag = (a >> G) & 0xff, ab = (a >> B) & 0xff;
    const int br = (b >> R) & 0xff, bg = (b >> G) & 0xff, bb = (b >> B) & 0xff;
    const int cr = (c >> R) & 0xff, cg = (c >> G) & 0xff, cb = (c >> B) & 0xff;
    const int dr = (d >> R) & 0xff, dg = (d >> G) & 0xff, db = (d >> B) & 0xff;
    y0[2 * i] = bt601_luma(ar, ag, ab);
    y0[2 * i + 1] = bt601_luma(br, bg, bb);
    y1[2 * i] = bt601_luma(cr, cg, cb);
    y1[2 * i + 1] = bt601_luma(dr, dg, db);
    const int rs = ar + br + cr + dr, gs = ag + bg + cg + dg, bs = ab + bb + cb + db;
    u[i] = bt601_u(rs, gs, bs);
    v[i] = bt601_v(rs, gs, bs);
  }
}

template <int R, int G, int B>
[[gnu::always_inline]] inline void convert_all(const Picture& p, std::size_t w, std::size_t h,
                                               std::uint8_t* y, std::uint8_t* u, std::uint8_t* v) {
  for (std::size_t r = 0; r + 1 < h; r += 2) {
    const auto* p0 = reinterpret_cast<const std::uint32_t*>(p.data + r * p.stride);
    const auto* p1 = reinterpret_cast<const std::uint32_t*>(p.data + (r + 1) * p.stride);
    convert_rows<R, G, B>(p0, p1, y + r * w, y + (r + 1) * w, u + r / 2 * (w / 2),
                          v + r / 2 * (w / 2), w / 2);
  }
}

__attribute__((target_clones("avx2", "default"))) void convert_bgrx(const Picture& p, std::size_t w,
                                                                    std::size_t h, std::uint8_t* y,
                                                                    std::uint8_t* u,
                                                                    std::uint8_t* v) {
  convert_all<16, 8, 0>(p, w, h, y, u, v);
}

__attribute__((target_clones("avx2", "default"))) void convert_rgbx(const Picture& p, std::size_t w,
                                                                    std::size_t h, std::uint8_t* y,
                                                                    std::uint8_t* u,
                                                                    std::uint8_t* v) {
  convert_all<0, 8, 16>(p, w, h, y, u, v);
}

void convert_any(const Picture& p, std::size_t w, std::size_t h, std::uint8_t* y, std::uint8_t* u,
                 std::uint8_t* v) {
  auto at = [&](std::size_t x, std::size_t r, std::uint8_t off) {
    return int{p.data[r * p.stride + x * 4 + off]};
  };
  for (std::size_t r = 0; r + 1 < h; r += 2) {
    for (std::size_t i = 0; i < w / 2; ++i) {
      int rs = 0, gs = 0, bs = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        std::size_t x = 2 * i + (k & 1), row = r + k / 2;
        int red = at(x, row, p.red), green = at(x, row, p.green), blue = at(x, row, p.blue);
        y[row * w + x] = bt601_luma(red, green, blue);
        rs += red;
        gs += green;
        bs += blue;
      }
      u[r / 2 * (w / 2) + i] = bt601_u(rs, gs, bs);
      v[r / 2 * (w / 2) + i] = bt601_v(rs, gs, bs);
    }
  }
}

constexpr std::uint64_t fp_mul = 0x9E3779B97F4A7C15ULL;

inline void fp_step(std::uint64_t& lane, std::uint64_t v) {
  lane = std::rotl((lane ^ v) * fp_mul, 29);
}

}  // namespace

void picture_to_i420_planes(const Picture& p, std::size_t w, std::size_t h, std::uint8_t* y,
                            std::uint8_t* u, std::uint8_t* v) {
  const bool aligned = reinterpret_cast<std::uintptr_t>(p.data) % 4 == 0 && p.stride % 4 == 0;
  if (aligned && p.red == 2 && p.green == 1 && p.blue == 0) {
    convert_bgrx(p, w, h, y, u, v);
  } else if (aligned && p.red == 0 && p.green == 1 && p.blue == 2) {
    convert_rgbx(p, w, h, y, u, v);
  } else {
    convert_any(p, w, h, y, u, v);
  }
}

std::uint64_t picture_fingerprint(const Picture& p) {
  std::uint64_t lane[4] = {0x9E3779B97F4A7C15ULL, 0x9E3779B96D7E2A6DULL, 0xF372FE94F82B3C6EULL,
                           0x94F82B3C6EF372FEULL};
  const std::size_t row_bytes = 4 * p.width;
  for (std::size_t r = 0; r < p.height && p.width != 0; ++r) {
    const std::uint8_t* row = p.data + r * p.stride;
    std::size_t off = 0;
    for (; off + 32 <= row_bytes; off += 32) {
      std::uint64_t w[4];
      std::memcpy(w, row + off, 32);  // the machine is little-endian
      fp_step(lane[0], w[0]);
      fp_step(lane[1], w[1]);
      fp_step(lane[2], w[2]);
      fp_step(lane[3], w[3]);
    }
    for (std::size_t t = 0; off + t < row_bytes; ++t) fp_step(lane[t % 4], row[off + t]);
  }
  return lane[0] ^ std::rotl(lane[1], 16) ^ std::rotl(lane[2], 32) ^ std::rotl(lane[3], 48);
}

RgbImage bgra_to_rgb(const Picture& p) {
  RgbImage out;
  out.width = static_cast<std::uint32_t>(p.width);
  out.height = static_cast<std::uint32_t>(p.height);
  out.data.resize(p.width * p.height * 3);
  std::uint8_t* o = out.data.data();
  for (std::size_t r = 0; r < p.height; ++r) {
    const std::uint8_t* px = p.data + r * p.stride;
    for (std::size_t x = 0; x < p.width; ++x, px += 4) {
      *o++ = px[p.red];
      *o++ = px[p.green];
      *o++ = px[p.blue];
    }
  }
  return out;
}

}  // namespace vq::desktop
