// Thin owners of the Opus codec state: 20 ms frames at 48 kHz, 1 or 2 channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vq-net/error.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace vq::audio {

inline constexpr std::size_t max_packet_bytes = 1500;
inline constexpr std::uint16_t frame_samples = 960;

// Maps the requested kbit/s onto what the encoder is given, in bit/s.
std::int32_t clamp_bitrate(std::uint32_t kbps);

class Encoder {
 public:
  Encoder(::OpusEncoder* st, std::uint8_t channels);
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  ::OpusEncoder* state() { return st_; }
  std::uint8_t channels() const { return channels_; }
  std::vector<std::uint8_t>& buffer() { return out_; }

 private:
  ::OpusEncoder* st_;
  std::uint8_t channels_;
  std::vector<std::uint8_t> out_;
};

class Decoder {
 public:
  Decoder(::OpusDecoder* st, std::uint8_t channels);
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;
  ~Decoder();

  ::OpusDecoder* state() { return st_; }
  std::uint8_t channels() const { return channels_; }

 private:
  ::OpusDecoder* st_;
  std::uint8_t channels_;
};

Result<Encoder> opus_encoder_new(std::uint32_t rate, std::uint8_t channels, std::uint32_t kbps);
// Mono speech at `rate` (VoIP application, variable bitrate), for a leg that carries voice only.
Result<Encoder> create_opus_encoder(std::uint32_t rate, std::uint32_t kbps);
// A view of the encoder's buffer, valid until its next use.
Result<std::span<const std::uint8_t>> opus_encode_frame(Encoder& enc,
                                                        std::span<const std::int16_t> pcm);
// The caller's own encoder and 1500-byte buffer, frame size given.
Result<std::span<const std::uint8_t>> opus_encode(::OpusEncoder* enc, std::span<std::uint8_t> out,
                                                  std::span<const std::int16_t> pcm,
                                                  int frame_size);

Result<Decoder> opus_decoder_new(std::uint32_t rate, std::uint8_t channels);
// Without a packet the codec conceals one lost frame. Returns samples per channel.
Result<std::size_t> opus_decode_frame(Decoder& dec,
                                      std::optional<std::span<const std::uint8_t>> packet,
                                      std::span<std::int16_t> out, std::size_t max_frame);

}  // namespace vq::audio
