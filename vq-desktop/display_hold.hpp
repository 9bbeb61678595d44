// A connection to the window system held open while GUI operations run. An X server started
// without -noreset resets whenever its last client leaves, and a connection made during that
// reset is dropped; the operations open and close several short connections each, so without
// a client that stays they keep racing the reset.
#pragma once

#include <memory>

#include "vq-net/error.hpp"

namespace vq::desktop {

class DisplayHold {
 public:
  virtual ~DisplayHold() = default;
  // One thread at a time; reads nothing but what is pending. False once the server has closed
  // the connection (it ended or restarted): a new hold is needed then.
  virtual bool alive() = 0;
};

using DisplayHoldPtr = std::unique_ptr<DisplayHold>;

// Connects to $DISPLAY and keeps the connection idle. Blocking.
Result<DisplayHoldPtr> hold_display();

}  // namespace vq::desktop
