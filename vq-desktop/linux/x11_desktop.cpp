// Desktop services on X11: the following switch is kept, everything it would follow is not.
#include <atomic>

#include <X11/Xlib.h>

#include "vq-desktop/desktop.hpp"
#include "vq-desktop/linux/x11_util.hpp"
#include "vq-desktop/local_actions.hpp"

namespace vq::desktop {
namespace {

std::atomic<bool> g_follow{false};

}  // namespace

void set_follow_input_desktop(bool on) { g_follow.store(on); }
bool follow_input_desktop_enabled() { return g_follow.load(); }

bool follow_input_desktop(bool) { return false; }
bool follow_input_desktop_if_on(bool force) {
  return follow_input_desktop_enabled() && follow_input_desktop(force);
}

void ensure_dpi_aware() {}

DesktopRect virtual_desktop_rect() {
  init_xlib();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return {};
  Screen* s = DefaultScreenOfDisplay(dpy);
  DesktopRect r{0, 0, WidthOfScreen(s), HeightOfScreen(s)};
  XCloseDisplay(dpy);
  return r;
}

}  // namespace vq::desktop
