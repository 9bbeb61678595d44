// The viewer's decode thread and its decoders (OpenH264, libjpeg-turbo) with the RGBA conversions.
#include "tolva-ffi/decode.hpp"

#include <pthread.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <turbojpeg.h>
#include <wels/codec_api.h>

#include "tolva-ffi/av1dec.hpp"
#include "vq-desktop/wire.hpp"

namespace tolva::ffi {

// ---- I420 → RGBA --------------------------------------------------------------------------------

namespace {

// Pixels per step of the row converters: short enough for stack arrays, long enough for the
// vector loops to run at full width.
constexpr std::size_t kChunk = 128;

constexpr std::uint32_t pack(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return r | (g << 8) | (b << 16) | 0xFF000000u;
}

inline float clamp_float(float x) { return std::min(std::max(x, 0.0f), 255.0f); }
inline std::int32_t clamp_fixed(std::int32_t x) { return std::min(std::max(x >> 13, 0), 255); }

// Wider vectors where the processor has them; chosen once when the library loads.
#if defined(__x86_64__) && defined(__GNUC__)
#define TOLVA_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define TOLVA_VECTOR_CLONES
#endif

// Up to two rows that share one chroma row. Per-pixel chroma terms are laid out once for both,
// so that the main loops run over plain arrays.
TOLVA_VECTOR_CLONES void float_rows(const std::uint8_t* const* y, std::size_t rows,
                                    const std::uint8_t* u, const std::uint8_t* v, std::size_t width,
                                    std::uint8_t* const* out) {
  alignas(32) float cu[kChunk / 2], cv[kChunk / 2];
  alignas(32) float rv[kChunk], gu[kChunk], gv[kChunk], bu[kChunk];
  alignas(32) std::uint32_t px[kChunk];
  for (std::size_t x0 = 0; x0 < width; x0 += kChunk) {
    const std::size_t n = std::min(kChunk, width - x0);
    const std::size_t cn = (n + 1) / 2;
    const std::uint8_t* uc = u + x0 / 2;
    const std::uint8_t* vc = v + x0 / 2;
    for (std::size_t i = 0; i < cn; ++i) {
      cu[i] = static_cast<float>(static_cast<int>(uc[i]) - 128);
      cv[i] = static_cast<float>(static_cast<int>(vc[i]) - 128);
    }
    for (std::size_t i = 0; i < cn; ++i) {
      rv[2 * i] = rv[2 * i + 1] = 1.5960267f * cv[i];
      gu[2 * i] = gu[2 * i + 1] = 0.39176223f * cu[i];
      gv[2 * i] = gv[2 * i + 1] = 0.81296754f * cv[i];
      bu[2 * i] = bu[2 * i + 1] = 2.017232f * cu[i];
    }
    for (std::size_t k = 0; k < rows; ++k) {
      const std::uint8_t* yr = y[k] + x0;
      for (std::size_t i = 0; i < n; ++i) {
        const float l = static_cast<float>(static_cast<int>(yr[i]) - 16) * 1.1643835f;
        const auto r =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(clamp_float(l + rv[i])));
        const auto g =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(clamp_float(l - gu[i] - gv[i])));
        const auto b =
            static_cast<std::uint32_t>(static_cast<std::int32_t>(clamp_float(l + bu[i])));
        px[i] = pack(r, g, b);
      }
      std::memcpy(out[k] + 4 * x0, px, 4 * n);
    }
  }
}

