// The JPEG encoder: every picture a self-contained JPEG, with a byte budget refilled at the
// target bit rate, adaptive quality and a sharper resend of a picture that stays still.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vq-desktop/encode.hpp"

namespace vq::desktop {

using BoxRange = std::pair<std::size_t, std::size_t>;  // [start, end)

std::vector<BoxRange> box_ranges(std::size_t src, std::size_t dst);

// Scratch space of `box_downscale`, reused from picture to picture.
struct BoxScratch {
  std::vector<std::uint32_t> sums;         // 4 × source width: one box row's sums per byte
  std::vector<std::uint64_t> reciprocals;  // per target column, for both box heights
};

// Box averages of the picture into `height` rows of packed RGB, one pixel per column range
// (from `box_ranges`): (sum + count / 2) / count per channel.
void box_downscale(const Picture& picture, const std::vector<BoxRange>& columns, std::size_t height,
                   BoxScratch& scratch, std::uint8_t* rgb);
// Target image size T in bytes.
std::uint32_t jpeg_target_bytes(std::uint32_t kbps, std::uint32_t fps);
// The encoded size: the I420 rules, then within 1280 × 720 (720 × 1280 upright).
FrameSize jpeg_target_size(std::size_t width, std::size_t height, std::uint32_t max_width);
// The next base quality after an image of `size` bytes sent at base quality.
int jpeg_next_base_quality(int base, std::size_t size, std::uint32_t target);

class JpegEncoder {
 public:
  using Clock = std::chrono::steady_clock;
  // fps 1..120 and kbps at least 50, as the factory clamps them.
  JpegEncoder(std::uint32_t fps, std::uint32_t kbps, std::uint32_t max_width,
              Clock::time_point now = Clock::now());

  bool starved() const { return starved_; }
  int base_quality() const { return base_quality_; }
  int last_quality() const { return last_quality_; }
  double budget() const { return budget_; }
  std::chrono::nanoseconds last_convert_time() const { return last_time_; }

 private:
  friend EncodeResult jpeg_encode_frame(JpegEncoder& encoder, const Picture& picture,
                                        bool unchanged, Clock::time_point now);
  std::uint32_t fps_;
  std::uint32_t kbps_;
  std::uint32_t max_width_;
  double budget_;
  Clock::time_point refilled_;
  bool starved_ = false;
  int base_quality_ = 70;
  int last_quality_ = 70;
  std::vector<std::uint8_t> rgb_;
  std::vector<BoxRange> columns_;
  std::size_t columns_for_[2] = {0, 0};
  BoxScratch box_;
  std::chrono::nanoseconds last_time_{0};
};

// Fails for a picture that is not BGRA, before touching the budget.
EncodeResult jpeg_encode_frame(JpegEncoder& encoder, const Picture& picture, bool unchanged,
                               JpegEncoder::Clock::time_point now = JpegEncoder::Clock::now());

}  // namespace vq::desktop
