// The camera share: its source record, the source's start and stop, the supervisor, and the two
// ways in (a peer's request and the local user interface's view).
#include "tolva/camera/share.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/blocking.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/app_desktop.hpp"
#include "tolva/desktop/desktop.hpp"
#include "tolva/desktop/desktop_displays.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-desktop/screen_capture.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;
using vq::desktop::CameraHandle;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> camera_log() { return target_logger("tolva::camera::imp"); }

// The frame pump of a shared screen: `stop` asks it to end, `done` tells that it has.
struct ScreenPump {
  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
};

namespace {

bool source_alive(ShareSource& source) {
  if (auto* camera = std::get_if<CameraHandle>(&source))
    return vq::desktop::camera_running(*camera);
  if (auto* screen = std::get_if<ScreenSource>(&source)) return !screen->pump->done.load();
  return false;
}

bool has_source(const ShareSource& source) {
  return !std::holds_alternative<std::monostate>(source);
}

// Joins the camera or capture thread: on the blocking pool.
void release_now(ShareSource& source) {
  if (auto* screen = std::get_if<ScreenSource>(&source)) {
    screen->pump->stop = true;
    if (screen->capture) vq::desktop::stop_capture(*screen->capture);
  }
  source = std::monostate{};
}

asio::awaitable<void> release_source(const std::shared_ptr<ShareRun>& run, ShareSource taken) {
  auto owned = std::make_shared<ShareSource>(std::move(taken));
  auto job = [owned] { release_now(*owned); };
  co_await run_blocking(run->pool, std::move(job));
}

asio::awaitable<void> pump_frames(std::shared_ptr<ScreenPump> pump,
                                  vq::desktop::FrameReceiver frames, std::shared_ptr<Hub> hub,
                                  std::shared_ptr<HubFrameSize> size) {
  struct Done {
    ScreenPump& p;
    ~Done() { p.done = true; }
  } mark{*pump};
  auto sink = hub_frame_sink(hub, std::move(size));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    while (!hub_ready(*hub)) {
      if (pump->stop) co_return;
      timer.expires_after(std::chrono::milliseconds(4));
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (pump->stop) co_return;
    std::optional<vq::desktop::EncodedFrame> frame = co_await frames.receive();
    if (!frame || pump->stop) co_return;
    sink(std::move(*frame));
  }
}

void on_hub_change(const std::weak_ptr<CameraShare>& weak, const HubEvent& event) {
  std::shared_ptr<CameraShare> share = weak.lock();
  if (!share) return;
  const bool emptied = std::holds_alternative<hub_event::NoViewers>(event);
  if (!emptied) {
    std::lock_guard lk1(share->state_mu);
    if (auto* camera = std::get_if<CameraHandle>(&share->state.source)) {
      vq::desktop::request_keyframe(*camera);
    } else if (auto* screen = std::get_if<ScreenSource>(&share->state.source)) {
      if (screen->capture) vq::desktop::request_capture_keyframe(*screen->capture);
    }
  }
  if (!std::holds_alternative<hub_event::KeyframeWanted>(event)) share->wake();
}

std::uint64_t whole_seconds_since(Clock::time_point t) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - t).count());
}

asio::awaitable<void> share_supervisor(std::shared_ptr<CameraShare> share,
                                       std::shared_ptr<ShareRun> run) {
  std::optional<Clock::time_point> idle_since;
  asio::steady_timer timer(run->ex);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(500));
    co_await (timer.async_wait(asio::use_awaitable) || run->wake.wait());
    const std::size_t n = viewer_count(*share->hub);
    if (n > 0) {
      idle_since.reset();
    } else if (!idle_since) {
      idle_since = Clock::now();
    }
    vq::aio::AsyncMutex::Guard guard = co_await run->switch_lock.lock();
    bool on = false;
    bool exists = false;
    bool alive = false;
    bool may_start = false;
    {
      std::lock_guard lk2(share->state_mu);
      CameraShareState& st = share->state;
      on = st.on;
      exists = has_source(st.source);
      alive = source_alive(st.source);
      may_start = !st.last_start || whole_seconds_since(*st.last_start) >= 3;
    }
    const bool idle = idle_since && whole_seconds_since(*idle_since) >= 2;
    if (exists && (!on || idle || !alive)) {
      co_await stop_source(share, run);
      camera_log()->info("摄像头：关了（{}）",
                         !on ? "本机关了摄像头" : (idle ? "没人看了" : "出错停了"));
    }
    if (idle) {
      std::optional<std::string> had;
      {
        std::lock_guard lk3(share->state_mu);
        had = std::exchange(share->state.screen, std::nullopt);
      }
      if (had) camera_log()->info("共享屏幕：没人看了，回到摄像头");
    }
    if (on && n > 0 && !alive && may_start) {
      [[maybe_unused]] Result<void> started = co_await start_source(share, run);
    }
  }
}

