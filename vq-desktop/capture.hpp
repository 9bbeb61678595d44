// The capture-backend interface: one display turned into pictures, the typed reason a backend
// did not open, and the factories of every backend and of the synthetic one used in tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "vq-desktop/displays.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop {

// How a picture's bytes are laid out. Screens give bgra, which is all that the scaler, the
// fingerprint and the encoders read; cameras may give the others, which those refuse.
enum class PixelFormat : std::uint8_t {
  bgra,   // 4 bytes a pixel at the offsets `red`, `green` and `blue`; rows `stride` apart
  yuyv,   // 4:2:2, Y0 U Y1 V for each pair of pixels; rows `stride` apart
  mjpeg,  // one JPEG image of `len` bytes; no rows
  nv12,   // a Y plane of `height` rows `stride` apart, then interleaved U V rows at half height
};

std::string_view pixel_format_name(PixelFormat format);

// A borrowed view of one picture, valid until the next grab on the same backend.
struct Picture {
  const std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t stride = 0;  // bytes per row; bgra: at least 4 × width
  std::uint8_t red = 2;    // bgra: byte offsets inside a 4-byte pixel
  std::uint8_t green = 1;
  std::uint8_t blue = 0;
  PixelFormat format = PixelFormat::bgra;
};

// Fails for a picture that is not bgra, naming its format; for every consumer that reads pixels.
Result<void> require_bgra(const Picture& picture);

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Capture thread only: the display's current picture. An error ends the pipeline; backends
  // that can recover keep returning their last picture instead.
  virtual Result<Picture> grab() = 0;
  // The fixed name shown in the capture statistics and in the log.
  virtual std::string_view name() const = 0;
  // Capture thread only. Whether the backend hears of changes to the display just now, so that
  // a still display need not be grabbed again until it reports one.
  virtual bool reports_changes() { return false; }
  // Capture thread only: waits until the display reports a change made since the last grab
  // began, or until `deadline`; true when one came. A backend that hears of no changes waits
  // out the deadline and answers true, since it cannot tell.
  virtual bool wait_for_change(std::chrono::steady_clock::time_point deadline);
};

using CaptureBackendPtr = std::unique_ptr<CaptureBackend>;

// Why a backend did not open.
enum class CaptureFailure {
  unavailable,  // this mechanism does not work here (extension missing, server elsewhere): try
                // the next one
  fatal,        // no backend can work (no X server to talk to): stop
};

struct CaptureOpenError {
  CaptureFailure reason = CaptureFailure::unavailable;
  Error error;
};

using CaptureOpen = boost::system::result<CaptureBackendPtr, CaptureOpenError>;

// The X11 backends, for the display `m` that the display text `display` (forms of find_display)
// named. Each copies one picture before it reports success. Blocking; the backend is then used
// from the capture thread only.
// MIT-SHM: the server copies into shared memory; recovers on its own when the segment breaks.
CaptureOpen open_xshm_backend(std::string_view display, const Monitor& m);
// XGetImage: copies through the socket; keeps the last picture when a copy fails.
CaptureOpen open_xgetimage_backend(std::string_view display, const Monitor& m);

// A generated desktop-like picture for tests and benchmarks: a still background of windows
// with text-like rows, a window that slides across it and a small ticking area.
struct SyntheticOptions {
  std::size_t width = 1920;
  std::size_t height = 1080;
  bool moving = true;            // false: every grab returns the same picture
  std::uint64_t fail_after = 0;  // grabs that succeed before every later grab fails; 0: never
  std::size_t stride_pad = 0;    // bytes of padding after each row
};

CaptureBackendPtr open_synthetic_capture(const SyntheticOptions& options);

}  // namespace vq::desktop
