// The local user's control records of the camera share (camera, screen, microphone, hang-up) and
// the share's statistics record.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "tolva/camera/control_record.hpp"
#include "tolva/camera/share.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-asio/log_failure.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Result;
using vq::desktop::CameraHandle;

std::shared_ptr<spdlog::logger> camera_log();

namespace {

using SharePtr = std::shared_ptr<CameraShare>;

// Every switch ends with the restart spacing cleared and the supervisor woken.
void spawn_on_run(const SharePtr& share, asio::awaitable<void> body) {
  std::shared_ptr<ShareRun> run = share->current_run();
  if (!run) return;
  asio::co_spawn(run->ex, std::move(body), vq::aio::LogFailure("摄像头控制", camera_log()));
}

asio::awaitable<void> switch_camera(SharePtr share, std::string device) {
  std::shared_ptr<ShareRun> run = share->current_run();
  if (!run) co_return;
  vq::aio::AsyncMutex::Guard guard = co_await run->switch_lock.lock();
  {
    std::lock_guard lk1(share->state_mu);
    CameraShareState& st = share->state;
    const auto* camera = std::get_if<CameraHandle>(&st.source);
    if (st.chosen_device == device && camera != nullptr && camera->info().id == device) co_return;
    camera_log()->info("摄像头：本机换成 {}", device);
    st.chosen_device = device;
    st.last_start.reset();
  }
  co_await stop_source(share, run);
  guard = vq::aio::AsyncMutex::Guard();
  run->wake.notify();
}

asio::awaitable<void> next_camera(SharePtr share) {
  std::shared_ptr<ShareRun> run = share->current_run();
  if (!run) co_return;
  auto list_job = [list = share->platform.list_cameras] {
    Result<std::vector<vq::desktop::CameraInfo>> got = list();
    return got ? std::move(*got) : std::vector<vq::desktop::CameraInfo>{};
  };
  std::vector<vq::desktop::CameraInfo> cameras = co_await run_blocking(run->pool, list_job);
  std::optional<std::string> chosen;
  {
    std::lock_guard lk2(share->state_mu);
    chosen = share->state.chosen_device;
  }
  if (cameras.empty()) {
    camera_log()->warn("摄像头：没有摄像头可换");
    co_return;
  }
  std::size_t next = 0;
  if (chosen) {
    for (std::size_t k = 0; k < cameras.size(); ++k) {
      if (cameras[k].id == *chosen) {
        next = (k + 1) % cameras.size();
        break;
      }
    }
  }
  spawn_on_run(share, switch_camera(share, cameras[next].id));
}

asio::awaitable<void> switch_screen(SharePtr share, std::optional<std::string> target) {
  std::shared_ptr<ShareRun> run = share->current_run();
  if (!run) co_return;
  if (target) {
    auto list_job = [list = share->platform.list_displays] { return list(); };
    Result<std::vector<DisplayInfo>> listed = co_await run_blocking(run->pool, list_job);
    std::lock_guard lk3(share->state_mu);
    if (!listed) {
      const std::string text = share_error_text(listed.error());
      camera_log()->warn("共享屏幕：{}", text);
      share->state.screen_error = text;
      share->state.screen_error_n += 1;
      co_return;
    }
    share->state.screens = std::move(*listed);
  }
  vq::aio::AsyncMutex::Guard guard = co_await run->switch_lock.lock();
  {
    std::lock_guard lk4(share->state_mu);
    CameraShareState& st = share->state;
    if (st.screen == target) co_return;
    if (!target) {
      camera_log()->info("共享屏幕：换回摄像头");
    } else {
      camera_log()->info("共享屏幕：画面换成屏幕 {}（{} 人在看）", *target,
                         viewer_count(*share->hub));
    }
    st.screen = target;
    st.last_start.reset();
  }
  co_await stop_source(share, run);
  guard = vq::aio::AsyncMutex::Guard();
  run->wake.notify();
}

asio::awaitable<void> refresh_screens_task(SharePtr share) {
  std::shared_ptr<ShareRun> run = share->current_run();
  if (!run) co_return;
  auto list_job = [list = share->platform.list_displays] { return list(); };
  std::optional<Result<std::vector<DisplayInfo>>> listed;
  try {
    listed.emplace(co_await run_blocking(run->pool, list_job));
  } catch (const std::exception&) {
    co_return;  // the blocking job itself failed
  }
  if (!*listed) {
    camera_log()->warn("共享屏幕：列不了显示器：{}", share_error_text(listed->error()));
    co_return;
  }
  std::lock_guard lk5(share->state_mu);
  share->state.screens = std::move(**listed);
}

std::string shown_backend(const std::string& backend) {
  if (backend == "media-foundation") return "win-media-foundation";
  if (backend == "avfoundation") return "mac-avfoundation";
  if (backend == "v4l2") return "linux-v4l2";
  return backend;
}

}  // namespace

