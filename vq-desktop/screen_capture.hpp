// Choosing the capture backend of one display: the probe order, the forced choice and the log
// line that names the backend in use.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/image.hpp"

namespace vq::desktop {

struct CaptureCandidate {
  std::string_view label;  // how a warning about a fallback names it ("XShm")
  std::function<CaptureOpen(std::string_view display, const Monitor& m)> open;
};

// Tries the candidates in order and logs "capture backend: <name>" for the one that opened. An
// unavailable candidate is followed by the next one with a warning; a fatal failure, or the
// last candidate's failure, is returned as it is.
Result<CaptureBackendPtr> select_capture_backend(std::span<const CaptureCandidate> order,
                                                 std::string_view display, const Monitor& m);

// Shared-memory capture ("xshm") first, then plain XGetImage copies ("x11"). The display text
// takes the forms of find_display.
Result<CaptureBackendPtr> open_screen_capture(std::string_view display);
// Forces the XGetImage backend; for comparisons and tests.
Result<CaptureBackendPtr> open_xgetimage_capture(std::string_view display);
// Opens a backend, grabs once and closes it again.
Result<RgbImage> grab_screenshot(std::string_view display);

}  // namespace vq::desktop
