// A generated desktop for tests and benchmarks: still windows with text-like rows, a sliding
// window and a ticking area, so that encoders see both still and moving content.
#include <algorithm>
#include <cstring>
#include <vector>

#include "vq-desktop/capture.hpp"

namespace vq::desktop {
namespace {

std::uint32_t mix(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}

std::uint32_t bgrx(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return std::uint32_t{b} | (std::uint32_t{g} << 8) | (std::uint32_t{r} << 16) | 0xff000000U;
}

class SyntheticCapture final : public CaptureBackend {
 public:
  explicit SyntheticCapture(const SyntheticOptions& o)
      : opt_(o),
        stride_(o.width * 4 + o.stride_pad),
        base_(stride_ * o.height),
        frame_(stride_ * o.height) {
    paint_background();
    // A few still windows full of "text".
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t w = opt_.width * (3 + i) / 10, h = opt_.height * (3 + i % 2) / 8;
      std::size_t x = opt_.width * (1 + 2 * i) / 12, y = opt_.height * (1 + i) / 9;
      paint_window(base_, x, y, w, h, static_cast<std::uint32_t>(i));
    }
    frame_ = base_;
  }

  Result<Picture> grab() override {
    ++grabs_;
    if (opt_.fail_after != 0 && grabs_ > opt_.fail_after) {
      return Error::msg("合成画面出错");
    }
    if (opt_.moving) step();
    Picture p;
    p.data = frame_.data();
    p.len = frame_.size();
    p.width = opt_.width;
    p.height = opt_.height;
    p.stride = stride_;
    return p;
  }

  std::string_view name() const override { return "synthetic"; }

 private:
  std::uint32_t* row(std::vector<std::uint8_t>& buf, std::size_t y) {
    return reinterpret_cast<std::uint32_t*>(buf.data() + y * stride_);
  }

  void paint_background() {
    for (std::size_t y = 0; y < opt_.height; ++y) {
      std::uint32_t* r = row(base_, y);
      auto g = static_cast<std::uint8_t>(40 + 80 * y / std::max<std::size_t>(opt_.height, 1));
      for (std::size_t x = 0; x < opt_.width; ++x) {
        r[x] = bgrx(20, g, static_cast<std::uint8_t>(90 + 60 * x / opt_.width));
      }
    }
  }

  void fill(std::vector<std::uint8_t>& buf, std::size_t x, std::size_t y, std::size_t w,
            std::size_t h, std::uint32_t px) {
    std::size_t x1 = std::min(x + w, opt_.width), y1 = std::min(y + h, opt_.height);
    for (std::size_t yy = y; yy < y1; ++yy) std::fill(row(buf, yy) + x, row(buf, yy) + x1, px);
  }

  void paint_window(std::vector<std::uint8_t>& buf, std::size_t x, std::size_t y, std::size_t w,
                    std::size_t h, std::uint32_t seed) {
    if (x >= opt_.width || y >= opt_.height) return;
    fill(buf, x, y, w, h, bgrx(245, 245, 245));
    fill(buf, x, y, w, 24, bgrx(50, 90, static_cast<std::uint8_t>(150 + seed * 20)));
    std::size_t x1 = std::min(x + w, opt_.width), y1 = std::min(y + h, opt_.height);
    // Glyphs of 7×11 pixels in cells of 8×16, lines ending at a pseudo-random length.
    for (std::size_t line = 0; y + 32 + line * 16 + 11 < y1; ++line) {
      std::size_t len = 20 + mix(seed * 977 + static_cast<std::uint32_t>(line)) % 80;
      for (std::size_t c = 0; c < len && x + 8 + c * 8 + 7 < x1; ++c) {
        std::uint32_t glyph = mix(seed * 131 + static_cast<std::uint32_t>(line * 4099 + c));
        if (glyph % 7 == 0) continue;  // a space
        for (std::size_t gy = 0; gy < 11; ++gy) {
          std::uint32_t* r = row(buf, y + 32 + line * 16 + gy);
          for (std::size_t gx = 0; gx < 7; ++gx) {
            if ((glyph >> ((gy * 3 + gx) % 29)) & 1) r[x + 8 + c * 8 + gx] = bgrx(30, 30, 30);
          }
        }
      }
    }
  }

  void restore(std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
    std::size_t x1 = std::min(x + w, opt_.width), y1 = std::min(y + h, opt_.height);
    for (std::size_t yy = y; yy < y1; ++yy) {
      std::memcpy(row(frame_, yy) + x, row(base_, yy) + x, (x1 - x) * 4);
    }
  }

  void step() {
    std::size_t w = std::max<std::size_t>(opt_.width / 5, 1);
    std::size_t h = std::max<std::size_t>(opt_.height / 4, 1);
    restore(win_x_, win_y_, w, h);
    // Slides right by 8 pixels a grab and wraps.
    std::size_t span = opt_.width > w ? opt_.width - w : 1;
    win_x_ = (grabs_ * 8) % span;
    win_y_ = opt_.height / 2;
    paint_window(frame_, win_x_, win_y_, w, h, 7 + static_cast<std::uint32_t>(grabs_ % 3));
    // A clock-like area that changes on every grab.
    std::size_t cw = std::min<std::size_t>(64, opt_.width),
                ch = std::min<std::size_t>(16, opt_.height);
    auto v = static_cast<std::uint8_t>(grabs_ * 37);
    fill(frame_, opt_.width - cw, opt_.height - ch, cw, ch, bgrx(v, 255 - v, 128));
  }

  SyntheticOptions opt_;
  std::size_t stride_;
  std::vector<std::uint8_t> base_;
  std::vector<std::uint8_t> frame_;
  std::uint64_t grabs_ = 0;
  std::size_t win_x_ = 0;
  std::size_t win_y_ = 0;
};

}  // namespace

CaptureBackendPtr open_synthetic_capture(const SyntheticOptions& options) {
  return std::make_unique<SyntheticCapture>(options);
}

}  // namespace vq::desktop