TOLVA_VECTOR_CLONES void fixed_rows(const std::uint8_t* const* y, std::size_t rows,
                                    const std::uint8_t* u, const std::uint8_t* v, std::size_t width,
                                    std::uint8_t* const* out) {
  alignas(32) std::int32_t rv[kChunk], guv[kChunk], bu[kChunk];
  alignas(32) std::uint32_t px[kChunk];
  for (std::size_t x0 = 0; x0 < width; x0 += kChunk) {
    const std::size_t n = std::min(kChunk, width - x0);
    const std::size_t cn = (n + 1) / 2;
    const std::uint8_t* uc = u + x0 / 2;
    const std::uint8_t* vc = v + x0 / 2;
    for (std::size_t i = 0; i < cn; ++i) {
      const std::int32_t cu = static_cast<std::int32_t>(uc[i]) - 128;
      const std::int32_t cv = static_cast<std::int32_t>(vc[i]) - 128;
      rv[2 * i] = rv[2 * i + 1] = fixed13::rv * cv;
      // Integer sums are exact, so both chroma terms of green fold into one.
      guv[2 * i] = guv[2 * i + 1] = fixed13::gu * cu + fixed13::gv * cv;
      bu[2 * i] = bu[2 * i + 1] = fixed13::bu * cu;
    }
    for (std::size_t k = 0; k < rows; ++k) {
      const std::uint8_t* yr = y[k] + x0;
      for (std::size_t i = 0; i < n; ++i) {
        const std::int32_t l = (static_cast<std::int32_t>(yr[i]) - 16) * fixed13::y;
        const auto r = static_cast<std::uint32_t>(clamp_fixed(l + rv[i]));
        const auto g = static_cast<std::uint32_t>(clamp_fixed(l - guv[i]));
        const auto b = static_cast<std::uint32_t>(clamp_fixed(l + bu[i]));
        px[i] = pack(r, g, b);
      }
      std::memcpy(out[k] + 4 * x0, px, 4 * n);
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLVA_AVX2_ROWS 1
// Two 16-bit halves of one 32-bit lane, as _mm256_madd_epi16 pairs them.
constexpr int pair16(int lo, int hi) {
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(lo)) |
                          (static_cast<std::uint32_t>(static_cast<std::uint16_t>(hi)) << 16));
}

// One channel of sixteen pixels as 16-bit values, from the luma and chroma sums of pixels 0-7
// (`la`, `ca`) and 8-15 (`lb`, `cb`). The pack works within 128-bit lanes, so the values come
// out in the order 0-3 8-11 | 4-7 12-15, which the byte and word unpacks below turn back into
// pixels 0-7 | 8-15 without a lane crossing.
__attribute__((target("avx2"))) inline __m256i channel16(__m256i la, __m256i lb, __m256i ca,
                                                         __m256i cb) {
  return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(la, ca), 13),
                            _mm256_srai_epi32(_mm256_add_epi32(lb, cb), 13));
}

// The fixed-point rows sixteen pixels a step in AVX2 registers, with the same integer sums as
// fixed_rows, so the pixels are the same; returns how many pixels of each row it did (a multiple
// of 16), the rest is left to fixed_rows. The multiplies are 16-bit pairs summed into 32 bits
// (one instruction gives a chroma term from u and v), the -16 and -128 offsets are folded into
// the chroma terms, and the clamp to 0..255 is the saturation of the packs.
__attribute__((target("avx2"))) std::size_t fixed_rows_avx2(const std::uint8_t* const* y,
                                                            std::size_t rows, const std::uint8_t* u,
                                                            const std::uint8_t* v,
                                                            std::size_t width,
                                                            std::uint8_t* const* out) {
  using namespace fixed13;
  const std::size_t n = width & ~std::size_t{15};
  const __m256i kl = _mm256_set1_epi32(pair16(fixed13::y, 0));
  const __m256i kr = _mm256_set1_epi32(pair16(0, rv));
  const __m256i kg = _mm256_set1_epi32(pair16(-gu, -gv));
  const __m256i kb = _mm256_set1_epi32(pair16(bu, 0));
  const __m256i orr = _mm256_set1_epi32(-128 * rv - 16 * fixed13::y);
  const __m256i og = _mm256_set1_epi32(128 * (gu + gv) - 16 * fixed13::y);
  const __m256i ob = _mm256_set1_epi32(-128 * bu - 16 * fixed13::y);
  const __m256i first = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256i second = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
  const __m256i alpha = _mm256_set1_epi16(255);
  const auto load8 = [](const std::uint8_t* p) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  };
  for (std::size_t x = 0; x < n; x += 16) {
    // The chroma samples of pixels 0-15 as (u, v) pairs, each term once per sample, then once
    // per pixel for pixels 0-7 (a) and 8-15 (b).
    const __m256i uv =
        _mm256_or_si256(_mm256_cvtepu8_epi32(load8(u + x / 2)),
                        _mm256_slli_epi32(_mm256_cvtepu8_epi32(load8(v + x / 2)), 16));
    const __m256i cr = _mm256_add_epi32(_mm256_madd_epi16(uv, kr), orr);
    const __m256i cg = _mm256_add_epi32(_mm256_madd_epi16(uv, kg), og);
    const __m256i cb = _mm256_add_epi32(_mm256_madd_epi16(uv, kb), ob);
    const __m256i cra = _mm256_permutevar8x32_epi32(cr, first);
    const __m256i crb = _mm256_permutevar8x32_epi32(cr, second);
    const __m256i cga = _mm256_permutevar8x32_epi32(cg, first);
    const __m256i cgb = _mm256_permutevar8x32_epi32(cg, second);
    const __m256i cba = _mm256_permutevar8x32_epi32(cb, first);
    const __m256i cbb = _mm256_permutevar8x32_epi32(cb, second);
    for (std::size_t k = 0; k < rows; ++k) {
      const __m256i la = _mm256_madd_epi16(_mm256_cvtepu8_epi32(load8(y[k] + x)), kl);
      const __m256i lb = _mm256_madd_epi16(_mm256_cvtepu8_epi32(load8(y[k] + x + 8)), kl);
      const __m256i r = channel16(la, lb, cra, crb), g = channel16(la, lb, cga, cgb),
                    b = channel16(la, lb, cba, cbb);
      const __m256i rb = _mm256_packus_epi16(r, b);
      const __m256i ga = _mm256_packus_epi16(g, alpha);
      const __m256i rg = _mm256_unpacklo_epi8(rb, ga);
      const __m256i ba = _mm256_unpackhi_epi8(rb, ga);
      auto* o = reinterpret_cast<__m256i*>(out[k] + 4 * x);
      _mm256_storeu_si256(o, _mm256_unpacklo_epi16(rg, ba));
      _mm256_storeu_si256(o + 1, _mm256_unpackhi_epi16(rg, ba));
    }
  }
  return n;
}
#endif

