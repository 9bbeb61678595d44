// Picture arithmetic of the capture path: BT.601 I420 conversion, the picture fingerprint
// and packed RGB for screenshots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vq-desktop/capture.hpp"

namespace vq::desktop {

struct RgbImage {
  std::vector<std::uint8_t> data;  // R, G, B per pixel, rows packed
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// BT.601 limited range. Luma per pixel; chroma per 2×2 block from the sums of its four
// pixels, i.e. the block's exact mean put through the same truncating formula as luma:
// U = ⌊(−38·ΣR − 74·ΣG + 112·ΣB) / 1024⌋ + 128, V = ⌊(112·ΣR − 94·ΣG − 18·ΣB) / 1024⌋ + 128.
// Every vectorised path gives these values exactly.
constexpr std::uint8_t bt601_luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b) >> 8) + 16);
}
constexpr std::uint8_t bt601_u(int r_sum, int g_sum, int b_sum) {
  return static_cast<std::uint8_t>((-38 * r_sum - 74 * g_sum + 112 * b_sum + (128 << 10) + 512) >>
                                   10);
}
constexpr std::uint8_t bt601_v(int r_sum, int g_sum, int b_sum) {
  return static_cast<std::uint8_t>((112 * r_sum - 94 * g_sum - 18 * b_sum + (128 << 10) + 512) >>
                                   10);
}

// Every function here reads BGRA pictures only (see require_bgra).

// Converts the top-left width × height pixels (both even) into packed planes:
// y holds width × height bytes, u and v (width / 2) × (height / 2) each.
void picture_to_i420_planes(const Picture& picture, std::size_t width, std::size_t height,
                            std::uint8_t* y, std::uint8_t* u, std::uint8_t* v);

// Only the visible 4 × width bytes of each row count; compared within one run only.
std::uint64_t picture_fingerprint(const Picture& picture);

RgbImage bgra_to_rgb(const Picture& picture);

}  // namespace vq::desktop
