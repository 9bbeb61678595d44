// The voice session: one task that relays between the voice gateway, the user interface's
// control connection, the peer's microphone and speaker, and this device's speaker and
// microphone, until the user interface goes away or something fatal happens.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/assistant/voice_audio.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-asio/channel.hpp"
#include "vq-net/error.hpp"

namespace tolva::assistant {

// One audio packet: the 20-byte header and one Opus packet.
using Packet = std::vector<std::uint8_t>;

inline constexpr std::size_t kCommandQueue = 16;
inline constexpr std::size_t kInterjectQueue = 50;
inline constexpr std::size_t kCommandMaxBytes = 65536;

struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

// What the gateway's reader hands over. After `closed` or `failed` the channel ends; an end
// without either is the end of the gateway's stream.
struct GatewayMsg {
  enum class Kind : std::uint8_t { text, binary, closed, failed };
  Kind kind = Kind::text;
  std::string text;  // the message's text, or the failure's
  std::vector<std::uint8_t> bytes;
  std::optional<CloseFrame> close;  // none: a close message without a close frame
};

// The WebSocket to the gateway. One reader of its own owns every read and feeds messages();
// sends run one at a time, on the session's executor.
class GatewayLink {
 public:
  virtual ~GatewayLink() = default;
  // Complete once written and flushed; fail with the WebSocket's error.
  virtual boost::asio::awaitable<vq::Result<void>> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<vq::Result<void>> send_binary(std::vector<std::uint8_t> bytes) = 0;
  virtual vq::aio::Receiver<GatewayMsg>& messages() = 0;
  // A close message without a close frame, then the reader's end; bounded, outcome ignored.
  virtual boost::asio::awaitable<void> close() = 0;
};

// A stream that carries typed frames to a peer (a `play` stream).
class FrameSink {
 public:
  virtual ~FrameSink() = default;
  virtual boost::asio::awaitable<vq::Result<void>> write_frame(
      std::uint8_t kind, std::span<const std::uint8_t> payload) = 0;
  // Ends the stream after what was written.
  virtual void finish() = 0;
};

// This device's speaker; dropping it stops its playback.
class SpeakerSink {
 public:
  virtual ~SpeakerSink() = default;
  // Takes one audio packet by copy and plays it.
  virtual void push(std::span<const std::uint8_t> packet) = 0;
};

// A running capture of this device's microphone; dropping it stops the capture.
class MicCapture {
 public:
  virtual ~MicCapture() = default;
};

// What the session opens while it runs.
struct VoiceDevices {
  std::function<vq::Result<std::unique_ptr<SpeakerSink>>()> open_speaker;
  std::function<vq::Result<std::unique_ptr<MicCapture>>(vq::aio::Sender<Packet>)> open_mic;
  // The interject link's `play` stream to the peer; an error's text is the refusal's `why`.
  std::function<boost::asio::awaitable<vq::Result<std::unique_ptr<FrameSink>>>()> open_play;
};

struct InterjectLink {
  std::unique_ptr<MicCapture> capture;
  vq::aio::Receiver<Packet> packets;
  std::unique_ptr<FrameSink> play;
};

using Clock = std::chrono::steady_clock;

struct VoiceSession {
  std::shared_ptr<GatewayLink> gateway_ws;
  std::string session_id;
  // The writing half; the command reader holds the same connection for its reads.
  std::shared_ptr<CtlStream> control_conn;
  vq::aio::Receiver<nlohmann::json> command_rx;
  std::string peer_id;
  VoiceDevices devices;
  vq::aio::Receiver<Packet> peer_mic;
  std::unique_ptr<FrameSink> peer_speaker;

  std::deque<std::int16_t> tts_ring;
  std::vector<std::int16_t> uplink_pcm;
  MicDecoder mic_decoder;
  MicDecoder interject_decoder;
  std::vector<std::int16_t> decode_buf;
  std::optional<vq::audio::Encoder> speaker_encoder;
  Clock::time_point start_instant;
  std::uint32_t speaker_seq = 0;

  bool monitor = true;
  std::unique_ptr<SpeakerSink> mic_monitor;
  std::unique_ptr<SpeakerSink> tts_monitor;
  bool paused = false;
  bool speaking = false;
  // An event found the user interface's end of the connection gone: it left, no failure.
  bool ui_left = false;
  std::optional<InterjectLink> interject;

  std::uint64_t mic_packets = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;

  // The two intervals; both tick at once first.
  Clock::time_point tick_20ms;
  Clock::time_point tick_1s;
};

// Buffers as a fresh session has them, both monitors opened (a failure leaves one empty) and the
// ticks due now.
void prepare_session(VoiceSession& s);

// The object with `session_id` set, compact, members in ascending byte order.
std::string gateway_text(nlohmann::json object, std::string_view session_id);
// "（{code} {reason}）", or nothing without a close frame.
std::string close_frame_text(const std::optional<CloseFrame>& close);

// The event that one gateway text message gives, if any; a "tts" message moves `speaking`.
std::optional<nlohmann::json> gateway_event(std::string_view text, bool& speaking);

// Success once the command queue closes; else the first fatal error.
boost::asio::awaitable<vq::Result<void>> voice_session_run(VoiceSession& s);

// Reads commands (message frames of at most 64 KiB, JSON) into the queue until the connection
// ends, a read fails, a body is not JSON or the queue's receiver is gone.
boost::asio::awaitable<void> read_commands(std::shared_ptr<CtlStream> conn,
                                           vq::aio::Sender<nlohmann::json> sender);

}  // namespace tolva::assistant
