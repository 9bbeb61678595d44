// The audio pipeline: system sound or the microphone from a sound source encoded to 20 ms Opus
// packets on the thread `vq-audio`, and received packets decoded into the play queue that a
// sound sink plays.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vq-asio/channel.hpp"
#include "vq-desktop/audio/audio_io.hpp"
#include "vq-desktop/audio/device.hpp"
#include "vq-desktop/audio/opus.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/error.hpp"

namespace vq::audio {

using vq::desktop::AudioPacket;

inline constexpr std::size_t packet_channel_capacity = 50;  // one second
inline constexpr std::size_t play_queue_limit = 28800;      // 300 ms of 48 kHz stereo
inline constexpr std::uint32_t max_concealed_per_gap = 3;

struct AudioStats {
  std::string source;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t encode_us = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AudioStats, source, packets, bytes, dropped, encode_us)

// The bounded packet channel between `vq-audio` and the session that sends the packets: a
// packet that finds it full is dropped.
using PacketSender = vq::aio::Sender<AudioPacket>;
using PacketReceiver = vq::aio::Receiver<AudioPacket>;
inline std::pair<PacketSender, PacketReceiver> make_packet_channel() {
  return vq::aio::make_channel<AudioPacket>(packet_channel_capacity);
}

class AudioCapture {
 public:
  AudioCapture(PacketReceiver packets, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<std::mutex> stats_mu, std::shared_ptr<AudioStats> stats,
               std::thread thread);
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept = delete;
  // Stops the thread and waits for it: one read of the source at most (100 ms). A thread left
  // running could log after the program's logger is gone.
  ~AudioCapture();

  // The next packet, or none once the capture thread has ended. Cancellable.
  boost::asio::awaitable<std::optional<AudioPacket>> receive() { return packets_.receive(); }
  // Blocking twin: none also when the wait timed out.
  std::optional<AudioPacket> receive_for(std::chrono::milliseconds timeout) {
    return packets_.receive_for(timeout);
  }
  bool ended() { return packets_.ended(); }
  AudioStats audio_stats() const;

 private:
  PacketReceiver packets_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::mutex> stats_mu_;
  std::shared_ptr<AudioStats> stats_;
  std::thread thread_;
};

// Opens the source through `open` at 48 kHz with 1 or 2 channels and starts `vq-audio`.
Result<AudioCapture> start_audio_capture(std::uint32_t kbps, std::uint8_t channels, bool microphone,
                                         const OpenSource& open = open_audio_source);

struct PlayState {
  std::mutex mu;
  std::optional<Decoder> decoder;
  PlayQueue queue;
  std::string device;
  std::uint64_t packets = 0;
  std::uint64_t concealed = 0;
  std::uint64_t dropped_ms = 0;
  std::optional<std::uint32_t> last_seq;
};

struct PlayStats {
  std::string device;
  std::uint64_t packets = 0;
  std::uint64_t concealed = 0;
  std::uint64_t dropped_ms = 0;
  std::uint64_t underruns = 0;
};

class AudioPlayer {
 public:
  AudioPlayer(std::unique_ptr<AudioSink> device, std::shared_ptr<PlayState> state);
  // Stops the playback thread and waits for it.
  ~AudioPlayer();
  PlayState& state() { return *state_; }

 private:
  std::shared_ptr<PlayState> state_;
  std::unique_ptr<AudioSink> device_;
};

// Opens the sink through `open`, pulling 48 kHz stereo from the play queue.
Result<std::unique_ptr<AudioPlayer>> start_playback(const OpenSink& open = open_audio_sink);

// Decodes one received audio packet (header and Opus payload) into the play queue.
Result<void> decode_audio_packet(PlayState& state, std::span<const std::uint8_t> bytes);
inline Result<void> decode_audio_packet(AudioPlayer& p, std::span<const std::uint8_t> bytes) {
  return decode_audio_packet(p.state(), bytes);
}
PlayStats play_stats(PlayState& state);
inline PlayStats play_stats(AudioPlayer& p) { return play_stats(p.state()); }

}  // namespace vq::audio
