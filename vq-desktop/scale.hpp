// Exact fixed-point area downscaling of single 8-bit planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vq::desktop {

// The weights of one axis from a source length to a destination length, in units of
// 1/16384; every row sums to exactly 16384.
struct AxisWeights {
  std::vector<std::size_t> first;      // first source sample of each destination sample
  std::size_t taps = 0;                // source samples read by every destination sample
  std::vector<std::uint32_t> weights;  // destination length × taps

  bool operator==(const AxisWeights&) const = default;
};

// Requires 1 <= dst <= src.
AxisWeights scale_weights(std::size_t src, std::size_t dst);

// Used by one thread at a time: its rows are scratch space.
struct Scaler {
  AxisWeights horizontal;
  AxisWeights vertical;
  std::size_t src_width = 0;
  std::size_t src_height = 0;
  std::size_t dst_width = 0;
  std::size_t dst_height = 0;
  std::vector<std::uint32_t> acc;
  std::vector<std::uint16_t> mid;
};

// Each destination size must lie between 1 and the source size.
Scaler new_scaler(std::size_t src_width, std::size_t src_height, std::size_t dst_width,
                  std::size_t dst_height);

// Writes dst_width × dst_height bytes, rows packed. The source holds at least
// stride × (src_height − 1) + src_width bytes, stride >= src_width.
void scale_plane(Scaler& scaler, const std::uint8_t* src, std::size_t stride, std::uint8_t* dst);

}  // namespace vq::desktop
