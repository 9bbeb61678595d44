// Pictures in formats other than BGRA: every encoder refuses them by name instead of reading
// their bytes as BGRA pixels, and the capture pipeline stops on them.
#include "vq-desktop/capture.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-desktop/encode.hpp"
#include "vq-desktop/pipeline.hpp"

namespace vq::desktop {
namespace {

constexpr std::size_t kWidth = 64, kHeight = 48;

// Enough bytes for a BGRA reading of the same size, so a missing check shows as a frame.
struct OtherPicture {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kWidth * kHeight * 4, 0x80);
  Picture view(PixelFormat f) const {
    return {.data = bytes.data(),
            .len = bytes.size(),
            .width = kWidth,
            .height = kHeight,
            .stride = kWidth * 4,
            .format = f};
  }
};

struct FormatCase {
  PixelFormat format;
  const char* error;
};
constexpr FormatCase kOtherFormats[] = {
    {PixelFormat::yuyv, "画面是 YUYV 格式，这里只收 BGRA"},
    {PixelFormat::mjpeg, "画面是 MJPEG 格式，这里只收 BGRA"},
    {PixelFormat::nv12, "画面是 NV12 格式，这里只收 BGRA"},
};

TEST(PixelFormat, EveryEncoderRefusesPicturesThatAreNotBgra) {
  const OtherPicture other;
  for (Codec codec : {Codec::h264, Codec::av1, Codec::jpeg}) {
    for (const FormatCase& c : kOtherFormats) {
      SCOPED_TRACE(c.error);
      SCOPED_TRACE(static_cast<int>(codec));
      auto enc = new_encoder(15, 500, 0, 1, codec);
      ASSERT_TRUE(enc) << enc.error().text();
      EncodeResult r = encode_picture(*enc, other.view(c.format), true, 0, true, false);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      EXPECT_EQ(enc->codec(), codec);  // not a reason to change encoders
    }
  }
}

TEST(PixelFormat, BgraPassesTheCheck) {
  const OtherPicture bgra;
  EXPECT_TRUE(require_bgra(bgra.view(PixelFormat::bgra)));
  auto enc = new_encoder(15, 500, 0, 1, Codec::jpeg);
  ASSERT_TRUE(enc);
  EncodeResult r = encode_picture(*enc, bgra.view(PixelFormat::bgra), true, 0, false, false);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->has_value());
}

// A source that delivers camera pictures.
class OtherFormatCapture final : public CaptureBackend {
 public:
  explicit OtherFormatCapture(PixelFormat f) : format_(f) {}
  Result<Picture> grab() override { return picture_.view(format_); }
  std::string_view name() const override { return "camera"; }

 private:
  PixelFormat format_;
  OtherPicture picture_;
};

TEST(PixelFormat, ThePipelineStopsOnAPictureItCannotRead) {
  for (const FormatCase& c : kOtherFormats) {
    SCOPED_TRACE(c.error);
    CaptureConfig cfg;
    cfg.fps = 120;
    auto started = start_capture(cfg, [&c](const std::string&) -> Result<CaptureBackendPtr> {
      return CaptureBackendPtr(std::make_unique<OtherFormatCapture>(c.format));
    });
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE(started->frames.receive_for(std::chrono::seconds(30)));
    EXPECT_TRUE(started->frames.ended());
    stop_capture(started->handle);
  }
}

}  // namespace
}  // namespace vq::desktop
