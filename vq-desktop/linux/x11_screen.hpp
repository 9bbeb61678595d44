// What both X11 capture backends share: the connection, the pixel layout check, XGetImage
// copies and a display followed once a second.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "vq-desktop/capture.hpp"
#include "vq-desktop/displays.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop::x11 {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* img) const { XDestroyImage(img); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// A connection to $DISPLAY; fails with the display's name.
Result<DisplayPtr> connect();

// Only the usual 32-bit little-endian true-colour layout maps onto a Picture without a pass.
Result<void> check_format(const XImage* img);

std::size_t width_of(const Monitor& m);
std::size_t height_of(const Monitor& m);

// A view of the image's pixels.
Picture picture_of(const XImage* img);

// One XGetImage copy of the display's rectangle.
Result<ImagePtr> get_image(Display* d, const Monitor& m);

// One connection to the X server showing a display; follows the display once a second.
class X11Screen {
 public:
  using Clock = std::chrono::steady_clock;

  X11Screen(DisplayPtr dpy, std::string text, Monitor m);

  // True when the display changed size and the copy target must be made again.
  bool recheck_display();

  Display* dpy() const { return dpy_.get(); }
  const std::string& text() const { return text_; }
  const Monitor& monitor() const { return monitor_; }
  void set_monitor(Monitor m) { monitor_ = std::move(m); }

 private:
  DisplayPtr dpy_;
  std::string text_;
  Monitor monitor_;
  Clock::time_point checked_;
};

}  // namespace vq::desktop::x11
