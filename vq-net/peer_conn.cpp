// The handle of one live peer connection: numbered datagram channels and their replay window.
#include "vq-net/peer_conn.hpp"

#include <algorithm>

namespace vq::net {

std::vector<std::uint8_t> numbered_datagram(std::uint8_t channel, std::uint32_t seq,
                                            std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out(kNumberedHeaderLen + payload.size());
  out[0] = static_cast<std::uint8_t>(channel | kNumberedBit);
  out[1] = static_cast<std::uint8_t>(seq >> 24);
  out[2] = static_cast<std::uint8_t>(seq >> 16);
  out[3] = static_cast<std::uint8_t>(seq >> 8);
  out[4] = static_cast<std::uint8_t>(seq);
  std::copy(payload.begin(), payload.end(), out.begin() + kNumberedHeaderLen);
  return out;
}

std::vector<std::uint8_t> plain_datagram(std::uint8_t channel,
                                         std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> out;
  out.reserve(1 + payload.size());
  out.push_back(channel);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<ChannelDatagram> parse_channel_datagram(std::span<const std::uint8_t> datagram) {
  if (datagram.empty()) return std::nullopt;
  ChannelDatagram out;
  if ((datagram[0] & kNumberedBit) == 0) {
    out.channel = datagram[0];
    out.payload = datagram.subspan(1);
    return out;
  }
  if (datagram.size() < kNumberedHeaderLen) return std::nullopt;
  out.channel = datagram[0] & static_cast<std::uint8_t>(~kNumberedBit);
  out.seq = (std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
            (std::uint32_t{datagram[3]} << 8) | std::uint32_t{datagram[4]};
  out.payload = datagram.subspan(kNumberedHeaderLen);
  return out;
}

bool ReceiveWindow::accept(std::uint32_t seq) {
  if (!initialised_) {
    initialised_ = true;
    highest_ = seq;
    mask_ = 1;
    return true;
  }
  // The signed distance makes 0 newer than 4294967295.
  const auto ahead = static_cast<std::int32_t>(seq - highest_);
  if (ahead > 0) {
    mask_ = ahead < 64 ? (mask_ << ahead) | 1 : 1;
    highest_ = seq;
    return true;
  }
  const std::uint32_t back = highest_ - seq;
  if (back > 63) return false;
  const std::uint64_t bit = std::uint64_t{1} << back;
  if ((mask_ & bit) != 0) return false;
  mask_ |= bit;
  return true;
}

std::optional<ChannelDatagram> accept_datagram(ReceiveWindow& window,
                                               std::span<const std::uint8_t> datagram) {
  auto parsed = parse_channel_datagram(datagram);
  if (!parsed) return std::nullopt;
  if (parsed->seq && !window.accept(*parsed->seq)) return std::nullopt;
  return parsed;
}

}  // namespace vq::net
