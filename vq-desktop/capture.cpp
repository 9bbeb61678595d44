// Pixel formats of pictures: their names and the check made by everything that reads BGRA.
#include "vq-desktop/capture.hpp"

#include <thread>

#include <fmt/format.h>

namespace vq::desktop {

std::string_view pixel_format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::bgra:
      return "BGRA";
    case PixelFormat::yuyv:
      return "YUYV";
    case PixelFormat::mjpeg:
      return "MJPEG";
    case PixelFormat::nv12:
      return "NV12";
  }
  return "?";
}

Result<void> require_bgra(const Picture& picture) {
  if (picture.format == PixelFormat::bgra) return {};
  return Error::msg(
      fmt::format("画面是 {} 格式，这里只收 BGRA", pixel_format_name(picture.format)));
}

bool CaptureBackend::wait_for_change(std::chrono::steady_clock::time_point deadline) {
  std::this_thread::sleep_until(deadline);
  return true;
}

}  // namespace vq::desktop
