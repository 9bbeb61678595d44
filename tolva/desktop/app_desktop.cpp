// One viewer of an app source: the session's loop, its writer task and the video frame message.
#include "tolva/desktop/app_desktop.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/auth/event_bus.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using nlohmann::json;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> app_desktop_log() { return target_logger("tolva::app_desktop"); }

std::span<const std::uint8_t> app_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

FrameWrite typed_writer(ViewerIo io) {
  return [write = std::move(io.write)](
             std::uint8_t kind,
             std::span<const std::uint8_t> payload) -> asio::awaitable<Result<void>> {
    Result<std::vector<std::uint8_t>> frame = vq::msg::tagged_frame(kind, payload);
    if (!frame) co_return frame.error();
    co_return co_await write(*frame);
  };
}

asio::awaitable<Result<void>> write_reply(ViewerIo& io, const std::string& label) {
  const vq::msg::Resp resp{true, label};
  Result<std::string> body = vq::rec::to_json(resp);
  if (!body) co_return body.error();
  Result<std::vector<std::uint8_t>> frame = vq::msg::message_frame(*body);
  if (!frame) co_return frame.error();
  co_return co_await io.write(*frame);
}

struct PumpInputs {
  std::shared_ptr<vq::aio::Notify> wake;
  vq::aio::Receiver<std::string> records;
  vq::aio::Receiver<std::vector<std::uint8_t>> audio;
  vq::aio::Receiver<HubItem> items;
};

// The one writer of the viewer's stream, looking at records, audio and video in that order.
asio::awaitable<Result<void>> app_frame_pump(FrameWrite write, std::shared_ptr<AppSource> source,
                                             PumpInputs in) {
  // Equals the hub's item number for this viewer: configuration items count too.
  std::uint64_t counter = 0;
  HubPayload cached_config;
  for (;;) {
    auto record = in.records.try_receive();
    if (record.item) {
      if (Result<void> w = co_await write(vq::msg::kFrameControl, app_bytes(*record.item)); !w) {
        co_return w;
      }
      continue;
    }
    if (record.closed) co_return Result<void>{};

    auto audio = in.audio.try_receive();
    if (audio.item) {
      if (Result<void> w = co_await write(vq::msg::kFrameAudio, *audio.item); !w) co_return w;
      continue;
    }

    auto got = in.items.try_receive();
    if (got.item) {
      HubItem& item = *got.item;
      ++counter;
      if (item.config && !item.key) {
        cached_config = std::move(item.payload);
        continue;
      }
      static const std::vector<std::uint8_t> nothing;
      std::span<const std::uint8_t> payload = item.payload ? *item.payload : nothing;
      std::vector<std::uint8_t> joined;
      if (item.key && cached_config && !contains_sps(payload)) {
        joined.reserve(cached_config->size() + payload.size());
        joined.insert(joined.end(), cached_config->begin(), cached_config->end());
        joined.insert(joined.end(), payload.begin(), payload.end());
        payload = joined;
      }
      const auto [width, height] =
          source->size ? source->size() : std::pair<std::uint32_t, std::uint32_t>{0, 0};
      const std::vector<std::uint8_t> message =
          app_frame_message(counter, width, height, item.key, item.layer, item.layers, payload,
                            item.capture_us, item.ready_us);
      if (Result<void> w = co_await write(vq::msg::kFrameVideo, message); !w) co_return w;
      continue;
    }
    if (got.closed) co_return Error::io(IoKind::other, "采集停了");

    co_await in.wake->wait();
  }
}

class AppDesktopSession {
 public:
  explicit AppDesktopSession(AppDesktopParams p)
      : p_(std::move(p)), hub_(*p_.source->hub), write_(typed_writer(p_.io)) {}

  ~AppDesktopSession() {
    // Reached without the orderly end only when the session itself was cancelled.
    if (joined_) leave();
  }

