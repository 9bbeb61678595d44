// Audio sessions between two machines over one peer stream each: listening to a peer's
// microphone (or its system sound) and talking through its speaker; and the device operations
// under them that the voice assistant uses as well: this machine's speaker, its sound sources and
// the reader that turns a peer's audio frames into packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/desktop/app_source.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-asio/channel.hpp"
#include "vq-asio/task.hpp"
#include "vq-desktop/audio/audio.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Between a local source and its session: a device capture drops the newest packet when full.
inline constexpr std::size_t kAudioSourceQueue = 50;
// Between a peer stream's reader and its session: the reader waits when full.
inline constexpr std::size_t kAudioPlayerQueue = 64;
inline constexpr std::uint8_t kAudioFrameKind = 0x12;

using AudioPacketReceiver = vq::aio::Receiver<std::vector<std::uint8_t>>;

// How the audio operations reach this machine's sound devices. Tests replace pieces.
struct AudioDevices {
  std::function<vq::Result<std::unique_ptr<vq::audio::AudioPlayer>>()> start_playback;
  std::function<vq::Result<vq::audio::AudioCapture>(std::uint32_t kbps, std::uint8_t channels,
                                                    bool microphone)>
      start_capture;
};
// The default output, microphone and loopback of the machine's sound server.
AudioDevices local_audio_devices();

// Plays whole audio packets (header and Opus) on an output device; dropping it stops playback.
class Speaker {
 public:
  explicit Speaker(std::unique_ptr<vq::audio::AudioPlayer> player);
  Speaker(Speaker&&) noexcept = default;
  Speaker& operator=(Speaker&&) noexcept = default;

  // Decodes and queues one packet; one that cannot be played is logged at debug and dropped.
  void operator()(std::span<const std::uint8_t> packet);
  void push(std::span<const std::uint8_t> packet) { (*this)(packet); }
  vq::audio::PlayStats stats();

 private:
  std::unique_ptr<vq::audio::AudioPlayer> player_;
};

// The default output device.
vq::Result<Speaker> open_speaker();
vq::Result<Speaker> open_speaker(const AudioDevices& devices);

// Where open_audio_source runs: the runtime of its forwarding task, the app-source tables whose
// "camera" source may lend its microphone (null: none), and the devices.
struct AudioSourceHost {
  boost::asio::any_io_executor ex;
  std::shared_ptr<AppSources> sources;
  AudioDevices devices = local_audio_devices();
};

// Keeps one local source delivering packets into the sender it was opened with; dropping it
// stops the source.
class AudioSourceHandle {
 public:
  AudioSourceHandle() = default;
  // The app's camera microphone under the id it answered.
  AudioSourceHandle(std::shared_ptr<AppSources> sources, std::uint64_t id);
  // A device capture and the task that forwards its packets.
  AudioSourceHandle(std::shared_ptr<vq::audio::AudioCapture> capture, vq::aio::Task<> forwarder);
  AudioSourceHandle(AudioSourceHandle&& o) noexcept;
  AudioSourceHandle& operator=(AudioSourceHandle&& o) noexcept;
  AudioSourceHandle(const AudioSourceHandle&) = delete;
  AudioSourceHandle& operator=(const AudioSourceHandle&) = delete;
  ~AudioSourceHandle() { release(); }

  // Whether the app's camera source delivers the packets.
  bool app_mic() const { return app_id_.has_value(); }
  void release();

 private:
  std::shared_ptr<AppSources> sources_;
  std::optional<std::uint64_t> app_id_;
  std::shared_ptr<vq::audio::AudioCapture> capture_;
  vq::aio::Task<> forwarder_;
};

// Empty or "mic": the app's camera microphone when it takes the sender, else the default
// microphone (1 channel, 32 kbit/s); "system": what the default output plays (2 channels,
// 64 kbit/s); anything else "不认得声音来源 {}（mic / system）". The sender is consumed: on a
// failure it is dropped and the receiver sees the channel closed.
vq::Result<AudioSourceHandle> open_audio_source(std::string_view source, AudioPacketSender sink,
                                                const AudioSourceHost& host);

// Reads one typed frame; none at a clean end of stream.
using TaggedRead =
    std::function<boost::asio::awaitable<vq::Result<std::optional<vq::msg::TaggedFrame>>>()>;
TaggedRead stream_frame_reader(std::shared_ptr<vq::net::Stream> stream);

// Starts a detached reader of `read` that queues the payload of every audio frame (kind 0x12),
// in order, into a queue of 64, waiting while it is full and skipping other kinds; it ends,
// closing the queue, at the end of the stream, on a read failure or once the receiver is gone.
AudioPacketReceiver spawn_player(const boost::asio::any_io_executor& ex, TaggedRead read);
AudioPacketReceiver spawn_player(const boost::asio::any_io_executor& ex,
                                 std::shared_ptr<vq::net::Stream> stream);

// Logs "声音：{}" at warning, answers {ok false, why} and finishes the sending side.
boost::asio::awaitable<vq::Result<void>> audio_notice(std::string message, vq::net::Stream& stream);

// A task that reads and drops typed frames until the stream ends or a read fails.
vq::aio::Task<> watch_stream_end(const boost::asio::any_io_executor& ex, TaggedRead read);

// Reads and drops what the control client sends, 64 bytes at a time, until it hangs up.
boost::asio::awaitable<void> watch_control_close(CtlStream& control);

// How an audio session reaches its peer: open_peer_stream in the daemon, a script in tests.
using AudioPeerOpener =
    std::function<boost::asio::awaitable<PeerStreamResult>(std::string peer, vq::msg::Req req)>;

struct AudioClientDeps {
  AudioPeerOpener open;
  AudioSourceHost host;
};

// The control request `audio`: "listen" plays the peer's microphone here, "talk" sends this
// machine's microphone to the peer's speaker. It writes its replies and the counter records
// {packets, bytes} (one at once, then one a second) on `control` until the session ends; an
// error only when a refusal or the start reply could not be written.
boost::asio::awaitable<vq::Result<void>> audio_client(std::string peer, std::string mode,
                                                      CtlStream& control, AudioClientDeps deps);

// The host side of a peer's `audio` request, read already: "listen" sends the named source,
// "play" plays what arrives. `label` opens the log lines, in brackets.
boost::asio::awaitable<vq::Result<void>> serve_audio(vq::net::Stream stream, std::string op,
                                                     std::string source, std::string label,
                                                     AudioSourceHost host);

// The daemon's `audio` service: serve_audio on the admitted request's stream, labelled with the
// peer's id.
boost::asio::awaitable<vq::Result<void>> serve_audio_peer(PeerRequest& request,
                                                          const vq::msg::req::Audio& audio);
// open_peer_stream through the daemon's node, authorisation state and connection notes.
AudioPeerOpener audio_peer_opener(std::shared_ptr<vq::net::Node> node,
                                  std::shared_ptr<AuthState> auth, ConnNotes notes);

}  // namespace tolva
