// Address translation in front of the exit node's stack.
#include "tolva/vpn/exit_nat.hpp"

namespace tolva {

namespace {

constexpr std::uint32_t kFirstPort = 1024;
constexpr std::uint32_t kPortsPerAddr = 65536 - kFirstPort;
// Allocation gives up after this many taken pairs in a row.
constexpr int kAllocTries = 4096;

std::uint16_t get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t get32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t{get16(b, at)} << 16) | get16(b, at + 2);
}
void put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s;
}

}  // namespace

std::uint16_t checksum_replace16(std::uint16_t sum, std::uint16_t old_word,
                                 std::uint16_t new_word) {
  // HC' = ~(~HC + ~m + m')
  const std::uint32_t s = std::uint32_t{static_cast<std::uint16_t>(~sum)} +
                          std::uint32_t{static_cast<std::uint16_t>(~old_word)} + new_word;
  return static_cast<std::uint16_t>(~fold(s));
}

std::uint16_t checksum_replace32(std::uint16_t sum, std::uint32_t old_word,
                                 std::uint32_t new_word) {
  sum = checksum_replace16(sum, static_cast<std::uint16_t>(old_word >> 16),
                           static_cast<std::uint16_t>(new_word >> 16));
  return checksum_replace16(sum, static_cast<std::uint16_t>(old_word),
                            static_cast<std::uint16_t>(new_word));
}

std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
  std::uint64_t s = initial;
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) s += get16(data, i);
  if (i < data.size()) s += std::uint32_t{data[i]} << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

std::optional<PacketView> view_packet(std::span<const std::uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return std::nullopt;
  PacketView v;
  v.ihl = std::size_t{packet[0] & 0x0Fu} * 4;
  if (v.ihl < 20 || get16(packet, 2) != packet.size() || v.ihl > packet.size()) return std::nullopt;
  // Fragments cannot be translated: their ports are in the first one only.
  if ((get16(packet, 6) & 0x3FFF) != 0) return std::nullopt;
  v.proto = packet[9];
  v.src = get32(packet, 12);
  v.dst = get32(packet, 16);
  const std::size_t rest = packet.size() - v.ihl;
  if (v.proto == kProtoTcp) {
    if (rest < 20) return std::nullopt;
    const std::size_t off = std::size_t{packet[v.ihl + 12]} / 16 * 4;
    if (off < 20 || off > rest) return std::nullopt;
    const std::uint8_t flags = packet[v.ihl + 13];
    v.syn_only = (flags & 0x02) != 0 && (flags & 0x10) == 0;
  } else if (v.proto == kProtoUdp) {
    if (rest < 8) return std::nullopt;
    const std::uint16_t len = get16(packet, v.ihl + 4);
    if (len < 8 || len > rest) return std::nullopt;
  } else {
    return std::nullopt;
  }
  v.sport = get16(packet, v.ihl);
  v.dport = get16(packet, v.ihl + 2);
  return v;
}

void rewrite_packet(std::span<std::uint8_t> packet, const PacketView& v, std::uint32_t src,
                    std::uint16_t sport, std::uint32_t dst, std::uint16_t dport) {
  std::uint16_t ip_sum = get16(packet, 10);
  ip_sum = checksum_replace32(ip_sum, v.src, src);
  ip_sum = checksum_replace32(ip_sum, v.dst, dst);
  put16(packet, 10, ip_sum);
  const std::size_t at = v.ihl + (v.proto == kProtoTcp ? 16 : 6);
  std::uint16_t sum = get16(packet, at);
  const bool none = v.proto == kProtoUdp && sum == 0;
  if (!none) {
    sum = checksum_replace32(sum, v.src, src);
    sum = checksum_replace32(sum, v.dst, dst);
    sum = checksum_replace16(sum, v.sport, sport);
    sum = checksum_replace16(sum, v.dport, dport);
    if (v.proto == kProtoUdp && sum == 0) sum = 0xFFFF;
    put16(packet, at, sum);
  }
  put32(packet, 12, src);
  put32(packet, 16, dst);
  put16(packet, v.ihl, sport);
  put16(packet, v.ihl + 2, dport);
}

ExitNat::ExitNat(std::uint32_t stack, std::uint16_t port, std::uint32_t count, std::uint32_t client)
    : stack_(stack), port_(port), count_(count == 0 ? 1 : count), client_(client) {}

void ExitNat::expire(Clock::time_point now) {
  for (auto it = pairs_.begin(); it != pairs_.end();) {
    if (it->second.live || now - it->second.released < kPairCooldown) {
      ++it;
      continue;
    }
    auto k = by_key_.find(it->second.key);
    if (k != by_key_.end() && k->second == it->first.second) by_key_.erase(k);
    it = pairs_.erase(it);
  }
}

std::optional<SyntheticPair> ExitNat::allocate(std::uint8_t proto, Clock::time_point now) {
  if (live_ >= kExitMaxFlows) return std::nullopt;
  expire(now);
  const std::uint64_t space = std::uint64_t{count_} * kPortsPerAddr;
  for (int i = 0; i < kAllocTries; ++i) {
    const std::uint64_t idx = next_++ % space;
    const SyntheticPair pair{stack_ + 1 + static_cast<std::uint32_t>(idx / kPortsPerAddr),
                             static_cast<std::uint16_t>(kFirstPort + idx % kPortsPerAddr)};
    if (!pairs_.contains({proto, pair})) return pair;
  }
  return std::nullopt;
}

bool ExitNat::inbound(std::span<std::uint8_t> packet, Clock::time_point now) {
  const std::optional<PacketView> v = view_packet(packet);
  if (!v || v->src != client_) return false;
  const FlowKey key{v->proto, v->sport, v->dst, v->dport};
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  const bool usable = it != by_key_.end() && pairs_.at({key.proto, it->second}).live;
  SyntheticPair pair;
  if (usable || (it != by_key_.end() && key.proto == kProtoTcp && !v->syn_only)) {
    // A cooling-down TCP pair still carries the end of its connection.
    pair = it->second;
  } else if (key.proto == kProtoUdp || v->syn_only) {
    std::optional<SyntheticPair> fresh = allocate(key.proto, now);
    if (!fresh) return false;
    pair = *fresh;
    pairs_[{key.proto, pair}] = Entry{key, true, {}};
    by_key_[key] = pair;
    ++live_;
  } else {
    return false;
  }
  rewrite_packet(packet, *v, pair.addr, pair.port, stack_, port_);
  return true;
}

bool ExitNat::outbound(std::span<std::uint8_t> packet) {
  const std::optional<PacketView> v = view_packet(packet);
  if (!v || v->src != stack_ || v->sport != port_) return false;
  std::lock_guard lock(mutex_);
  auto it = pairs_.find({v->proto, SyntheticPair{v->dst, v->dport}});
  if (it == pairs_.end()) return false;
  const FlowKey key = it->second.key;
  rewrite_packet(packet, *v, key.dst, key.dport, client_, key.sport);
  return true;
}

std::optional<FlowKey> ExitNat::flow_of(std::uint8_t proto, SyntheticPair pair) const {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find({proto, pair});
  if (it == pairs_.end()) return std::nullopt;
  return it->second.key;
}

std::optional<SyntheticPair> ExitNat::pair_of(const FlowKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return std::nullopt;
  return it->second;
}

void ExitNat::release(std::uint8_t proto, SyntheticPair pair, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find({proto, pair});
  if (it == pairs_.end() || !it->second.live) return;
  it->second.live = false;
  it->second.released = now;
  --live_;
}

std::size_t ExitNat::live() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace tolva
