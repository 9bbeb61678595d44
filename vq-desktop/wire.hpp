// The video frame message (34-byte header) and the audio packet (20-byte header), with the
// NAL/OBU listings behind the parameter-set flag and the microsecond clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vq-desktop/lib.hpp"

namespace vq::desktop {

inline constexpr std::size_t frame_header_len = 34;
inline constexpr std::size_t audio_header_len = 20;

namespace frame_flag {
inline constexpr std::uint8_t key = 0x01;
inline constexpr std::uint8_t param_set = 0x02;  // SPS (H.264) or sequence header (AV1)
inline constexpr std::uint8_t layer_id = 0x0C;
inline constexpr std::uint8_t layer_count = 0x30;
inline constexpr std::uint8_t av1 = 0x40;
inline constexpr std::uint8_t jpeg = 0x80;
}  // namespace frame_flag

struct FrameHeader {
  std::uint8_t flags = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t seq = 0;
  std::uint64_t capture_us = 0;
  std::uint32_t encode_us = 0;
  std::uint64_t send_us = 0;
  std::span<const std::uint8_t> payload;
};

// One Opus packet of 20 ms with what the receiver needs to place it.
struct AudioPacket {
  std::vector<std::uint8_t> data;
  std::uint64_t ts_us = 0;
  std::uint32_t seq = 0;
  std::uint16_t samples = 0;
  std::uint8_t channels = 0;
};

struct AudioPacketView {
  std::uint8_t channels = 0;
  std::uint16_t samples = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t seq = 0;
  std::uint64_t ts_us = 0;
  std::span<const std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_frame_header(const EncodedFrame& frame, std::uint64_t send_us);
// Nothing for 33 bytes or fewer or a first byte other than 1; no other field is checked.
std::optional<FrameHeader> parse_frame_header(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> encode_audio_packet(const AudioPacket& packet);
std::optional<AudioPacketView> parse_audio_packet(std::span<const std::uint8_t> bytes);

// Bits 2-5 of the flags byte; zero below two layers.
std::uint8_t layer_flags(std::uint8_t layer_id, std::uint8_t layers);
// (layer id, layer count) of a flags byte.
std::pair<std::uint8_t, std::uint8_t> frame_layers(std::uint8_t flags);

std::vector<std::uint8_t> h264_nal_types(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> av1_obu_types(std::span<const std::uint8_t> bytes);
// (value, bytes used); nothing when no byte within the first 8 ends the number.
std::optional<std::pair<std::uint64_t, std::size_t>> read_leb128(
    std::span<const std::uint8_t> bytes);

// Microseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t unix_time_us();

}  // namespace vq::desktop
