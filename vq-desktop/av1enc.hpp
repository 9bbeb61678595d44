// The AV1 encoder on libaom: speed and thread choice, screen-content controls and the
// escalation that speeds it up, or gives it up for H.264, when it cannot keep up.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vq-desktop/encode.hpp"

struct aom_codec_iface;

namespace vq::desktop {

// `VQ_AV1_SPEED`: 0 (automatic) when absent, not an integer or below 1.
int av1_speed_from_env(const char* text);
// `VQ_AV1_THREADS`: 1, 2, 4 or 8; 0 (automatic) otherwise.
unsigned av1_threads_from_env(const char* text);
// cpu-used chosen by the picture size: 8, 9 or 10.
int av1_auto_speed(std::uint32_t width, std::uint32_t height);
unsigned av1_thread_count(unsigned env_threads, std::uint32_t width, std::uint32_t height,
                          unsigned cpus);
// log2 of (tile columns, tile rows) for a thread count.
std::pair<int, int> av1_tile_log2(unsigned threads);

class Av1Encoder {
 public:
  // Reads `VQ_AV1_SPEED` and `VQ_AV1_THREADS`; frame rate and kbps are clamped where used.
  Av1Encoder(std::uint32_t fps, std::uint32_t kbps, std::uint32_t max_width);
  ~Av1Encoder();
  Av1Encoder(const Av1Encoder&) = delete;
  Av1Encoder& operator=(const Av1Encoder&) = delete;

  I420Converter& converter() { return converter_; }
  const I420Converter& converter() const { return converter_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t kbps() const { return kbps_; }
  int cpu_used() const { return cpu_used_; }
  int escalation_speed() const { return escalation_speed_; }
  std::uint32_t slow_frames() const { return slow_frames_; }

  // Stores cpu-used clamped to 5..12 and applies it at once to a live context.
  void set_speed(int speed);
  // Sets the escalation speed from the size when it is still automatic.
  void choose_speed(std::uint32_t width, std::uint32_t height);
  // Test seam: the codec interface the context is opened with (libaom's AV1 encoder unless
  // replaced); takes effect at the next (re)configuration.
  void set_codec_interface(const aom_codec_iface* iface) { iface_ = iface; }
  // Counts a frame that took `elapsed` and escalates; returns the give-up reason when AV1
  // should be replaced by H.264.
  std::optional<std::string> note_frame_time(std::chrono::nanoseconds elapsed, bool codec_auto,
                                             std::uint32_t width, std::uint32_t height);

  struct Context;

 private:
  friend EncodeResult av1_encode_frame(Av1Encoder& encoder, const I420Picture& picture,
                                       bool key_wanted);
  I420Converter converter_;
  std::unique_ptr<Context> ctx_;
  const aom_codec_iface* iface_ = nullptr;
  std::uint32_t fps_;
  std::uint32_t kbps_;
  unsigned env_threads_;
  int cpu_used_;
  int escalation_speed_;
  std::uint32_t slow_frames_ = 0;
};

EncodeResult av1_encode_frame(Av1Encoder& encoder, const I420Picture& picture, bool key_wanted);

// One encode step of the AV1 variant: the outcome, and the reason for replacing the variant
// by H.264 when it must be replaced.
struct Av1Step {
  EncodeResult outcome;
  std::optional<std::string> fallback;
};
Av1Step av1_encode_picture(Av1Encoder& encoder, const Picture& picture, bool key_wanted,
                           bool codec_auto);

}  // namespace vq::desktop
