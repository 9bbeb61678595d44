// Audio sessions and the device operations under them.
#include "tolva/media/media.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "tolva/run/ctl_reply.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/settings_set.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::Result;
using vq::net::Stream;

namespace {

std::shared_ptr<spdlog::logger> media_log() { return target_logger("tolva::media"); }

// Device capture to session: never waits, so a slow session loses packets at the source.
asio::awaitable<void> forward_capture(std::shared_ptr<vq::audio::AudioCapture> capture,
                                      AudioPacketSender sink) {
  for (;;) {
    std::optional<vq::audio::AudioPacket> packet = co_await capture->receive();
    if (!packet) co_return;
    if (sink.try_send(vq::desktop::encode_audio_packet(*packet)) == vq::aio::Sent::closed) {
      co_return;
    }
  }
}

asio::awaitable<void> read_audio_frames(TaggedRead read, AudioPacketSender packets) {
  for (;;) {
    Result<std::optional<vq::msg::TaggedFrame>> frame = co_await read();
    if (!frame || !*frame) co_return;
    if ((*frame)->kind != kAudioFrameKind) continue;
    if (!co_await packets.send(std::move((*frame)->payload))) co_return;
  }
}

asio::awaitable<void> drain_frames(TaggedRead read) {
  for (;;) {
    Result<std::optional<vq::msg::TaggedFrame>> frame = co_await read();
    if (!frame || !*frame) co_return;
  }
}

// Lets a task run to its own end once its owner is done with it.
asio::awaitable<void> outlive(vq::aio::Task<> task) { co_await task.join(); }

std::string counter_record(std::uint64_t packets, std::uint64_t bytes) {
  return fmt::format("{{\"packets\":{},\"bytes\":{}}}", packets, bytes);
}

// Ready events of one pass, served in a random order.
template <std::size_t N>
std::array<int, N> shuffled(std::mt19937& rng) {
  std::array<int, N> order{};
  for (std::size_t i = 0; i < N; ++i) order[i] = static_cast<int>(i);
  std::shuffle(order.begin(), order.end(), rng);
  return order;
}

bool client_hung_up(const Error& e) {
  return e.kind() == vq::IoKind::broken_pipe || e.kind() == vq::IoKind::connection_reset;
}

struct ClientMode {
  std::string_view label;
  std::string_view op;
  bool listen;
};

std::optional<ClientMode> client_mode(std::string_view mode) {
  if (mode == "listen") return ClientMode{"听对方的麦克风", "listen", true};
  if (mode == "talk") return ClientMode{"对讲", "play", false};
  return std::nullopt;
}

}  // namespace

AudioDevices local_audio_devices() {
  AudioDevices d;
  d.start_playback = [] { return vq::audio::start_playback(); };
  d.start_capture = [](std::uint32_t kbps, std::uint8_t channels, bool microphone) {
    return vq::audio::start_audio_capture(kbps, channels, microphone);
  };
  return d;
}

// ---- speaker --------------------------------------------------------------------------------

Speaker::Speaker(std::unique_ptr<vq::audio::AudioPlayer> player) : player_(std::move(player)) {}

void Speaker::operator()(std::span<const std::uint8_t> packet) {
  if (!player_) return;
  if (Result<void> played = vq::audio::decode_audio_packet(*player_, packet); !played) {
    media_log()->debug("放声音：{}", full_text(played.error()));
  }
}

vq::audio::PlayStats Speaker::stats() {
  if (!player_) return {};
  return vq::audio::play_stats(*player_);
}

Result<Speaker> open_speaker() { return open_speaker(local_audio_devices()); }

Result<Speaker> open_speaker(const AudioDevices& devices) {
  Result<std::unique_ptr<vq::audio::AudioPlayer>> player = devices.start_playback();
  if (!player) return player.error();
  return Speaker(std::move(*player));
}

// ---- sources --------------------------------------------------------------------------------

AudioSourceHandle::AudioSourceHandle(std::shared_ptr<AppSources> sources, std::uint64_t id)
    : sources_(std::move(sources)), app_id_(id) {}

AudioSourceHandle::AudioSourceHandle(std::shared_ptr<vq::audio::AudioCapture> capture,
                                     vq::aio::Task<> forwarder)
    : capture_(std::move(capture)), forwarder_(std::move(forwarder)) {}

