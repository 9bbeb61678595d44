// Process-wide Xlib set-up: thread support and an error handler that notes protocol errors.
#include "vq-desktop/linux/x11_util.hpp"

#include <atomic>
#include <mutex>

#include <X11/Xlib.h>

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

}  // namespace vq::desktop
