// The viewer's decode thread: encoded pictures from the DecodeQueue become RGBA pictures in the
// FrameSlot. H.264 on OpenH264, JPEG on libjpeg-turbo, and the I420 → RGBA conversions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "tolva-ffi/viewer_state.hpp"
#include "vq-net/error.hpp"

class ISVCDecoder;

namespace tolva::ffi {

// ---- I420 → RGBA --------------------------------------------------------------------------------

// One 8-bit I420 picture borrowed from a decoder; the chroma planes are ceil(width / 2) ×
// ceil(height / 2).
struct I420Planes {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t u_stride = 0;
  std::size_t v_stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// BT.601, luma in the limited range 16..235; each channel clamped to 0..255, then truncated.
// The H.264 path computes it in single precision.
inline Rgb yuv_to_rgb_float(int y, int u, int v) {
  const float l = static_cast<float>(y - 16) * 1.1643835f;
  const float cu = static_cast<float>(u - 128);
  const float cv = static_cast<float>(v - 128);
  const auto clamp = [](float x) {
    return static_cast<std::uint8_t>(x < 0.0f ? 0.0f : (x > 255.0f ? 255.0f : x));
  };
  return {clamp(l + 1.5960267f * cv), clamp(l - 0.39176223f * cu - 0.81296754f * cv),
          clamp(l + 2.017232f * cu)};
}

// The same matrix with 13 fractional bits (the AV1 path); a channel may differ from the float
// rule by one step.
namespace fixed13 {
inline constexpr int y = 9539;    // 1.1643835
inline constexpr int rv = 13075;  // 1.5960267
inline constexpr int gu = 3209;   // 0.39176223
inline constexpr int gv = 6660;   // 0.81296754
inline constexpr int bu = 16525;  // 2.017232
}  // namespace fixed13

inline Rgb yuv_to_rgb_fixed(int y, int u, int v) {
  const int l = (y - 16) * fixed13::y;
  const int cu = u - 128;
  const int cv = v - 128;
  const auto clamp = [](int x) {
    x >>= 13;
    return static_cast<std::uint8_t>(x < 0 ? 0 : (x > 255 ? 255 : x));
  };
  return {clamp(l + fixed13::rv * cv), clamp(l - fixed13::gu * cu - fixed13::gv * cv),
          clamp(l + fixed13::bu * cu)};
}

// `rgba` holds width × height × 4 bytes, rows packed, alpha 255. The *_scalar forms go pixel by
// pixel through the functions above; the others work two rows at a time in vector registers.
// The decode thread converts H.264 pictures with the fixed-point form too: it is within one step
// of the float rule and much faster.
void i420_to_rgba_float_scalar(const I420Planes& planes, std::uint8_t* rgba);
void i420_to_rgba_float(const I420Planes& planes, std::uint8_t* rgba);
void i420_to_rgba_fixed_scalar(const I420Planes& planes, std::uint8_t* rgba);
// Fails, writing nothing, for a picture without planes or without pixels.
vq::Result<void> i420_to_rgba_fixed(const I420Planes& planes, std::uint8_t* rgba);

// ---- pictures that change in places -------------------------------------------------------------

// A desktop's stream changes a few places of each picture. This keeps the last picture's planes
// and, per tile of 32 × 16 pixels, the number of the picture in which the tile last changed, so
// that a buffer still holding an earlier picture of the sequence only needs the tiles changed
// since; the pixels are those of i420_to_rgba_fixed.
class I420Tiles {
 public:
  static constexpr std::uint32_t kTileWidth = 32;
  static constexpr std::uint32_t kTileHeight = 16;

  // Compares the picture with the last one noted and keeps a copy of its planes; returns its
  // number (from 1). After a change of size every tile counts as changed.
  std::uint64_t note(const I420Planes& planes);

  // Converts into `rgba` the tiles that changed after picture `held`, the one `rgba` holds (0:
  // none of this sequence, so every tile). `planes` is the picture noted last. Fails as
  // i420_to_rgba_fixed does, writing nothing.
  vq::Result<void> to_rgba(const I420Planes& planes, std::uint8_t* rgba, std::uint64_t held) const;

 private:
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint64_t count_ = 0;
  std::vector<std::uint64_t> changed_;
  std::vector<char> marks_;              // one band's tiles while comparing
  std::vector<std::uint8_t> y_, u_, v_;  // rows packed
};

// ---- H.264 --------------------------------------------------------------------------------------

class H264Decoder {
 public:
  H264Decoder(H264Decoder&&) noexcept;
  H264Decoder& operator=(H264Decoder&&) noexcept;
  ~H264Decoder();

 private:
  explicit H264Decoder(ISVCDecoder* decoder) : decoder_(decoder) {}
  friend vq::Result<H264Decoder> create_h264_decoder();
  friend vq::Result<std::optional<I420Planes>> decode_h264_picture(
      H264Decoder& decoder, std::span<const std::uint8_t> picture);

  ISVCDecoder* decoder_ = nullptr;
};

// Quiet, no threads of its own, no error concealment.
vq::Result<H264Decoder> create_h264_decoder();

// One access unit without frame delay; when that shows nothing, one frame the decoder still
// holds. Nothing when there is no picture yet; the error is the decoder's state code. The planes
// stay valid until the next call.
vq::Result<std::optional<I420Planes>> decode_h264_picture(H264Decoder& decoder,
                                                          std::span<const std::uint8_t> picture);

// ---- JPEG ---------------------------------------------------------------------------------------

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The handle is made on first use, so that a view without JPEG pictures never opens one, and
// made anew after a failed picture.
class JpegDecoder {
 public:
  JpegDecoder() = default;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder();

 private:
  friend vq::Result<PictureSize> decode_jpeg_picture(JpegDecoder& decoder,
                                                     std::span<const std::uint8_t> picture,
                                                     std::vector<std::uint8_t>& rgba);
  void* handle_ = nullptr;
};

inline bool is_jpeg(std::span<const std::uint8_t> picture) {
  return picture.size() >= 3 && picture[0] == 0xFF && picture[1] == 0xD8 && picture[2] == 0xFF;
}

// Resizes `rgba` to the picture and decodes into it (the JFIF YCbCr rule). Errors: "JPEG
// 帧头解不开：…", "JPEG 帧没有大小", "JPEG 帧解不开：…".
vq::Result<PictureSize> decode_jpeg_picture(JpegDecoder& decoder,
                                            std::span<const std::uint8_t> picture,
                                            std::vector<std::uint8_t>& rgba);

// ---- the thread ---------------------------------------------------------------------------------

struct DecodeThreadInputs {
  DecodeQueue::Receiver queue;
  std::shared_ptr<FrameSlot> slot;
  std::shared_ptr<ViewerStatus> status;
  OutQueue::Sender out;
  std::shared_ptr<std::atomic<std::uint64_t>> pending;
};

// Takes pictures until the queue is closed and empty; ends at once when no H.264 decoder can be
// made. Lowers `pending` by one for every message, skipped ones included.
void viewer_decode_thread(DecodeThreadInputs in);

// The thread "tolva-viewer"; the error is the start error's text.
vq::Result<std::thread> start_decode_thread(DecodeThreadInputs in);

}  // namespace tolva::ffi
