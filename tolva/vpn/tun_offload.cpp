// Cutting the TUN's large TCP reads into link-sized packets and joining TCP segments for writes.
#include "tolva/vpn/tun_offload.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tolva {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
// A read cut into more packets than this is not one the kernel makes.
constexpr std::size_t kMaxSegments = 1024;
// Segments in one joined write, as the kernel's own receive offload keeps them.
constexpr std::size_t kJoinedSegments = 64;

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

// The Internet checksum's sum in the machine's byte order: stored back as it is (memcpy), the
// folded complement is right in network order whatever the machine's order. Chunks but the last
// have an even length.
std::uint64_t sum(const std::uint8_t* p, std::size_t n, std::uint64_t acc = 0) {
  // Four sums side by side, for a loop that does not wait on its one add; 64 KiB of words keeps
  // each far below 2^64.
  std::uint64_t a1 = 0, a2 = 0, a3 = 0;
  for (; n >= 16; p += 16, n -= 16) {
    std::array<std::uint32_t, 4> w;
    std::memcpy(w.data(), p, 16);
    acc += w[0];
    a1 += w[1];
    a2 += w[2];
    a3 += w[3];
  }
  acc += a1 + a2 + a3;
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
  }
  std::array<std::uint8_t, 4> tail{};
  std::memcpy(tail.data(), p, n);
  std::uint32_t w;
  std::memcpy(&w, tail.data(), 4);
  return acc + w;
}
std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}
void store(std::uint8_t* at, std::uint16_t v) { std::memcpy(at, &v, 2); }

// The pseudo-header of a TCP or UDP checksum over `l4_len` bytes.
std::uint64_t pseudo(const std::uint8_t* ip, bool v6, std::uint8_t proto, std::size_t l4_len) {
  std::array<std::uint8_t, 8> tail{0, 0, 0, 0, 0, 0, 0, proto};
  put32(tail.data(), static_cast<std::uint32_t>(l4_len));
  return v6 ? sum(tail.data(), 8, sum(ip + 8, 32)) : sum(tail.data(), 8, sum(ip + 12, 8));
}

void fill_ip4_checksum(std::uint8_t* ip, std::size_t ihl) {
  ip[10] = ip[11] = 0;
  store(ip + 10, static_cast<std::uint16_t>(~fold(sum(ip, ihl))));
}

// Finishes a checksum the kernel left partial: it holds the pseudo-header's sum already.
bool finish_partial(Bytes& p, std::size_t start, std::size_t offset) {
  if (start + offset + 2 > p.size() || offset % 2 != 0 || start % 2 != 0) return false;
  std::uint16_t c = static_cast<std::uint16_t>(~fold(sum(p.data() + start, p.size() - start)));
  // UDP says "no checksum" with 0.
  if (c == 0 && offset == 6) c = 0xFFFF;
  store(p.data() + start + offset, c);
  return true;
}

}  // namespace

