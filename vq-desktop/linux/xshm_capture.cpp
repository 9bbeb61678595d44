// X11 screen capture. MIT-SHM copies straight into shared memory; XGetImage goes through the
// socket and is the fallback for remote servers or servers without the extension. Neither
// backend fails during capture: the shared-memory one recovers on its own (see capture_state)
// and keeps the last picture meanwhile; the XGetImage one keeps the last picture and warns.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/capture_state.hpp"
#include "vq-desktop/desktop.hpp"
#include "vq-desktop/displays.hpp"
#include "vq-desktop/linux/x11_util.hpp"
#include "vq-desktop/screen_capture.hpp"

namespace vq::desktop {
namespace {

using Clock = std::chrono::steady_clock;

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
    return Error::msg(
        fmt::format("X 的像素格式不支持（{} 位，红 {:#x}）", img->bits_per_pixel, img->red_mask));
  return {};
}

std::size_t width_of(const Monitor& m) {
  return static_cast<std::size_t>(std::max(m.right - m.left, 1));
}
std::size_t height_of(const Monitor& m) {
  return static_cast<std::size_t>(std::max(m.bottom - m.top, 1));
}

Picture picture_of(const XImage* img) {
  Picture p;
  p.data = reinterpret_cast<const std::uint8_t*>(img->data);
  p.width = static_cast<std::size_t>(img->width);
  p.height = static_cast<std::size_t>(img->height);
  p.stride = static_cast<std::size_t>(img->bytes_per_line);
  p.len = p.stride * p.height;
  return p;
}

struct ImageDestroyer {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// One XGetImage copy of the display's rectangle.
Result<ImagePtr> get_image(Display* d, const Monitor& m) {
  ImagePtr img(XGetImage(d, DefaultRootWindow(d), m.left, m.top, static_cast<unsigned>(width_of(m)),
                         static_cast<unsigned>(height_of(m)), AllPlanes, ZPixmap));
  if (!img) return Error::msg("XGetImage 失败");
  if (auto ok = check_format(img.get()); !ok) return ok.error();
  return img;
}

// One connection to the X server showing a display; follows the display once a second.
class X11Screen {
 public:
  X11Screen(DisplayPtr dpy, std::string text, Monitor m)
      : dpy_(std::move(dpy)),
        text_(std::move(text)),
        monitor_(std::move(m)),
        checked_(Clock::now()) {}

  // True when the display changed size and the copy target must be made again.
  bool recheck_display() {
    auto now = Clock::now();
    if (now - checked_ < std::chrono::seconds(1)) return false;
    checked_ = now;
    auto found = find_display(text_);
    if (!found) return false;
    bool resized =
        width_of(*found) != width_of(monitor_) || height_of(*found) != height_of(monitor_);
    monitor_ = *found;
    if (resized)
      spdlog::info("显示器 {} 大小变了：{}×{}", monitor_.device_name, width_of(monitor_),
                   height_of(monitor_));
    return resized;
  }

  Display* dpy() const { return dpy_.get(); }
  const std::string& text() const { return text_; }
  const Monitor& monitor() const { return monitor_; }
  void set_monitor(Monitor m) { monitor_ = std::move(m); }

 private:
  DisplayPtr dpy_;
  std::string text_;
  Monitor monitor_;
  Clock::time_point checked_;
};

// The fast path: a shared-memory segment the server copies the screen into.
class XShmPath final : public FastPath {
 public:
  explicit XShmPath(X11Screen screen) : screen_(std::move(screen)) {}
  ~XShmPath() override { detach(); }

  // A connection with MIT-SHM for a display text, without a segment yet.
  static Result<std::unique_ptr<XShmPath>> open(std::string_view text) {
    auto m = find_display(text);
    if (!m) return m.error();
    auto dpy = connect();
    if (!dpy) return dpy.error();
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(dpy->get(), &major, &minor, &pixmaps))
      return Error::msg("X 服务器没有 MIT-SHM");
    return std::make_unique<XShmPath>(X11Screen(std::move(*dpy), std::string(text), *m));
  }

