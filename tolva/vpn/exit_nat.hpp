// The exit node's address translation in front of the user-space stack, which takes only packets
// addressed to itself: each TCP flow or UDP 4-tuple of the peer gets a synthetic source pair, and
// its packets are rewritten to the stack's address and one service port; what the stack sends is
// rewritten back. Checksums are patched (RFC 1624).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>

namespace tolva {

inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
// A synthetic pair is used again only this long after its flow ended (2·MSL).
inline constexpr std::chrono::seconds kPairCooldown{120};
inline constexpr std::size_t kExitMaxFlows = 1024;

// The peer's side of a flow as it sent it: its source port and the original destination.
struct FlowKey {
  std::uint8_t proto = 0;
  std::uint16_t sport = 0;
  std::uint32_t dst = 0;  // host order
  std::uint16_t dport = 0;
  auto operator<=>(const FlowKey&) const = default;
};

struct SyntheticPair {
  std::uint32_t addr = 0;  // host order
  std::uint16_t port = 0;
  auto operator<=>(const SyntheticPair&) const = default;
};

// RFC 1624: the checksum after one 16-bit word of the covered data changed.
std::uint16_t checksum_replace16(std::uint16_t sum, std::uint16_t old_word, std::uint16_t new_word);
std::uint16_t checksum_replace32(std::uint16_t sum, std::uint32_t old_word, std::uint32_t new_word);
// The Internet checksum of `data` after `initial` (a partial sum), folded and inverted.
std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

// An IPv4 packet that may enter the stack: TCP or UDP, whole (no fragment), header and ports
// present and lengths consistent.
struct PacketView {
  std::size_t ihl = 0;
  std::uint8_t proto = 0;
  std::uint32_t src = 0;
  std::uint32_t dst = 0;
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;
  bool syn_only = false;  // TCP SYN without ACK
};
std::optional<PacketView> view_packet(std::span<const std::uint8_t> packet);

// Rewrites source and destination of a TCP or UDP packet in place, fixing both checksums. A UDP
// checksum of 0 (none) stays 0; a computed 0 goes out as 0xFFFF.
void rewrite_packet(std::span<std::uint8_t> packet, const PacketView& view, std::uint32_t src,
                    std::uint16_t sport, std::uint32_t dst, std::uint16_t dport);

class ExitNat {
 public:
  using Clock = std::chrono::steady_clock;

  // `stack` is the stack's address, `port` its one service port; synthetic sources are the
  // `count` addresses after `stack`, with ports from 1024 up; `client` the peer's address.
  ExitNat(std::uint32_t stack, std::uint16_t port, std::uint32_t count, std::uint32_t client);

  // Peer → stack, in place; false: drop the packet (not the peer's, no flow to carry it, or the
  // flow limit reached). A TCP SYN opens a flow (another pair when the last one has ended);
  // other TCP segments need the flow; any UDP datagram opens one.
  bool inbound(std::span<std::uint8_t> packet, Clock::time_point now);
  // Stack → peer, in place; false: drop.
  bool outbound(std::span<std::uint8_t> packet);
  // The flow a synthetic pair stands for (also while cooling down).
  std::optional<FlowKey> flow_of(std::uint8_t proto, SyntheticPair pair) const;
  // The current pair of a flow.
  std::optional<SyntheticPair> pair_of(const FlowKey& key) const;
  // The flow has ended: its pair keeps translating late packets and is used again only after
  // kPairCooldown.
  void release(std::uint8_t proto, SyntheticPair pair, Clock::time_point now);
  std::size_t live() const;

 private:
  struct Entry {
    FlowKey key;
    bool live = true;
    Clock::time_point released;
  };
  using PairKey = std::pair<std::uint8_t, SyntheticPair>;
  std::optional<SyntheticPair> allocate(std::uint8_t proto, Clock::time_point now);
  void expire(Clock::time_point now);

  const std::uint32_t stack_;
  const std::uint16_t port_;
  const std::uint32_t count_;
  const std::uint32_t client_;
  mutable std::mutex mutex_;
  std::map<PairKey, Entry> pairs_;
  std::map<FlowKey, SyntheticPair> by_key_;
  std::size_t live_ = 0;
  std::uint64_t next_ = 0;
};

}  // namespace tolva
