// Process-wide Xlib set-up shared by the X11 capture, display and input code.
#pragma once

#include <optional>

#include <X11/Xlib.h>

#include "vq-net/error.hpp"

namespace vq::desktop {

// Thread support and an error handler that notes protocol errors instead of exiting, set once
// before the first connection; then, until it has one, the connection that stays open for the
// process so that connections may open and close on several threads at once.
void init_xlib();
// The last protocol error code since the previous call, 0 for none.
int take_x_error();

// XOpenDisplay with the reason of a failure: none when no X server listens at $DISPLAY (or it
// is unset), else an error naming the display, as for a server that dropped or refused the
// connection while it was being set up.
struct XOpened {
  Display* dpy = nullptr;
  std::optional<Error> failure;
};
XOpened open_x_display();

}  // namespace vq::desktop
