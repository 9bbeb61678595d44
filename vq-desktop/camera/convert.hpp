// Camera pictures to planar video-range I420: packed 4:2:2, NV12, I420 and Motion-JPEG, with
// reused buffers and range tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vq-net/error.hpp"

namespace vq::desktop {

// One picture: Y (stride width), then U and V (stride width / 2); both sides always even.
struct I420Frame {
  std::vector<std::uint8_t> buf;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  struct Planes {
    std::span<std::uint8_t> y, u, v;
  };
  // Clears the lowest bit of both sides; shrinking keeps the allocation.
  void resize(std::uint32_t w, std::uint32_t h);
  Planes planes();
};

using RangeTable = std::array<std::uint8_t, 256>;
// Full-range samples to video range: luma 0..255 → 16..235, chroma → 16..240.
RangeTable luma_table();
RangeTable chroma_table();

using Bytes = std::span<const std::uint8_t>;

// Each fails with "画面是空的" when a side is below 2, or with the layout's "一帧不完整" text for
// input shorter than its rows need; the frame is resized first either way.
Result<void> yuyv_to_i420(Bytes data, std::size_t stride, std::uint32_t width, std::uint32_t height,
                          bool uyvy, I420Frame& out);
Result<void> nv12_to_i420(Bytes y, std::size_t y_stride, Bytes uv, std::size_t uv_stride,
                          std::uint32_t width, std::uint32_t height, bool full_range,
                          I420Frame& out);
// The Y plane is the first min(length, stride × height) bytes, the UV plane the rest.
Result<void> nv12_buffer_to_i420(Bytes data, std::size_t stride, std::uint32_t width,
                                 std::uint32_t height, I420Frame& out);
// Chroma planes at stride / 2, located with the delivered (possibly odd) height.
Result<void> i420_to_i420(Bytes data, std::size_t stride, std::uint32_t width, std::uint32_t height,
                          I420Frame& out);

// Decodes with libjpeg to interleaved YCbCr; frames without Huffman tables (as many cameras
// send them) are marked "AVI1" so that the standard tables apply. One per camera thread.
class MjpegConverter {
 public:
  MjpegConverter();
  ~MjpegConverter();
  MjpegConverter(MjpegConverter&&) noexcept;
  MjpegConverter& operator=(MjpegConverter&&) noexcept;

  Result<void> mjpeg_to_i420(Bytes data, I420Frame& out);

  struct Decoder;

 private:
  std::vector<std::uint8_t> jpeg_;
  std::vector<std::uint8_t> ycc_;
  RangeTable luma_;
  RangeTable chroma_;
  std::unique_ptr<Decoder> decoder_;
};

// Whether the marker walk meets a Huffman table before the scan or the end of the frame.
bool mjpeg_has_huffman_tables(Bytes data);

// The largest side a Motion-JPEG frame may have: the decoded picture is held whole.
inline constexpr std::uint32_t kMjpegMaxSide = 8192;

}  // namespace vq::desktop
