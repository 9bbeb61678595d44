// The privacy curtain on X11: the local monitors are switched off through DPMS while capture goes
// on, switched off again whenever local input wakes them, and put back as they were at the end.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/linux/x11_util.hpp"
#include "vq-desktop/local_actions.hpp"

namespace vq::desktop {
namespace {

constexpr const char* kCurtainThread = "vq-curtain";
// How soon monitors that local input woke go dark again.
constexpr int kReassertMs = 200;

struct CurtainDisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// What the server had before the curtain, put back when it ends.
struct DpmsBefore {
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  CARD16 standby = 0;
  CARD16 suspend = 0;
  CARD16 off = 0;
};

using CurtainStarted = std::promise<Result<void>>;

void force_dpms_off(Display* d) {
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  DPMSInfo(d, &level, &enabled);
  if (enabled && level == DPMSModeOff) return;
  // Forcing a level needs DPMS on; someone may have switched it off meanwhile.
  if (!enabled) DPMSEnable(d);
  DPMSForceLevel(d, DPMSModeOff);
  XSync(d, False);
}

void restore_dpms(Display* d, const DpmsBefore& before) {
  DPMSSetTimeouts(d, before.standby, before.suspend, before.off);
  DPMSEnable(d);
  DPMSForceLevel(d, before.enabled ? before.level : CARD16{DPMSModeOn});
  if (!before.enabled) DPMSDisable(d);
  XSync(d, False);
}

void curtain_thread(int stop_fd, CurtainStarted& started) {
  ::pthread_setname_np(::pthread_self(), kCurtainThread);
  init_xlib();
  std::unique_ptr<Display, CurtainDisplayCloser> dpy(XOpenDisplay(nullptr));
  if (!dpy) {
    started.set_value(Error::msg(fmt::format("连不上 X 显示 {}", XDisplayName(nullptr))));
    return;
  }
  Display* d = dpy.get();
  int event_base = 0, error_base = 0;
  if (!DPMSQueryExtension(d, &event_base, &error_base)) {
    started.set_value(Error::msg("X 服务器没有 DPMS 扩展，隐私黑屏做不了（关不了本机显示器）"));
    return;
  }
  if (!DPMSCapable(d)) {
    started.set_value(Error::msg("本机显示器不支持 DPMS，隐私黑屏做不了（关不了本机显示器）"));
    return;
  }
  DpmsBefore before;
  DPMSInfo(d, &before.level, &before.enabled);
  DPMSGetTimeouts(d, &before.standby, &before.suspend, &before.off);
  take_x_error();
  force_dpms_off(d);
  if (int code = take_x_error(); code != 0) {
    restore_dpms(d, before);
    started.set_value(Error::msg(fmt::format("关本机显示器失败（X 错误 {}）", code)));
    return;
  }
  started.set_value(Result<void>{});

  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
    }
    const int r = ::poll(fds, 2, kReassertMs);
    if (r < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    // A closed X connection ends the curtain; the monitors went with the server.
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
    force_dpms_off(d);
  }
  restore_dpms(d, before);
  spdlog::info("隐私黑屏撤了");
}

}  // namespace

Result<MessageThreadGuard> show_privacy_curtain() {
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return Error::msg(fmt::format("eventfd：{}", std::strerror(errno)));
  CurtainStarted started;
  auto result = started.get_future();
  std::thread thread;
  try {
    thread =
        std::thread([stop_fd, p = std::move(started)]() mutable { curtain_thread(stop_fd, p); });
  } catch (const std::system_error& e) {
    ::close(stop_fd);
    return Error::msg(e.what()).context(fmt::format("{} 线程没起来", kCurtainThread));
  }
  Result<void> on = result.get();
  if (!on) {
    thread.join();
    ::close(stop_fd);
    return on.error();
  }
  spdlog::info("隐私黑屏：盖上了（采集照常）");
  return MessageThreadGuard(std::move(thread), stop_fd);
}

}  // namespace vq::desktop
