// The network side of one view: the desktop opened through the daemon, then the receive loop.
#include "tolva-ffi/viewer_session.hpp"

#include <cstdlib>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva-ffi/decode.hpp"
#include "tolva-ffi/ffi_core.hpp"
#include "tolva/core/share.hpp"
#include "vq-asio/race.hpp"
#include "vq-desktop/audio/audio.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_desk.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/record_json.hpp"

namespace tolva::ffi {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Error;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kNetWindow = 30;
constexpr std::size_t kClockWindow = 8;
constexpr std::size_t kMaxPending = 3;
constexpr std::size_t kReplyMax = 65536;

// The offset of the pair with the smallest round-trip time; the earlier pair on a tie.
double best_clock_offset(const std::deque<std::pair<double, double>>& clock) {
  const std::pair<double, double>* best = &clock.front();
  for (const auto& pair : clock) {
    if (pair.second < best->second) best = &pair;
  }
  return best->first;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

struct HalfEnd {
  vq::Result<void> result;
};

// What the reader keeps between frames.
struct ReaderState {
  bool waiting_key = false;
  std::optional<Clock::time_point> last_key_request;
  std::unique_ptr<vq::audio::AudioPlayer> speaker;
  bool speaker_failed = false;
};

void on_control(const std::vector<std::uint8_t>& payload, double now_us, ViewParts& parts) {
  nlohmann::json value = vq::parse_json_or_discarded(payload);
  if (value.is_discarded()) return;
  // Whatever this viewer does not read itself goes to the user interface as it came.
  vq::Result<vq::msg::DeskFromHost> record = vq::rec::from_value<vq::msg::DeskFromHost>(value);
  if (record) {
    if (auto* stats = std::get_if<vq::msg::desk_host::Stats>(&*record)) {
      std::lock_guard lock(parts.status->mutex);
      parts.status->peer = std::move(stats->cap);
      return;
    }
    if (const auto* pong = std::get_if<vq::msg::desk_host::Pong>(&*record)) {
      if (!pong->c.is_number() || !pong->s.is_number()) return;
      const double sent = pong->c.get<double>();
      const double rtt = now_us - sent;
      if (rtt < 0) return;
      std::lock_guard lock(parts.status->mutex);
      auto& clock = parts.status->clock;
      clock.emplace_back(pong->s.get<double>() - (sent + now_us) / 2, rtt);
      if (clock.size() > kClockWindow) clock.pop_front();
      return;
    }
    if (const auto* audio = std::get_if<vq::msg::desk_host::Audio>(&*record)) {
      parts.audio_on->store(audio->on);
      if (parts.recorder->running()) {
        RecorderMsg m;
        m.kind = 2;
        m.on = audio->on;
        parts.recorder->send(std::move(m));
      }
    }
  }
  push_event(*parts.events, text_of(payload));
}

void on_audio(const std::vector<std::uint8_t>& payload, ViewParts& parts, ReaderState& state) {
  if (payload.size() < vq::desktop::audio_header_len + 1 || payload[0] != 'A') return;
  {
    std::lock_guard lock(parts.status->mutex);
    ++parts.status->audio_packets;
  }
  if (parts.recorder->running()) {
    RecorderMsg m;
    m.kind = 1;
    m.bytes = payload;
    parts.recorder->send(std::move(m));
  }
  if (!state.speaker && !state.speaker_failed) {
    auto opened = vq::audio::start_playback();
    if (opened) {
      state.speaker = std::move(*opened);
    } else {
      state.speaker_failed = true;
      const std::string why = opened.error().text();
      spdlog::warn("看远程桌面：本机喇叭开不了：{}", why);
      std::lock_guard lock(parts.status->mutex);
      parts.status->audio_error = why;
    }
  }
  if (state.speaker) (void)vq::audio::decode_audio_packet(*state.speaker, payload);
}

// False when the decode thread has gone.
bool on_video(std::vector<std::uint8_t>& payload, double now_us, ViewParts& parts,
              ReaderState& state, const OutQueue::Sender& out, DecodeQueue::Sender& decode,
              std::atomic<std::uint64_t>& pending) {
  // A header with no picture after it is not a frame.
  const std::optional<vq::desktop::FrameHeader> head = vq::desktop::parse_frame_header(payload);
  if (!head || head->payload.empty()) return true;
  const std::uint8_t flags = head->flags;
  const std::uint16_t width = head->width;
  const std::uint16_t height = head->height;
  const std::uint64_t send_us = head->send_us;
  out.try_send(vq::msg::desk_viewer_text(vq::msg::desk_viewer::Ack{head->seq}));

  const bool jpeg = is_jpeg_picture(head->payload.data(), head->payload.size());
  const bool key = (flags & vq::desktop::frame_flag::key) != 0;
  const bool av1 = (flags & vq::desktop::frame_flag::av1) != 0;
  if (!jpeg && parts.recorder->running()) {
    RecorderMsg m;
    m.kind = 0;
    m.bytes = payload;
    parts.recorder->send(std::move(m));
  }
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard lock(parts.status->mutex);
    ViewerStatus& s = *parts.status;
    ++s.frames;
    if (key) ++s.keyframes;
    s.frame_window.emplace_back(now, payload.size());
    if (!s.clock.empty()) {
      const double offset = best_clock_offset(s.clock);
      s.net_ms.push_back((now_us + offset - static_cast<double>(send_us)) / 1000.0);
      if (s.net_ms.size() > kNetWindow) s.net_ms.pop_front();
    }
  }
  {
    std::lock_guard lock(parts.status->mutex);
    ViewerStatus& s = *parts.status;
    s.width = width;
    s.height = height;
    s.codec = av1 ? "av1" : (flags & vq::desktop::frame_flag::jpeg) || jpeg ? "jpeg" : "h264";
  }

  // A decoder that falls behind gets a fresh key frame instead of a longer backlog.
  if (!key && (state.waiting_key || pending.load() >= kMaxPending)) {
    state.waiting_key = true;
    if (!state.last_key_request || now - *state.last_key_request >= std::chrono::seconds(1)) {
      state.last_key_request = now;
      out.try_send(key_request_text());
    }
    return true;
  }
  state.waiting_key = false;
  pending.fetch_add(1);
  DecodeMsg m;
  m.av1 = av1;
  m.key = key;
  m.picture.assign(head->payload.begin(), head->payload.end());
  m.times = PictureTimes{
      head->seq, head->capture_us, head->encode_us, send_us, static_cast<std::uint64_t>(now_us), 0};
  return decode.try_send(std::move(m)) == vq::aio::Sent::placed;
}

asio::awaitable<HalfEnd> read_half(CtlStream& stream, OutQueue::Sender& out,
                                   DecodeQueue::Sender& decode,
                                   std::shared_ptr<std::atomic<std::uint64_t>> pending,
                                   ViewParts parts) {
  ReaderState state;
  // A broken stream is the loss of the peer; so is an end after a silence that no session
  // keeps (it sends its statistics every second): the daemon gave up on the connection.
  const auto lost = [&parts](Error error) {
    std::lock_guard lock(parts.status->mutex);
    parts.status->lost = true;
    return HalfEnd{std::move(error)};
  };
  for (;;) {
    auto frame = co_await vq::msg::read_tagged_frame(stream);
    if (!frame) co_return lost(frame.error());
    if (!*frame) {
      std::optional<Clock::duration> silent;
      {
        std::lock_guard lock(parts.status->mutex);
        if (parts.status->heard) silent = Clock::now() - *parts.status->heard;
      }
      if (silent && *silent >= kSilentEnd) {
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*silent).count();
        co_return lost(Error::msg(fmt::format("连接断了：{} 秒没收到对方的任何数据", secs)));
      }
      co_return HalfEnd{Error::msg("对方把画面关了")};
    }
    {
      std::lock_guard lock(parts.status->mutex);
      parts.status->heard = Clock::now();
    }
    const double now_us = static_cast<double>(vq::desktop::unix_time_us());
    vq::msg::TaggedFrame& f = **frame;
    switch (f.kind) {
      case vq::msg::kFrameControl:
        on_control(f.payload, now_us, parts);
        break;
      case vq::msg::kFrameAudio:
        on_audio(f.payload, parts, state);
        break;
      case vq::msg::kFrameVideo:
        if (!on_video(f.payload, now_us, parts, state, out, decode, *pending)) {
          co_return HalfEnd{Error::msg("解码线程停了")};
        }
        break;
      default:
        break;
    }
  }
}

