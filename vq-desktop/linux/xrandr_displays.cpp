// Displays of the X server: XRandR monitors, named like the displays peers know.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include "vq-desktop/displays.hpp"
#include "vq-desktop/linux/x11_util.hpp"

namespace vq::desktop {

Result<std::vector<Monitor>> query_monitors() {
  std::vector<Monitor> out;
  XOpened opened = open_x_display();
  if (opened.failure) return *opened.failure;
  Display* dpy = opened.dpy;
  if (dpy == nullptr) return out;
  int event_base = 0, error_base = 0, count = 0;
  XRRMonitorInfo* info = nullptr;
  if (XRRQueryExtension(dpy, &event_base, &error_base))
    info = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  for (int i = 0; i < count; ++i) {
    const auto& m = info[i];
    out.push_back({"", m.x, m.y, m.x + m.width, m.y + m.height, m.primary != 0});
  }
  if (info != nullptr) XRRFreeMonitors(info);
  // Without RandR monitors the whole screen is the one display.
  if (out.empty()) {
    Screen* s = DefaultScreenOfDisplay(dpy);
    out.push_back({"", 0, 0, WidthOfScreen(s), HeightOfScreen(s), true});
  }
  XCloseDisplay(dpy);
  sort_monitors(out);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i].device_name = fmt::format("\\\\.\\DISPLAY{}", i + 1);
  return out;
}

std::vector<Monitor> list_monitors() {
  Result<std::vector<Monitor>> monitors = query_monitors();
  if (!monitors) return {};
  return std::move(*monitors);
}

}  // namespace vq::desktop
