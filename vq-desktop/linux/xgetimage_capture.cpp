// XGetImage screen capture: every picture goes through the X socket. The fallback for servers on
// another machine or without MIT-SHM; it keeps the last picture and warns when a copy fails.
#include <memory>

#include <spdlog/spdlog.h>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/capture_state.hpp"
#include "vq-desktop/linux/x11_screen.hpp"

namespace vq::desktop {
namespace {

class XGetImageCapture final : public CaptureBackend {
 public:
  explicit XGetImageCapture(x11::X11Screen screen) : screen_(std::move(screen)) {}

  // Fails only when no picture was ever copied.
  Result<void> copy() {
    auto img = x11::get_image(screen_.dpy(), screen_.monitor());
    if (!img) return img.error();
    img_ = std::move(*img);
    return {};
  }

  Result<Picture> grab() override {
    screen_.recheck_display();
    if (auto ok = copy(); !ok) {
      if (!img_) return ok.error();
      limiter_.warn(ok.error().context("X11 抓屏").text());
    }
    return x11::picture_of(img_.get());
  }

  std::string_view name() const override { return "x11"; }
  std::size_t width() const { return static_cast<std::size_t>(img_->width); }
  std::size_t height() const { return static_cast<std::size_t>(img_->height); }

 private:
  x11::X11Screen screen_;
  x11::ImagePtr img_;
  WarnLimiter limiter_;
};

}  // namespace

CaptureOpen open_xgetimage_backend(std::string_view text, const Monitor& m) {
  auto dpy = x11::connect();
  if (!dpy) return CaptureOpenError{CaptureFailure::fatal, dpy.error()};
  auto cap =
      std::make_unique<XGetImageCapture>(x11::X11Screen(std::move(*dpy), std::string(text), m));
  if (auto ok = cap->copy(); !ok) return CaptureOpenError{CaptureFailure::unavailable, ok.error()};
  spdlog::info("显示器 {}：{}×{}，XGetImage", m.device_name, cap->width(), cap->height());
  return CaptureBackendPtr(std::move(cap));
}

}  // namespace vq::desktop