std::string device_of(std::string_view display) {
  if (display.starts_with("camera:")) return std::string(display.substr(7));
  return {};
}

asio::awaitable<Result<void>> refuse(ViewerIo& io, std::string why) {
  const vq::msg::Resp resp{false, std::move(why)};
  Result<std::string> body = vq::rec::to_json(resp);
  if (!body) co_return body.error();
  Result<std::vector<std::uint8_t>> frame = vq::msg::message_frame(*body);
  if (!frame) co_return frame.error();
  Result<void> w = co_await io.write(*frame);
  if (w && io.finish) io.finish();
  co_return Result<void>{};
}

template <class S>
ViewerIo byte_stream_io(S& stream) {
  ViewerIo io;
  io.write = [&stream](std::span<const std::uint8_t> bytes) -> asio::awaitable<Result<void>> {
    co_return co_await vq::msg::write_all(stream, bytes);
  };
  io.read_frame = [&stream] { return vq::msg::read_tagged_frame(stream); };
  return io;
}

}  // namespace

std::string share_error_text(const vq::Error& e) { return vq::desktop::camera_error_text(e); }

void CameraShare::wake() {
  if (std::shared_ptr<ShareRun> r = current_run()) r->wake.notify();
}

SharePlatform local_share_platform() {
  SharePlatform p;
  p.open_camera = [](const vq::desktop::CameraConfig& config, vq::desktop::CameraGate gate,
                     vq::desktop::CameraSink sink) {
    return vq::desktop::open_camera(config, std::move(gate), std::move(sink));
  };
  p.list_cameras = [] { return vq::desktop::list_cameras(); };
  p.start_capture = [](const std::string& display) {
    return vq::desktop::start_default_capture(display, local_desktop_platform().open_capture);
  };
  p.list_displays = []() -> Result<std::vector<DisplayInfo>> { return list_displays(); };
  p.start_mic = [] { return vq::audio::start_audio_capture(32, 1, true); };
  return p;
}

std::shared_ptr<CameraShare> make_camera_share(SharePlatform platform) {
  auto share = std::make_shared<CameraShare>(std::move(platform));
  std::weak_ptr<CameraShare> weak = share;
  share->hub = new_hub([weak](const HubEvent& e) { on_hub_change(weak, e); }, false);
  auto source = std::make_shared<AppSource>();
  source->hub = share->hub;
  source->size = [cell = share->frame_size] {
    std::lock_guard lk4(cell->lock);
    return std::pair<std::uint32_t, std::uint32_t>{cell->width, cell->height};
  };
  source->input = [weak](std::string_view record) {
    if (auto s = weak.lock()) handle_control(s, record);
  };
  source->mic = [weak](std::optional<AudioPacketSender> sender) {
    if (auto s = weak.lock()) set_microphone(*s, std::move(sender));
  };
  source->extra = [weak]() -> nlohmann::json {
    if (auto s = weak.lock()) return share_stats(*s);
    return nullptr;
  };
  share->handle = std::move(source);
  return share;
}

void ensure_supervisor(CameraShare& share, const asio::any_io_executor& ex,
                       const asio::any_io_executor& pool) {
  std::shared_ptr<ShareRun> run;
  bool stale = false;
  {
    std::lock_guard lk5(share.supervisor_mu);
    if (std::shared_ptr<ShareRun> live = share.run.lock()) {
      if (&live->ex.context() == &ex.context()) return;
    }
    // A pointer that was once set: the runtime of the earlier supervisor is gone.
    const std::weak_ptr<ShareRun> never;
    stale = share.run.owner_before(never) || never.owner_before(share.run);
    // Without a pool (tests), blocking work runs on the runtime itself.
    run = std::make_shared<ShareRun>(ex, pool ? pool : ex);
    share.run = run;
  }
  if (stale) {
    camera_log()->warn("摄像头：后台重启过，清掉上次没收的会话");
    close_hub(*share.hub);
  }
  asio::co_spawn(ex, share_supervisor(share.shared_from_this(), std::move(run)),
                 vq::aio::LogFailure("摄像头共享", camera_log()));
}

