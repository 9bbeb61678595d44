// Process-wide Xlib set-up shared by the X11 capture, display and input code.
#pragma once

namespace vq::desktop {

// Thread support and an error handler that notes protocol errors instead of exiting; runs once,
// before the first connection.
void init_xlib();
// The last protocol error code since the previous call, 0 for none.
int take_x_error();

}  // namespace vq::desktop
