// The desktop session: start, main loop, the viewer's messages, live changes of settings, audio
// and the end.
#include "tolva/desktop/desktop.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "tolva/desktop/desk_text.hpp"
#include "tolva/desktop/desktop_settings.hpp"
#include "tolva/desktop/desktop_touch.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/data_guard.hpp"
#include "tolva/run/exports.hpp"
#include "vq-desktop/screen_capture.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace ie = vq::msg::input_event;
namespace host = vq::msg::desk_host;
namespace viewer = vq::msg::desk_viewer;
using vq::msg::DeskFromViewer;
using json = nlohmann::json;
using vq::Error;
using vq::Result;
using vq::desktop::CaptureStats;

namespace {

std::shared_ptr<spdlog::logger> desktop_log() { return target_logger("tolva::desktop"); }

asio::awaitable<Result<void>> write_all(vq::net::Stream& stream,
                                        std::span<const std::uint8_t> bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
  if (ec) co_return vq::msg::io_error(ec);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> write_typed(
    std::function<asio::awaitable<Result<void>>(std::span<const std::uint8_t>)> write,
    std::uint8_t kind, std::span<const std::uint8_t> payload) {
  Result<std::vector<std::uint8_t>> frame = vq::msg::tagged_frame(kind, payload);
  if (!frame) co_return frame.error();
  co_return co_await write(*frame);
}

asio::awaitable<Result<void>> answer_viewer(ViewerIo& io, bool ok, std::string why) {
  const vq::msg::Resp resp{ok, std::move(why)};
  Result<std::string> body = vq::rec::to_json(resp);
  if (!body) co_return body.error();
  Result<std::vector<std::uint8_t>> frame = vq::msg::message_frame(*body);
  if (!frame) co_return frame.error();
  co_return co_await io.write(*frame);
}

asio::awaitable<Result<void>> refuse_viewer(ViewerIo& io, std::string why) {
  Result<void> w = co_await answer_viewer(io, false, std::move(why));
  if (w && io.finish) io.finish();
  co_return w;
}

// Audio frames of a running capture until the session lets go of it. The capture lives as
// long as the feed, so the forwarder is the last to hold it.
class CaptureAudioFeed final : public AudioFeed {
 public:
  CaptureAudioFeed(std::shared_ptr<vq::audio::AudioCapture> capture,
                   std::shared_ptr<std::atomic<bool>> stopped)
      : capture_(std::move(capture)), stopped_(std::move(stopped)) {}
  asio::awaitable<std::optional<vq::desktop::AudioPacket>> next() override {
    if (stopped_->load()) co_return std::nullopt;
    std::optional<vq::desktop::AudioPacket> p = co_await capture_->receive();
    if (stopped_->load()) co_return std::nullopt;
    co_return p;
  }

 private:
  std::shared_ptr<vq::audio::AudioCapture> capture_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

struct RunningAudio {
  std::shared_ptr<vq::audio::AudioCapture> capture;
  std::shared_ptr<std::atomic<bool>> stopped;
  vq::aio::Task<Result<void>> forwarder;
};

class DesktopSession {
 public:
  DesktopSession(DesktopInputs inputs, ViewerIo io, std::optional<vq::net::Connection> conn,
                 DesktopPlatform platform, asio::any_io_executor ex)
      : in_(std::move(inputs)),
        io_(std::move(io)),
        conn_(std::move(conn)),
        platform_(std::move(platform)),
        ex_(std::move(ex)),
        wake_(std::make_shared<vq::aio::Notify>(ex_)),
        tick_due_(std::make_shared<std::atomic<bool>>(false)),
        rng_(std::random_device{}()) {
    if (!in_.desk_sessions) in_.desk_sessions = std::make_shared<DeskSessions>();
    if (!in_.paste) in_.paste = make_paste_state();
  }

  asio::awaitable<Result<void>> run() {
    bool started = false;
    Result<void> result = co_await start(started);
    if (started) {
      result = co_await main_loop();
    }
    co_await finish();
    co_return result;
  }

 private:
  bool view_only() const { return in_.request.view_only; }
  asio::any_io_executor blocking() const { return in_.blocking ? in_.blocking : ex_; }

  // ---- start ----

  asio::awaitable<Result<void>> start(bool& running) {
    Result<std::string> display = resolve_display(in_.request.display, platform_.list_displays);
    if (!display) co_return co_await refuse_viewer(io_, display.error().text());
    settings_ = initial_settings(*display, in_.request, av1_allowed());

    Result<SessionCapture> capture = co_await start_on_pool(settings_, !view_only());
    if (!capture) {
      co_return co_await refuse_viewer(
          io_, fmt::format("开不了 {} 的画面：{}", *display, capture.error().text()));
    }
    FrameFeedPtr frames = install(std::move(*capture));
    if (Result<void> w = co_await answer_viewer(io_, true, *display); !w) co_return w;

    if (desktop_log()->should_log(spdlog::level::info)) {
      const std::string backend =
          vq::desktop::pipeline_stats(capture_ ? &*capture_ : nullptr).value_or("");
      desktop_log()->info("远程桌面：开始采 {}（{}，{}）{}", *display, backend,
                          codec_name(settings_.codec), view_only() ? "（只看）" : "");
    }

    SenderQueues queues = make_sender_queues(ex_);
    out_ = std::move(queues.outlets);
    FrameWrite write = [w = io_.write](std::uint8_t kind, std::span<const std::uint8_t> payload) {
      return write_typed(w, kind, payload);
    };
    sender_ = vq::aio::Task<Result<void>>::spawn(
        ex_, frame_sender(std::move(write), std::move(frames), std::move(queues.inputs)),
        {"", nullptr, wake_});
    ctl_.emplace(register_desk_viewer(in_.desk_sessions, in_.auth, in_.viewer_id, in_.viewer_name,
                                      view_only(), out_.control),
                 view_only());

    queue(build_config_reply(settings_, true, std::nullopt));
    co_await queue_displays();

    reader_ = spawn_frame_reader(ex_, io_.read_frame, wake_);
    ticker_ = vq::aio::Task<Result<void>>::spawn(ex_, tick_every_second(tick_due_, wake_));
    running = true;
    co_return Result<void>{};
  }

  asio::awaitable<Result<SessionCapture>> start_on_pool(vq::desktop::CaptureConfig settings,
                                                        bool want_input) {
    // Named first: GCC 12 mishandles a lambda temporary passed to a coroutine under co_await.
    auto job = [settings = std::move(settings), want_input, p = platform_] {
      return start_session_capture(settings, want_input, p);
    };
    co_return co_await run_blocking(blocking(), std::move(job));
  }

  // Takes the handle and input target; returns the frames for the sender.
  FrameFeedPtr install(SessionCapture capture) {
    capture_ = std::move(capture.handle);
    if (capture.input) input_ = std::move(capture.input);
    return std::move(capture.frames);
  }

  // ---- main loop ----

  asio::awaitable<Result<void>> main_loop() {
    for (;;) {
      bool acted = false;
      const int first = static_cast<int>(rng_() % 3);
      for (int k = 0; k < 3 && !acted; ++k) {
        switch ((first + k) % 3) {
          case 0:
            if (sender_.finished()) co_return task_result(sender_);
            break;
          case 1:
            if (tick_due_->exchange(false)) {
              queue_stats();
              acted = true;
            }
            break;
          default: {
            auto taken = reader_.frames.try_receive();
            if (taken.item) {
              if (!*taken.item) co_return taken.item->error();
              co_await on_viewer_frame(**taken.item);
              acted = true;
            } else if (taken.closed) {
              co_return Result<void>{};
            }
          }
        }
      }
      if (!acted) co_await wake_->wait();
    }
  }

  void queue(const vq::msg::DeskFromHost& record) { out_.control.try_send(record_text(record)); }

  void queue_stats() {
    std::optional<CaptureStats> cap;
    if (capture_) cap = vq::desktop::capture_stats(*capture_);
    std::optional<vq::audio::AudioStats> audio;
    if (audio_) audio = audio_->capture->audio_stats();
    queue(build_stats_record(cap, audio));
  }

  asio::awaitable<void> queue_displays() {
    DisplayLister lister = platform_.list_displays;
    std::vector<DisplayInfo> list = co_await run_blocking(blocking(), std::move(lister));
    const Result<std::vector<DisplayInfo>> listed(std::move(list));
    queue(build_displays_record(settings_.display, listed));
  }

  // ---- the viewer's messages ----

  asio::awaitable<void> on_viewer_frame(const vq::msg::TaggedFrame& frame) {
    if (frame.kind != vq::msg::kFrameControl) co_return;
    const std::string_view payload(reinterpret_cast<const char*>(frame.payload.data()),
                                   frame.payload.size());
    ViewerMessage message = read_viewer_message(payload);
    if (auto* event = std::get_if<vq::msg::InputEvent>(&message)) {
      co_await apply_input(*event);
    } else if (auto* control = std::get_if<ControlRecord>(&message)) {
      const std::optional<DeskFromViewer> record = desk_record_of(*control);
      if (!record) co_return;
      std::optional<vq::msg::DeskFromHost> answer = co_await desk_record(*record);
      if (answer) {
        queue(*answer);
      } else {
        co_await on_record(*record);
      }
    }
  }

  asio::awaitable<std::optional<vq::msg::DeskFromHost>> desk_record(const DeskFromViewer& r) {
    if (!ctl_) co_return std::nullopt;
    if (!std::holds_alternative<viewer::Action>(r) || view_only())
      co_return handle_desk_record(*ctl_, r, settings_.display);
    // Lock and reboot wait for child processes.
    auto job = [ctl = &*ctl_, record = r, display = settings_.display] {
      return handle_desk_record(*ctl, record, display);
    };
    co_return co_await run_blocking(blocking(), std::move(job));
  }

  // Only this task injects, so events land in the viewer's order.
  asio::awaitable<void> apply_input(const vq::msg::InputEvent& event) {
    if (!input_) co_return;
    Result<void> done;
    if (const auto* key = std::get_if<ie::Key>(&event)) {
      if (key->code.empty()) {
        if (std::optional<char32_t> c = single_char(key->key); c && !types_as_key(*c)) {
          if (key->down) {
            std::string typed = key->key;
            done = co_await paste_typing(in_.paste, std::move(typed), *input_);
          }
          report_input(done);
          co_return;
        }
      }
      if (key->down && (key->code == "Insert" || key->code == "KeyV")) {
        co_await finish_paste_restore(in_.paste);
      }
    } else if (const auto* button = std::get_if<ie::Button>(&event)) {
      if (button->down) co_await finish_paste_restore(in_.paste);
    } else if (const auto* text = std::get_if<ie::Text>(&event)) {
      std::string typed = text->text;
      report_input(co_await paste_typing(in_.paste, std::move(typed), *input_));
      co_return;
    }
    if (!input_) co_return;
    report_input(input_->inject(event));
  }

  void inject(const vq::msg::InputEvent& event) {
    if (input_) report_input(input_->inject(event));
  }

  static void report_input(const Result<void>& done) {
    if (!done) desktop_log()->warn("注入失败：{}", done.error().text());
  }

  asio::awaitable<void> on_record(const DeskFromViewer& r) {
    if (std::holds_alternative<viewer::KeyFrame>(r)) {
      if (capture_) vq::desktop::request_capture_keyframe(*capture_);
    } else if (const auto* ack = std::get_if<viewer::Ack>(&r)) {
      if (ack->n && capture_) vq::desktop::ack_frames(*capture_, *ack->n);
    } else if (const auto* ping = std::get_if<viewer::Ping>(&r)) {
      queue(build_pong(*ping, vq::desktop::unix_time_us()));
    } else if (const auto* audio = std::get_if<viewer::Audio>(&r)) {
      co_await switch_audio(*audio);
    } else if (const auto* touch = std::get_if<viewer::Touch>(&r)) {
      if (input_) {
        for (const vq::msg::InputEvent& e : touch_to_input(*touch)) inject(e);
      }
    } else if (const auto* config = std::get_if<viewer::Config>(&r)) {
      co_await change_settings(*config);
    } else if (std::holds_alternative<viewer::Displays>(r)) {
      co_await queue_displays();
    } else if (const auto* watch = std::get_if<viewer::ClipWatch>(&r)) {
      clip_watch(*watch);
    } else if (const auto* files = std::get_if<viewer::ClipFiles>(&r)) {
      co_await clip_files(*files);
    }
  }

  void queue_clip_files_failure(const std::string& why) {
    queue(host::ClipFiles{std::nullopt, false, std::nullopt, std::nullopt, why});
  }

  asio::awaitable<void> clip_files(const viewer::ClipFiles& body) {
    if (view_only()) {
      queue_clip_files_failure(std::string(kViewOnlyRefusal));
      co_return;
    }
    const bool setting = body.set && body.set->is_array();
    std::vector<std::string> paths;
    if (setting) {
      for (const json& p : *body.set) {
        if (!p.is_string()) continue;
        std::string path = p.get<std::string>();
        // Viewers name the files they uploaded as the file service takes them: "~/Downloads/a".
        if (path == "~" || path.starts_with("~/")) path = expand_home(path).string();
        paths.push_back(std::move(path));
      }
      // The change the viewer makes is not reported back to it.
      if (clip_watch_) clip_watch_->note_viewer_clip_files(paths);
    }
    Result<std::shared_ptr<DeskClipboard>> clip = desk_clipboard();
    if (!clip) {
      queue_clip_files_failure(clip.error().text());
      co_return;
    }
    if (setting && in_.data_dir) {
      auto sealed = [&paths, guard = in_.data_dir] { return data_dir_refused_any(guard, paths); };
      std::optional<std::string> refused =
          in_.blocking ? co_await run_blocking(in_.blocking, std::move(sealed)) : sealed();
      if (refused) {
        queue_clip_files_failure(*refused);
        co_return;
      }
    }
    if (setting) {
      const std::size_t count = paths.size();
      Result<void> put = co_await (*clip)->clip_set_files(std::move(paths));
      if (!put) {
        queue_clip_files_failure(put.error().text());
      } else {
        queue(host::ClipFiles{std::nullopt, true, std::nullopt, count, std::nullopt});
      }
      co_return;
    }
    Result<std::vector<std::string>> read = co_await (*clip)->clip_files();
    if (!read) {
      queue_clip_files_failure(read.error().text());
    } else {
      queue(host::ClipFiles{std::nullopt, true, std::move(*read), std::nullopt, std::nullopt});
    }
  }

  void clip_watch(const viewer::ClipWatch& body) {
    clip_watch_.reset();
    if (!body.on) {
      queue(host::ClipWatch{true, false, std::nullopt});
      return;
    }
    std::string why(kViewOnlyRefusal);
    if (!view_only()) {
      Result<ClipWatch> watch = start_clip_watch(ex_, blocking(), out_.control);
      if (watch) {
        clip_watch_ = std::move(*watch);
        queue(host::ClipWatch{true, true, std::nullopt});
        return;
      }
      why = watch.error().text();
    }
    queue(host::ClipWatch{false, false, why});
  }

  // ---- audio ----

  void stop_audio() {
    if (!audio_) return;
    audio_->stopped->store(true);
    audio_->forwarder.cancel();
    audio_.reset();
  }

  asio::awaitable<void> switch_audio(const viewer::Audio& body) {
    stop_audio();
    const AudioAsk ask = read_audio_message(body);
    if (!ask.on) {
      queue(host::Audio{false, std::nullopt, std::nullopt, std::nullopt});
      co_return;
    }
    auto start = platform_.start_audio;
    const std::uint32_t kbps = ask.kbps;
    auto job = [start, kbps] { return start(kbps); };
    Result<std::shared_ptr<vq::audio::AudioCapture>> started =
        co_await run_blocking(blocking(), std::move(job));
    if (!started) {
      desktop_log()->warn("远程桌面：开不了声音：{}", started.error().text());
      queue(host::Audio{false, std::nullopt, std::nullopt, started.error().text()});
      co_return;
    }
    const bool dgram = conn_ && ask.sid && max_datagram_payload(*conn_).has_value();
    std::shared_ptr<DatagramLink> link;
    if (dgram) link = connection_link(*conn_);
    RunningAudio audio;
    audio.capture = std::move(*started);
    audio.stopped = std::make_shared<std::atomic<bool>>(false);
    auto feed = std::make_shared<CaptureAudioFeed>(audio.capture, audio.stopped);
    audio.forwarder = vq::aio::Task<Result<void>>::spawn(
        ex_, audio_forwarder(std::move(feed), out_.audio, std::move(link), ask.sid.value_or(0)));
    const std::string source = audio.capture->audio_stats().source;
    audio_ = std::move(audio);
    queue(host::Audio{true, source, dgram ? "dgram" : "stream", std::nullopt});
    desktop_log()->info("远程桌面：开声音（{}，走{}）", source, dgram ? "数据报" : "流");
  }

  // ---- live change of settings ----

  asio::awaitable<void> change_settings(const viewer::Config& body) {
    SettingsChange change = read_config_message(body, settings_, av1_allowed());
    std::optional<CaptureStats> stats;
    if (capture_) stats = vq::desktop::capture_stats(*capture_);
    const bool mismatch = change.codec_named && encoder_mismatch(change.wanted.codec, stats);
    if (change.display) {
      DisplayLister lister = platform_.list_displays;
      std::vector<DisplayInfo> list = co_await run_blocking(blocking(), std::move(lister));
      const bool known = std::any_of(list.begin(), list.end(),
                                     [&](const DisplayInfo& d) { return d.id == *change.display; });
      if (!known) {
        queue(build_config_reply(settings_, false, fmt::format("没有显示器 {}", *change.display)));
        co_return;
      }
      change.wanted.display = *change.display;
    }
    if (!mismatch && same_pipeline(change.wanted, settings_)) {
      if (change.wanted.codec_auto != settings_.codec_auto) {
        settings_.codec_auto = change.wanted.codec_auto;
        if (capture_) vq::desktop::set_codec_auto(*capture_, settings_.codec_auto);
      }
      queue(build_config_reply(settings_, true, std::nullopt));
      co_return;
    }
    co_await restart_capture(change.wanted);
  }

  asio::awaitable<void> restart_capture(const vq::desktop::CaptureConfig& wanted) {
    // The sender lets go of the old frames before the old pipeline stops, so its end is not
    // taken for a capture failure.
    FrameFeedPtr detach;
    co_await out_.switches.send(std::move(detach));
    co_await drop_capture_on_pool();
    const bool display_changes = wanted.display != settings_.display;
    if (display_changes) co_await drop_input_on_pool();
    const bool want_input = display_changes && !view_only();

    Result<SessionCapture> started = co_await start_on_pool(wanted, want_input);
    if (started) {
      desktop_log()->info("远程桌面：换成 {}（{} 帧/秒、最宽 {}、{} kbps、{}）", wanted.display,
                          wanted.fps, wanted.max_width, wanted.kbps, codec_name(wanted.codec));
      settings_ = wanted;
      FrameFeedPtr frames = install(std::move(*started));
      co_await out_.switches.send(std::move(frames));
      queue(build_config_reply(settings_, true, std::nullopt));
      co_return;
    }
    const std::string first = started.error().text();
    desktop_log()->warn("远程桌面：换成 {}（{} 帧、宽 {}、{} kbps、{}）开不了：{}", wanted.display,
                        wanted.fps, wanted.max_width, wanted.kbps, codec_name(wanted.codec), first);
    Result<SessionCapture> again = co_await start_on_pool(settings_, want_input);
    if (again) {
      FrameFeedPtr frames = install(std::move(*again));
      co_await out_.switches.send(std::move(frames));
      queue(build_config_reply(settings_, false, first));
      co_return;
    }
    queue(build_config_reply(settings_, false,
                             fmt::format("原来的也开不回去了：{}", again.error().text())));
  }

  asio::awaitable<void> drop_capture_on_pool() {
    if (!capture_) co_return;
    auto handle = std::make_shared<vq::desktop::CaptureHandle>(std::move(*capture_));
    capture_.reset();
    auto job = [handle = std::move(handle)] {
      vq::desktop::stop_capture(*handle);
      return true;
    };
    co_await run_blocking(blocking(), std::move(job));
  }

  asio::awaitable<void> drop_input_on_pool() {
    if (!input_) co_return;
    std::shared_ptr<vq::desktop::Injector> input(std::move(input_));
    auto job = [input = std::move(input)]() mutable {
      input.reset();
      return true;
    };
    co_await run_blocking(blocking(), std::move(job));
  }

  // ---- end ----

  asio::awaitable<void> finish() {
    // The two tasks that use the stream end before the stream can go away.
    sender_.cancel();
    reader_.task.cancel();
    ticker_.cancel();
    co_await sender_.join();
    co_await reader_.task.join();
    co_await ticker_.join();
    stop_audio();
    clip_watch_.reset();
    ctl_.reset();
    co_await drop_input_on_pool();
    if (capture_) {
      const CaptureStats s = vq::desktop::capture_stats(*capture_);
      desktop_log()->info("远程桌面结束：{} 帧（关键帧 {}），{:.1f} MB", s.frames, s.keyframes,
                          static_cast<double>(s.bytes) / 1'000'000.0);
      co_await drop_capture_on_pool();
    }
    out_ = SenderOutlets{};
    reader_.frames.close();
  }

  DesktopInputs in_;
  ViewerIo io_;
  std::optional<vq::net::Connection> conn_;
  DesktopPlatform platform_;
  asio::any_io_executor ex_;
  std::shared_ptr<vq::aio::Notify> wake_;
  std::shared_ptr<std::atomic<bool>> tick_due_;
  std::minstd_rand rng_;

  vq::desktop::CaptureConfig settings_;
  std::optional<vq::desktop::CaptureHandle> capture_;
  vq::desktop::InjectorPtr input_;
  SenderOutlets out_;
  vq::aio::Task<Result<void>> sender_;
  FrameReader reader_;
  vq::aio::Task<Result<void>> ticker_;
  std::optional<RunningAudio> audio_;
  std::optional<DeskCtl> ctl_;
  std::optional<ClipWatch> clip_watch_;
};

}  // namespace

ViewerIo stream_io(vq::net::Stream& stream) {
  ViewerIo io;
  io.write = [&stream](std::span<const std::uint8_t> bytes) { return write_all(stream, bytes); };
  io.read_frame = [&stream] { return vq::msg::read_tagged_frame(stream); };
  io.finish = [&stream] { stream.finish(); };
  return io;
}

DesktopPlatform local_desktop_platform() {
  DesktopPlatform p;
  p.open_capture = [](const std::string& display) {
    return vq::desktop::open_screen_capture(display);
  };
  p.open_input = [](std::string_view display) { return vq::desktop::open_injector(display); };
  p.list_displays = [] { return list_displays(); };
  p.start_audio = [](std::uint32_t kbps) -> Result<std::shared_ptr<vq::audio::AudioCapture>> {
    Result<vq::audio::AudioCapture> started = vq::audio::start_audio_capture(kbps, 2, false);
    if (!started) return started.error();
    return std::make_shared<vq::audio::AudioCapture>(std::move(*started));
  };
  return p;
}

Result<SessionCapture> start_session_capture(const vq::desktop::CaptureConfig& settings,
                                             bool want_input, const DesktopPlatform& platform) {
  Result<vq::desktop::CaptureStart> started =
      vq::desktop::start_capture(settings, platform.open_capture);
  if (!started) return started.error();
  SessionCapture out;
  out.handle.emplace(std::move(started->handle));
  out.frames = pipeline_feed(std::move(started->frames));
  if (want_input) {
    Result<vq::desktop::InjectorPtr> input = platform.open_input(settings.display);
    if (!input) {
      vq::desktop::stop_capture(*out.handle);
      return input.error();
    }
    out.input = std::move(*input);
  }
  return out;
}

asio::awaitable<Result<void>> desktop_session(DesktopInputs inputs, ViewerIo io,
                                              std::optional<vq::net::Connection> conn,
                                              DesktopPlatform platform) {
  DesktopSession session(std::move(inputs), std::move(io), std::move(conn), std::move(platform),
                         co_await asio::this_coro::executor);
  co_return co_await session.run();
}

asio::awaitable<Result<void>> spawn_desktop_session(PeerRequest& request,
                                                    const vq::msg::req::Desktop& desktop) {
  DesktopInputs inputs;
  inputs.request = desktop;
  // A view let in by a standing offer only watches.
  if (request.by_offer) inputs.request.view_only = true;
  inputs.auth = request.ctx.peers.auth;
  inputs.blocking = peer_blocking_pool(request.ctx);
  inputs.desk_sessions = request.ctx.desk.sessions;
  inputs.paste = request.ctx.desk.paste;
  inputs.data_dir = request.ctx.storage.data_dir;
  std::optional<vq::net::Connection> conn;
  if (request.conn) {
    inputs.viewer_id = request.conn->peer().id;
    inputs.viewer_name = request.conn->peer().name;
    conn = request.conn->main();
  }
  ViewerIo io = stream_io(request.stream);
  DesktopPlatform platform = local_desktop_platform();
  co_return co_await desktop_session(std::move(inputs), std::move(io), std::move(conn),
                                     std::move(platform));
}

}  // namespace tolva
