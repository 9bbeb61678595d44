// Fuzzes the TUN offloads: a device read (virtio header and packet) cut into packets, and the
// peer's packets joined into device writes. Properties: nothing cut is longer than its read;
// every write cuts back into exactly the packets it joined.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tolva/vpn/tun_offload.hpp"

using namespace tolva;
using vq::fuzz::check;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sums big-endian 16-bit words on top of acc, folds the carries back into the low 16 bits and
// returns the complement. An odd last byte counts as a high byte: 45 00 01 gives 0x4500 + 0x0100 =
// 0x4600, so 0xB9FF.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t acc) {
  for (std::size_t i = 0; i < n; i += 2) {
    acc += static_cast<std::uint32_t>(p[i] << 8) + (i + 1 < n ? p[i + 1] : 0);
  }
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(~acc);
}

// Lengths and checksums made right, so that the joiner's checks let the packet through.
void make_authentic(Bytes& p) {
  if (p.size() < 20 || p.size() > 65535) return;
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  // The low four bits count 32-bit words, so 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || ihl > p.size()) return;
  // The field lies inside the summed range, so it must be zero while the sum is taken.
  p[10] = p[11] = 0;
  const std::uint16_t ip = checksum(p.data(), ihl, 0);
  p[10] = static_cast<std::uint8_t>(ip >> 8);
  p[11] = static_cast<std::uint8_t>(ip);
  // The TCP checksum sits at bytes 16 and 17 of the segment; a shorter packet keeps only its IP
  // repairs.
  if (ihl + 18 > p.size()) return;
  const std::size_t l4 = p.size() - ihl;
  p[ihl + 16] = p[ihl + 17] = 0;
  std::uint32_t acc = 0;
  // The TCP sum also covers a pseudo-header: both addresses, the protocol and the segment length.
  for (std::size_t i = 12; i < 20; i += 2) acc += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  acc += p[9] + static_cast<std::uint32_t>(l4);
  const std::uint16_t tcp = checksum(p.data() + ihl, l4, acc);
  p[ihl + 16] = static_cast<std::uint8_t>(tcp >> 8);
  p[ihl + 17] = static_cast<std::uint8_t>(tcp);
}

void fuzz_split(std::span<const std::uint8_t> read) {
  std::vector<Bytes> out;
  const bool ok = split_tun_read(read, out);
  // A refused read must leave no packets behind.
  check(ok || out.empty());
  for (const Bytes& p : out) check(p.size() <= read.size() - kVnetHdrLen);
}

void fuzz_join(vq::fuzz::FuzzInput& in) {
  std::vector<Bytes> packets;
  while (!in.empty() && packets.size() < 128) {
    const std::uint8_t how = in.byte();
    const std::span<const std::uint8_t> piece = in.piece();
    if (piece.empty()) continue;
    Bytes& p = packets.emplace_back(piece.begin(), piece.end());
    if ((how & 1) != 0) make_authentic(p);
  }
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  // Counts across all writes, so packets must come back in input order: after a write of three,
  // the next one is compared from packets[3].
  std::size_t next = 0;
  SegmentJoiner joiner;
  joiner.join(spans, [&](std::span<const iovec> iov) {
    Bytes w;
    for (const iovec& v : iov) {
      const auto* b = static_cast<const std::uint8_t*>(v.iov_base);
      w.insert(w.end(), b, b + v.iov_len);
    }
    check(w.size() <= kVnetHdrLen + kJoinedMax || iov.size() == 2);
    std::vector<Bytes> again;
    check(split_tun_read(w, again) && !again.empty());
    for (const Bytes& p : again) check(next < packets.size() && p == packets[next++]);
    return true;
  });
  // Catches packets the joiner dropped without writing.
  check(next == packets.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  // The first byte's low bit picks the direction; the remaining input belongs to that one.
  if ((in.byte() & 1) == 0) {
    fuzz_split(in.rest());
  } else {
    fuzz_join(in);
  }
  return 0;
}
