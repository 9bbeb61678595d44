// Input injection into one display of the local X server through XTest.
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
  // One viewer input record; records that inject nothing succeed.
  virtual Result<void> inject(const msg::InputEvent& event) = 0;
  // Lets go of every key and button this injector pressed.
  virtual Result<void> release_all() = 0;
};

using InjectorPtr = std::unique_ptr<Injector>;

// Fails only with the error of find_display, or when the X server cannot take fake input.
Result<InjectorPtr> open_injector(std::string_view display);

// Absolute position for a fraction of the display: clamped to 0..1 (not finite: 0) and
// rounded onto the pixels of the display, so 1 is the last column or row.
std::int32_t display_pixel(float fraction, std::int32_t low, std::int32_t high);

}  // namespace vq::desktop
