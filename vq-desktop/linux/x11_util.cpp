// Process-wide Xlib set-up: thread support and an error handler that notes protocol errors.
#include "vq-desktop/linux/x11_util.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <X11/Xlib.h>
#include <fmt/format.h>

namespace vq::desktop {
namespace {

// Xlib reports protocol errors asynchronously and exits by default; callers check after a
// round trip instead.
std::atomic<int> g_last_x_error{0};

int note_x_error(Display*, XErrorEvent* e) {
  g_last_x_error.store(e->error_code);
  return 0;
}

}  // namespace

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(note_x_error);
  });
}

int take_x_error() { return g_last_x_error.exchange(0); }

XOpened open_x_display() {
  init_xlib();
  errno = 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy != nullptr) return XOpened{dpy, std::nullopt};
  const int err = errno;
  const char* name = XDisplayName(nullptr);
  // Nobody answers at the address: there is no X server, so no display either.
  const bool nobody_listens = name == nullptr || *name == '\0' || err == ENOENT ||
                              err == ECONNREFUSED || err == ENETUNREACH || err == EHOSTUNREACH ||
                              err == EADDRNOTAVAIL;
  if (nobody_listens) return XOpened{nullptr, std::nullopt};
  if (err == 0) return XOpened{nullptr, Error::msg(fmt::format("连不上 X 显示 {}", name))};
  return XOpened{nullptr,
                 Error::os(err, fmt::format("连不上 X 显示 {}：{}", name, std::strerror(err)))};
}

}  // namespace vq::desktop
