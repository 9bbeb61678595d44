// Process-wide Xlib set-up: thread support, an error handler that notes protocol errors, and the
// connection that keeps libXext's extension tables alive.
#include "vq-desktop/linux/x11_util.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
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

// Whether a local X server takes connections at its socket (abstract, then the file). errno after
// a failed XOpenDisplay cannot tell: the authority file lookup leaves its own there. A display
// on another host is taken as answering, so its failure is named.
bool x_server_answers(const char* name) {
  char* host = nullptr;
  int number = 0;
  if (xcb_parse_display(name, &host, &number, nullptr) == 0) return false;
  const bool local = host == nullptr || *host == '\0' || std::strcmp(host, "unix") == 0;
  std::free(host);
  if (!local) return true;
  const std::string path = fmt::format("/tmp/.X11-unix/X{}", number);
  for (const bool abstract : {true, false}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t skip = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + skip, path.data(), path.size());
    // An abstract name is counted without a terminating zero, a path with one.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    ::close(fd);
    if (connected) return true;
  }
  return false;
}

// libXext keeps the Generic Event extension's table of displays in a global that it frees,
// unlocked, when its last display closes, while a connection opening on another thread may be
// adding itself to it: the capture of one view starting as the previous one's stops corrupted
// the heap so. One connection that has the extensions in that table and is never closed keeps
// it alive. Made at the first connection, or at a later one when no X server answered yet.
void hold_extension_tables() {
  static std::mutex lock;
  static Display* holder = nullptr;
  std::lock_guard held(lock);
  if (holder != nullptr) return;
  holder = XOpenDisplay(nullptr);
  if (holder == nullptr) return;
  int event_base = 0, error_base = 0;
  XShmQueryExtension(holder);
  XRRQueryExtension(holder, &event_base, &error_base);
}

}  // namespace

void init_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(note_x_error);
  });
  hold_extension_tables();
}

int take_x_error() { return g_last_x_error.exchange(0); }

XOpened open_x_display() {
  init_xlib();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy != nullptr) return XOpened{dpy, std::nullopt};
  const char* name = XDisplayName(nullptr);
  if (name == nullptr || *name == '\0' || !x_server_answers(name)) {
    return XOpened{nullptr, std::nullopt};
  }
  return XOpened{nullptr, Error::msg(fmt::format("连不上 X 显示 {}", name))};
}

}  // namespace vq::desktop
