// JPEG frames with libjpeg-turbo: budgeted, downscaled to 1280 × 720 at most, quality that
// follows the image sizes, and one sharper resend of a picture that stays still.
#include "vq-desktop/jpegenc.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <turbojpeg.h>

namespace vq::desktop {

std::vector<BoxRange> box_ranges(std::size_t src, std::size_t dst) {
  std::vector<BoxRange> out(dst);
  for (std::size_t i = 0; i < dst; ++i) {
    const std::size_t start = i * src / dst;
    out[i] = {start, std::max((i + 1) * src / dst, start + 1)};
  }
  return out;
}

std::uint32_t jpeg_target_bytes(std::uint32_t kbps, std::uint32_t fps) {
  const std::uint64_t t = std::uint64_t{kbps} * 125 / std::max<std::uint32_t>(std::min(fps, 5U), 1);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(t, 2000));
}

FrameSize jpeg_target_size(std::size_t width, std::size_t height, std::uint32_t max_width) {
  FrameSize t = i420_target_size(width, height, max_width);
  const bool upright = t.height > t.width;
  const double wl = upright ? 720 : 1280, hl = upright ? 1280 : 720;
  if (t.width > wl || t.height > hl) {
    const double s = std::min(wl / t.width, hl / t.height);
    auto fit = [s](std::uint32_t v) {
      auto n = static_cast<std::uint32_t>(std::round(v * s));
      return std::max<std::uint32_t>(n - (n & 1), 2);
    };
    t = {fit(t.width), fit(t.height)};
  }
  return t;
}

int jpeg_next_base_quality(int base, std::size_t size, std::uint32_t target) {
  if (size > target + target / 5 && base >= 21) return std::max(base - 5, 20);
  if (size < target / 2 && base < 90) return std::min(base + 5, 90);
  return base;
}

JpegEncoder::JpegEncoder(std::uint32_t fps, std::uint32_t kbps, std::uint32_t max_width,
                         Clock::time_point now)
    : fps_(fps), kbps_(kbps), max_width_(max_width), budget_(kbps * 125.0), refilled_(now) {}