bool split_tun_read(std::span<const std::uint8_t> read, std::vector<Bytes>& out) {
  if (read.size() <= kVnetHdrLen) return false;
  VnetHdr h;
  std::memcpy(&h, read.data(), kVnetHdrLen);
  const std::span<const std::uint8_t> pkt = read.subspan(kVnetHdrLen);
  const bool partial = (h.flags & kVnetNeedsCsum) != 0;
  const unsigned gso = h.gso_type & ~unsigned{kGsoEcn};
  if (gso == kGsoNone) {
    Bytes p(pkt.begin(), pkt.end());
    if (partial && !finish_partial(p, h.csum_start, h.csum_offset)) return false;
    out.push_back(std::move(p));
    return true;
  }
  // TCP only: the device was asked for no other segmentation.
  const bool v6 = gso == kGsoTcp6;
  if (gso != kGsoTcp4 && !v6) return false;
  const std::size_t len = pkt.size();
  const std::uint8_t* const ip = pkt.data();
  std::size_t l4 = 0;
  if (v6) {
    // Extension headers are not taken apart: the kernel puts none in front of its TCP.
    if (len < 40 || (ip[0] >> 4) != 6 || ip[6] != 6 || be16(ip + 4) != len - 40) return false;
    l4 = 40;
  } else {
    if (len < 20 || (ip[0] >> 4) != 4 || ip[9] != 6 || be16(ip + 2) != len) return false;
    l4 = std::size_t{ip[0] & 0x0Fu} * 4;
    if (l4 < 20) return false;
  }
  if (l4 + 20 > len) return false;
  const std::size_t thl = std::size_t{ip[l4 + 12]} / 16 * 4;
  const std::size_t hdr = l4 + thl;
  const std::size_t mss = h.gso_size;
  if (thl < 20 || hdr > len || mss == 0) return false;
  const std::size_t payload = len - hdr;
  const std::size_t n = std::max<std::size_t>(1, (payload + mss - 1) / mss);
  if (n > kMaxSegments) return false;
  const std::uint32_t seq = be32(ip + l4 + 4);
  const std::uint16_t id = be16(ip + 4);
  const std::uint8_t flags = ip[l4 + 13];
  out.reserve(out.size() + n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t at = i * mss;
    const std::size_t chunk = std::min(mss, payload - at);
    Bytes& s = out.emplace_back(hdr + chunk);
    std::memcpy(s.data(), ip, hdr);
    std::memcpy(s.data() + hdr, ip + hdr + at, chunk);
    if (v6) {
      put16(s.data() + 4, hdr + chunk - 40);
    } else {
      put16(s.data() + 2, hdr + chunk);
      put16(s.data() + 4, static_cast<std::uint16_t>(id + i));
      fill_ip4_checksum(s.data(), l4);
    }
    std::uint8_t* const tcp = s.data() + l4;
    put32(tcp + 4, seq + static_cast<std::uint32_t>(at));
    std::uint8_t f = flags;
    if (i + 1 < n) f &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (i > 0) f &= static_cast<std::uint8_t>(~kCwr);
    tcp[13] = f;
    tcp[16] = tcp[17] = 0;
    const std::size_t l4_len = thl + chunk;
    store(tcp + 16,
          static_cast<std::uint16_t>(~fold(sum(tcp, l4_len, pseudo(s.data(), v6, 6, l4_len)))));
  }
  return true;
}

// ---- joining -----------------------------------------------------------------------------------

bool SegmentJoiner::joinable(std::span<const std::uint8_t> p, Seg& seg) {
  const std::size_t len = p.size();
  // IPv4 without options, whole (no fragment), TCP.
  if (len < 40 || p[0] != 0x45 || be16(&p[2]) != len || (be16(&p[6]) & 0x3FFF) != 0 || p[9] != 6)
    return false;
  const std::size_t thl = std::size_t{p[32]} / 16 * 4;
  if (thl < 20 || 20 + thl >= len) return false;
  const std::uint8_t flags = p[33];
  if ((flags & kAck) == 0 || (flags & ~(kAck | kPsh)) != 0) return false;
  // A damaged packet goes on alone, for the kernel to drop; so does one whose checksum is not in
  // the form a sender computes (all ones for zero), which a cut would not give back.
  if ((p[10] == 0xFF && p[11] == 0xFF) || (p[36] == 0xFF && p[37] == 0xFF)) return false;
  if (fold(sum(p.data(), 20)) != 0xFFFF) return false;
  if (fold(sum(p.data() + 20, len - 20, pseudo(p.data(), false, 6, len - 20))) != 0xFFFF)
    return false;
  seg.thl = thl;
  seg.payload = len - 20 - thl;
  seg.seq = be32(&p[24]);
  seg.id = be16(&p[4]);
  seg.flags = flags;
  return true;
}

