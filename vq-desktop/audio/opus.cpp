// Owners of the Opus encoder and decoder state: 20 ms frames at 48 kHz, one or two channels.
#include "vq-desktop/audio/opus.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <opus/opus.h>

namespace vq::audio {

std::int32_t clamp_bitrate(std::uint32_t kbps) {
  return static_cast<std::int32_t>(std::clamp<std::uint32_t>(kbps, 6, 510) * 1000);
}

Encoder::Encoder(::OpusEncoder* st, std::uint8_t channels)
    : st_(st), channels_(channels), out_(max_packet_bytes) {}
Encoder::Encoder(Encoder&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), channels_(o.channels_), out_(std::move(o.out_)) {}
Encoder& Encoder::operator=(Encoder&& o) noexcept {
  std::swap(st_, o.st_);
  channels_ = o.channels_;
  std::swap(out_, o.out_);
  return *this;
}
Encoder::~Encoder() {
  if (st_) opus_encoder_destroy(st_);
}

Decoder::Decoder(::OpusDecoder* st, std::uint8_t channels) : st_(st), channels_(channels) {}
Decoder::Decoder(Decoder&& o) noexcept
    : st_(std::exchange(o.st_, nullptr)), channels_(o.channels_) {}
Decoder& Decoder::operator=(Decoder&& o) noexcept {
  std::swap(st_, o.st_);
  channels_ = o.channels_;
  return *this;
}
Decoder::~Decoder() {
  if (st_) opus_decoder_destroy(st_);
}

Result<Encoder> opus_encoder_new(std::uint32_t rate, std::uint8_t channels, std::uint32_t kbps) {
  if (channels != 1 && channels != 2) {
    return Error::msg(fmt::format("Opus 只编 1、2 个声道（要的是 {}）", channels));
  }
  int err = 0;
  ::OpusEncoder* st =
      opus_encoder_create(static_cast<opus_int32>(rate), channels, OPUS_APPLICATION_AUDIO, &err);
  if (st == nullptr || err != OPUS_OK) {
    if (st) opus_encoder_destroy(st);
    return Error::msg(fmt::format("Opus 编码器起不来（错误 {}）", err));
  }
  opus_encoder_ctl(st, OPUS_SET_BITRATE(clamp_bitrate(kbps)));
  opus_encoder_ctl(st, OPUS_SET_VBR(1));
  opus_encoder_ctl(st, OPUS_SET_COMPLEXITY(8));
  return Encoder(st, channels);
}

Result<Encoder> create_opus_encoder(std::uint32_t rate, std::uint32_t kbps) {
  int err = 0;
  ::OpusEncoder* st =
      opus_encoder_create(static_cast<opus_int32>(rate), 1, OPUS_APPLICATION_VOIP, &err);
  if (st == nullptr || err != OPUS_OK) {
    if (st) opus_encoder_destroy(st);
    return Error::msg(fmt::format("Opus 编码器起不来（错误 {}）", err));
  }
  opus_encoder_ctl(st, OPUS_SET_BITRATE(clamp_bitrate(kbps)));
  opus_encoder_ctl(st, OPUS_SET_VBR(1));
  return Encoder(st, 1);
}

Result<std::span<const std::uint8_t>> opus_encode(::OpusEncoder* enc, std::span<std::uint8_t> out,
                                                  std::span<const std::int16_t> pcm,
                                                  int frame_size) {
  opus_int32 n = ::opus_encode(enc, pcm.data(), frame_size, out.data(),
                               static_cast<opus_int32>(std::min(out.size(), max_packet_bytes)));
  if (n < 0) return Error::msg(fmt::format("Opus 编码出错（{}）", n));
  return std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(n));
}

Result<std::span<const std::uint8_t>> opus_encode_frame(Encoder& enc,
                                                        std::span<const std::int16_t> pcm) {
  int frame = static_cast<int>(pcm.size() / enc.channels());
  return opus_encode(enc.state(), enc.buffer(), pcm, frame);
}

Result<Decoder> opus_decoder_new(std::uint32_t rate, std::uint8_t channels) {
  if (channels != 1 && channels != 2) {
    return Error::msg(fmt::format("Opus 只解 1、2 个声道（要的是 {}）", channels));
  }
  int err = 0;
  ::OpusDecoder* st = opus_decoder_create(static_cast<opus_int32>(rate), channels, &err);
  if (st == nullptr || err != OPUS_OK) {
    if (st) opus_decoder_destroy(st);
    return Error::msg(fmt::format("Opus 解码器起不来（错误 {}）", err));
  }
  return Decoder(st, channels);
}

Result<std::size_t> opus_decode_frame(Decoder& dec,
                                      std::optional<std::span<const std::uint8_t>> packet,
                                      std::span<std::int16_t> out, std::size_t max_frame) {
  int frame = static_cast<int>(std::min(out.size() / dec.channels(), max_frame));
  const unsigned char* data = packet ? packet->data() : nullptr;
  opus_int32 len = packet ? static_cast<opus_int32>(packet->size()) : 0;
  int n = ::opus_decode(dec.state(), data, len, out.data(), frame, 0);
  if (n < 0) return Error::msg(fmt::format("Opus 解码出错（{}）", n));
  return static_cast<std::size_t>(n);
}

}  // namespace vq::audio
