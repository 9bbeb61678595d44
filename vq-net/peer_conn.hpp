// The handle of one live peer connection: numbered datagram channels and their replay window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vq::net {

// Channel numbers 0 to 127; bit 0x80 of byte 0 marks the numbered form.
inline constexpr std::uint8_t kMaxChannel = 127;
inline constexpr std::uint8_t kNumberedBit = 0x80;
// Channel byte and 32-bit big-endian sequence number.
inline constexpr std::size_t kNumberedHeaderLen = 5;

// One received datagram taken apart; the payload points into the datagram.
struct ChannelDatagram {
  std::uint8_t channel = 0;
  std::optional<std::uint32_t> seq;  // numbered form only
  std::span<const std::uint8_t> payload;
};

// Numbered form: (channel | 0x80), seq big-endian, payload. The channel must be at most 127.
std::vector<std::uint8_t> numbered_datagram(std::uint8_t channel, std::uint32_t seq,
                                            std::span<const std::uint8_t> payload);
// Plain form: the channel byte, then the payload.
std::vector<std::uint8_t> plain_datagram(std::uint8_t channel,
                                         std::span<const std::uint8_t> payload);
// None for an empty datagram or a numbered one shorter than 5 bytes.
std::optional<ChannelDatagram> parse_channel_datagram(std::span<const std::uint8_t> datagram);

// Replay window over the 32-bit sequence numbers of numbered datagrams: the highest number seen
// and a mask of the 64 numbers at and below it. Drops duplicates and numbers more than 63 behind.
// Not locked: the connection handle holds it under its own lock.
class ReceiveWindow {
 public:
  // True when the number is new and recent enough; records it.
  bool accept(std::uint32_t seq);

  bool initialised() const { return initialised_; }
  std::uint32_t highest() const { return highest_; }

 private:
  bool initialised_ = false;
  std::uint32_t highest_ = 0;
  std::uint64_t mask_ = 0;  // bit k: highest - k was seen
};

// Parses one received datagram and, for the numbered form, passes it through the window; none
// when it is dropped.
std::optional<ChannelDatagram> accept_datagram(ReceiveWindow& window,
                                               std::span<const std::uint8_t> datagram);

}  // namespace vq::net
