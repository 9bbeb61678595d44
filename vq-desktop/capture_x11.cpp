// X11 screen capture. MIT-SHM copies straight into shared memory; XGetImage goes through the
// socket and is the fallback for remote servers or servers without the extension. Neither
// backend fails during capture: a failed copy keeps the last picture and warns, rate-limited.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/displays.hpp"
#include "vq-desktop/screen_capture.hpp"
#include "vq-desktop/x11_util.hpp"

namespace vq::desktop {
namespace {

using Clock = std::chrono::steady_clock;

class WarnLimiter {
 public:
  void warn(const std::string& text) {
    auto now = Clock::now();
    if (last_ && now - *last_ < std::chrono::seconds(30)) return;
    last_ = now;
    spdlog::warn("{}", text);
  }

 private:
  std::optional<Clock::time_point> last_;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

Result<DisplayPtr> connect() {
  init_xlib();
  DisplayPtr dpy(XOpenDisplay(nullptr));
  if (!dpy) return Error::msg(fmt::format("连不上 X 显示 {}", XDisplayName(nullptr)));
  return dpy;
}

// Only the usual 32-bit little-endian true-colour layout maps onto a Picture without a pass.
Result<void> check_format(const XImage* img) {
  if (img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->green_mask != 0xff00 ||
      img->blue_mask != 0xff || img->byte_order != LSBFirst)
    return Error::msg(fmt::format("X 的像素格式不支持（{} 位，红 {:#x}）", img->bits_per_pixel,
                                  img->red_mask));
  return {};
}

std::size_t width_of(const Monitor& m) { return static_cast<std::size_t>(std::max(m.right - m.left, 1)); }
std::size_t height_of(const Monitor& m) { return static_cast<std::size_t>(std::max(m.bottom - m.top, 1)); }

// Shared by both backends: follows the display once a second, keeps the last picture.
class X11CaptureBase : public CaptureBackend {
 protected:
  X11CaptureBase(DisplayPtr dpy, std::string text, Monitor m)
      : dpy_(std::move(dpy)), text_(std::move(text)), monitor_(std::move(m)), checked_(Clock::now()) {}

  // True when the display changed size and the copy target must be made again.
  bool recheck_display() {
    auto now = Clock::now();
    if (now - checked_ < std::chrono::seconds(1)) return false;
    checked_ = now;
    auto found = find_display(text_);
    if (!found) return false;
    bool resized = width_of(*found) != width_of(monitor_) || height_of(*found) != height_of(monitor_);
    monitor_ = *found;
    if (resized)
      spdlog::info("显示器 {} 大小变了：{}×{}", monitor_.device_name, width_of(monitor_), height_of(monitor_));
    return resized;
  }

  Picture picture_of(const XImage* img) const {
    Picture p;
    p.data = reinterpret_cast<const std::uint8_t*>(img->data);
    p.width = static_cast<std::size_t>(img->width);
    p.height = static_cast<std::size_t>(img->height);
    p.stride = static_cast<std::size_t>(img->bytes_per_line);
    p.len = p.stride * p.height;
    return p;
  }

  DisplayPtr dpy_;
  std::string text_;
  Monitor monitor_;
  Clock::time_point checked_;
  WarnLimiter limiter_;
};

class XShmCapture final : public X11CaptureBase {
 public:
  XShmCapture(DisplayPtr dpy, std::string text, Monitor m)
      : X11CaptureBase(std::move(dpy), std::move(text), std::move(m)) {}
  ~XShmCapture() override { release(); }

  Result<void> create() {
    release();
    Display* d = dpy_.get();
    int scr = DefaultScreen(d);
    img_ = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)),
                           ZPixmap, nullptr, &shm_, static_cast<unsigned>(width_of(monitor_)),
                           static_cast<unsigned>(height_of(monitor_)));
    if (img_ == nullptr) return Error::msg("XShmCreateImage 失败");
    if (auto ok = check_format(img_); !ok) return ok.error();
    shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * img_->height,
                        IPC_CREAT | 0600);
    if (shm_.shmid < 0) return Error::msg(fmt::format("shmget 失败：{}", std::strerror(errno)));
    shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
    if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
      shm_.shmaddr = img_->data = nullptr;
      return Error::msg(fmt::format("shmat 失败：{}", std::strerror(errno)));
    }
    shm_.readOnly = False;
    take_x_error();
    bool attached = XShmAttach(d, &shm_) != 0;
    XSync(d, False);
    // Marked for removal now, so nothing is left behind if the process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached || take_x_error() != 0)
      return Error::msg("XShmAttach 失败（X 服务器在别的机器上？）");
    attached_ = true;
    // The first copy proves the server can write into the segment.
    if (!XShmGetImage(d, DefaultRootWindow(d), img_, monitor_.left, monitor_.top, AllPlanes))
      return Error::msg("XShmGetImage 失败");
    return {};
  }

  Result<Picture> grab() override {
    if (recheck_display()) {
      if (auto ok = create(); !ok) return ok.error();
    }
    Display* d = dpy_.get();
    if (!XShmGetImage(d, DefaultRootWindow(d), img_, monitor_.left, monitor_.top, AllPlanes))
      limiter_.warn("XShm 抓屏失败，先用上一张");
    return picture_of(img_);
  }

  std::string_view name() const override { return "xshm"; }
  std::size_t width() const { return static_cast<std::size_t>(img_->width); }
  std::size_t height() const { return static_cast<std::size_t>(img_->height); }

 private:
  void release() {
    if (attached_) {
      XShmDetach(dpy_.get(), &shm_);
      XSync(dpy_.get(), False);
      attached_ = false;
    }
    if (shm_.shmaddr != nullptr) shmdt(shm_.shmaddr);
    shm_ = {};
    if (img_ != nullptr) {
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
  }

  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
};