  asio::awaitable<Result<void>> run() {
    ViewerJoin join =
        add_viewer(hub_, ViewerStart{p_.label, p_.max_width, std::min<std::uint32_t>(p_.fps, 60)});
    id_ = join.id;
    joined_ = true;
    if (Result<void> w = co_await write_reply(p_.io, p_.label); !w) {
      joined_ = false;
      remove_viewer(hub_, id_);
      co_return w;
    }
    app_desktop_log()->info("[{}] 远程桌面（app 采集 {}，{} 人在看）{}", p_.from, p_.label,
                            viewer_count(hub_), p_.view_only ? "（只看）" : "");

    ex_ = co_await asio::this_coro::executor;
    auto wake = std::make_shared<vq::aio::Notify>(ex_);
    auto pump_wake = std::make_shared<vq::aio::Notify>(ex_);
    auto [records_tx, records_rx] = vq::aio::make_channel<std::string>(kAppRecordQueue);
    auto [audio_tx, audio_rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(kAppAudioQueue);
    records_ = std::move(records_tx);
    audio_ = std::move(audio_tx);
    records_rx.notify_on(pump_wake);
    audio_rx.notify_on(pump_wake);
    vq::aio::Receiver<HubItem> items = std::move(join.items);
    items.notify_on(pump_wake);
    pump_ = vq::aio::Task<Result<void>>::spawn(
        ex_,
        app_frame_pump(
            write_, p_.source,
            PumpInputs{pump_wake, std::move(records_rx), std::move(audio_rx), std::move(items)}),
        {"", nullptr, wake});
    reader_ = spawn_frame_reader(ex_, p_.io.read_frame, wake, kAppViewerFrames);
    auto tick_due = std::make_shared<std::atomic<bool>>(false);
    ticker_ = vq::aio::Task<Result<void>>::spawn(ex_, tick_every_second(tick_due, wake));
    if (p_.stop) stopper_ = vq::aio::Task<>::spawn(ex_, p_.stop(), {"", nullptr, wake});

    Result<void> result = Result<void>{};
    for (;;) {
      if (pump_.finished()) {
        result = task_result(pump_);
        break;
      }
      if (stopper_ && stopper_.finished()) break;
      if (tick_due->exchange(false)) offer(stats_record());
      auto frame = reader_.frames.try_receive();
      if (frame.item) {
        if (!*frame.item) {
          result = frame.item->error();
          break;
        }
        handle(parse_viewer_record(**frame.item, p_.room));
        continue;
      }
      if (frame.closed) break;
      co_await wake->wait();
    }

    joined_ = false;
    leave();
    // The pump writes to and the reader reads from the viewer's stream, which goes with this
    // call: both must be gone before it is. Cancelled, they end at their next wait.
    co_await pump_.join();
    co_await reader_.task.join();
    app_desktop_log()->info("[{}] 远程桌面结束（{}，还有 {} 人在看）", p_.from, p_.label,
                            viewer_count(hub_));
    co_return result;
  }

 private:
  void leave() {
    pump_.cancel();
    reader_.task.cancel();
    ticker_.cancel();
    stopper_.cancel();
    if (!p_.view_only && p_.source->input) p_.source->input(R"({"t":"release_all"})");
    if (mic_id_ && p_.sources) {
      app_mic_unsubscribe(*p_.sources, p_.source_name, *p_.source, *mic_id_);
      mic_id_.reset();
    }
    remove_viewer(hub_, id_);
  }

  // Never waits: a record that finds the queue full or the pump gone is dropped.
  void offer(const json& record) { records_.try_send(record.dump()); }

  json stats_record() {
    const bool relay = p_.source_name.size() >= 6 && p_.source_name.starts_with("relay:");
    const auto [w, h] =
        p_.source->size ? p_.source->size() : std::pair<std::uint32_t, std::uint32_t>{0, 0};
    json cap = {{"backend", relay ? "relay" : "android-app"},
                {"source", p_.source_name},
                {"w", w},
                {"h", h},
                {"viewers", viewer_count(hub_)}};
    if (p_.source->extra) {
      json extra = p_.source->extra();
      if (extra.is_object()) {
        for (auto& [key, value] : extra.items()) cap[key] = value;
      }
    }
    const ViewerStats stats = viewer_stats(hub_, id_);
    return json{{"cap", std::move(cap)},
                {"dropped", {{"layer", stats.dropped}, {"wait", stats.skipped}}},
                {"t", "stats"}};
  }

  void handle(const ViewerRecord& record) {
    namespace r = viewer_record;
    if (std::holds_alternative<r::Key>(record)) {
      hub_request_keyframe(hub_);
    } else if (const auto* ack = std::get_if<r::Ack>(&record)) {
      ack_viewer(hub_, id_, ack->n);
    } else if (const auto* ping = std::get_if<r::Ping>(&record)) {
      offer(json{{"c", ping->c}, {"s", vq::desktop::unix_time_us()}, {"t", "pong"}});
    } else if (const auto* room = std::get_if<r::Room>(&record)) {
      if (p_.sources) announce_app_sources(*p_.sources, room->members);
      emit_event(p_.events, json{{"ev", "room"},
                                 {"from", p_.from},
                                 {"members", room->members},
                                 {"state", room->state},
                                 {"relay", room->relay}});
    } else if (const auto* audio = std::get_if<r::Audio>(&record)) {
      handle_audio(audio->on);
    } else if (const auto* input = std::get_if<r::Input>(&record)) {
      if (!p_.view_only && p_.source->input) p_.source->input(input->text);
    }
  }

  void handle_audio(bool on) {
    if (!on) {
      if (mic_id_ && p_.sources)
        app_mic_unsubscribe(*p_.sources, p_.source_name, *p_.source, *mic_id_);
      mic_id_.reset();
      offer(json{{"on", false}, {"t", "audio"}});
      return;
    }
    if (!mic_id_ && p_.sources) {
      mic_id_ = app_mic_subscribe(*p_.sources, ex_, p_.source_name, *p_.source, audio_);
    }
    if (!mic_id_) {
      offer(json{{"on", false}, {"t", "audio"}, {"why", "这台设备还不能传声音"}});
      return;
    }
    offer(json{
        {"on", true}, {"source", p_.room ? "mic" : "relay"}, {"t", "audio"}, {"via", "stream"}});
  }

  AppDesktopParams p_;
  Hub& hub_;
  FrameWrite write_;
  asio::any_io_executor ex_;
  std::uint64_t id_ = 0;
  bool joined_ = false;
  vq::aio::Sender<std::string> records_;
  AudioPacketSender audio_;
  std::optional<std::uint64_t> mic_id_;
  vq::aio::Task<Result<void>> pump_;
  FrameReader reader_;
  vq::aio::Task<Result<void>> ticker_;
  vq::aio::Task<> stopper_;
};

asio::awaitable<Result<void>> app_desktop_session(AppDesktopParams params) {
  AppDesktopSession session(std::move(params));
  co_return co_await session.run();
}

}  // namespace

asio::awaitable<Result<void>> serve_app_desktop(AppDesktopParams params) {
  co_return co_await app_desktop_session(std::move(params));
}

}  // namespace tolva
