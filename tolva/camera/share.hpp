// Camera sharing: one share per process serves every camera viewer (peers and the local user
// interface) through one fan-out hub, runs at most one picture source (the camera, or a display
// the local user chose), its microphone, and a supervisor that starts and stops the source as
// viewers come and go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/core/pipe.hpp"
#include "tolva/desktop/app_source.hpp"
#include "tolva/desktop/desktop_stats.hpp"
#include "tolva/desktop/hub.hpp"
#include "vq-asio/async_mutex.hpp"
#include "vq-asio/channel.hpp"
#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/camera/mod.hpp"
#include "vq-desktop/pipeline.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct AuthState;
struct ViewerIo;

// What the share asks of this machine; every call blocks. Tests replace pieces.
struct SharePlatform {
  std::function<vq::Result<vq::desktop::CameraHandle>(
      const vq::desktop::CameraConfig&, vq::desktop::CameraGate, vq::desktop::CameraSink)>
      open_camera;
  std::function<vq::Result<std::vector<vq::desktop::CameraInfo>>()> list_cameras;
  std::function<vq::Result<vq::desktop::CaptureStart>(const std::string& display)> start_capture;
  std::function<vq::Result<std::vector<DisplayInfo>>()> list_displays;
  std::function<vq::Result<vq::audio::AudioCapture>()> start_mic;
};
// The cameras of `list_cameras`, the X11 screens and the default PulseAudio source.
SharePlatform local_share_platform();

struct ScreenPump;

struct ScreenSource {
  std::string name;
  std::shared_ptr<ScreenPump> pump;
  std::optional<vq::desktop::CaptureHandle> capture;
};
using ShareSource = std::variant<std::monostate, vq::desktop::CameraHandle, ScreenSource>;

struct CameraShareState {
  std::string requested_device;
  std::uint32_t requested_fps = 0;
  std::uint32_t requested_max_width = 0;
  std::vector<vq::desktop::CameraInfo> cameras;
  std::vector<DisplayInfo> screens;
  std::optional<std::string> chosen_device;
  std::optional<vq::desktop::CameraInfo> current_camera;
  std::optional<std::string> error;
  std::optional<std::string> screen;
  std::optional<std::string> screen_error;
  std::uint64_t screen_error_n = 0;
  ShareSource source;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  bool on = true;
};

// What belongs to one asynchronous runtime: rebuilt with each supervisor, owned by the
// supervisor's frame, so that it goes with the runtime that ran it.
struct ShareRun {
  ShareRun(const boost::asio::any_io_executor& ex, boost::asio::any_io_executor blocking)
      : ex(ex), pool(std::move(blocking)), wake(ex) {}
  boost::asio::any_io_executor ex;
  boost::asio::any_io_executor pool;
  vq::aio::Notify wake;
  vq::aio::AsyncMutex switch_lock;
};

// The running microphone thread's two handles.
struct MicThreadHandles {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::mutex> slot_mu;
  std::shared_ptr<std::shared_ptr<vq::audio::AudioCapture>> slot;
};

struct CameraShare : std::enable_shared_from_this<CameraShare> {
  explicit CameraShare(SharePlatform p) : platform(std::move(p)) {}

  const SharePlatform platform;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<AppSource> handle;
  std::shared_ptr<HubFrameSize> frame_size = std::make_shared<HubFrameSize>();
  std::shared_ptr<std::mutex> mic_status_mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> mic_status = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<bool>> muted = std::make_shared<std::atomic<bool>>(false);
  std::mutex mic_mu;
  std::optional<MicThreadHandles> mic;
  std::mutex state_mu;
  CameraShareState state;
  std::mutex supervisor_mu;
  std::weak_ptr<ShareRun> run;  // expired: no supervisor runs

  // The run of the live supervisor; null once its runtime is gone.
  std::shared_ptr<ShareRun> current_run() {
    std::lock_guard lk(supervisor_mu);
    return run.lock();
  }
  void wake();
};

// A share with its hub and source record, no supervisor yet.
std::shared_ptr<CameraShare> make_camera_share(SharePlatform platform);

// The process's share, made on first use; makes sure its supervisor runs on `ex` (after a
// restart of the daemon in the process: closes the hub of the old run first).
std::shared_ptr<CameraShare> camera_share(const boost::asio::any_io_executor& ex,
                                          const boost::asio::any_io_executor& pool);
// The same for a given share.
void ensure_supervisor(CameraShare& share, const boost::asio::any_io_executor& ex,
                       const boost::asio::any_io_executor& pool);

// Starts the source unless one runs or the camera is off; only a camera that cannot be opened
// is an error.
boost::asio::awaitable<vq::Result<void>> join_camera_share(std::shared_ptr<CameraShare> share,
                                                           std::string display, std::uint32_t fps,
                                                           std::uint32_t max_width);
// Run under the switch lock.
boost::asio::awaitable<vq::Result<void>> start_source(std::shared_ptr<CameraShare> share,
                                                      std::shared_ptr<ShareRun> run);
boost::asio::awaitable<void> stop_source(std::shared_ptr<CameraShare> share,
                                         std::shared_ptr<ShareRun> run);

// Full texts of camera errors, as the log and the replies show them.
std::string share_error_text(const vq::Error& e);

// An admitted peer's `desktop` request for "camera" or "camera:…".
boost::asio::awaitable<vq::Result<void>> serve_camera(vq::net::Stream& stream, std::string from,
                                                      const vq::msg::req::Desktop& request,
                                                      const boost::asio::any_io_executor& pool,
                                                      std::shared_ptr<AppSources> sources,
                                                      const AuthState* events);
// The local user interface's camera view over its control connection.
boost::asio::awaitable<vq::Result<void>> open_local_camera(CtlStream& stream,
                                                           const vq::msg::Req& request,
                                                           const boost::asio::any_io_executor& pool,
                                                           std::shared_ptr<AppSources> sources);
// Either of them against a given share (tests).
boost::asio::awaitable<vq::Result<void>> serve_camera_on(std::shared_ptr<CameraShare> share,
                                                         ViewerIo io, std::string from,
                                                         const vq::msg::req::Desktop& request,
                                                         std::shared_ptr<AppSources> sources,
                                                         const AuthState* events);
boost::asio::awaitable<vq::Result<void>> open_local_camera_on(std::shared_ptr<CameraShare> share,
                                                              ViewerIo io,
                                                              const vq::msg::Req& request,
                                                              std::shared_ptr<AppSources> sources);

// Controls and status.
void handle_control(const std::shared_ptr<CameraShare>& share, std::string_view record);
nlohmann::json share_stats(CameraShare& share);
void refresh_screens(const std::shared_ptr<CameraShare>& share);

// The microphone: a sender starts `tolva-cam-mic` into it (stopping any earlier one), none stops.
void set_microphone(CameraShare& share, std::optional<AudioPacketSender> sender);

}  // namespace tolva
