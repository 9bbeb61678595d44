// Capture of one display of the local X server.
#pragma once

#include <string_view>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/image.hpp"

namespace vq::desktop {

// Picks shared-memory capture ("xshm") and falls back to plain XGetImage copies ("x11").
// The display text takes the forms of find_display.
Result<CaptureBackendPtr> open_screen_capture(std::string_view display);
// Forces the XGetImage backend; for comparisons and tests.
Result<CaptureBackendPtr> open_xgetimage_capture(std::string_view display);
// Opens a backend, grabs once and closes it again.
Result<RgbImage> grab_screenshot(std::string_view display);

}  // namespace vq::desktop