// The fastest fixed-point rows this processor runs.
void fixed_rows_best(const std::uint8_t* const* y, std::size_t rows, const std::uint8_t* u,
                     const std::uint8_t* v, std::size_t width, std::uint8_t* const* out) {
#ifdef TOLVA_AVX2_ROWS
  if (__builtin_cpu_supports("avx2")) {
    const std::size_t done = fixed_rows_avx2(y, rows, u, v, width, out);
    if (done == width) return;
    const std::uint8_t* yt[2] = {y[0] + done, rows > 1 ? y[1] + done : nullptr};
    std::uint8_t* ot[2] = {out[0] + 4 * done, rows > 1 ? out[1] + 4 * done : nullptr};
    fixed_rows(yt, rows, u + done / 2, v + done / 2, width - done, ot);
    return;
  }
#endif
  fixed_rows(y, rows, u, v, width, out);
}

template <class Pixel>
void scalar_picture(const I420Planes& p, std::uint8_t* rgba, Pixel pixel) {
  for (std::size_t row = 0; row < p.height; ++row) {
    const std::uint8_t* y = p.y + row * p.y_stride;
    const std::uint8_t* u = p.u + (row / 2) * p.u_stride;
    const std::uint8_t* v = p.v + (row / 2) * p.v_stride;
    std::uint8_t* out = rgba + row * p.width * 4;
    for (std::size_t x = 0; x < p.width; ++x) {
      const Rgb c = pixel(y[x], u[x / 2], v[x / 2]);
      out[4 * x] = c.r;
      out[4 * x + 1] = c.g;
      out[4 * x + 2] = c.b;
      out[4 * x + 3] = 255;
    }
  }
}

template <class Rows>
void vector_picture(const I420Planes& p, std::uint8_t* rgba, Rows rows_fn) {
  for (std::size_t row = 0; row < p.height; row += 2) {
    const std::uint8_t* y[2] = {p.y + row * p.y_stride, p.y + (row + 1) * p.y_stride};
    std::uint8_t* out[2] = {rgba + row * p.width * 4, rgba + (row + 1) * p.width * 4};
    const std::size_t rows = std::min<std::size_t>(2, p.height - row);
    rows_fn(y, rows, p.u + (row / 2) * p.u_stride, p.v + (row / 2) * p.v_stride, p.width, out);
  }
}

}  // namespace

void i420_to_rgba_float_scalar(const I420Planes& planes, std::uint8_t* rgba) {
  scalar_picture(planes, rgba, yuv_to_rgb_float);
}

void i420_to_rgba_float(const I420Planes& planes, std::uint8_t* rgba) {
  vector_picture(planes, rgba, float_rows);
}

