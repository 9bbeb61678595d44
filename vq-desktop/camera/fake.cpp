// The synthetic camera: pictures drawn on the camera thread at their own pace, without catching
// up after a slow consumer.
#include "vq-desktop/camera/fake.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vq-desktop/wire.hpp"
#include "vq-net/text.hpp"

namespace vq::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Draws synthetic I420 pictures and hands them out through the camera source interface. The
// constructor fixes the size, the pattern and the first due time; each next_frame call then waits
// for that time, moves it on, and draws into a buffer that is reused. A picture depends only on
// its arguments, the running count among them, so the square's position and the counter cells
// follow from the picture number. The frame rate has to be at least 1, which open_fake_camera
// ensures by clamping.
struct Colour {
  std::uint8_t y, u, v;
};
constexpr Colour kPatterns[3] = {{70, 190, 110}, {130, 80, 70}, {80, 100, 210}};

class FakeCamera final : public CameraSource {
 public:
  FakeCamera(const CameraInfo& device, std::uint32_t width, std::uint32_t fps)
      : id_(device.id), name_(device.name), pattern_(fake_camera_pattern(device.id)), fps_(fps) {
    // Scales 640x480 down and never up. Sides are cut to even numbers of at least 16: width 320
    // gives 320x240, and width 100 gives 100x75, cut to 100x74.
    const double x = std::min(width / 640.0, 1.0);
    auto side = [x](double full) {
      auto v = static_cast<std::uint32_t>(full * x);
      if (v < 17) v = 16;
      return v & ~1u;
    };
    width_ = side(640);
    height_ = side(480);
    buf_.assign(std::size_t{width_} * height_ * 3 / 2, 0);
    due_ = Clock::now();
  }

  Result<std::optional<CameraFrame>> next_frame(std::chrono::milliseconds timeout) override {
    Clock::time_point now = Clock::now();
    if (due_ > now) {
      // The next picture lies beyond this call's timeout: use up the timeout and report no frame,
      // leaving due_ as it is.
      if (due_ - now > timeout) {
        std::this_thread::sleep_for(timeout);
        return std::optional<CameraFrame>();
      }
      std::this_thread::sleep_until(due_);
      now = Clock::now();
    }
    due_ += std::chrono::nanoseconds(1'000'000'000 / fps_);
    // Drops missed pictures: at 30 per second a caller 100 ms late finds the new due time still in
    // the past, so it is set to now and one picture, not three, is due at once.
    if (due_ <= now) due_ = now;
    ++count_;
    draw_fake_picture(buf_, width_, height_, pattern_, count_, fps_);
    CameraFrame f;
    f.layout = CameraLayout::i420;
    f.data = buf_;
    f.stride = width_;
    f.width = width_;
    f.height = height_;
    f.captured_us = unix_time_us();
    return std::optional<CameraFrame>(f);
  }

  CameraDescription describe() const override {
    return {id_, name_, "fake", "i420", width_, height_, fps_};
  }
  Orientation orientation() const override { return {0, true}; }
  std::optional<std::string> pause_reason() const override { return std::nullopt; }

 private:
  std::string id_;
  std::string name_;
  std::uint32_t pattern_;
  std::uint32_t fps_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::vector<std::uint8_t> buf_;
  Clock::time_point due_;
  std::uint64_t count_ = 0;
};

}  // namespace

std::optional<std::uint32_t> parse_fake_camera_count(std::string_view value) {
  const auto n = parse_camera_number(vq::trim_white(value));
  if (!n || *n == 0) return std::nullopt;
  // Capped in 64 bits before the narrowing, so a huge number becomes 8 and does not wrap.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*n, 8));
}

std::optional<std::uint32_t> fake_camera_count() {
  const char* v = std::getenv("VQ_CAMERA_FAKE");
  if (v == nullptr) return std::nullopt;
  return parse_fake_camera_count(v);
}

std::uint32_t fake_camera_pattern(std::string_view id) {
  constexpr std::string_view prefix = "fake:";
  if (!id.starts_with(prefix) || id.size() == prefix.size()) return 0;
  const auto n = parse_camera_number(id.substr(prefix.size()));
  // "fake:4" gives 4 % 3 = 1.
  return n ? static_cast<std::uint32_t>(*n % 3) : 0;
}

void draw_fake_picture(std::span<std::uint8_t> buf, std::uint32_t width, std::uint32_t height,
                       std::uint32_t pattern, std::uint64_t count, std::uint32_t fps) {
  const Colour c = kPatterns[pattern % 3];
  const std::size_t w = width, h = height, cw = w / 2, ch = h / 2;
  std::uint8_t* Y = buf.data();
  std::uint8_t* U = Y + w * h;
  std::uint8_t* V = U + cw * ch;
  for (std::size_t r = 0; r < h; ++r) {
    // Brightens by up to 39 steps from top to bottom: a base of 130 ends at 169.
    const std::size_t v = c.y + 40 * r / h;
    std::memset(Y + r * w, static_cast<int>(std::min<std::size_t>(v, 255)), w);
  }
  std::memset(U, c.u, cw * ch);
  std::memset(V, c.v, cw * ch);

  const std::size_t n = h / 4;
  // At least 1, because it is the divisor of the modulo below.
  const std::uint64_t span = w > n ? w - n : 1;
  const std::uint64_t rate = std::max<std::uint32_t>(fps, 1);
  // One picture width in four seconds, wrapping before the right edge: at 640x480 and 30 per
  // second, picture 30 has the square at 160, and picture 98 would reach 522 and wraps at 520 to
  // 2.
  const std::size_t x = static_cast<std::size_t>(w * count / (4 * rate) % span);
  const std::size_t y0 = h / 2 - h / 8;
  for (std::size_t r = y0; r < y0 + n; ++r) std::memset(Y + r * w + x, 235, n);
  for (std::size_t r = y0 / 2; r < (y0 + n) / 2; ++r) {
    // Halves both ends and subtracts, so the grey chroma follows the square at odd x too.
    std::memset(U + r * cw + x / 2, 128, (x + n) / 2 - x / 2);
    std::memset(V + r * cw + x / 2, 128, (x + n) / 2 - x / 2);
  }

  const std::size_t cell0 = w / 40 >= 5 ? w / 40 : 4;
  const std::size_t H = cell0 & ~std::size_t{1};
  for (std::size_t i = 0; i < 16; ++i) {
    // Cell i ends at H * (i + 2), so a narrow picture simply shows fewer bits: at width 16, H is 4
    // and three cells fit.
    if (H * (i + 2) > w) break;
    // The lowest bit is leftmost: count 5 lights cells 0 and 2.
    const int value = (count >> i) & 1 ? 235 : 16;
    for (std::size_t r = H; r < 2 * H; ++r) std::memset(Y + r * w + H * (i + 1), value, H);
  }
}

CameraSourcePtr open_fake_camera(const CameraInfo& device, std::uint32_t width, std::uint32_t fps) {
  return std::make_unique<FakeCamera>(device, width, std::clamp<std::uint32_t>(fps, 1, 30));
}

}  // namespace vq::desktop