bool SegmentJoiner::follows(std::span<const std::uint8_t> p, const Seg& seg) const {
  const std::uint8_t* const f = group_.front().data();
  // TOS, the fragment word (DF), TTL, addresses, ports; acknowledgement, header length, window,
  // urgent pointer and options all equal.
  return group_.size() < kJoinedSegments && seg.thl == first_.thl && p[1] == f[1] &&
         std::memcmp(&p[6], f + 6, 3) == 0 && std::memcmp(&p[12], f + 12, 12) == 0 &&
         std::memcmp(&p[28], f + 28, 5) == 0 && std::memcmp(&p[34], f + 34, 2) == 0 &&
         std::memcmp(&p[38], f + 38, 2) == 0 && std::memcmp(&p[40], f + 40, seg.thl - 20) == 0 &&
         seg.seq == last_.seq + static_cast<std::uint32_t>(last_.payload) &&
         seg.id == static_cast<std::uint16_t>(last_.id + 1) && seg.payload <= first_.payload &&
         group_bytes_ + seg.payload <= kJoinedMax;
}

void SegmentJoiner::join(std::span<const std::span<const std::uint8_t>> packets,
                         const Write& write) {
  for (const std::span<const std::uint8_t> p : packets) {
    Seg seg;
    if (!joinable(p, seg)) {
      flush(write);
      group_.push_back(p);
      flush(write);
      continue;
    }
    if (group_.empty() || !follows(p, seg)) {
      flush(write);
      first_ = seg;
      group_bytes_ = p.size();
    } else {
      group_bytes_ += seg.payload;
    }
    group_.push_back(p);
    last_ = seg;
    // PSH or a short segment ends what the kernel may take as one.
    if ((seg.flags & kPsh) != 0 || seg.payload < first_.payload) flush(write);
  }
  flush(write);
}

void SegmentJoiner::write_plain(std::span<const std::uint8_t> p, const Write& write) {
  static const std::array<std::uint8_t, kVnetHdrLen> plain{};
  const std::array<iovec, 2> iov{iovec{const_cast<std::uint8_t*>(plain.data()), plain.size()},
                                 iovec{const_cast<std::uint8_t*>(p.data()), p.size()}};
  write(iov);
}

void SegmentJoiner::flush(const Write& write) {
  if (group_.empty()) return;
  if (group_.size() == 1 || refused_) {
    for (const std::span<const std::uint8_t> p : group_) write_plain(p, write);
    group_.clear();
    return;
  }
  iov_.clear();
  const std::size_t hdr = 20 + first_.thl;
  head_.assign(kVnetHdrLen, 0);
  head_.insert(head_.end(), group_.front().begin(), group_.front().begin() + hdr);
  VnetHdr h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = kGsoTcp4;
  h.hdr_len = static_cast<std::uint16_t>(hdr);
  h.gso_size = static_cast<std::uint16_t>(first_.payload);
  h.csum_start = 20;
  h.csum_offset = 16;
  std::memcpy(head_.data(), &h, kVnetHdrLen);
  std::uint8_t* const ip = head_.data() + kVnetHdrLen;
  put16(ip + 2, group_bytes_);
  fill_ip4_checksum(ip, 20);
  ip[33] = static_cast<std::uint8_t>(ip[33] | (last_.flags & kPsh));
  // Partial: the pseudo-header's sum, for the kernel to finish or take as checked.
  ip[36] = ip[37] = 0;
  store(ip + 36, fold(pseudo(ip, false, 6, group_bytes_ - 20)));
  iov_.push_back({head_.data(), head_.size()});
  for (const std::span<const std::uint8_t> p : group_) {
    iov_.push_back({const_cast<std::uint8_t*>(p.data() + hdr), p.size() - hdr});
  }
  if (!write(iov_)) {
    refused_ = true;
    for (const std::span<const std::uint8_t> p : group_) write_plain(p, write);
  }
  group_.clear();
}

}  // namespace tolva
