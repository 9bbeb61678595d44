// MIT-SHM screen capture: the X server copies straight into a shared-memory segment. It does not
// fail during capture: it recovers on its own (see capture_state) and keeps the last picture
// meanwhile, with XGetImage fill-in copies when the following switch is on. Where the server has
// DAMAGE it also tells when the screen changed, so that a still screen is not copied again.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/capture_state.hpp"
#include "vq-desktop/desktop.hpp"
#include "vq-desktop/linux/x11_screen.hpp"
#include "vq-desktop/linux/x11_util.hpp"

namespace vq::desktop {
namespace {

using x11::height_of;
using x11::width_of;
using x11::X11Screen;

// The fast path: a shared-memory segment the server copies the screen into.
class XShmPath final : public FastPath {
 public:
  explicit XShmPath(X11Screen screen) : screen_(std::move(screen)) { watch_damage(); }
  ~XShmPath() override {
    detach();
    if (damage_ != 0) XDamageDestroy(screen_.dpy(), damage_);
  }

  using Opened = boost::system::result<std::unique_ptr<XShmPath>, CaptureOpenError>;

  // A connection with MIT-SHM for a display text, without a segment yet.
  static Opened open(std::string_view text) {
    auto m = find_display(text);
    if (!m) return CaptureOpenError{CaptureFailure::fatal, m.error()};
    auto dpy = x11::connect();
    if (!dpy) return CaptureOpenError{CaptureFailure::fatal, dpy.error()};
    int major = 0, minor = 0;
    Bool pixmaps = False;
    if (!XShmQueryVersion(dpy->get(), &major, &minor, &pixmaps))
      return CaptureOpenError{CaptureFailure::unavailable, Error::msg("X 服务器没有 MIT-SHM")};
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
    if (auto ok = x11::check_format(img_); !ok) return ok.error();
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
    if (damage_ != 0) {
      // Emptied before the copy: whatever is drawn from here on is reported again.
      read_events();
      XDamageSubtract(d, damage_, 0, 0);
      damaged_ = false;
    }
    if (!XShmGetImage(d, DefaultRootWindow(d), img_, screen_.monitor().left, screen_.monitor().top,
                      AllPlanes))
      return Error::msg("XShmGetImage 失败");
    return StepOutcome::new_frame;
  }

  Picture picture() const override { return x11::picture_of(img_); }

  bool reports_changes() override { return damage_ != 0; }

  bool wait_for_change(CaptureClock::time_point deadline) override {
    Display* d = screen_.dpy();
    for (;;) {
      read_events();
      if (damaged_) return true;
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - CaptureClock::now());
      if (left.count() <= 0) return false;
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    }
  }

 private:
  // Damage of the whole root window, reported once each time it stops being empty; none where
  // the server lacks the extension.
  void watch_damage() {
    Display* d = screen_.dpy();
    int error_base = 0;
    if (!XDamageQueryExtension(d, &damage_event_, &error_base)) return;
    int major = 0, minor = 0;
    if (!XDamageQueryVersion(d, &major, &minor)) return;
    damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
    damaged_ = true;
  }

  // Takes the events that have come; only damage is asked for on this connection.
  void read_events() {
    Display* d = screen_.dpy();
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damage_event_ + XDamageNotify) damaged_ = true;
    }
  }

  X11Screen screen_;
  Damage damage_ = 0;
  int damage_event_ = 0;
  bool damaged_ = false;
  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  bool attached_ = false;
};

// The fill-in of the shared-memory backend: a connection of its own for one copy.
Result<void> grab_once(std::string_view text, PictureBuffer& out) {
  auto m = find_display(text);
  if (!m) return m.error();
  auto dpy = x11::connect();
  if (!dpy) return dpy.error();
  auto img = x11::get_image(dpy->get(), *m);
  if (!img) return img.error();
  out.assign(x11::picture_of(img->get()));
  return {};
}

}  // namespace

CaptureOpen open_xshm_backend(std::string_view text, const Monitor& m) {
  auto opened = XShmPath::open(text);
  if (!opened) return opened.error();
  std::unique_ptr<XShmPath> path = std::move(*opened);
  bool lost = false;
  if (auto ok = path->attach(lost); !ok)
    return CaptureOpenError{CaptureFailure::unavailable, ok.error()};
  // The first copy proves the server can write into the segment.
  if (auto ok = path->copy(); !ok) return CaptureOpenError{CaptureFailure::unavailable, ok.error()};
  const Picture first = path->picture();
  spdlog::info("显示器 {}：{}×{}，XShm", m.device_name, first.width, first.height);
  RecoveryTexts texts{"开不了 XShm 共享内存", "重连 X 显示做 XShm", "XShm 抓屏",
                      "XShm 开不起来，XGetImage 也抓不了"};
  std::string display(text);
  RecoveryHooks hooks{[display]() -> Result<FastPathPtr> {
                        auto p = XShmPath::open(display);
                        if (!p) return p.error().error;
                        return FastPathPtr(std::move(*p));
                      },
                      [display](PictureBuffer& out) { return grab_once(display, out); },
                      [] { return follow_input_desktop_enabled(); }};
  return CaptureBackendPtr(std::make_unique<RecoveringCapture>("xshm", std::move(path),
                                                               std::move(texts), std::move(hooks)));
}

}  // namespace vq::desktop