void refresh_screens(const SharePtr& share) { spawn_on_run(share, refresh_screens_task(share)); }

void handle_control(const SharePtr& share, std::string_view record) {
  namespace c = share_control;
  const std::optional<ShareControl> parsed = parse_share_control(record);
  if (!parsed) return;
  if (const auto* mic = std::get_if<c::Mic>(&*parsed)) {
    const bool was = share->muted->exchange(!mic->on);
    if (was != !mic->on) camera_log()->info("摄像头：本机麦克风{}", mic->on ? "打开" : "静音");
  } else if (const auto* camera = std::get_if<c::Camera>(&*parsed)) {
    if (camera->device) spawn_on_run(share, switch_camera(share, *camera->device));
    if (!camera->on) return;
    const bool on = *camera->on;
    bool old = false;
    {
      std::lock_guard lk(share->state_mu);
      old = std::exchange(share->state.on, on);
    }
    if (old == on) return;
    camera_log()->info("摄像头：本机{}", on ? "打开" : "关掉");
    {
      std::lock_guard lk(share->state_mu);
      share->state.last_start.reset();
    }
    share->wake();
  } else if (std::holds_alternative<c::Hangup>(*parsed)) {
    camera_log()->info("摄像头：本机挂断，{} 个会话断开", viewer_count(*share->hub));
    close_hub(*share->hub);
  } else if (const auto* screen = std::get_if<c::Screen>(&*parsed)) {
    spawn_on_run(share, switch_screen(share, screen_target(*screen)));
  } else if (std::holds_alternative<c::Screens>(*parsed)) {
    refresh_screens(share);
  } else if (std::holds_alternative<c::Flip>(*parsed)) {
    spawn_on_run(share, next_camera(share));
  }
}

json share_stats(CameraShare& share) {
  std::lock_guard lk8(share.state_mu);
  CameraShareState& st = share.state;
  auto* camera = std::get_if<CameraHandle>(&st.source);
  std::optional<vq::desktop::CameraStats> cs;
  if (camera != nullptr) cs = vq::desktop::camera_stats(*camera);
  const bool chosen_screen = st.screen.has_value();

  json out = json::object();
  out["backend"] = cs ? shown_backend(cs->backend) : std::string("camera");
  out["on"] = st.on;
  out["camera"] = st.current_camera ? json(st.current_camera->name) : json(nullptr);
  out["device"] = st.current_camera ? json(st.current_camera->id) : json(nullptr);
  json cameras = json::array();
  for (const auto& c : st.cameras) cameras.push_back({{"id", c.id}, {"name", c.name}});
  out["cameras"] = std::move(cameras);
  out["rotation"] = cs && !chosen_screen ? cs->rotation : 0U;
  out["mirror"] = chosen_screen ? false : (cs ? cs->mirror : true);
  out["paused"] = cs && cs->paused ? json(*cs->paused) : json(nullptr);
  {
    std::lock_guard mlk(*share.mic_status_mu);
    out["mic"] = *share.mic_status;
  }
  out["muted"] = share.muted->load();
  out["source"] = chosen_screen ? "screen" : "camera";
  out["screen"] = chosen_screen ? json(*st.screen) : json(nullptr);
  out["screens"] = displays_json(st.screens);
  out["screen_error"] = st.screen_error ? json(*st.screen_error) : json(nullptr);
  out["screen_error_n"] = st.screen_error_n;
  if (cs) {
    out["format"] = cs->format;
    out["encoder"] = cs->encoder;
    out["fps"] = cs->fps;
    out["cam_fps"] = cs->cam_fps;
    out["captured"] = cs->captured;
    out["encoded"] = cs->encoded;
    out["gated"] = cs->gated;
  }
  if (auto* screen = std::get_if<ScreenSource>(&st.source)) {
    if (screen->capture) {
      const vq::desktop::CaptureStats s = vq::desktop::capture_stats(*screen->capture);
      out["backend"] = s.backend;
      out["encoder"] = s.encoder;
      out["captured"] = s.grabs;
      out["encoded"] = s.frames;
      out["gated"] = s.gated;
      out["screen_size"] = json::array({s.src_width, s.src_height});
    }
    out["screen"] = screen->name;
  }
  if (st.error) {
    out["error"] = *st.error;
  } else if (cs && cs->error) {
    out["error"] = *cs->error;
  }
  return out;
}

}  // namespace tolva