std::shared_ptr<CameraShare> camera_share(const asio::any_io_executor& ex,
                                          const asio::any_io_executor& pool) {
  // Never freed: the share outlives the runs of the daemon inside this process. No process slot:
  // it belongs to the run's context, and two runs in one process share it until the context
  // holds it.
  static std::shared_ptr<CameraShare>* const the_share =
      new std::shared_ptr<CameraShare>(make_camera_share(local_share_platform()));
  ensure_supervisor(**the_share, ex, pool);
  return *the_share;
}

asio::awaitable<Result<void>> start_source(std::shared_ptr<CameraShare> share,
                                           std::shared_ptr<ShareRun> run) {
  std::string device;
  std::uint32_t fps = 0;
  std::uint32_t max_width = 0;
  ShareSource taken;
  std::optional<std::string> screen;
  {
    std::lock_guard lk6(share->state_mu);
    CameraShareState& st = share->state;
    st.last_start = Clock::now();
    device = st.chosen_device ? *st.chosen_device : st.requested_device;
    fps = st.requested_fps;
    max_width = st.requested_max_width;
    taken = std::exchange(st.source, std::monostate{});
    screen = st.screen;
  }
  if (has_source(taken)) co_await release_source(run, std::move(taken));

  if (screen) {
    const std::string name = *screen;
    auto start_job = [platform = share->platform.start_capture, name] { return platform(name); };
    Result<vq::desktop::CaptureStart> started =
        co_await run_blocking(run->pool, std::move(start_job));
    std::lock_guard lk7(share->state_mu);
    CameraShareState& st = share->state;
    if (started) {
      ScreenSource src;
      src.name = name;
      src.pump = std::make_shared<ScreenPump>();
      src.capture.emplace(std::move(started->handle));
      camera_log()->info("共享屏幕：开始采 {}（{}，{} 人在看）", name,
                         vq::desktop::capture_stats(*src.capture).backend,
                         viewer_count(*share->hub));
      asio::co_spawn(
          run->ex, pump_frames(src.pump, std::move(started->frames), share->hub, share->frame_size),
          vq::aio::LogFailure("摄像头画面转发", camera_log()));
      st.source = std::move(src);
      st.error.reset();
      co_return Result<void>{};
    }
    const std::string text = share_error_text(started.error());
    camera_log()->warn("共享屏幕：开不了 {}：{}，换回摄像头", name, text);
    st.screen.reset();
    st.screen_error = text;
    st.screen_error_n += 1;
  }

  vq::desktop::CameraConfig config;
  config.device = device;
  config.max_width = max_width;
  config.fps = fps;
  config.kbps = 0;
  config.keyframe_ms = 5000;
  config.layers = 3;
  struct Opened {
    Result<CameraHandle> camera;
    Result<std::vector<vq::desktop::CameraInfo>> list;
  };
  auto open_job = [platform = share->platform, config, hub = share->hub,
                   size = share->frame_size]() -> std::shared_ptr<Opened> {
    Result<CameraHandle> camera =
        platform.open_camera(config, hub_ready_gate(hub), hub_frame_sink(hub, size));
    Result<std::vector<vq::desktop::CameraInfo>> list = platform.list_cameras();
    return std::make_shared<Opened>(Opened{std::move(camera), std::move(list)});
  };
  std::shared_ptr<Opened> opened = co_await run_blocking(run->pool, std::move(open_job));
  std::lock_guard lk8(share->state_mu);
  CameraShareState& st = share->state;
  if (opened->list) st.cameras = std::move(*opened->list);
  if (opened->camera) {
    const vq::desktop::CameraInfo info = opened->camera->info();
    camera_log()->info("摄像头：开了 {}（{}，{} 人在看）", info.name, info.id,
                       viewer_count(*share->hub));
    st.current_camera = info;
    st.error.reset();
    st.source = std::move(*opened->camera);
    co_return Result<void>{};
  }
  const std::string text = share_error_text(opened->camera.error());
  camera_log()->warn("摄像头：开不了：{}", text);
  st.error = text;
  co_return opened->camera.error();
}

asio::awaitable<void> stop_source(std::shared_ptr<CameraShare> share,
                                  std::shared_ptr<ShareRun> run) {
  ShareSource taken;
  {
    std::lock_guard lk9(share->state_mu);
    taken = std::exchange(share->state.source, std::monostate{});
    if (auto* camera = std::get_if<CameraHandle>(&taken)) {
      std::optional<std::string> failed = vq::desktop::camera_stats(*camera).error;
      if (failed) share->state.error = std::move(failed);
    }
  }
  if (has_source(taken)) co_await release_source(run, std::move(taken));
}