asio::awaitable<vq::Result<void>> write_control(CtlStream& stream, std::string_view text) {
  std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                      text.size());
  co_return co_await vq::msg::write_tagged_frame(stream, vq::msg::kFrameControl, bytes);
}

asio::awaitable<HalfEnd> write_half(CtlStream& stream, OutQueue::Receiver& out_rx) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  Clock::time_point next_ping = Clock::now();
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= next_ping) {
      next_ping += std::chrono::seconds(1);
      if (next_ping <= now) next_ping = now + std::chrono::seconds(1);
      const std::string ping =
          vq::msg::desk_viewer_text(vq::msg::desk_viewer::Ping{vq::desktop::unix_time_us()});
      if (auto w = co_await write_control(stream, ping); !w) co_return HalfEnd{w.error()};
      continue;
    }
    OutQueue::Receiver::Taken taken = out_rx.try_receive();
    if (taken.closed) co_return HalfEnd{};
    if (taken.item) {
      if (auto w = co_await write_control(stream, *taken.item); !w) co_return HalfEnd{w.error()};
      continue;
    }
    // Texts stay queued while the tick wins the race.
    timer.expires_at(next_ping);
    co_await (timer.async_wait(asio::use_awaitable) || out_rx.wait());
  }
}

// The view's failure as the reply of the daemon tells it, or none when the peer accepted.
std::optional<std::string> refusal(const nlohmann::json& reply, ViewerStatus& status) {
  if (!reply.is_object()) return std::string("对方没让看");
  auto ok = reply.find("ok");
  if (ok != reply.end() && ok->is_boolean() && ok->get<bool>()) return std::nullopt;
  auto auth = reply.find("auth");
  if (auth != reply.end() && auth->is_string()) {
    std::lock_guard lock(status.mutex);
    status.auth = auth->get<std::string>();
  }
  auto why = reply.find("why");
  if (why != reply.end() && why->is_string()) return why->get<std::string>();
  return std::string("对方没让看");
}

