// Cameras to H.264: the camera source interface, camera choice, the capture loop of one camera
// and the opening of a camera on its own thread `vq-camera`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vq-desktop/camera/convert.hpp"
#include "vq-desktop/encode.hpp"
#include "vq-desktop/lib.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop {

class V4l2System;

struct CameraInfo {
  std::string id;  // "fake:N" for the synthetic cameras
  std::string name;
  bool operator==(const CameraInfo&) const = default;
};

enum class CameraLayout : std::uint8_t { yuyv, uyvy, nv12, i420, mjpeg, nv12_planes };

// One picture, borrowed from its source until the source's next `next_frame`.
struct CameraFrame {
  CameraLayout layout = CameraLayout::i420;
  std::span<const std::uint8_t> data;  // the Y plane for nv12_planes
  std::size_t stride = 0;              // 0 for mjpeg
  std::span<const std::uint8_t> uv;    // nv12_planes only
  std::size_t uv_stride = 0;
  bool full_range = false;
  std::uint32_t width = 0;  // as delivered
  std::uint32_t height = 0;
  std::uint64_t captured_us = 0;
};

struct CameraDescription {
  std::string id;
  std::string name;
  std::string backend;  // "fake" or "v4l2"
  std::string format;   // "i420", "nv12", "yuyv", "uyvy", "mjpeg"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
};

struct Orientation {
  std::uint32_t rotation = 0;
  bool mirror = true;
};

// An opened camera, owned by its capture loop; every call is made on the camera thread.
class CameraSource {
 public:
  virtual ~CameraSource() = default;
  // Waits at most `timeout`: a picture, none (nothing came in time), or the error that ended
  // the camera.
  virtual Result<std::optional<CameraFrame>> next_frame(std::chrono::milliseconds timeout) = 0;
  virtual CameraDescription describe() const = 0;
  virtual Orientation orientation() const = 0;
  // Why the system paused the camera; none while pictures may flow.
  virtual std::optional<std::string> pause_reason() const = 0;
};
using CameraSourcePtr = std::unique_ptr<CameraSource>;

struct CameraStats {
  std::string backend;
  std::string name;
  std::string id;
  std::string format;
  std::string encoder;
  std::optional<std::string> error;
  std::optional<std::string> paused;
  std::uint64_t captured = 0;
  std::uint64_t gated = 0;
  std::uint64_t paced = 0;
  std::uint64_t encoded = 0;
  std::uint64_t keyframes = 0;
  std::uint64_t bytes = 0;
  std::uint64_t encoder_skipped = 0;
  std::uint64_t convert_us = 0;
  std::uint64_t encode_us = 0;
  std::uint32_t src_width = 0;
  std::uint32_t src_height = 0;
  std::uint32_t width = 0;  // of the last encoded frame
  std::uint32_t height = 0;
  std::uint32_t cam_fps = 0;
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint32_t rotation = 0;
  bool mirror = false;
};

// Shared by the camera thread and the handle's holder; the flags are plain atomics, the stats
// are copied under their mutex.
struct CameraShared {
  std::mutex stats_mu;
  CameraStats stats;
  std::atomic<bool> stop{false};
  std::atomic<bool> keyframe_wanted{false};
  std::atomic<bool> running{false};
};

// Camera thread only: whether a picture may be encoded now, and where each encoded frame goes.
using CameraGate = std::function<bool()>;
using CameraSink = std::function<void(EncodedFrame)>;

struct CameraRunSettings {
  std::uint32_t max_width = 0;    // 0: no width limit
  std::uint32_t fps = 0;          // 0 is taken as 1
  std::uint32_t keyframe_ms = 0;  // 0: no periodic keyframes
};

// Trims the request; "", "front", "default", "back", an index, an id or a name.
Result<CameraInfo> choose_camera(std::span<const CameraInfo> devices, std::string_view request);

// Fails for a camera that delivers BGRA; camera-content H.264 otherwise.
Result<H264Encoder> new_camera_encoder(bool bgra, std::uint32_t fps, std::uint32_t kbps,
                                       std::uint8_t layers);

EncodeResult encode_i420(H264Encoder& encoder, const I420Frame& picture, bool keyframe,
                         std::uint64_t timestamp_ms);

// The size a converted picture is scaled to: within `max_width` (0: none) and the encoder's
// 3840 × 2160 (2160 × 3840 upright), exact integer floors, even, at least 2.
FrameSize camera_scaled_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Camera thread only. Ends with success when `stop` is set, else with the error that ended it
// (source, stall, conversion or encoder); drops the source, the encoder and the sink.
Result<void> run_camera_encoder(const CameraRunSettings& settings, CameraSourcePtr source,
                                H264Encoder encoder, std::shared_ptr<CameraShared> shared,
                                CameraGate gate, CameraSink sink);

struct CameraConfig {
  std::string device;
  std::uint32_t max_width = 0;  // 0 → 1280, else within 64..3840
  std::uint32_t fps = 0;        // 0 → 30, else at most 60
  std::uint32_t kbps = 0;       // 0 → from the picture
  std::uint32_t keyframe_ms = 0;
  std::uint32_t layers = 0;  // 0 → 1, else at most 4
};

// Dropping it sets `stop` and waits for the camera thread.
class CameraHandle {
 public:
  CameraHandle(CameraInfo info, std::shared_ptr<CameraShared> shared, std::thread thread);
  CameraHandle(CameraHandle&&) noexcept = default;
  CameraHandle& operator=(CameraHandle&&) noexcept;
  ~CameraHandle();

  const CameraInfo& info() const { return info_; }
  CameraShared& shared() { return *shared_; }

 private:
  CameraInfo info_;
  std::shared_ptr<CameraShared> shared_;
  std::thread thread_;
};

CameraStats camera_stats(CameraHandle& handle);
bool camera_running(CameraHandle& handle);
// Honoured by a picture at least 0.5 s after the last keyframe.
void request_keyframe(CameraHandle& handle);
// Sets `stop`; the thread ends within one poll.
void stop_camera(CameraHandle& handle);

// The request's limits: the longest side W and the highest rate F.
struct CameraLimits {
  std::uint32_t max_width = 0;
  std::uint32_t fps = 0;
};
CameraLimits camera_limits(const CameraConfig& config);

// What the camera runs at, from what the opened camera describes.
struct CameraRates {
  std::uint32_t fps = 0;
  std::uint32_t kbps = 0;
  std::uint8_t layers = 1;
};
CameraRates camera_rates(const CameraConfig& config, const CameraDescription& d);

// The size a picture is expected to have after the loop's scaling (for the default bitrate).
FrameSize encode_size(std::uint32_t width, std::uint32_t height, std::uint32_t max_width);

// Read afresh on every call: the synthetic cameras when `VQ_CAMERA_FAKE` asks for them, else
// the V4L2 capture nodes. Blocks.
Result<std::vector<CameraInfo>> list_cameras();
Result<std::vector<CameraInfo>> list_cameras(V4l2System& system);

// Lists, chooses, opens and starts `vq-camera`; blocks while the device opens (up to 4 s).
Result<CameraHandle> open_camera(const CameraConfig& config, CameraGate gate, CameraSink sink);
Result<CameraHandle> open_camera(V4l2System& system, const CameraConfig& config, CameraGate gate,
                                 CameraSink sink);

// Digits with an optional leading "+"; none for anything else or past 64 bits.
std::optional<std::uint64_t> parse_camera_number(std::string_view text);

// The full text of a camera error: its message and, for each cause, ": " and its message.
std::string camera_error_text(const Error& e);

}  // namespace vq::desktop
