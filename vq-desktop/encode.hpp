// The pipeline's encoder: the factory, the encode step, conversion of pictures to I420 at the
// encoded size, and the H.264 encoder on OpenH264.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/lib.hpp"
#include "vq-desktop/scale.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop {

// Borrowed from the converter's buffers until its next conversion.
struct I420Picture {
  const std::uint8_t* y = nullptr;
  std::size_t y_len = 0;
  const std::uint8_t* u = nullptr;
  std::size_t u_len = 0;
  const std::uint8_t* v = nullptr;
  std::size_t v_len = 0;
  std::uint32_t width = 0;  // even, at least 2
  std::uint32_t height = 0;
  std::uint32_t y_stride = 0;  // = width
  std::uint32_t c_stride = 0;  // = width / 2
};

// What one encode call produced.
struct VideoFrame {
  std::vector<std::uint8_t> payload;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t layer_id = 0;
  std::uint8_t layers = 1;
  bool key = false;
  Codec codec = Codec::h264;
};

// A frame, no frame (the encoder skipped the picture), or an error.
using EncodeResult = Result<std::optional<VideoFrame>>;

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const FrameSize&) const = default;
};

// The encoded size of a W × H picture: at most `max_width` wide (0: no limit), within
// 3840 × 2160 (2160 × 3840 upright), even, at least 2.
FrameSize i420_target_size(std::size_t width, std::size_t height, std::uint32_t max_width);

// Conversion state of the H.264 and AV1 encoders; buffers and scalers live from picture to
// picture and are re-made only when a size changes.
class I420Converter {
 public:
  explicit I420Converter(std::uint32_t max_width) : max_width_(max_width) {}
  std::chrono::nanoseconds last_convert_time() const { return last_time_; }
  std::uint32_t max_width() const { return max_width_; }

 private:
  friend Result<I420Picture> picture_to_i420(I420Converter& state, const Picture& picture);

  std::uint32_t max_width_;
  std::vector<std::uint8_t> full_;
  FrameSize full_size_;
  std::vector<std::uint8_t> source_;
  FrameSize source_size_;
  std::optional<Scaler> luma_;
  std::optional<Scaler> chroma_;
  std::size_t scaler_key_[4] = {0, 0, 0, 0};
  std::vector<std::uint8_t> out_;
  std::chrono::nanoseconds last_time_{0};
};

// Fails only for pictures that are not BGRA or are narrower or lower than 2 pixels.
Result<I420Picture> picture_to_i420(I420Converter& state, const Picture& picture);

struct H264Params {
  float fps = 30;
  std::int32_t bitrate = 2'000'000;  // bits per second
  std::uint8_t layers = 1;
  std::uint8_t camera = 0;  // 0: screen content
};

class H264Encoder {
 public:
  H264Encoder(H264Encoder&&) noexcept;
  H264Encoder& operator=(H264Encoder&&) noexcept;
  ~H264Encoder();

  struct Impl;

 private:
  explicit H264Encoder(std::unique_ptr<Impl> impl);
  friend Result<H264Encoder> create_h264_encoder(const H264Params& params);
  friend EncodeResult h264_encode_frame(H264Encoder& encoder, const I420Picture& picture, bool idr,
                                        std::uint64_t timestamp_ms);
  std::unique_ptr<Impl> impl_;
};

Result<H264Encoder> create_h264_encoder(const H264Params& params);
// Threads, and as many slices, the encoder takes for a picture: one for small pictures, up to
// four (never more than the processors) from 1280 × 720 up, where one thread cannot keep pace.
int h264_threads(std::uint32_t width, std::uint32_t height, unsigned processors);
EncodeResult h264_encode_frame(H264Encoder& encoder, const I420Picture& picture, bool idr,
                               std::uint64_t timestamp_ms);

class Av1Encoder;
class JpegEncoder;

struct H264Variant {
  I420Converter converter;
  H264Encoder encoder;
};

// One of three variants; the AV1 variant may turn itself into the H.264 variant.
class Encoder {
 public:
  using Variant = std::variant<std::unique_ptr<H264Variant>, std::unique_ptr<Av1Encoder>,
                               std::unique_ptr<JpegEncoder>>;
  explicit Encoder(Variant v);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  Codec codec() const;
  // "openh264", "libaom" or "jpeg".
  std::string_view name() const;
  std::chrono::nanoseconds last_convert_time() const;
  // The JPEG variant's budget ran dry on its last attempt.
  bool jpeg_starved() const;

  Variant& variant() { return v_; }

 private:
  Variant v_;
};

// The frame rates the encoders take.
inline std::uint32_t clamp_fps(std::uint32_t fps) { return std::clamp<std::uint32_t>(fps, 1, 120); }

// `layers` is already clamped to 1..4.
Result<Encoder> new_encoder(std::uint32_t fps, std::uint32_t kbps, std::uint32_t max_width,
                            std::uint8_t layers, Codec codec);

// Capture thread only. A picture that is not BGRA fails with every variant, and never makes the
// AV1 variant give way to H.264.
EncodeResult encode_picture(Encoder& encoder, const Picture& picture, bool key_wanted,
                            std::uint64_t timestamp_ms, bool codec_auto, bool unchanged);

}  // namespace vq::desktop