void i420_to_rgba_fixed_scalar(const I420Planes& planes, std::uint8_t* rgba) {
  scalar_picture(planes, rgba, yuv_to_rgb_fixed);
}

vq::Result<void> i420_to_rgba_fixed(const I420Planes& planes, std::uint8_t* rgba) {
  if (planes.y == nullptr || planes.u == nullptr || planes.v == nullptr || rgba == nullptr) {
    return vq::Error::msg("画面没有平面");
  }
  if (planes.width == 0 || planes.height == 0) {
    return vq::Error::msg(fmt::format("画面大小不对（{}×{}）", planes.width, planes.height));
  }
  vector_picture(planes, rgba, fixed_rows_best);
  return {};
}

// ---- pictures that change in places -------------------------------------------------------------

namespace {

bool valid_planes(const I420Planes& p) {
  return p.y != nullptr && p.u != nullptr && p.v != nullptr && p.width != 0 && p.height != 0;
}

// Whether n bytes (at most a tile's width) are the same; sixteen at a time where the processor
// has the registers, since this runs for every row of the tiles of a changed row.
inline bool same_bytes(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::size_t i = 0;
#if defined(__x86_64__) && defined(__GNUC__)
  __m128i eq = _mm_set1_epi8(-1);
  for (; i + 16 <= n; i += 16) {
    eq =
        _mm_and_si128(eq, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
  }
  if (_mm_movemask_epi8(eq) != 0xFFFF) return false;
#endif
  for (; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Marks in `differs` the tiles of one band whose rows of a plane differ from the kept copy (rows
// packed at `kept_stride`), and copies every marked tile over, those marked before included.
// Row by row, so both are read in order.
void compare_band(const std::uint8_t* plane, std::size_t stride, std::uint8_t* kept,
                  std::size_t kept_stride, std::size_t tile, std::size_t width, std::size_t y0,
                  std::size_t y1, std::vector<char>& differs) {
  const std::size_t cols = differs.size();
  for (std::size_t row = y0; row < y1; ++row) {
    const std::uint8_t* a = plane + row * stride;
    const std::uint8_t* b = kept + row * kept_stride;
    // Most rows of a desktop are the same as before: one fast comparison of the whole row.
    if (std::memcmp(a, b, width) == 0) continue;
    for (std::size_t c = 0; c < cols; ++c) {
      if (differs[c] == 0) {
        const std::size_t x = c * tile;
        differs[c] = !same_bytes(a + x, b + x, std::min(tile, width - x));
      }
    }
  }
  for (std::size_t c = 0; c < cols; ++c) {
    if (differs[c] == 0) continue;
    const std::size_t x = c * tile, n = std::min(tile, width - x);
    for (std::size_t row = y0; row < y1; ++row) {
      std::memcpy(kept + row * kept_stride + x, plane + row * stride + x, n);
    }
  }
}

void copy_plane(const std::uint8_t* plane, std::size_t stride, std::uint8_t* kept,
                std::size_t width, std::size_t height) {
  for (std::size_t row = 0; row < height; ++row) {
    std::memcpy(kept + row * width, plane + row * stride, width);
  }
}

}  // namespace

std::uint64_t I420Tiles::note(const I420Planes& p) {
  ++count_;
  if (!valid_planes(p)) {
    width_ = height_ = 0;
    return count_;
  }
  const std::size_t w = p.width, h = p.height, cw = (w + 1) / 2, ch = (h + 1) / 2;
  const std::size_t cols = (w + kTileWidth - 1) / kTileWidth;
  const std::size_t rows = (h + kTileHeight - 1) / kTileHeight;
  if (p.width != width_ || p.height != height_) {
    width_ = p.width;
    height_ = p.height;
    y_.resize(w * h);
    u_.resize(cw * ch);
    v_.resize(cw * ch);
    copy_plane(p.y, p.y_stride, y_.data(), w, h);
    copy_plane(p.u, p.u_stride, u_.data(), cw, ch);
    copy_plane(p.v, p.v_stride, v_.data(), cw, ch);
    changed_.assign(cols * rows, count_);
    marks_.assign(cols, 0);
    return count_;
  }
  // One mark per tile across the planes: a tile that differs in luma has its chroma copied
  // without comparing it.
  std::vector<char>& differs = marks_;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t ly0 = r * kTileHeight, ly1 = std::min(ly0 + kTileHeight, h);
    const std::size_t cy0 = ly0 / 2, cy1 = std::min(cy0 + kTileHeight / 2, ch);
    std::fill(differs.begin(), differs.end(), 0);
    compare_band(p.y, p.y_stride, y_.data(), w, kTileWidth, w, ly0, ly1, differs);
    compare_band(p.u, p.u_stride, u_.data(), cw, kTileWidth / 2, cw, cy0, cy1, differs);
    compare_band(p.v, p.v_stride, v_.data(), cw, kTileWidth / 2, cw, cy0, cy1, differs);
    for (std::size_t c = 0; c < cols; ++c) {
      if (differs[c] != 0) changed_[r * cols + c] = count_;
    }
  }
  return count_;
}

vq::Result<void> I420Tiles::to_rgba(const I420Planes& p, std::uint8_t* rgba,
                                    std::uint64_t held) const {
  if (held == 0 || !valid_planes(p) || rgba == nullptr || p.width != width_ ||
      p.height != height_) {
    return i420_to_rgba_fixed(p, rgba);
  }
  const std::size_t w = p.width, h = p.height;
  const std::size_t cols = (w + kTileWidth - 1) / kTileWidth;
  const std::size_t rows = (h + kTileHeight - 1) / kTileHeight;
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t ly0 = r * kTileHeight, ly1 = std::min(ly0 + kTileHeight, h);
    for (std::size_t c = 0; c < cols;) {
      if (changed_[r * cols + c] <= held) {
        ++c;
        continue;
      }
      // A run of changed tiles goes through the rows in one piece.
      std::size_t end = c + 1;
      while (end < cols && changed_[r * cols + end] > held) ++end;
      const std::size_t x0 = c * kTileWidth, x1 = std::min(end * kTileWidth, w);
      for (std::size_t row = ly0; row < ly1; row += 2) {
        const std::size_t n = std::min<std::size_t>(2, h - row);
        const std::uint8_t* y[2] = {p.y + row * p.y_stride + x0,
                                    p.y + (row + n - 1) * p.y_stride + x0};
        std::uint8_t* out[2] = {rgba + (row * w + x0) * 4, rgba + ((row + n - 1) * w + x0) * 4};
        fixed_rows_best(y, n, p.u + (row / 2) * p.u_stride + x0 / 2,
                        p.v + (row / 2) * p.v_stride + x0 / 2, x1 - x0, out);
      }
      c = end;
    }
  }
  return {};
}

// ---- H.264 --------------------------------------------------------------------------------------

H264Decoder::H264Decoder(H264Decoder&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)) {}

H264Decoder& H264Decoder::operator=(H264Decoder&& other) noexcept {
  std::swap(decoder_, other.decoder_);
  return *this;
}

H264Decoder::~H264Decoder() {
  if (decoder_ == nullptr) return;
  decoder_->Uninitialize();
  WelsDestroyDecoder(decoder_);
}

vq::Result<H264Decoder> create_h264_decoder() {
  ISVCDecoder* raw = nullptr;
  const long rc = WelsCreateDecoder(&raw);
  if (rc != 0 || raw == nullptr) {
    return vq::Error::msg(fmt::format("WelsCreateDecoder 返回 {}", rc));
  }
  H264Decoder decoder(raw);
  SDecodingParam param;
  std::memset(&param, 0, sizeof param);
  if (const long r = raw->Initialize(&param); r != 0) {
    return vq::Error::msg(fmt::format("OpenH264 解码器初始化返回 {}", r));
  }
  int level = WELS_LOG_QUIET;
  int threads = 0;
  int concealment = ERROR_CON_DISABLE;
  raw->SetOption(DECODER_OPTION_TRACE_LEVEL, &level);
  raw->SetOption(DECODER_OPTION_NUM_OF_THREADS, &threads);
  raw->SetOption(DECODER_OPTION_ERROR_CON_IDC, &concealment);
  return decoder;
}

vq::Result<std::optional<I420Planes>> decode_h264_picture(H264Decoder& decoder,
                                                          std::span<const std::uint8_t> picture) {
  ISVCDecoder* dec = decoder.decoder_;
  unsigned char* dst[3] = {nullptr, nullptr, nullptr};
  SBufferInfo info;
  std::memset(&info, 0, sizeof info);
  int state = dec->DecodeFrameNoDelay(picture.data(), static_cast<int>(picture.size()), dst, &info);
  if (info.iBufferStatus != 1) {
    int remaining = 0;
    dec->GetOption(DECODER_OPTION_NUM_OF_FRAMES_REMAINING_IN_BUFFER, &remaining);
    if (remaining > 0) state |= dec->FlushFrame(dst, &info);
  }
  if (state != dsErrorFree) return vq::Error::msg(fmt::format("OpenH264 解码状态 {:#x}", state));
  if (info.iBufferStatus != 1 || dst[0] == nullptr) return std::optional<I420Planes>();
  const SSysMEMBuffer& buf = info.UsrData.sSystemBuffer;
  I420Planes out;
  out.y = dst[0];
  out.u = dst[1];
  out.v = dst[2];
  out.y_stride = static_cast<std::size_t>(buf.iStride[0]);
  out.u_stride = out.v_stride = static_cast<std::size_t>(buf.iStride[1]);
  out.width = static_cast<std::uint32_t>(buf.iWidth);
  out.height = static_cast<std::uint32_t>(buf.iHeight);
  return std::optional<I420Planes>(out);
}

// ---- JPEG ---------------------------------------------------------------------------------------

namespace {
// Far beyond any screen; keeps a forged header from asking for gigabytes.
constexpr int kJpegMaxSide = 16384;
}  // namespace

JpegDecoder::~JpegDecoder() {
  if (handle_ != nullptr) tjDestroy(handle_);
}

namespace {

vq::Result<PictureSize> decode_jpeg_with(tjhandle tj, std::span<const std::uint8_t> picture,
                                         std::vector<std::uint8_t>& rgba) {
  const auto size = static_cast<unsigned long>(picture.size());
  int width = 0;
  int height = 0;
  int subsamp = 0;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, picture.data(), size, &width, &height, &subsamp, &colorspace) != 0) {
    return vq::Error::msg(fmt::format("JPEG 帧头解不开：{}", tjGetErrorStr2(tj)));
  }
  // A stream that ends before its frame header reads as tables only, without a size.
  if (width <= 0 || height <= 0) return vq::Error::msg("JPEG 帧没有大小");
  if (width > kJpegMaxSide || height > kJpegMaxSide) {
    return vq::Error::msg(fmt::format("JPEG 帧解不开：画面太大（{}×{}）", width, height));
  }
  rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  if (tjDecompress2(tj, picture.data(), size, rgba.data(), width, width * 4, height, TJPF_RGBA,
                    0) != 0) {
    return vq::Error::msg(fmt::format("JPEG 帧解不开：{}", tjGetErrorStr2(tj)));
  }
  return PictureSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

vq::Result<PictureSize> decode_jpeg_picture(JpegDecoder& decoder,
                                            std::span<const std::uint8_t> picture,
                                            std::vector<std::uint8_t>& rgba) {
  if (decoder.handle_ == nullptr) {
    decoder.handle_ = tjInitDecompress();
    if (decoder.handle_ == nullptr) {
      return vq::Error::msg(fmt::format("JPEG 帧头解不开：{}", tjGetErrorStr2(nullptr)));
    }
  }
  auto r = decode_jpeg_with(decoder.handle_, picture, rgba);
  // A failed header read leaves the handle halfway through a stream, and the next picture
  // would be read as its continuation; start the next one on a fresh handle.
  if (!r) {
    tjDestroy(decoder.handle_);
    decoder.handle_ = nullptr;
  }
  return r;
}

// ---- the thread ---------------------------------------------------------------------------------

namespace {

void set_error(ViewerStatus& status, std::string text) {
  std::lock_guard lock(status.mutex);
  status.error = std::move(text);
}

struct Worker {
  DecodeThreadInputs& in;
  H264Decoder h264;
  std::optional<Av1Decoder> av1;
  JpegDecoder jpeg;
  std::vector<std::uint8_t> work;
  // The planes of each codec's pictures, and which picture the work buffer and the slot's buffer
  // hold (none: a JPEG picture, or nothing yet), so that a picture only converts what changed.
  struct Holds {
    const I420Tiles* tiles = nullptr;
    std::uint64_t number = 0;
  };
  I420Tiles h264_tiles;
  I420Tiles av1_tiles;
  Holds work_holds;
  Holds slot_holds;