AudioSourceHandle::AudioSourceHandle(AudioSourceHandle&& o) noexcept
    : sources_(std::move(o.sources_)),
      app_id_(std::exchange(o.app_id_, std::nullopt)),
      capture_(std::move(o.capture_)),
      forwarder_(std::move(o.forwarder_)) {}

AudioSourceHandle& AudioSourceHandle::operator=(AudioSourceHandle&& o) noexcept {
  if (this != &o) {
    release();
    sources_ = std::move(o.sources_);
    app_id_ = std::exchange(o.app_id_, std::nullopt);
    capture_ = std::move(o.capture_);
    forwarder_ = std::move(o.forwarder_);
  }
  return *this;
}

void AudioSourceHandle::release() {
  if (app_id_ && sources_) app_mic_close(*sources_, *app_id_);
  app_id_.reset();
  sources_.reset();
  // The forwarder holds the capture too; it lets go once its cancellation has unwound it.
  forwarder_.cancel();
  forwarder_ = vq::aio::Task<>();
  capture_.reset();
}

Result<AudioSourceHandle> open_audio_source(std::string_view source, AudioPacketSender sink,
                                            const AudioSourceHost& host) {
  std::uint32_t kbps = 0;
  std::uint8_t channels = 0;
  bool microphone = false;
  if (source.empty() || source == "mic") {
    if (host.sources) {
      if (std::optional<std::uint64_t> id =
              app_mic_open(*host.sources, host.ex, AudioPacketSender(sink))) {
        return AudioSourceHandle(host.sources, *id);
      }
    }
    kbps = 32;
    channels = 1;
    microphone = true;
  } else if (source == "system") {
    kbps = 64;
    channels = 2;
  } else {
    return Error::msg(fmt::format("不认得声音来源 {}（mic / system）", source));
  }
  Result<vq::audio::AudioCapture> started = host.devices.start_capture(kbps, channels, microphone);
  if (!started) return started.error();
  auto capture = std::make_shared<vq::audio::AudioCapture>(std::move(*started));
  vq::aio::Task<> forwarder =
      vq::aio::Task<>::spawn(host.ex, forward_capture(capture, std::move(sink)));
  return AudioSourceHandle(std::move(capture), std::move(forwarder));
}

// ---- stream readers -------------------------------------------------------------------------

TaggedRead stream_frame_reader(std::shared_ptr<Stream> stream) {
  return [stream = std::move(stream)] { return vq::msg::read_tagged_frame(*stream); };
}

AudioPacketReceiver spawn_player(const asio::any_io_executor& ex, TaggedRead read) {
  auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(kAudioPlayerQueue);
  asio::co_spawn(ex, read_audio_frames(std::move(read), std::move(tx)),
                 vq::aio::LogFailure("声音帧的读取", media_log()));
  return std::move(rx);
}

AudioPacketReceiver spawn_player(const asio::any_io_executor& ex, std::shared_ptr<Stream> stream) {
  return spawn_player(ex, stream_frame_reader(std::move(stream)));
}

vq::aio::Task<> watch_stream_end(const asio::any_io_executor& ex, TaggedRead read) {
  return vq::aio::Task<>::spawn(ex, drain_frames(std::move(read)));
}

asio::awaitable<void> watch_control_close(CtlStream& control) {
  std::array<std::uint8_t, 64> buf{};
  for (;;) {
    auto [ec, n] =
        co_await control.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) co_return;
  }
}

asio::awaitable<Result<void>> audio_notice(std::string message, Stream& stream) {
  media_log()->warn("声音：{}", message);
  const vq::msg::Resp resp{false, std::move(message)};
  Result<void> written = co_await vq::msg::write_msg(stream, resp);
  stream.finish();
  co_return written;
}

// ---- the requesting side --------------------------------------------------------------------

