// The X11 pieces shared by the MIT-SHM and XGetImage capture backends.
#include "vq-desktop/linux/x11_screen.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-desktop/linux/x11_util.hpp"

namespace vq::desktop::x11 {

// open_x_display() has three outcomes: a connection, which DisplayPtr owns at once; a ready error;
// or neither, when no server listens, and then the message is built here.
Result<DisplayPtr> connect() {
  XOpened opened = open_x_display();
  DisplayPtr dpy(opened.dpy);
  if (opened.failure) return *opened.failure;
  if (!dpy) return Error::msg(fmt::format("连不上 X 显示 {}", XDisplayName(nullptr)));
  return dpy;
}

Result<void> check_format(const XImage* img) {
  // A pixel 0x00112233 must lie in memory as the bytes 33 22 11 00, that is blue, green, red,
  // unused; picture_of() passes them on unconverted.
  if (img->bits_per_pixel != 32 || img->red_mask != 0xff0000 || img->green_mask != 0xff00 ||
      img->blue_mask != 0xff || img->byte_order != LSBFirst)
    return Error::msg(
        fmt::format("X 的像素格式不支持（{} 位，红 {:#x}）", img->bits_per_pixel, img->red_mask));
  return {};
}

std::size_t width_of(const Monitor& m) {
  // Never below 1, as X rejects a zero-sized image: left 1920 and right 3840 give 1920, equal
  // edges give 1.
  return static_cast<std::size_t>(std::max(m.right - m.left, 1));
}
std::size_t height_of(const Monitor& m) {
  return static_cast<std::size_t>(std::max(m.bottom - m.top, 1));
}

Picture picture_of(const XImage* img) {
  Picture p;
  p.data = reinterpret_cast<const std::uint8_t*>(img->data);
  p.width = static_cast<std::size_t>(img->width);
  p.height = static_cast<std::size_t>(img->height);
  // Rows may be padded, so len counts whole strides. The Picture borrows img->data and must not
  // outlive the image.
  p.stride = static_cast<std::size_t>(img->bytes_per_line);
  p.len = p.stride * p.height;
  return p;
}

Result<ImagePtr> get_image(Display* d, const Monitor& m) {
  ImagePtr img(XGetImage(d, DefaultRootWindow(d), m.left, m.top, static_cast<unsigned>(width_of(m)),
                         static_cast<unsigned>(height_of(m)), AllPlanes, ZPixmap));
  if (!img) return Error::msg("XGetImage 失败");
  if (auto ok = check_format(img.get()); !ok) return ok.error();
  return img;
}

X11Screen::X11Screen(DisplayPtr dpy, std::string text, Monitor m)
    : dpy_(std::move(dpy)),
      text_(std::move(text)),
      monitor_(std::move(m)),
      checked_(Clock::now()) {}

bool X11Screen::recheck_display() {
  auto now = Clock::now();
  if (now - checked_ < std::chrono::seconds(1)) return false;
  // Stamped before the lookup, so a failed find_display() also waits a full second before the next
  // try.
  checked_ = now;
  auto found = find_display(text_);
  if (!found) return false;
  bool resized = width_of(*found) != width_of(monitor_) || height_of(*found) != height_of(monitor_);
  // Stored even when only the position moved: monitor() then gives the new place, while the false
  // result keeps the copy target.
  monitor_ = *found;
  if (resized)
    spdlog::info("显示器 {} 大小变了：{}×{}", monitor_.device_name, width_of(monitor_),
                 height_of(monitor_));
  return resized;
}

}  // namespace vq::desktop::x11
