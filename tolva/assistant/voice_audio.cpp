// The voice session's audio steps.
#include "tolva/assistant/voice_audio.hpp"

#include <algorithm>

namespace tolva::assistant {

namespace {

template <class T>
void put_be(std::vector<std::uint8_t>& out, T v) {
  for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

}  // namespace

std::vector<std::uint8_t> audio_packet(std::uint8_t channels, std::uint16_t samples,
                                       std::uint32_t seq, std::uint64_t ts_us,
                                       std::span<const std::uint8_t> opus) {
  std::vector<std::uint8_t> out;
  out.reserve(kAudioHeaderBytes + opus.size());
  out.push_back('A');
  out.push_back(channels);
  put_be(out, samples);
  put_be(out, std::uint32_t{48000});
  put_be(out, seq);
  put_be(out, ts_us);
  out.insert(out.end(), opus.begin(), opus.end());
  return out;
}

std::int16_t mix_pair(std::int16_t left, std::int16_t right) {
  // In 32 bits the sum cannot overflow; integer division truncates towards zero.
  return static_cast<std::int16_t>((std::int32_t{left} + std::int32_t{right}) / 2);
}

void decode_mic_packet(MicDecoder& slot, std::span<const std::uint8_t> packet,
                       std::span<std::int16_t> decode_buf, std::vector<std::int16_t>& uplink) {
  if (packet.size() <= kAudioHeaderBytes || packet[0] != 'A') return;
  const std::uint8_t channels = packet[1] <= 1 ? 1 : 2;
  if (!slot.decoder || slot.channel_count != channels) {
    slot.decoder.reset();
    vq::Result<vq::audio::Decoder> made = vq::audio::opus_decoder_new(kUplinkRate, channels);
    if (!made) return;
    slot.decoder.emplace(std::move(*made));
    slot.channel_count = channels;
  }
  const std::span<const std::uint8_t> opus = packet.subspan(kAudioHeaderBytes);
  vq::Result<std::size_t> n =
      vq::audio::opus_decode_frame(*slot.decoder, opus, decode_buf, decode_buf.size() / channels);
  if (!n) return;
  if (channels == 1) {
    uplink.insert(uplink.end(), decode_buf.begin(), decode_buf.begin() + *n);
    return;
  }
  for (std::size_t i = 0; i < *n; ++i) {
    uplink.push_back(mix_pair(decode_buf[2 * i], decode_buf[2 * i + 1]));
  }
}

std::optional<std::vector<std::uint8_t>> take_uplink_frame(std::vector<std::int16_t>& uplink) {
  if (uplink.size() < kUplinkFrameSamples) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(2 * kUplinkFrameSamples);
  for (std::size_t i = 0; i < kUplinkFrameSamples; ++i) {
    const auto v = static_cast<std::uint16_t>(uplink[i]);
    bytes.push_back(static_cast<std::uint8_t>(v));
    bytes.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  uplink.erase(uplink.begin(), uplink.begin() + kUplinkFrameSamples);
  return bytes;
}

void queue_pcm(std::deque<std::int16_t>& ring, std::span<const std::uint8_t> bytes,
               std::size_t stride) {
  stride = std::max<std::size_t>(stride, 2);
  for (std::size_t i = 0; i + stride <= bytes.size(); i += stride) {
    const auto v = static_cast<std::uint16_t>(bytes[i] | (bytes[i + 1] << 8));
    ring.push_back(static_cast<std::int16_t>(v));
  }
  if (ring.size() > kSpeechQueueCap) {
    ring.erase(ring.begin(),
               ring.begin() + static_cast<std::ptrdiff_t>(ring.size() - kSpeechQueueCap));
  }
}

std::uint64_t queued_ms(std::size_t samples) {
  return static_cast<std::uint64_t>(samples) * 1000 / kSpeechRate;
}

vq::Result<std::optional<std::vector<std::uint8_t>>> next_speaker_packet(
    std::deque<std::int16_t>& ring, vq::audio::Encoder& encoder, std::uint32_t& seq,
    std::chrono::nanoseconds since_start) {
  if (ring.size() < kSpeakerFrameSamples) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::int16_t> pcm(ring.begin(), ring.begin() + kSpeakerFrameSamples);
  ring.erase(ring.begin(), ring.begin() + kSpeakerFrameSamples);
  vq::Result<std::span<const std::uint8_t>> opus = vq::audio::opus_encode(
      encoder.state(), encoder.buffer(), pcm, static_cast<int>(kSpeakerFrameSamples));
  if (!opus) return opus.error();
  const auto ts_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(since_start).count());
  std::vector<std::uint8_t> packet = audio_packet(1, 960, seq, ts_us, *opus);
  ++seq;
  return std::optional<std::vector<std::uint8_t>>(std::move(packet));
}

}  // namespace tolva::assistant
