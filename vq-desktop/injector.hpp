// The input-injection interface: viewer input records played into one display, and the factory
// of the XTest backend (linux/xtest_input.cpp).
#pragma once

#include <memory>
#include <string_view>

#include "vq-desktop/displays.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_input.hpp"

namespace vq::desktop {

class Injector {
 public:
  virtual ~Injector() = default;
  // One thread at a time (the session's input thread). One viewer input record; records that
  // inject nothing succeed, an error means the display no longer takes input.
  virtual Result<void> inject(const msg::InputEvent& event) = 0;
  // Same thread as inject: lets go of every key and button this injector pressed.
  virtual Result<void> release_all() = 0;
};

using InjectorPtr = std::unique_ptr<Injector>;

// XTest. Blocking. Fails only with the error of find_display, or when the X server cannot take
// fake input.
Result<InjectorPtr> open_injector(std::string_view display);

}  // namespace vq::desktop
