// Process-wide desktop services: DPI awareness, the virtual desktop rectangle and following the
// input desktop. On X11 two of them have nothing to do: X reports every geometry in physical
// pixels, and input, capture and locking always act on the one desktop of the X screen.
#pragma once

#include <cstdint>

namespace vq::desktop {

// The following switch: off by default; the session agent turns it on at start and nothing
// turns it off. Capture reads it to decide on fill-in copies while its fast path is down.
void set_follow_input_desktop(bool on);
bool follow_input_desktop_enabled();

// Whether the calling thread was switched to another desktop: never on X11, which has no
// separate sign-in or secure desktops to follow.
bool follow_input_desktop(bool force);
// The same, but false without looking while the following switch is off.
bool follow_input_desktop_if_on(bool force);

// Nothing to do on X11; kept so that callers do not depend on the platform.
void ensure_dpi_aware();

struct DesktopRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const DesktopRect&, const DesktopRect&) = default;
};

// The bounding box of every display: the X screen's root window; all zero without a display.
DesktopRect virtual_desktop_rect();

}  // namespace vq::desktop
