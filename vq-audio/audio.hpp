// The audio pipeline: system sound or the microphone encoded to 20 ms Opus packets on the
// thread `vq-audio`, and received packets decoded into the play queue of the default output.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <nlohmann/json.hpp>

#include "vq-audio/device.hpp"
#include "vq-audio/opus.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/error.hpp"

namespace vq::audio {

using vq::desktop::AudioPacket;

inline constexpr std::size_t packet_channel_capacity = 50;     // one second
inline constexpr std::size_t play_queue_limit = 28800;         // 300 ms of 48 kHz stereo
inline constexpr std::uint32_t max_concealed_per_gap = 3;

struct AudioStats {
  std::string source;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t dropped = 0;
  std::uint64_t encode_us = 0;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AudioStats, source, packets, bytes, dropped, encode_us)

// Bounded packet channel between `vq-audio` and the session that sends the packets.
class PacketChannel {
 public:
  enum class Sent { placed, full, closed };

  Sent try_send(AudioPacket p);
  void close_sender();
  void close_receiver();
  bool receiver_closed();
  // The next packet, or none once the sender has ended. One receive at a time.
  boost::asio::awaitable<std::optional<AudioPacket>> receive();
  // Blocking twin: the next packet, or none once the sender has ended (or the wait timed out).
  std::optional<AudioPacket> receive_for(std::chrono::milliseconds timeout);
  bool ended();

 private:
  using Handler = boost::asio::any_completion_handler<void(std::optional<AudioPacket>)>;
  using Work = boost::asio::executor_work_guard<boost::asio::any_io_executor>;
  static void complete(Handler h, Work w, std::optional<AudioPacket> p);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<AudioPacket> queue_;
  bool sender_closed_ = false;
  bool receiver_closed_ = false;
  std::optional<Handler> waiter_;
  std::optional<Work> work_;
};

class AudioCapture {
 public:
  AudioCapture(std::shared_ptr<PacketChannel> channel, std::shared_ptr<std::atomic<bool>> stop,
               std::shared_ptr<std::mutex> stats_mu, std::shared_ptr<AudioStats> stats);
  AudioCapture(AudioCapture&&) noexcept = default;
  AudioCapture& operator=(AudioCapture&&) noexcept = delete;
  // Stops the thread without waiting for it.
  ~AudioCapture();

  boost::asio::awaitable<std::optional<AudioPacket>> receive() { return channel_->receive(); }
  std::optional<AudioPacket> receive_for(std::chrono::milliseconds timeout) {
    return channel_->receive_for(timeout);
  }
  bool ended() { return channel_->ended(); }
  AudioStats audio_stats() const;

 private:
  std::shared_ptr<PacketChannel> channel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::mutex> stats_mu_;
  std::shared_ptr<AudioStats> stats_;
};

Result<AudioCapture> start_audio_capture(std::uint32_t kbps, std::uint8_t channels,
                                         bool microphone);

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
  AudioPlayer(std::unique_ptr<PulsePlayer> device, std::shared_ptr<PlayState> state);
  // Stops the playback thread and waits for it.
  ~AudioPlayer();
  PlayState& state() { return *state_; }

 private:
  std::shared_ptr<PlayState> state_;
  std::unique_ptr<PulsePlayer> device_;
};

Result<std::unique_ptr<AudioPlayer>> start_playback();

// Decodes one received audio packet (header and Opus payload) into the play queue.
Result<void> decode_audio_packet(PlayState& state, std::span<const std::uint8_t> bytes);
inline Result<void> decode_audio_packet(AudioPlayer& p, std::span<const std::uint8_t> bytes) {
  return decode_audio_packet(p.state(), bytes);
}
PlayStats play_stats(PlayState& state);
inline PlayStats play_stats(AudioPlayer& p) { return play_stats(p.state()); }

}  // namespace vq::audio
