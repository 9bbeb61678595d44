// The voice session's audio steps: peer microphone packets to 16 kHz uplink frames, gateway
// speech into the speech queue, and the paced 20 ms Opus packets for the peer's speaker.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "vq-desktop/audio/opus.hpp"
#include "vq-net/error.hpp"

namespace tolva::assistant {

inline constexpr std::uint32_t kUplinkRate = 16000;
inline constexpr std::uint32_t kSpeechRate = 24000;
inline constexpr std::uint32_t kSpeakerKbps = 32;
inline constexpr std::size_t kUplinkFrameSamples = 960;   // 60 ms at 16 kHz
inline constexpr std::size_t kSpeakerFrameSamples = 480;  // 20 ms at 24 kHz
inline constexpr std::size_t kDecodeBufSamples = 5760;
inline constexpr std::size_t kAudioHeaderBytes = 20;
// A gateway may send speech faster than real time; past 60 s the oldest gives way, so it
// cannot grow the daemon's memory at will.
inline constexpr std::size_t kSpeechQueueCap = 60 * kSpeechRate;

// An audio packet as the peers carry it: header ('A', channels, samples per frame, 48000,
// sequence number, µs timestamp; big-endian) and the Opus bytes.
std::vector<std::uint8_t> audio_packet(std::uint8_t channels, std::uint16_t samples,
                                       std::uint32_t seq, std::uint64_t ts_us,
                                       std::span<const std::uint8_t> opus);

// One decoder per microphone source, made again when the channel count changes.
struct MicDecoder {
  std::optional<vq::audio::Decoder> decoder;
  std::uint8_t channel_count = 0;
};

// The mean of a stereo pair, truncated towards zero.
std::int16_t mix_pair(std::int16_t left, std::int16_t right);

// Appends the packet's audio, as 16 kHz mono, to `uplink`. Short, foreign and undecodable
// packets add nothing; nothing is reported.
void decode_mic_packet(MicDecoder& slot, std::span<const std::uint8_t> packet,
                       std::span<std::int16_t> decode_buf, std::vector<std::int16_t>& uplink);

// Takes the first 960 samples as 1920 bytes little-endian; none while fewer are there.
std::optional<std::vector<std::uint8_t>> take_uplink_frame(std::vector<std::int16_t>& uplink);

// Appends one little-endian sample from the first two bytes of every whole `stride` bytes
// (stride at least 2); a partial tail is ignored. Keeps at most kSpeechQueueCap samples.
void queue_pcm(std::deque<std::int16_t>& ring, std::span<const std::uint8_t> bytes,
               std::size_t stride);

// The backlog of the speech queue in whole milliseconds.
std::uint64_t queued_ms(std::size_t samples);

// One pacing step: none while fewer than 480 samples wait; else they are encoded and packed
// with `seq` (which then moves on) and the time since the session started. Fails with the
// encoder's text.
vq::Result<std::optional<std::vector<std::uint8_t>>> next_speaker_packet(
    std::deque<std::int16_t>& ring, vq::audio::Encoder& encoder, std::uint32_t& seq,
    std::chrono::nanoseconds since_start);

}  // namespace tolva::assistant
