// The sound device interface under the audio pipeline: a source that captures and a sink that
// plays, the factories of their backends and the fakes the pipeline's tests run on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace vq::audio {

enum class Source : std::uint8_t { microphone = 0, loopback = 1 };

// Interleaved 16-bit samples at the rate and channel count the source was opened with.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  // Any thread; fixed for the source's life. The statistics show it as the audio source.
  virtual const std::string& description() const = 0;
  // The fixed backend name, as the selection log names it.
  virtual std::string_view backend() const = 0;
  // The encoder thread only. Appends what was captured since the last call, waiting up to
  // 100 ms while there is nothing; appending nothing is not an end. An error: the capture
  // stopped for good, with the backend's own text.
  virtual Result<void> read(std::vector<std::int16_t>& out) = 0;
};

// Called on the sink's own thread: appends exactly `want` interleaved stereo samples at the
// rate the sink was opened with, silence where there is nothing to play.
using PullSamples = std::function<void(std::vector<std::int16_t>& out, std::size_t want)>;

// Plays what it pulls, paced by its device, from a thread of its own that runs from the
// factory's return until destruction, which stops and joins it.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  // Any thread; fixed for the sink's life. The playback statistics show it as the device.
  virtual const std::string& description() const = 0;
  // The fixed backend name, as the selection log names it.
  virtual std::string_view backend() const = 0;
};

// How the pipeline opens its devices; tests hand in the fakes.
using OpenSource = std::function<Result<std::unique_ptr<AudioSource>>(
    Source source, std::uint8_t channels, std::uint32_t rate)>;
using OpenSink =
    std::function<Result<std::unique_ptr<AudioSink>>(PullSamples pull, std::uint32_t rate)>;

// The machine's sound devices: picks the backend and logs which one it took.
Result<std::unique_ptr<AudioSource>> open_audio_source(Source source, std::uint8_t channels,
                                                       std::uint32_t rate);
Result<std::unique_ptr<AudioSink>> open_audio_sink(PullSamples pull, std::uint32_t rate);

// PulseAudio: the monitor of the default sink (loopback), the default source (microphone) and
// the default sink (playback). Fails with the server's own text when there is no server.
Result<std::unique_ptr<AudioSource>> open_pulse_source(Source source, std::uint8_t channels,
                                                       std::uint32_t rate);
Result<std::unique_ptr<AudioSink>> open_pulse_sink(PullSamples pull, std::uint32_t rate);

// ---- fakes ----------------------------------------------------------------------------------

// Interleaved 16-bit samples of a 48 kHz sine, the same on every channel; frame `start` first.
std::vector<std::int16_t> tone(double hz, std::size_t frames, std::size_t channels,
                               std::size_t start = 0, double amp = 12000);

struct FakeSourceOptions {
  std::uint8_t channels = 2;
  double hz = 440;
  std::size_t frames = 48000;         // in all; reading past them fails with `end_text`
  std::size_t frames_per_read = 480;  // what one read appends, the last one excepted
  std::string end_text = "假声音源放完了";
};

// A source that returns a tone at 48 kHz without waiting, in reads of a fixed size.
std::unique_ptr<AudioSource> make_fake_source(FakeSourceOptions options);

// A sink without a device or thread: each `play` pulls as a device thread would and keeps what
// it got.
class FakeSink final : public AudioSink {
 public:
  explicit FakeSink(PullSamples pull);
  const std::string& description() const override { return description_; }
  std::string_view backend() const override { return "fake"; }

  // One thread at a time: pulls `samples` interleaved stereo samples.
  void play(std::size_t samples);
  const std::vector<std::int16_t>& played() const { return played_; }

 private:
  PullSamples pull_;
  std::string description_ = "假放音设备";
  std::vector<std::int16_t> played_;
};

std::unique_ptr<FakeSink> make_fake_sink(PullSamples pull);

}  // namespace vq::audio