namespace {

// Channel reads by bit shifts inside a little-endian pixel for the common layouts, so that
// the loops stay tight; any other layout reads bytes by offset.
template <int R, int G, int B>
void copy_rgb_shifted(const Picture& p, std::size_t tw, std::size_t th, std::uint8_t* o) {
  for (std::size_t y = 0; y < th; ++y) {
    const auto* px = reinterpret_cast<const std::uint32_t*>(p.data + y * p.stride);
    for (std::size_t x = 0; x < tw; ++x) {
      *o++ = static_cast<std::uint8_t>(px[x] >> R);
      *o++ = static_cast<std::uint8_t>(px[x] >> G);
      *o++ = static_cast<std::uint8_t>(px[x] >> B);
    }
  }
}

bool word_aligned(const Picture& p) {
  return reinterpret_cast<std::uintptr_t>(p.data) % 4 == 0 && p.stride % 4 == 0;
}

void copy_rgb(const Picture& p, std::size_t tw, std::size_t th, std::uint8_t* o) {
  if (word_aligned(p) && p.red == 2 && p.green == 1 && p.blue == 0) {
    return copy_rgb_shifted<16, 8, 0>(p, tw, th, o);
  }
  for (std::size_t y = 0; y < th; ++y) {
    const std::uint8_t* px = p.data + y * p.stride;
    for (std::size_t x = 0; x < tw; ++x, px += 4) {
      *o++ = px[p.red];
      *o++ = px[p.green];
      *o++ = px[p.blue];
    }
  }
}

// Sums of source rows, byte by byte, kept apart so that the compiler vectorises them for the
// processor found at run time.
__attribute__((target_clones("avx2", "default"))) void set_sums(std::uint32_t* __restrict sums,
                                                                const std::uint8_t* __restrict row,
                                                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sums[i] = row[i];
}

__attribute__((target_clones("avx2", "default"))) void add_sums(std::uint32_t* __restrict sums,
                                                                const std::uint8_t* __restrict row,
                                                                std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sums[i] += row[i];
}

// (x × reciprocal(d)) >> 32 equals x / d for every x below 256 × d while d stays below 4096:
// the rounding error of the reciprocal, below d, times x stays below 2^32.
constexpr std::uint32_t exact_divisor_limit = 4096;

std::uint64_t reciprocal(std::uint64_t d) { return ((std::uint64_t{1} << 32) + d - 1) / d; }

struct TjDestroy {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjFree {
  void operator()(unsigned char* b) const { tjFree(b); }
};

}  // namespace

void box_downscale(const Picture& p, const std::vector<BoxRange>& columns, std::size_t th,
                   BoxScratch& scratch, std::uint8_t* o) {
  const std::size_t tw = columns.size(), n = 4 * p.width;
  scratch.sums.resize(n);
  std::uint32_t* sums = scratch.sums.data();
  // Every box has `lo` or `lo` + 1 rows, so two tables of reciprocals serve all rows.
  const std::size_t lo = p.height / th;
  std::size_t widest = 0;
  for (const BoxRange& c : columns) widest = std::max(widest, c.second - c.first);
  const bool by_reciprocal = lo != 0 && (lo + 1) * widest < exact_divisor_limit;
  if (by_reciprocal) {
    scratch.reciprocals.resize(2 * tw);
    for (std::size_t x = 0; x < tw; ++x) {
      const std::size_t cols = columns[x].second - columns[x].first;
      scratch.reciprocals[x] = reciprocal(lo * cols);
      scratch.reciprocals[tw + x] = reciprocal((lo + 1) * cols);
    }
  }
  const std::size_t red = p.red, green = p.green, blue = p.blue;
  for (std::size_t m = 0; m < th; ++m) {
    const std::size_t r0 = m * p.height / th;
    const std::size_t r1 = std::max((m + 1) * p.height / th, r0 + 1);
    set_sums(sums, p.data + r0 * p.stride, n);
    for (std::size_t r = r0 + 1; r < r1; ++r) add_sums(sums, p.data + r * p.stride, n);
    const std::size_t rows = r1 - r0;
    const std::uint64_t* recip = !by_reciprocal   ? nullptr
                                 : rows == lo     ? scratch.reciprocals.data()
                                 : rows == lo + 1 ? scratch.reciprocals.data() + tw
                                                  : nullptr;
    for (std::size_t x = 0; x < tw; ++x) {
      const BoxRange& c = columns[x];
      std::uint32_t sr = 0, sg = 0, sb = 0;
      for (const std::uint32_t* px = sums + 4 * c.first; px != sums + 4 * c.second; px += 4) {
        sr += px[red];
        sg += px[green];
        sb += px[blue];
      }
      const auto count = static_cast<std::uint32_t>(rows * (c.second - c.first));
      const std::uint32_t half = count / 2;
      if (recip != nullptr) {
        *o++ = static_cast<std::uint8_t>(((sr + half) * recip[x]) >> 32);
        *o++ = static_cast<std::uint8_t>(((sg + half) * recip[x]) >> 32);
        *o++ = static_cast<std::uint8_t>(((sb + half) * recip[x]) >> 32);
      } else {
        *o++ = static_cast<std::uint8_t>((sr + half) / count);
        *o++ = static_cast<std::uint8_t>((sg + half) / count);
        *o++ = static_cast<std::uint8_t>((sb + half) / count);
      }
    }
  }
}

EncodeResult jpeg_encode_frame(JpegEncoder& e, const Picture& p, bool unchanged,
                               JpegEncoder::Clock::time_point now) {
  if (auto ok = require_bgra(p); !ok) return ok.error();
  const double rate = e.kbps_ * 125.0;
  const std::chrono::duration<double> since = now - e.refilled_;
  e.budget_ = std::min(e.budget_ + std::max(since.count(), 0.0) * rate, rate);
  e.refilled_ = now;
  if (e.budget_ < 0) {
    e.starved_ = true;
    return std::optional<VideoFrame>();
  }
  const bool refinement = unchanged && !e.starved_;
  if (refinement && e.last_quality_ >= 85) return std::optional<VideoFrame>();
  const int quality = refinement ? std::min(e.last_quality_ + 25, 90) : e.base_quality_;

  const FrameSize target = jpeg_target_size(p.width, p.height, e.max_width_);
  const std::size_t tw = target.width, th = target.height;
  const auto start = std::chrono::steady_clock::now();
  if (e.rgb_.size() < tw * th * 3) e.rgb_.resize(tw * th * 3, 0);
  std::uint8_t* o = e.rgb_.data();
  if (tw == (p.width & ~std::size_t{1}) && th == (p.height & ~std::size_t{1})) {
    copy_rgb(p, tw, th, o);
  } else {
    if (e.columns_for_[0] != p.width || e.columns_for_[1] != tw) {
      e.columns_ = box_ranges(p.width, tw);
      e.columns_for_[0] = p.width;
      e.columns_for_[1] = tw;
    }
    box_downscale(p, e.columns_, th, e.box_, o);
  }
  e.last_time_ = std::chrono::steady_clock::now() - start;

  const std::uint32_t t = jpeg_target_bytes(e.kbps_, e.fps_);
  std::unique_ptr<void, TjDestroy> tj(tjInitCompress());
  if (!tj) return Error::msg(tjGetErrorStr2(nullptr)).context("JPEG 编码出错");
  const unsigned long cap = 2UL * t;  // the library grows it when an image is larger
  unsigned char* raw = tjAlloc(static_cast<int>(cap));
  unsigned long size = cap;
  const int subsamp = quality < 90 ? TJSAMP_420 : TJSAMP_444;
  const int rc = tjCompress2(tj.get(), e.rgb_.data(), static_cast<int>(tw), 0, static_cast<int>(th),
                             TJPF_RGB, &raw, &size, subsamp, quality, 0);
  std::unique_ptr<unsigned char, TjFree> buf(raw);
  if (rc != 0) return Error::msg(tjGetErrorStr2(tj.get())).context("JPEG 编码出错");

  e.budget_ -= static_cast<double>(size);
  e.starved_ = false;
  if (!refinement) {
    e.last_quality_ = quality;
    e.base_quality_ = jpeg_next_base_quality(e.base_quality_, size, t);
  }
  VideoFrame f;
  f.payload.assign(buf.get(), buf.get() + size);
  f.width = target.width;
  f.height = target.height;
  f.layer_id = 0;
  f.layers = 1;
  f.key = true;
  f.codec = Codec::jpeg;
  return std::optional<VideoFrame>(std::move(f));
}

}  // namespace vq::desktop