asio::awaitable<vq::Result<CtlStream>> reach_daemon(const std::string& dir) {
  auto ex = co_await asio::this_coro::executor;
  if (std::optional<CtlStream> in_process = connect_in_process(ex)) {
    co_return std::move(*in_process);
  }
  asio::steady_timer limit(ex, kDaemonConnectLimit);
  std::variant<vq::Result<CtlStream>, std::monostate> first =
      co_await (connect_control_pipe(dir) || limit.async_wait(asio::use_awaitable));
  if (first.index() == 1) co_return Error::msg("连本机的 tolva 3 秒没连上");
  co_return std::move(std::get<0>(first));
}

asio::awaitable<void> viewer_session(SessionArgs args, ViewParts parts, OutQueue::Receiver out_rx,
                                     OutQueue::Sender out) {
  std::optional<std::string> failure;
  try {
    vq::Result<CtlStream> stream = co_await reach_daemon(args.dir);
    if (!stream) {
      failure = stream.error().text();
    } else {
      vq::Result<void> ran = co_await run_view(*stream, args, parts, out_rx, out);
      if (!ran) failure = ran.error().text();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A cancelled view is gone: nobody reads its status any more.
  asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
  if (cancelled.cancelled() != asio::cancellation_type::none) co_return;
  // Input is refused from here on, before the view shows as closed.
  out_rx.close();
  std::lock_guard lock(parts.status->mutex);
  parts.status->state = "closed";
  if (failure) parts.status->error = std::move(*failure);
}

}  // namespace

void push_event(EventQueue& queue, std::string text) {
  std::lock_guard lock(queue.mutex);
  if (queue.texts.size() >= kEventQueueMax) queue.texts.pop_front();
  queue.texts.push_back(std::move(text));
}

bool is_jpeg_picture(const std::uint8_t* picture, std::size_t size) {
  return size >= 3 && picture[0] == 0xFF && picture[1] == 0xD8 && picture[2] == 0xFF;
}

std::vector<std::string> codec_offer(std::string_view preference) {
  if (preference == "jpeg") return {"jpeg"};
  if (preference == "h264") return {};
  if (std::getenv("TOLVA_VIEWER_NO_AV1") != nullptr) return {};
  return {"av1"};
}

IpcReq viewer_open_request(const SessionArgs& args) {
  vq::msg::req::Desktop desktop;
  desktop.display = args.display;
  desktop.view_only = args.view_only;
  desktop.codecs = codec_offer(args.codec);
  ipc::Open open;
  open.peer = args.peer;
  open.req = vq::msg::Req(std::move(desktop));
  return IpcReq(std::move(open));
}

asio::awaitable<vq::Result<void>> run_view(CtlStream& stream, const SessionArgs& args,
                                           ViewParts parts, OutQueue::Receiver& out_rx,
                                           OutQueue::Sender out) {
  const IpcReq request = viewer_open_request(args);
  if (vq::Result<void> sent = co_await vq::msg::write_msg(stream, request); !sent) {
    co_return sent.error();
  }
  vq::Result<std::optional<nlohmann::json>> reply =
      co_await vq::msg::read_msg_max<nlohmann::json>(stream, kReplyMax);
  if (!reply) co_return reply.error();
  if (!*reply) co_return Error::msg("tolva 没回");
  if (std::optional<std::string> refused = refusal(**reply, *parts.status)) {
    co_return Error::msg(std::move(*refused));
  }
  {
    std::lock_guard lock(parts.status->mutex);
    parts.status->state = "open";
    parts.status->heard = Clock::now();
  }
  if (args.audio) {
    out.try_send(
        vq::msg::desk_viewer_text(vq::msg::desk_viewer::Audio{std::nullopt, true, std::nullopt}));
  }

  std::pair<DecodeQueue::Sender, DecodeQueue::Receiver> channel = DecodeQueue::make();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);
  DecodeThreadInputs inputs{std::move(channel.second), parts.slot, parts.status, out, pending};
  vq::Result<std::thread> thread = start_decode_thread(std::move(inputs));
  if (!thread) co_return thread.error();
  // The thread holds its own references and ends when the queue's sender goes.
  thread->detach();
  DecodeQueue::Sender decode = std::move(channel.first);
  co_return co_await receive_loop(stream, out_rx, out, std::move(decode), pending, parts);
}

asio::awaitable<vq::Result<void>> receive_loop(CtlStream& stream, OutQueue::Receiver& out_rx,
                                               OutQueue::Sender out, DecodeQueue::Sender decode,
                                               std::shared_ptr<std::atomic<std::uint64_t>> pending,
                                               ViewParts parts) {
  std::variant<HalfEnd, HalfEnd> ended =
      co_await (read_half(stream, out, decode, pending, parts) || write_half(stream, out_rx));
  co_return std::visit([](HalfEnd& e) { return std::move(e.result); }, ended);
}

vq::aio::Task<> start_viewer_session(SessionArgs args, ViewParts parts, OutQueue::Receiver out_rx,
                                     OutQueue::Sender out) {
  return vq::aio::Task<>::spawn(task_executor(), viewer_session(std::move(args), std::move(parts),
                                                                std::move(out_rx), std::move(out)));
}

}  // namespace tolva::ffi
