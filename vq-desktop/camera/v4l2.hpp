// Cameras through V4L2: the narrow device interface the back end runs on (a node's open, ioctl,
// mmap and poll), the capture-node listing, the mode choice and the opened camera.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vq-desktop/camera/mod.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop {

// One opened device node. Used by one thread at a time.
class V4l2Node {
 public:
  virtual ~V4l2Node() = default;
  // 0, or the errno value of the failed request.
  virtual int ioctl(unsigned long request, void* arg) = 0;
  // A driver buffer mapped read-only; unmapped by `unmap` before the node is dropped.
  virtual Result<const std::uint8_t*> map(std::size_t length, std::uint32_t offset) = 0;
  virtual void unmap(const std::uint8_t* data, std::size_t length) = 0;
  enum class Ready : std::uint8_t { readable, error, woken };
  // Blocks until a buffer is ready (readable), the node reports an error condition (error), or
  // the eventfd `wake` is readable (woken, the eventfd is left readable); fails only when the
  // wait itself fails.
  virtual Result<Ready> wait(int wake) = 0;
};

// The machine's device nodes.
class V4l2System {
 public:
  virtual ~V4l2System() = default;
  // The /dev/videoN nodes, in number order.
  virtual std::vector<std::string> nodes() = 0;
  // The node's link under /dev/v4l/by-id, or empty when it has none.
  virtual std::string stable_link(const std::string& node) = 0;
  // Opened read-write and non-blocking; fails with the system's error.
  virtual Result<std::unique_ptr<V4l2Node>> open(const std::string& path) = 0;
};

// The kernel's nodes under /dev.
std::unique_ptr<V4l2System> linux_v4l2_system();

enum class CameraFormat : std::uint8_t { nv12, yuyv, uyvy, i420, mjpeg };
std::string_view camera_format_text(CameraFormat f);
std::optional<CameraFormat> camera_format_of(std::uint32_t pixelformat);

// One (format, size, interval) that the device offers, in enumeration order.
struct MfMode {
  std::uint32_t index = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  CameraFormat format = CameraFormat::yuyv;
  std::uint32_t interval_num = 0;  // seconds per frame as n / d; 0 / 0 when none was offered
  std::uint32_t interval_den = 0;
  bool operator==(const MfMode&) const = default;
};

// d / n rounded; 30 when either part is 0.
std::uint32_t interval_fps(std::uint32_t num, std::uint32_t den);

// Whether QUERYCAP's answer is a camera: video capture with streaming, no output, no M2M.
bool is_capture_node(std::uint32_t capabilities, std::uint32_t device_caps);

// The modes of the accepted formats; a stepwise or continuous range gives its largest size and
// its shortest interval. Sides below 2 or above 8192 are left out.
std::vector<MfMode> read_modes(V4l2Node& node);

// The position of the best mode for a longest side `max_width` and `fps`; none for no modes.
std::optional<std::size_t> choose_mode(std::span<const MfMode> modes, std::uint32_t max_width,
                                       std::uint32_t fps);

// What the node runs after the format was set: read back from G_FMT and G_PARM.
struct V4l2Negotiated {
  CameraFormat format = CameraFormat::yuyv;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t stride = 0;  // 0 for mjpeg
};
// Sets the chosen mode and reads back what the node really runs.
Result<V4l2Negotiated> set_mode(V4l2Node& node, const MfMode& mode, std::uint32_t fps);

// Runs on the short-lived thread `vq-camera-list`; blocks until it ends.
Result<std::vector<CameraInfo>> list_v4l2_cameras(V4l2System& system);

// Starts the worker `vq-camera-v4l2` and waits up to 4 s for it to set the format.
Result<CameraSourcePtr> open_v4l2_camera(V4l2System& system, const CameraInfo& device,
                                         std::uint32_t max_width, std::uint32_t fps);

}  // namespace vq::desktop