  // The times of the picture being decoded, up to its arrival.
  PictureTimes times;

  // The new picture is in `work`; the slot gets it by a swap, and the slot's old buffer comes
  // back for the next picture.
  void hand_over(PictureSize size, std::chrono::steady_clock::time_point start) {
    times.decoded_us = vq::desktop::unix_time_us();
    {
      std::lock_guard lock(in.slot->mutex);
      std::swap(work, in.slot->pixels);
      std::swap(work_holds, slot_holds);
      in.slot->width = size.width;
      in.slot->height = size.height;
      ++in.slot->seq;
      in.slot->times = times;
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::lock_guard lock(in.status->mutex);
    in.status->decode_ms.push_back(ms);
    while (in.status->decode_ms.size() > kDecodeWindow) in.status->decode_ms.pop_front();
  }

  // Resizes the work buffer to the picture and converts what changed since the picture it holds.
  vq::Result<void> convert(I420Tiles& tiles, const I420Planes& p) {
    const std::uint64_t number = tiles.note(p);
    work.resize(static_cast<std::size_t>(p.width) * p.height * 4);
    auto r = tiles.to_rgba(p, work.data(), work_holds.tiles == &tiles ? work_holds.number : 0);
    work_holds = r ? Holds{&tiles, number} : Holds{};
    return r;
  }

  void decode_h264(std::span<const std::uint8_t> picture,
                   std::chrono::steady_clock::time_point start) {
    auto r = decode_h264_picture(h264, picture);
    if (!r) {
      in.out.try_send(key_request_text());
      return;
    }
    if (!*r) return;
    const I420Planes& p = **r;
    // The fixed-point rows stay within one step of the float rule everywhere and take well under
    // half the time of the float rows; a decoded picture always has planes and pixels.
    if (!convert(h264_tiles, p)) return;
    hand_over({p.width, p.height}, start);
  }

  void decode_av1(std::span<const std::uint8_t> picture,
                  std::chrono::steady_clock::time_point start) {
    if (!av1) {
      auto made = create_av1_decoder();
      if (!made) {
        set_error(*in.status, "AV1 解码器起不来：" + made.error().text());
        return;
      }
      av1.emplace(std::move(*made));
    }
    auto r = decode_av1_picture(*av1, picture);
    if (!r) {
      spdlog::warn("看远程桌面：{}", r.error().text());
      in.out.try_send(key_request_text());
      return;
    }
    if (!*r) return;
    const I420Planes& p = **r;
    if (auto c = convert(av1_tiles, p); !c) {
      spdlog::warn("I420 转 RGBA 出错：{}", c.error().text());
    }
    hand_over({p.width, p.height}, start);
  }

  void decode_jpeg(std::span<const std::uint8_t> picture,
                   std::chrono::steady_clock::time_point start) {
    work_holds = {};
    auto r = decode_jpeg_picture(jpeg, picture, work);
    if (!r) {
      set_error(*in.status, r.error().text());
      return;
    }
    hand_over(*r, start);
  }

  void decode(const DecodeMsg& msg) {
    const auto start = std::chrono::steady_clock::now();
    times = msg.times;
    if (msg.av1) {
      decode_av1(msg.picture, start);
    } else if (is_jpeg(msg.picture)) {
      decode_jpeg(msg.picture, start);
    } else {
      decode_h264(msg.picture, start);
    }
  }
};

}  // namespace

void viewer_decode_thread(DecodeThreadInputs in) {
  auto h264 = create_h264_decoder();
  if (!h264) {
    set_error(*in.status, "H.264 解码器起不来：" + h264.error().text());
    return;
  }
  Worker worker{in, std::move(*h264), std::nullopt, {}, {}, {}, {}, {}, {}, {}};
  for (;;) {
    std::size_t skipped = 0;
    std::optional<DecodeMsg> msg = next_picture(in.queue, skipped);
    if (skipped > 0) in.pending->fetch_sub(skipped);
    if (!msg) break;
    worker.decode(*msg);
    in.pending->fetch_sub(1);
  }
}

vq::Result<std::thread> start_decode_thread(DecodeThreadInputs in) {
  try {
    return std::thread([in = std::move(in)]() mutable {
      pthread_setname_np(pthread_self(), "tolva-viewer");
      viewer_decode_thread(std::move(in));
    });
  } catch (const std::system_error& e) {
    // std::thread would take the error for a function, so say which side it is.
    return vq::Result<std::thread>(boost::system::in_place_error, vq::Error::msg(e.what()));
  }
}

}  // namespace tolva::ffi