class XGetImageCapture final : public X11CaptureBase {
 public:
  XGetImageCapture(DisplayPtr dpy, std::string text, Monitor m)
      : X11CaptureBase(std::move(dpy), std::move(text), std::move(m)) {}
  ~XGetImageCapture() override {
    if (img_ != nullptr) XDestroyImage(img_);
  }

  // Fails only when no picture was ever copied.
  Result<void> copy() {
    Display* d = dpy_.get();
    XImage* img = XGetImage(d, DefaultRootWindow(d), monitor_.left, monitor_.top,
                            static_cast<unsigned>(width_of(monitor_)),
                            static_cast<unsigned>(height_of(monitor_)), AllPlanes, ZPixmap);
    if (img == nullptr) return Error::msg("XGetImage 失败");
    if (auto ok = check_format(img); !ok) {
      XDestroyImage(img);
      return ok.error();
    }
    if (img_ != nullptr) XDestroyImage(img_);
    img_ = img;
    return {};
  }

  Result<Picture> grab() override {
    recheck_display();
    if (auto ok = copy(); !ok) {
      if (img_ == nullptr) return ok.error();
      limiter_.warn(fmt::format("X11 抓屏：{}", ok.error().text()));
    }
    return picture_of(img_);
  }

  std::string_view name() const override { return "x11"; }
  std::size_t width() const { return static_cast<std::size_t>(img_->width); }
  std::size_t height() const { return static_cast<std::size_t>(img_->height); }

 private:
  XImage* img_ = nullptr;
};

Result<CaptureBackendPtr> open_xgetimage(DisplayPtr dpy, std::string_view text, const Monitor& m) {
  auto cap = std::make_unique<XGetImageCapture>(std::move(dpy), std::string(text), m);
  if (auto ok = cap->copy(); !ok) return ok.error();
  spdlog::info("显示器 {}：{}×{}，XGetImage", m.device_name, cap->width(), cap->height());
  return CaptureBackendPtr(std::move(cap));
}

}  // namespace

Result<CaptureBackendPtr> open_screen_capture(std::string_view display) {
  auto m = find_display(display);
  if (!m) return m.error();
  auto dpy = connect();
  if (!dpy) return dpy.error();
  int major = 0, minor = 0;
  Bool pixmaps = False;
  if (XShmQueryVersion(dpy->get(), &major, &minor, &pixmaps)) {
    auto cap = std::make_unique<XShmCapture>(std::move(*dpy), std::string(display), *m);
    if (auto ok = cap->create(); ok) {
      spdlog::info("显示器 {}：{}×{}，XShm", m->device_name, cap->width(), cap->height());
      return CaptureBackendPtr(std::move(cap));
    } else {
      spdlog::warn("显示器 {} 用不了 XShm（{}），退回 XGetImage", m->device_name, ok.error().text());
    }
    // The failed backend took the connection with it.
    auto again = connect();
    if (!again) return again.error();
    return open_xgetimage(std::move(*again), display, *m);
  }
  spdlog::warn("显示器 {} 用不了 XShm（X 服务器没有 MIT-SHM），退回 XGetImage", m->device_name);
  return open_xgetimage(std::move(*dpy), display, *m);
}

Result<CaptureBackendPtr> open_xgetimage_capture(std::string_view display) {
  auto m = find_display(display);
  if (!m) return m.error();
  auto dpy = connect();
  if (!dpy) return dpy.error();
  return open_xgetimage(std::move(*dpy), display, *m);
}

Result<RgbImage> grab_screenshot(std::string_view display) {
  auto cap = open_screen_capture(display);
  if (!cap) return cap.error();
  auto pic = (*cap)->grab();
  if (!pic) return pic.error();
  return bgra_to_rgb(*pic);
}

}  // namespace vq::desktop
