// The fake sound devices: a tone source and a sink that records what it pulls.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "vq-desktop/audio/audio_io.hpp"

namespace vq::audio {

std::vector<std::int16_t> tone(double hz, std::size_t frames, std::size_t channels,
                               std::size_t start, double amp) {
  std::vector<std::int16_t> v;
  v.reserve(frames * channels);
  for (std::size_t i = start; i < start + frames; ++i) {
    auto s = static_cast<std::int16_t>(amp * std::sin(2 * std::numbers::pi * hz * i / 48000.0));
    for (std::size_t c = 0; c < channels; ++c) v.push_back(s);
  }
  return v;
}

namespace {

class FakeSource final : public AudioSource {
 public:
  explicit FakeSource(FakeSourceOptions o)
      : options_(std::move(o)), description_(fmt::format("假声音源（{} Hz）", options_.hz)) {}

  const std::string& description() const override { return description_; }
  std::string_view backend() const override { return "fake"; }

  Result<void> read(std::vector<std::int16_t>& out) override {
    if (next_ >= options_.frames) return Error::msg(options_.end_text);
    const std::size_t n = std::min(options_.frames_per_read, options_.frames - next_);
    std::vector<std::int16_t> block = tone(options_.hz, n, options_.channels, next_);
    out.insert(out.end(), block.begin(), block.end());
    next_ += n;
    return {};
  }

 private:
  FakeSourceOptions options_;
  std::string description_;
  std::size_t next_ = 0;
};

}  // namespace

std::unique_ptr<AudioSource> make_fake_source(FakeSourceOptions options) {
  return std::make_unique<FakeSource>(std::move(options));
}

FakeSink::FakeSink(PullSamples pull) : pull_(std::move(pull)) {}

void FakeSink::play(std::size_t samples) { pull_(played_, samples); }

std::unique_ptr<FakeSink> make_fake_sink(PullSamples pull) {
  return std::make_unique<FakeSink>(std::move(pull));
}

}  // namespace vq::audio