namespace {

asio::awaitable<Result<void>> audio_client_session(std::string peer, std::string mode,
                                                   CtlStream& control, AudioClientDeps deps) {
  if (Result<void> known = check_audio_mode(mode); !known) {
    co_return co_await write_resp(control, false, known.error().text());
  }
  const std::optional<ClientMode> m = client_mode(mode);
  const std::string label(m->label);
  auto [mic_tx, mic_rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(kAudioSourceQueue);
  std::optional<Speaker> speaker;
  std::optional<AudioSourceHandle> mic;
  if (m->listen) {
    Result<Speaker> speaker_opened = open_speaker(deps.host.devices);
    if (!speaker_opened) {
      co_return co_await write_resp(control, false, full_text(speaker_opened.error()));
    }
    speaker.emplace(std::move(*speaker_opened));
  } else {
    Result<AudioSourceHandle> mic_opened = open_audio_source("mic", std::move(mic_tx), deps.host);
    if (!mic_opened) co_return co_await write_resp(control, false, full_text(mic_opened.error()));
    mic.emplace(std::move(*mic_opened));
  }
  mic_tx.reset();

  vq::msg::Req request{vq::msg::req::Audio{std::string(m->op), ""}};
  PeerStreamResult peer_opened = co_await deps.open(peer, std::move(request));
  if (auto* refusal = std::get_if<PeerRefusal>(&peer_opened)) {
    const vq::msg::Reply reply{false, refusal->why, refusal->auth};
    co_return co_await vq::msg::write_msg(control, reply);
  }
  auto stream = std::make_shared<Stream>(std::move(std::get<PeerStream>(peer_opened).stream));

  if (Result<void> started = co_await write_resp(control, true); !started) {
    stream->finish();
    co_return started;
  }
  media_log()->info("{}：{}", label, peer);

  auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  AudioPacketReceiver from_peer = spawn_player(ex, stream);
  from_peer.notify_on(wake);
  mic_rx.notify_on(wake);
  auto due = std::make_shared<std::atomic<bool>>(false);
  vq::aio::Task<Result<void>> ticker =
      vq::aio::Task<Result<void>>::spawn(ex, tick_every_second(due, wake));
  vq::aio::Task<> watcher(ex);
  watcher.start(watch_control_close(control), {"", nullptr, wake});

  std::mt19937 rng(std::random_device{}());
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> reason;
  bool running = true;
  while (running) {
    bool served = false;
    const std::array<int, 4> order = shuffled<4>(rng);
    for (int which : order) {
      if (which == 0 && watcher.finished()) {
        running = false;
      } else if (which == 1 && due->exchange(false)) {
        const std::string record = counter_record(packets, bytes);
        Result<void> counted = co_await vq::msg::write_msg_body(control, record);
        if (!counted) {
          // A client that closed its end fails the record written meanwhile: that is its
          // hang-up, whichever of the two the session noticed first.
          if (!client_hung_up(counted.error())) reason = full_text(counted.error());
          running = false;
        }
      } else if (which == 2 && m->listen) {
        AudioPacketReceiver::Taken heard = from_peer.try_receive();
        if (heard.item) {
          ++packets;
          bytes += heard.item->size();
          (*speaker)(*heard.item);
        } else if (heard.closed) {
          reason = "对方不让听了";
          running = false;
        } else {
          continue;
        }
      } else if (which == 3 && !m->listen) {
        AudioPacketReceiver::Taken spoken = mic_rx.try_receive();
        if (spoken.item) {
          ++packets;
          bytes += spoken.item->size();
          Result<void> sent =
              co_await vq::msg::write_tagged_frame(*stream, kAudioFrameKind, *spoken.item);
          if (!sent) {
            reason = full_text(sent.error());
            running = false;
          }
        } else if (spoken.closed) {
          reason = "本机麦克风停了";
          running = false;
        } else {
          continue;
        }
      } else {
        continue;
      }
      served = true;
      break;
    }
    if (running && !served) co_await wake->wait();
  }

  watcher.cancel();
  co_await watcher.join();
  stream->finish();
  media_log()->info("{}结束：{}（{} 包）{}", label, peer, packets,
                    reason ? fmt::format("：{}", *reason) : std::string());
  ticker.cancel();
  from_peer.close();
  stream.reset();
  mic.reset();
  mic_rx.close();
  speaker.reset();
  co_return Result<void>{};
}

}  // namespace

asio::awaitable<Result<void>> audio_client(std::string peer, std::string mode, CtlStream& control,
                                           AudioClientDeps deps) {
  Result<void> done =
      co_await audio_client_session(std::move(peer), std::move(mode), control, std::move(deps));
  control.shutdown_send();
  co_return done;
}

// ---- the host side --------------------------------------------------------------------------

asio::awaitable<Result<void>> serve_audio(Stream stream_in, std::string op, std::string source,
                                          std::string label, AudioSourceHost host) {
  auto stream = std::make_shared<Stream>(std::move(stream_in));
  if (op == "listen") {
    auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(kAudioSourceQueue);
    Result<AudioSourceHandle> source_opened = open_audio_source(source, std::move(tx), host);
    if (!source_opened) {
      co_return co_await audio_notice(full_text(source_opened.error()), *stream);
    }
    std::optional<AudioSourceHandle> handle(std::move(*source_opened));
    const vq::msg::Resp listening{true, source.empty() ? std::string("mic") : source};
    if (Result<void> answered = co_await vq::msg::write_msg(*stream, listening); !answered) {
      co_return answered;
    }
    media_log()->info("[{}] 听本机的{}", label, source == "system" ? "声音" : "麦克风");

    auto ex = co_await asio::this_coro::executor;
    auto wake = std::make_shared<vq::aio::Notify>(ex);
    rx.notify_on(wake);
    vq::aio::Task<> watcher(ex);
    watcher.start(drain_frames(stream_frame_reader(stream)), {"", nullptr, wake});
    std::mt19937 rng(std::random_device{}());
    for (bool running = true; running;) {
      bool served = false;
      const std::array<int, 2> turns = shuffled<2>(rng);
      for (int which : turns) {
        if (which == 0) {
          AudioPacketReceiver::Taken captured = rx.try_receive();
          if (captured.item) {
            Result<void> out =
                co_await vq::msg::write_tagged_frame(*stream, kAudioFrameKind, *captured.item);
            if (!out) co_return out;
          } else if (captured.closed) {
            running = false;
          } else {
            continue;
          }
        } else if (watcher.finished()) {
          running = false;
        } else {
          continue;
        }
        served = true;
        break;
      }
      if (running && !served) co_await wake->wait();
    }
    handle.reset();
    media_log()->info("[{}] 不听了", label);
    asio::co_spawn(ex, outlive(std::move(watcher)), vq::aio::LogFailure("收听的收尾", media_log()));
    rx.close();
    stream->finish();
    co_return Result<void>{};
  }
  if (op == "play") {
    Result<Speaker> speaker_opened = open_speaker(host.devices);
    if (!speaker_opened) {
      co_return co_await audio_notice(full_text(speaker_opened.error()), *stream);
    }
    std::optional<Speaker> speaker(std::move(*speaker_opened));
    const vq::msg::Resp playing{true, std::nullopt};
    if (Result<void> answered_play = co_await vq::msg::write_msg(*stream, playing);
        !answered_play) {
      co_return answered_play;
    }
    media_log()->info("[{}] 往本机喇叭放声音", label);
    for (;;) {
      Result<std::optional<vq::msg::TaggedFrame>> frame =
          co_await vq::msg::read_tagged_frame(*stream);
      if (!frame) {
        speaker.reset();
        stream->finish();
        co_return frame.error();
      }
      if (!*frame) break;
      if ((*frame)->kind == kAudioFrameKind) (*speaker)((*frame)->payload);
    }
    media_log()->info("[{}] 放完了", label);
    speaker.reset();
    stream->finish();
    co_return Result<void>{};
  }
  co_return co_await audio_notice(fmt::format("不认得 {}（listen / play）", op), *stream);
}

asio::awaitable<Result<void>> serve_audio_peer(PeerRequest& r, const vq::msg::req::Audio& audio) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  AudioSourceHost host{ex, r.ctx.media.app_sources};
  std::string label = r.conn->peer().id;
  co_return co_await serve_audio(std::move(r.stream), audio.op, audio.source, std::move(label),
                                 std::move(host));
}

AudioPeerOpener audio_peer_opener(std::shared_ptr<vq::net::Node> node,
                                  std::shared_ptr<AuthState> auth, ConnNotes notes) {
  return [node = std::move(node), auth = std::move(auth), notes = std::move(notes)](
             std::string peer, vq::msg::Req req) {
    return open_peer_stream(node, std::move(peer), std::move(req), auth, notes);
  };
}

}  // namespace tolva
