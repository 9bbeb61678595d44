// Capture backend selection: one ordered probe, one forced choice, one log line for the result.
#include "vq-desktop/screen_capture.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace vq::desktop {
namespace {

Result<CaptureBackendPtr> open_in_order(std::span<const CaptureCandidate> order,
                                        std::string_view display) {
  auto m = find_display(display);
  if (!m) return m.error();
  return select_capture_backend(order, display, *m);
}

}  // namespace

Result<CaptureBackendPtr> select_capture_backend(std::span<const CaptureCandidate> order,
                                                 std::string_view display, const Monitor& m) {
  for (std::size_t i = 0; i < order.size(); ++i) {
    CaptureOpen opened = order[i].open(display, m);
    if (opened) {
      spdlog::info("capture backend: {}", (*opened)->name());
      return std::move(*opened);
    }
    const CaptureOpenError& e = opened.error();
    if (e.reason == CaptureFailure::fatal || i + 1 == order.size()) return e.error;
    spdlog::warn("显示器 {} 用不了 {}（{}），退回 {}", m.device_name, order[i].label,
                 e.error.text(), order[i + 1].label);
  }
  return Error::msg(fmt::format("显示器 {} 没有可用的抓屏方式", m.device_name));
}

Result<CaptureBackendPtr> open_screen_capture(std::string_view display) {
  const CaptureCandidate order[] = {{"XShm", open_xshm_backend},
                                    {"XGetImage", open_xgetimage_backend}};
  return open_in_order(order, display);
}

Result<CaptureBackendPtr> open_xgetimage_capture(std::string_view display) {
  const CaptureCandidate order[] = {{"XGetImage", open_xgetimage_backend}};
  return open_in_order(order, display);
}

Result<RgbImage> grab_screenshot(std::string_view display) {
  auto cap = open_screen_capture(display);
  if (!cap) return cap.error();
  auto pic = (*cap)->grab();
  if (!pic) return pic.error();
  if (auto ok = require_bgra(*pic); !ok) return ok.error();
  return bgra_to_rgb(*pic);
}

}  // namespace vq::desktop
