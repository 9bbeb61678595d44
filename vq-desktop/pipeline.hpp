// The capture pipeline: one display turned into a paced stream of encoded frames on the
// thread `vq-capture`, handed over through a channel of one frame, with flow control.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "vq-asio/channel.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/lib.hpp"
#include "vq-net/error.hpp"

namespace vq::desktop {

struct PipelineShared;

// The receiving end of the pipeline's channel of one frame: none from receive() once the capture
// thread has ended. Dropping it stops the pipeline at its next tick.
using FrameReceiver = vq::aio::Receiver<EncodedFrame>;

// Dropping a handle that was not stopped only signals the thread, which ends by itself.
class CaptureHandle {
 public:
  CaptureHandle(std::shared_ptr<PipelineShared> shared, std::thread thread);
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) noexcept;
  ~CaptureHandle();

  PipelineShared& shared() { return *shared_; }
  std::thread& thread() { return thread_; }

 private:
  std::shared_ptr<PipelineShared> shared_;
  std::thread thread_;
};

// Opens the capture backend of a display on the capture thread (desktop follows and
// grabs act on the calling thread).
using BackendOpener = std::function<Result<CaptureBackendPtr>(const std::string& display)>;

struct CaptureStart {
  CaptureHandle handle;
  FrameReceiver frames;
};

// Blocks until the thread has opened the display: run it on the blocking pool.
Result<CaptureStart> start_capture(const CaptureConfig& config, BackendOpener open);
// fps 15, 2000 kbps, max_width 1920, a key frame every 5 s, no in-flight limit, 3 layers,
// codec_auto on, H.264.
Result<CaptureStart> start_default_capture(const std::string& display, BackendOpener open);

// Whether the grab finished at `now` must be a key frame: the first picture, the periodic
// interval (0: none), or a raised request once 0.5 s have passed since the last key frame.
bool key_frame_wanted(std::optional<std::chrono::steady_clock::time_point> last_key,
                      std::chrono::steady_clock::time_point now, std::chrono::milliseconds interval,
                      bool requested);

// Removes the in-flight records up to sequence n.
void ack_frames(CaptureHandle& handle, std::uint64_t n);
// Honoured at the first grab 0.5 s or more after the last key frame.
void request_capture_keyframe(CaptureHandle& handle);
void set_codec_auto(CaptureHandle& handle, bool on);
CaptureStats capture_stats(CaptureHandle& handle);
// The capture back end's name for a log line; none without a pipeline.
std::optional<std::string> pipeline_stats(CaptureHandle* handle);
// Sets the stop flag and joins the thread: run it on the blocking pool.
void stop_capture(CaptureHandle& handle);

}  // namespace vq::desktop
