// Blocking this machine's keyboard and mouse on X11: the physical slave devices are disabled
// through XInput 2, while the XTEST devices that carry injected input stay live.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <string_view>
#include <system_error>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/linux/x11_util.hpp"
#include "vq-desktop/local_actions.hpp"

namespace vq::desktop {
namespace {

constexpr const char* thread_name = "vq-block-input";

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

class DeviceBlocker {
 public:
  explicit DeviceBlocker(Display* d)
      : dpy_(d),
        enabled_atom_(XInternAtom(d, "Device Enabled", False)),
        xtest_atom_(XInternAtom(d, "XTEST Device", True)) {}

  // Disables every enabled physical slave; run again whenever the device hierarchy changes,
  // so that a device plugged in or enabled by someone else is caught too.
  void disable_physical() {
    int n = 0;
    XIDeviceInfo* info = XIQueryDevice(dpy_, XIAllDevices, &n);
    for (int i = 0; i < n; ++i) {
      const XIDeviceInfo& dev = info[i];
      const bool slave =
          dev.use == XISlavePointer || dev.use == XISlaveKeyboard || dev.use == XIFloatingSlave;
      if (!slave || !dev.enabled || is_xtest(dev)) continue;
      set_enabled(dev.deviceid, false);
      disabled_.insert(dev.deviceid);
    }
    XIFreeDeviceInfo(info);
    XSync(dpy_, False);
  }

  // Enables the devices this blocker disabled; devices gone meanwhile are skipped.
  void restore() {
    for (int id : disabled_) set_enabled(id, true);
    XSync(dpy_, False);
    take_x_error();
    disabled_.clear();
  }

  std::size_t count() const { return disabled_.size(); }

 private:
  bool is_xtest(const XIDeviceInfo& dev) const {
    if (xtest_atom_ != None) {
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XIGetProperty(dpy_, dev.deviceid, xtest_atom_, 0, 1, False, AnyPropertyType, &type,
                        &format, &items, &after, &data) == Success) {
        if (data != nullptr) XFree(data);
        if (type != None) return true;
      }
    }
    // Servers without the property still name their XTEST devices so.
    return std::string_view(dev.name).find("XTEST") != std::string_view::npos;
  }

  void set_enabled(int id, bool on) {
    unsigned char value = on ? 1 : 0;
    XIChangeProperty(dpy_, id, enabled_atom_, XA_INTEGER, 8, PropModeReplace, &value, 1);
  }

  Display* dpy_;
  Atom enabled_atom_;
  Atom xtest_atom_;
  std::set<int> disabled_;
};

using Started = std::promise<Result<std::size_t>>;

void block_input_thread(int stop_fd, Started& started) {
  pthread_setname_np(pthread_self(), thread_name);
  init_xlib();
  std::unique_ptr<Display, DisplayCloser> dpy(XOpenDisplay(nullptr));
  if (!dpy) {
    started.set_value(Error::msg(fmt::format("连不上 X 显示 {}", XDisplayName(nullptr))));
    return;
  }
  Display* d = dpy.get();
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    started.set_value(Error::msg("X 服务器没有 XInput 扩展，禁止不了本机键鼠"));
    return;
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(d, &major, &minor) != Success) {
    started.set_value(Error::msg(
        fmt::format("X 服务器的 XInput 是 {}.{}，要 2.0 才能停用输入设备", major, minor)));
    return;
  }
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_HierarchyChanged);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);

  DeviceBlocker blocker(d);
  take_x_error();
  blocker.disable_physical();
  if (int code = take_x_error(); code != 0) {
    blocker.restore();
    started.set_value(Error::msg(fmt::format("停用本机输入设备失败（X 错误 {}）", code)));
    return;
  }
  started.set_value(blocker.count());

  pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    while (XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
      if (!XGetEventData(d, &ev.xcookie)) continue;
      if (ev.xcookie.evtype == XI_HierarchyChanged) {
        const auto* h = static_cast<const XIHierarchyEvent*>(ev.xcookie.data);
        if ((h->flags & (XISlaveAdded | XIDeviceEnabled | XISlaveDetached)) != 0)
          blocker.disable_physical();
      }
      XFreeEventData(d, &ev.xcookie);
    }
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    // A closed X connection ends the block; the devices went with the server.
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) return;
  }
  blocker.restore();
  spdlog::info("本机键鼠恢复了（本机输入设备重新启用）");
}

}  // namespace

Result<MessageThreadGuard> block_local_input() {
  const int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) return Error::msg(fmt::format("eventfd：{}", std::strerror(errno)));
  Started started;
  auto result = started.get_future();
  std::thread thread;
  try {
    // The thread owns the promise, so reporting never touches this frame once it is gone.
    thread = std::thread(
        [stop_fd, p = std::move(started)]() mutable { block_input_thread(stop_fd, p); });
  } catch (const std::system_error& e) {
    ::close(stop_fd);
    return Error::msg(e.what()).context(fmt::format("{} 线程没起来", thread_name));
  }
  auto count = result.get();
  if (!count) {
    // The thread ends right after reporting.
    thread.join();
    ::close(stop_fd);
    return count.error();
  }
  spdlog::info("禁止本机键鼠：停用了 {} 个本机输入设备（XInput 2，XTEST 照常）", *count);
  return MessageThreadGuard(std::move(thread), stop_fd);
}

}  // namespace vq::desktop
