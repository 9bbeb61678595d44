// Exact fixed-point area downscaling: weights computed once per size pair, integer passes.
#include "vq-desktop/scale.hpp"

#include <algorithm>
#include <cmath>

namespace vq::desktop {

AxisWeights scale_weights(std::size_t src, std::size_t dst) {
  AxisWeights out;
  const double s = static_cast<double>(src);
  const double ratio = s / static_cast<double>(dst);
  out.taps = std::min<std::size_t>(src, static_cast<std::size_t>(std::ceil(ratio)) + 1);
  out.first.resize(dst);
  out.weights.assign(dst * out.taps, 0);
  auto to_index = [](double v) { return v <= 0 ? std::size_t{0} : static_cast<std::size_t>(v); };
  for (std::size_t o = 0; o < dst; ++o) {
    const double lo = static_cast<double>(o) * ratio;
    const double hi = static_cast<double>(o + 1) * ratio;
    const std::size_t from = to_index(std::floor(lo));
    const std::size_t end = std::min(to_index(std::ceil(hi)), src);
    const std::size_t first = std::min(from, src - out.taps);
    out.first[o] = first;
    std::uint32_t* row = out.weights.data() + o * out.taps;
    if (from >= end) {
      row[from - first] = 16384;
      continue;
    }
    std::int64_t sum = 0;
    std::size_t best = from - first;
    for (std::size_t i = from; i < end; ++i) {
      const double overlap =
          std::min(hi, static_cast<double>(i + 1)) - std::max(lo, static_cast<double>(i));
      const auto w = static_cast<std::uint32_t>(std::round(std::max(overlap, 0.0) / ratio * 16384));
      row[i - first] = w;
      sum += w;
      if (w > row[best]) best = i - first;
    }
    row[best] = static_cast<std::uint32_t>(static_cast<std::int64_t>(row[best]) + 16384 - sum);
  }
  return out;
}

Scaler new_scaler(std::size_t src_width, std::size_t src_height, std::size_t dst_width,
                  std::size_t dst_height) {
  Scaler s;
  s.horizontal = scale_weights(src_width, dst_width);
  s.vertical = scale_weights(src_height, dst_height);
  s.src_width = src_width;
  s.src_height = src_height;
  s.dst_width = dst_width;
  s.dst_height = dst_height;
  s.acc.assign(src_width, 0);
  s.mid.assign(src_width, 0);
  return s;
}

namespace {

// Kept apart so that the compiler vectorises them for the processor found at run time.
__attribute__((target_clones("avx2", "default"))) void vertical_tap(std::uint32_t* acc,
                                                                    const std::uint8_t* src,
                                                                    std::uint32_t w,
                                                                    std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) acc[x] += w * src[x];
}

__attribute__((target_clones("avx2", "default"))) void to_mid(const std::uint32_t* acc,
                                                              std::uint16_t* mid, std::size_t n) {
  for (std::size_t x = 0; x < n; ++x) mid[x] = static_cast<std::uint16_t>((acc[x] + 32) >> 6);
}

template <std::size_t Taps>
void horizontal(const AxisWeights& hw, std::size_t taps, const std::uint16_t* mid,
                std::uint8_t* out, std::size_t n) {
  const std::size_t t = Taps != 0 ? Taps : taps;
  const std::uint32_t* w = hw.weights.data();
  for (std::size_t x = 0; x < n; ++x, w += t) {
    const std::uint16_t* m = mid + hw.first[x];
    std::uint32_t sum = 1U << 21;
    for (std::size_t k = 0; k < t; ++k) sum += m[k] * w[k];
    out[x] = static_cast<std::uint8_t>(sum >> 22);
  }
}

}  // namespace

void scale_plane(Scaler& s, const std::uint8_t* src, std::size_t stride, std::uint8_t* dst) {
  const AxisWeights& vw = s.vertical;
  const std::size_t n = s.src_width;
  for (std::size_t y = 0; y < s.dst_height; ++y) {
    std::fill(s.acc.begin(), s.acc.end(), 0U);
    const std::uint32_t* w = vw.weights.data() + y * vw.taps;
    for (std::size_t j = 0; j < vw.taps; ++j) {
      if (w[j] == 0) continue;
      vertical_tap(s.acc.data(), src + (vw.first[y] + j) * stride, w[j], n);
    }
    to_mid(s.acc.data(), s.mid.data(), n);
    std::uint8_t* out = dst + y * s.dst_width;
    switch (s.horizontal.taps) {
      case 2:
        horizontal<2>(s.horizontal, 2, s.mid.data(), out, s.dst_width);
        break;
      case 3:
        horizontal<3>(s.horizontal, 3, s.mid.data(), out, s.dst_width);
        break;
      case 4:
        horizontal<4>(s.horizontal, 4, s.mid.data(), out, s.dst_width);
        break;
      default:
        horizontal<0>(s.horizontal, s.horizontal.taps, s.mid.data(), out, s.dst_width);
        break;
    }
  }
}

}  // namespace vq::desktop
