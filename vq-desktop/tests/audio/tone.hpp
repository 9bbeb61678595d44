// Test helpers: the fake source's sine tone and the dominant frequency of a recording.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "vq-desktop/audio/audio_io.hpp"

namespace vq::audio::test {

// The fake source's tone.
using vq::audio::tone;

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