  // A display that went away loses the connection: re-opening looks it up again.
  Result<void> attach(bool& lost) override {
    detach();
    if (auto m = find_display(screen_.text()); m) {
      screen_.set_monitor(*m);
    } else {
      lost = true;
      return m.error();
    }
    Display* d = screen_.dpy();
    const Monitor& mon = screen_.monitor();
    int scr = DefaultScreen(d);
    img_ = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)),
                           ZPixmap, nullptr, &shm_, static_cast<unsigned>(width_of(mon)),
                           static_cast<unsigned>(height_of(mon)));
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
    return {};
  }

  void detach() override {
    if (attached_) {
      XShmDetach(screen_.dpy(), &shm_);
      XSync(screen_.dpy(), False);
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

  Result<StepOutcome> copy() override {
    if (screen_.recheck_display()) return StepOutcome::access_lost;
    Display* d = screen_.dpy();
    if (!XShmGetImage(d, DefaultRootWindow(d), img_, screen_.monitor().left, screen_.monitor().top,
                      AllPlanes))
      return Error::msg("XShmGetImage 失败");
    return StepOutcome::new_frame;
  }

  Picture picture() const override { return picture_of(img_); }

 private:
  X11Screen screen_;
  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
};

// The fill-in of the shared-memory backend: a connection of its own for one copy.
Result<void> grab_once(std::string_view text, PictureBuffer& out) {
  auto m = find_display(text);
  if (!m) return m.error();
  auto dpy = connect();
  if (!dpy) return dpy.error();
  auto img = get_image(dpy->get(), *m);
  if (!img) return img.error();
  out.assign(picture_of(img->get()));
  return {};
}

Result<CaptureBackendPtr> open_xshm(std::string_view text, const Monitor& m) {
  auto path = XShmPath::open(text);
  if (!path) return path.error();
  bool lost = false;
  if (auto ok = (*path)->attach(lost); !ok) return ok.error();
  // The first copy proves the server can write into the segment.
  if (auto ok = (*path)->copy(); !ok) return ok.error();
  const Picture first = (*path)->picture();
  spdlog::info("显示器 {}：{}×{}，XShm", m.device_name, first.width, first.height);
  RecoveryTexts texts{"开不了 XShm 共享内存", "重连 X 显示做 XShm", "XShm 抓屏",
                      "XShm 开不起来，XGetImage 也抓不了"};
  std::string display(text);
  RecoveryHooks hooks{[display]() -> Result<FastPathPtr> {
                        auto p = XShmPath::open(display);
                        if (!p) return p.error();
                        return FastPathPtr(std::move(*p));
                      },
                      [display](PictureBuffer& out) { return grab_once(display, out); },
                      [] { return follow_input_desktop_enabled(); }};
  return CaptureBackendPtr(std::make_unique<RecoveringCapture>("xshm", std::move(*path),
                                                               std::move(texts), std::move(hooks)));
}

class XGetImageCapture final : public CaptureBackend {
 public:
  explicit XGetImageCapture(X11Screen screen) : screen_(std::move(screen)) {}

  // Fails only when no picture was ever copied.
  Result<void> copy() {
    auto img = get_image(screen_.dpy(), screen_.monitor());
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
    return picture_of(img_.get());
  }

  std::string_view name() const override { return "x11"; }
  std::size_t width() const { return static_cast<std::size_t>(img_->width); }
  std::size_t height() const { return static_cast<std::size_t>(img_->height); }

 private:
  X11Screen screen_;
  ImagePtr img_;
  WarnLimiter limiter_;
};

Result<CaptureBackendPtr> open_xgetimage(std::string_view text, const Monitor& m) {
  auto dpy = connect();
  if (!dpy) return dpy.error();
  auto cap = std::make_unique<XGetImageCapture>(X11Screen(std::move(*dpy), std::string(text), m));
  if (auto ok = cap->copy(); !ok) return ok.error();
  spdlog::info("显示器 {}：{}×{}，XGetImage", m.device_name, cap->width(), cap->height());
  return CaptureBackendPtr(std::move(cap));
}

}  // namespace

Result<CaptureBackendPtr> open_screen_capture(std::string_view display) {
  auto m = find_display(display);
  if (!m) return m.error();
  auto cap = open_xshm(display, *m);
  if (cap) return cap;
  spdlog::warn("显示器 {} 用不了 XShm（{}），退回 XGetImage", m->device_name, cap.error().text());
  return open_xgetimage(display, *m);
}

Result<CaptureBackendPtr> open_xgetimage_capture(std::string_view display) {
  auto m = find_display(display);
  if (!m) return m.error();
  return open_xgetimage(display, *m);
}

Result<RgbImage> grab_screenshot(std::string_view display) {
  auto cap = open_screen_capture(display);
  if (!cap) return cap.error();
  auto pic = (*cap)->grab();
  if (!pic) return pic.error();
  return bgra_to_rgb(*pic);
}

}  // namespace vq::desktop
