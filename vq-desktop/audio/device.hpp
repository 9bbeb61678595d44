// The device layer under the Opus pipeline: format classification, sample conversion, the
// linear resampler, the bounded capture queue and the play queue that the sound backends
// share, and how the backends describe their devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vq-desktop/audio/audio_io.hpp"
#include "vq-net/error.hpp"

namespace vq::audio {

enum class SampleKind : std::uint8_t { f32, i16, i32 };

struct MixFormat {
  std::uint64_t bytes_per_frame = 0;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleKind kind = SampleKind::i16;
};

// The fields of a device format description that decide how its samples are read.
struct FormatTag {
  std::uint16_t tag = 0;  // 1 integer PCM, 3 IEEE float, 0xFFFE extensible
  std::uint16_t bits = 0;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::uint16_t extension_size = 0;  // bytes after the base record
  std::uint32_t subformat = 0;       // first field of the extensible sub-format identifier
};

Result<MixFormat> classify_mix_format(const FormatTag& f);

// One device sample as 16-bit.
std::int16_t sample_to_i16(float v);
std::int16_t sample_to_i16(std::int32_t v);
inline std::int16_t sample_to_i16(std::int16_t v) { return v; }

// Appends `frames` device frames (`device_channels` wide, in `kind`) as interleaved 16-bit
// frames of `target_channels` (1 or 2); a null `data` yields silence.
void convert_frames(const void* data, std::size_t frames, std::uint16_t device_channels,
                    SampleKind kind, std::uint8_t target_channels, std::vector<std::int16_t>& out);

class LinearResampler {
 public:
  LinearResampler(std::size_t channels, std::uint32_t from_rate, std::uint32_t to_rate);
  void process(std::span<const std::int16_t> in, std::vector<std::int16_t>& out);

 private:
  std::size_t n_;
  double step_;
  bool pass_;
  std::vector<std::int16_t> prev_;
  double pos_ = 0;
  bool primed_ = false;
};

inline constexpr std::uint32_t pipeline_rate = 48000;
inline constexpr std::size_t play_start_samples = 3840;  // 40 ms of 48 kHz stereo

struct PlayQueue {
  std::deque<std::int16_t> samples;
  bool playing = false;
  std::uint64_t underruns = 0;
};

// Called with the owning record locked; always leaves `want` more samples in `out`.
void take_for_playback(PlayQueue& q, std::vector<std::int16_t>& out, std::size_t want);

// Shared by a capture handle and its thread.
struct CaptureShared {
  explicit CaptureShared(std::size_t limit) : limit(limit) {}

  std::mutex err_mu;
  std::optional<std::string> error;
  std::mutex mu;
  std::deque<std::int16_t> queue;
  std::size_t limit;
  std::condition_variable cv;

  // Keeps only the newest `limit` samples: a slow reader loses the oldest.
  void push(std::span<const std::int16_t> s);
  void fail(std::string text);
  // Moves everything queued to `out`, waiting up to `wait` while nothing is.
  Result<void> read(std::vector<std::int16_t>& out, std::chrono::milliseconds wait);
};

// "{}（PulseAudio {} Hz{}）" with the device name (or the source's fallback) and the rate.
std::string capture_description(Source s, const std::string& name, std::uint32_t rate);
std::string playback_description(const std::string& name, std::uint32_t rate);

}  // namespace vq::audio
