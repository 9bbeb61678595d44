// Test helpers: a sine tone and the dominant frequency of a recording.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

namespace vq::audio::test {

// Interleaved 16-bit samples, the same tone on every channel.
inline std::vector<std::int16_t> tone(double hz, std::size_t frames, std::size_t channels,
                                      std::size_t start = 0, double amp = 12000) {
  std::vector<std::int16_t> v;
  v.reserve(frames * channels);
  for (std::size_t i = start; i < start + frames; ++i) {
    auto s = static_cast<std::int16_t>(amp * std::sin(2 * std::numbers::pi * hz * i / 48000.0));
    for (std::size_t c = 0; c < channels; ++c) v.push_back(s);
  }
  return v;
}

// Power of one frequency over channel 0 (Goertzel).
inline double power_at(std::span<const std::int16_t> pcm, std::size_t channels, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48000.0, k = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < pcm.size(); i += channels) {
    double s0 = pcm[i] + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

// Coarse scan from 50 Hz to 4 kHz, then a fine one around the strongest coarse step.
inline double dominant_hz(std::span<const std::int16_t> pcm, std::size_t channels) {
  double best = 50, best_p = -1;
  for (double hz = 50; hz <= 4000; hz += 10) {
    double p = power_at(pcm, channels, hz);
    if (p > best_p) best_p = p, best = hz;
  }
  double centre = best;
  best_p = -1;
  for (double hz = centre - 10; hz <= centre + 10; hz += 0.25) {
    double p = power_at(pcm, channels, hz);
    if (p > best_p) best_p = p, best = hz;
  }
  return best;
}

}  // namespace vq::audio::test