asio::awaitable<Result<void>> join_camera_share(std::shared_ptr<CameraShare> share,
                                                std::string display, std::uint32_t fps,
                                                std::uint32_t max_width) {
  std::shared_ptr<ShareRun> run = share->current_run();
  if (!run) co_return vq::Error::io(vq::IoKind::other, "摄像头的后台没起来");
  vq::aio::AsyncMutex::Guard guard = co_await run->switch_lock.lock();
  {
    std::lock_guard lk10(share->state_mu);
    CameraShareState& st = share->state;
    if (!st.on) co_return Result<void>{};
    if (has_source(st.source) && source_alive(st.source)) co_return Result<void>{};
    st.requested_device = device_of(display);
    st.requested_fps = fps;
    st.requested_max_width = max_width;
  }
  co_return co_await start_source(share, run);
}

asio::awaitable<Result<void>> serve_camera_on(std::shared_ptr<CameraShare> share, ViewerIo io,
                                              std::string from,
                                              const vq::msg::req::Desktop& request,
                                              std::shared_ptr<AppSources> sources,
                                              const AuthState* events) {
  Result<void> joined =
      co_await join_camera_share(share, request.display, request.fps, request.max_width);
  if (!joined) {
    std::string why =
        fmt::format("{} 开不了摄像头：{}", device_name(), share_error_text(joined.error()));
    co_return co_await refuse(io, std::move(why));
  }
  AppDesktopParams p;
  p.io = std::move(io);
  p.from = std::move(from);
  p.source_name = "camera";
  p.label = request.display;
  p.source = share->handle;
  p.view_only = true;
  p.room = true;
  p.fps = request.fps;
  p.max_width = request.max_width;
  p.sources = std::move(sources);
  p.events = events;
  co_return co_await serve_app_desktop(std::move(p));
}

asio::awaitable<Result<void>> open_local_camera_on(std::shared_ptr<CameraShare> share, ViewerIo io,
                                                   const vq::msg::Req& request,
                                                   std::shared_ptr<AppSources> sources) {
  const auto* desktop = std::get_if<vq::msg::req::Desktop>(&request);
  if (desktop == nullptr || !desktop->display.starts_with("camera")) {
    std::string why = "本机（local）只能开自己的摄像头：Req::Desktop，display 是 camera…";
    co_return co_await refuse(io, std::move(why));
  }
  Result<void> joined =
      co_await join_camera_share(share, desktop->display, desktop->fps, desktop->max_width);
  if (!joined) {
    std::string why = fmt::format("开不了摄像头：{}", share_error_text(joined.error()));
    co_return co_await refuse(io, std::move(why));
  }
  refresh_screens(share);
  AppDesktopParams p;
  p.io = std::move(io);
  p.from = "本机";
  p.source_name = "camera";
  p.label = desktop->display;
  p.source = share->handle;
  p.view_only = false;
  p.room = false;
  p.fps = desktop->fps;
  p.max_width = desktop->max_width;
  p.sources = std::move(sources);
  co_return co_await serve_app_desktop(std::move(p));
}

asio::awaitable<Result<void>> serve_camera(vq::net::Stream& stream, std::string from,
                                           const vq::msg::req::Desktop& request,
                                           const asio::any_io_executor& pool,
                                           std::shared_ptr<AppSources> sources,
                                           const AuthState* events) {
  std::shared_ptr<CameraShare> share = camera_share(co_await asio::this_coro::executor, pool);
  co_return co_await serve_camera_on(std::move(share), stream_io(stream), std::move(from), request,
                                     std::move(sources), events);
}

asio::awaitable<Result<void>> open_local_camera(CtlStream& stream, const vq::msg::Req& request,
                                                const asio::any_io_executor& pool,
                                                std::shared_ptr<AppSources> sources) {
  ViewerIo io = byte_stream_io(stream);
  io.finish = [&stream] { stream.shutdown_send(); };
  const auto* desktop = std::get_if<vq::msg::req::Desktop>(&request);
  if (desktop == nullptr || !desktop->display.starts_with("camera")) {
    // Refused before the share is made: nothing starts for a request that is not a camera.
    co_return co_await open_local_camera_on(nullptr, std::move(io), request, nullptr);
  }
  std::shared_ptr<CameraShare> share = camera_share(co_await asio::this_coro::executor, pool);
  co_return co_await open_local_camera_on(std::move(share), std::move(io), request,
                                          std::move(sources));
}

}  // namespace tolva
