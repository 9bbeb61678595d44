// The voice session loop: commands, gateway messages, microphone packets and the two ticks.
#include "tolva/assistant/voice_session.hpp"

#include <array>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "vq-asio/race.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_assistant.hpp"

namespace tolva::assistant {

namespace asio = boost::asio;
using json = nlohmann::json;
using vq::Error;
using vq::Result;
using namespace std::chrono_literals;
using namespace vq::aio::race_operators;

namespace {

constexpr std::uint8_t kAudioFrame = 0x12;
constexpr auto kSpeakerTick = 20ms;
constexpr auto kStatsTick = 1s;
// How late a tick may come before the 20 ms interval counts it as missed (and re-arms from now).
constexpr auto kLateTick = 5ms;

json copied(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

std::string text_member(const json& object, const char* key) {
  json v = copied(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

asio::awaitable<Result<void>> write_event(VoiceSession& s, const json& event) {
  const std::string body = event.dump();
  Result<void> written = co_await vq::msg::write_msg_body(*s.control_conn, body);
  // The user interface closing its connection races the events written meanwhile; the command
  // reader may see the end only after a write has failed.
  if (!written) {
    const vq::IoKind kind = written.error().kind();
    s.ui_left = kind == vq::IoKind::broken_pipe || kind == vq::IoKind::connection_reset;
  }
  co_return written;
}

asio::awaitable<Result<void>> send_gateway(VoiceSession& s, json object) {
  std::string text = gateway_text(std::move(object), s.session_id);
  co_return co_await s.gateway_ws->send_text(std::move(text));
}

json state_event(const VoiceSession& s) {
  return {{"ev", "state"},
          {"monitor", s.monitor},
          {"paused", s.paused},
          {"interject", s.interject.has_value()},
          {"speaking", s.speaking}};
}

std::unique_ptr<SpeakerSink> open_monitor(VoiceSession& s) {
  if (!s.devices.open_speaker) return nullptr;
  Result<std::unique_ptr<SpeakerSink>> sink = s.devices.open_speaker();
  return sink ? std::move(*sink) : nullptr;
}

// Sends every complete uplink frame.
asio::awaitable<Result<void>> send_uplink(VoiceSession& s) {
  while (std::optional<std::vector<std::uint8_t>> frame = take_uplink_frame(s.uplink_pcm)) {
    Result<void> sent = co_await s.gateway_ws->send_binary(std::move(*frame));
    if (!sent) co_return sent;
    ++s.up;
  }
  co_return Result<void>{};
}

void drop_interject(VoiceSession& s) {
  if (!s.interject) return;
  if (s.interject->play) s.interject->play->finish();
  s.interject->capture.reset();
  s.interject.reset();
}

asio::awaitable<Result<void>> open_interject(VoiceSession& s,
                                             const std::shared_ptr<vq::aio::Notify>& wake) {
  auto [tx, rx] = vq::aio::make_channel<Packet>(kInterjectQueue);
  Result<std::unique_ptr<MicCapture>> capture =
      s.devices.open_mic ? s.devices.open_mic(std::move(tx))
                         : Result<std::unique_ptr<MicCapture>>(Error::msg("没有麦克风"));
  std::optional<std::string> failure;
  if (!capture) {
    failure = capture.error().text();
  } else {
    // Not in a conditional expression: GCC 12 mishandles a co_await there.
    Result<std::unique_ptr<FrameSink>> play(boost::system::in_place_error,
                                            Error::msg("开不了对方的喇叭"));
    if (s.devices.open_play) play = co_await s.devices.open_play();
    if (!play) {
      failure = play.error().text();
    } else {
      s.uplink_pcm.clear();
      rx.notify_on(wake);
      s.interject.emplace(InterjectLink{std::move(*capture), std::move(rx), std::move(*play)});
      co_return Result<void>{};
    }
  }
  const json event = {{"ev", "error"}, {"why", "插不了话：" + *failure}};
  co_return co_await write_event(s, event);
}

asio::awaitable<Result<void>> handle_command(VoiceSession& s, const json& value,
                                             const std::shared_ptr<vq::aio::Notify>& wake) {
  // A value that is no command changes nothing but is still answered with the state.
  const vq::Result<vq::msg::AssistantCommand> parsed =
      vq::rec::from_value<vq::msg::AssistantCommand>(value);
  const vq::msg::AssistantCommand command = parsed ? *parsed : vq::msg::AssistantCommand{};
  const std::string& cmd = command.cmd;
  const bool on = command.on;
  if (cmd == "abort") {
    s.tts_ring.clear();
    const json abort = {{"type", "abort"}};
    if (Result<void> sent = co_await send_gateway(s, abort); !sent) co_return sent;
    const json aborted = {{"ev", "tts"}, {"state", "aborted"}};
    if (Result<void> w = co_await write_event(s, aborted); !w) co_return w;
  } else if (cmd == "monitor") {
    s.monitor = on;
    for (std::unique_ptr<SpeakerSink>* sink : {&s.mic_monitor, &s.tts_monitor}) {
      std::unique_ptr<SpeakerSink> fresh = on ? open_monitor(s) : nullptr;
      *sink = std::move(fresh);
    }
  } else if (cmd == "pause") {
    s.paused = on;
    s.uplink_pcm.clear();
    const json listen = {
        {"type", "listen"}, {"state", on ? "stop" : "start"}, {"mode", "realtime"}};
    if (Result<void> sent = co_await send_gateway(s, listen); !sent) co_return sent;
  } else if (cmd == "interject") {
    if (on) {
      if (!s.interject) {
        if (Result<void> opened = co_await open_interject(s, wake); !opened) co_return opened;
      }
    } else {
      drop_interject(s);
      s.uplink_pcm.clear();
    }
  }
  co_return co_await write_event(s, state_event(s));
}

// What one look at a source found.
enum class Seen : std::uint8_t { nothing, handled, done };
struct Outcome {
  Seen seen = Seen::nothing;
  std::optional<Error> fatal;
};
Outcome handled() { return {Seen::handled, std::nullopt}; }
Outcome fatal(Error e) { return {Seen::handled, std::move(e)}; }
Outcome from(Result<void> r) { return r ? handled() : fatal(r.error()); }

asio::awaitable<Outcome> on_gateway(VoiceSession& s, GatewayMsg msg) {
  switch (msg.kind) {
    case GatewayMsg::Kind::text: {
      std::optional<json> event = gateway_event(msg.text, s.speaking);
      if (!event) co_return handled();
      co_return from(co_await write_event(s, *event));
    }
    case GatewayMsg::Kind::binary:
      queue_pcm(s.tts_ring, msg.bytes, 2);
      co_return handled();
    case GatewayMsg::Kind::closed:
      co_return fatal(Error::msg("语音网关关了连接" + close_frame_text(msg.close)));
    case GatewayMsg::Kind::failed:
      co_return fatal(Error::msg(fmt::format("语音网关断了：{}", msg.text)));
  }
  co_return handled();
}

asio::awaitable<Outcome> on_peer_mic(VoiceSession& s, Packet packet) {
  ++s.mic_packets;
  if (s.mic_monitor) s.mic_monitor->push(packet);
  if (s.interject || s.paused) co_return handled();
  decode_mic_packet(s.mic_decoder, packet, s.decode_buf, s.uplink_pcm);
  co_return from(co_await send_uplink(s));
}

asio::awaitable<Outcome> on_interject(VoiceSession& s, Packet packet) {
  Result<void> played = co_await s.interject->play->write_frame(kAudioFrame, packet);
  if (!played) {
    drop_interject(s);
    const json event = {{"ev", "error"}, {"why", "对方的喇叭断了"}};
    co_return from(co_await write_event(s, event));
  }
  if (s.paused) co_return handled();
  decode_mic_packet(s.interject_decoder, packet, s.decode_buf, s.uplink_pcm);
  co_return from(co_await send_uplink(s));
}

asio::awaitable<Outcome> on_speaker_tick(VoiceSession& s) {
  Result<std::optional<std::vector<std::uint8_t>>> packet = next_speaker_packet(
      s.tts_ring, *s.speaker_encoder, s.speaker_seq, Clock::now() - s.start_instant);
  if (!packet) co_return fatal(packet.error());
  if (!*packet) co_return handled();
  Result<void> written = co_await s.peer_speaker->write_frame(kAudioFrame, **packet);
  if (!written) co_return fatal(written.error().context("对方的喇叭断了"));
  ++s.down;
  if (s.tts_monitor) s.tts_monitor->push(**packet);
  co_return handled();
}

asio::awaitable<Outcome> on_stats_tick(VoiceSession& s) {
  const json event = {{"ev", "stats"},
                      {"up", s.up},
                      {"down", s.down},
                      {"b", s.mic_packets},
                      {"queued_ms", queued_ms(s.tts_ring.size())}};
  co_return from(co_await write_event(s, event));
}

constexpr int kSources = 6;

// Looks at one source and handles what it has ready.
asio::awaitable<Outcome> poll_source(VoiceSession& s, int source,
                                     const std::shared_ptr<vq::aio::Notify>& wake) {
  switch (source) {
    case 0: {
      vq::aio::Receiver<json>::Taken t = s.command_rx.try_receive();
      if (t.item) co_return from(co_await handle_command(s, *t.item, wake));
      if (t.closed) co_return Outcome{Seen::done, std::nullopt};
      co_return Outcome{};
    }
    case 1: {
      vq::aio::Receiver<GatewayMsg>::Taken t = s.gateway_ws->messages().try_receive();
      if (t.item) co_return co_await on_gateway(s, std::move(*t.item));
      if (t.closed) co_return fatal(Error::msg("语音网关断了"));
      co_return Outcome{};
    }
    case 2: {
      vq::aio::Receiver<Packet>::Taken t = s.peer_mic.try_receive();
      if (t.item) co_return co_await on_peer_mic(s, std::move(*t.item));
      if (t.closed) co_return fatal(Error::msg(fmt::format("{} 的麦克风停了", s.peer_id)));
      co_return Outcome{};
    }
    case 3: {
      if (!s.interject) co_return Outcome{};
      vq::aio::Receiver<Packet>::Taken t = s.interject->packets.try_receive();
      if (t.item) co_return co_await on_interject(s, std::move(*t.item));
      if (t.closed) {
        drop_interject(s);
        const json event = {{"ev", "error"}, {"why", "本机麦克风停了"}};
        co_return from(co_await write_event(s, event));
      }
      co_return Outcome{};
    }
    case 4: {
      const Clock::time_point now = Clock::now();
      if (now < s.tick_20ms) co_return Outcome{};
      // A late tick delays the ones after it instead of bunching them.
      s.tick_20ms = now > s.tick_20ms + kLateTick ? now + kSpeakerTick : s.tick_20ms + kSpeakerTick;
      co_return co_await on_speaker_tick(s);
    }
    default: {
      if (Clock::now() < s.tick_1s) co_return Outcome{};
      s.tick_1s += kStatsTick;
      co_return co_await on_stats_tick(s);
    }
  }
}

}  // namespace

void prepare_session(VoiceSession& s) {
  s.uplink_pcm.clear();
  s.uplink_pcm.reserve(2 * kUplinkFrameSamples);
  s.decode_buf.assign(kDecodeBufSamples, 0);
  s.tts_ring.clear();
  s.mic_monitor = open_monitor(s);
  s.tts_monitor = open_monitor(s);
  s.monitor = true;
  s.paused = false;
  s.speaking = false;
  s.start_instant = Clock::now();
  s.tick_20ms = s.start_instant;
  s.tick_1s = s.start_instant;
}

std::string gateway_text(json object, std::string_view session_id) {
  if (!object.is_object()) object = json::object();
  object["session_id"] = std::string(session_id);
  return object.dump();
}

std::string close_frame_text(const std::optional<CloseFrame>& close) {
  if (!close) return {};
  return fmt::format("（{} {}）", close->code, close->reason);
}

std::optional<json> gateway_event(std::string_view text, bool& speaking) {
  const json value = vq::parse_json_or_discarded(text);
  const json type = copied(value, "type");
  if (!type.is_string()) return std::nullopt;
  const std::string& kind = type.get_ref<const std::string&>();
  if (kind == "stt") {
    return json{{"ev", "stt"}, {"text", copied(value, "text")}, {"aside", copied(value, "aside")}};
  }
  if (kind == "tts") {
    const std::string state = text_member(value, "state");
    if (state == "stop") speaking = false;
    if (state == "start" || state == "sentence_start") speaking = true;
    return json{{"ev", "tts"}, {"state", state}, {"text", copied(value, "text")}};
  }
  if (kind == "error") return json{{"ev", "error"}, {"why", copied(value, "message")}};
  return std::nullopt;
}

asio::awaitable<Result<void>> voice_session_run(VoiceSession& s) {
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<vq::aio::Notify>(ex);
  s.command_rx.notify_on(wake);
  s.gateway_ws->messages().notify_on(wake);
  s.peer_mic.notify_on(wake);
  if (s.interject) s.interject->packets.notify_on(wake);
  asio::steady_timer timer(ex);
  std::minstd_rand rng(std::random_device{}());
  for (;;) {
    const int first = static_cast<int>(rng() % kSources);
    bool any = false;
    for (int k = 0; k < kSources; ++k) {
      Outcome seen = co_await poll_source(s, (first + k) % kSources, wake);
      if (seen.fatal && !s.ui_left) co_return *seen.fatal;
      if (seen.fatal || seen.seen == Seen::done) co_return Result<void>{};
      if (seen.seen == Seen::handled) {
        any = true;
        break;
      }
    }
    if (any) continue;
    timer.expires_at(std::min(s.tick_20ms, s.tick_1s));
    co_await (wake->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

asio::awaitable<void> read_commands(std::shared_ptr<CtlStream> conn, vq::aio::Sender<json> sender) {
  for (;;) {
    Result<std::optional<std::string>> body =
        co_await vq::msg::read_msg_body(*conn, kCommandMaxBytes);
    if (!body) {
      if (body.error().code() == std::errc::interrupted) continue;
      co_return;
    }
    if (!*body) co_return;
    json value = vq::parse_json_or_discarded(**body);
    if (value.is_discarded()) co_return;
    if (!co_await sender.send(std::move(value))) co_return;
  }
}

}  // namespace tolva::assistant
