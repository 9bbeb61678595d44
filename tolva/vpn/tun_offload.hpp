// The TUN device's offloads in user space: a large TCP read cut into link-sized packets, and a
// batch's in-order TCP segments of one flow joined into one large write.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tolva {

// The header in front of every read and write of a device opened with IFF_VNET_HDR: the kernel's
// struct virtio_net_hdr (its header cannot be included in C++), in the machine's byte order.
struct VnetHdr {
  std::uint8_t flags = 0;
  std::uint8_t gso_type = 0;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;
};
inline constexpr std::size_t kVnetHdrLen = 10;
static_assert(sizeof(VnetHdr) == kVnetHdrLen);
inline constexpr std::uint8_t kVnetNeedsCsum = 1;
inline constexpr std::uint8_t kGsoNone = 0;
inline constexpr std::uint8_t kGsoTcp4 = 1;
inline constexpr std::uint8_t kGsoUdp = 3;
inline constexpr std::uint8_t kGsoTcp6 = 4;
inline constexpr std::uint8_t kGsoEcn = 0x80;

// One read of the device (the header, then the packet): appends the packets it stands for to
// `out`, each whole, with its checksums filled in. False, and nothing appended, for a read it
// cannot take apart (a kind of offload it did not ask for, lengths that do not add up).
bool split_tun_read(std::span<const std::uint8_t> read,
                    std::vector<std::vector<std::uint8_t>>& out);

// Most bytes one joined write carries (IP's own limit on a packet's length).
inline constexpr std::size_t kJoinedMax = 65535;

// Hands each write of the batch (the header and the packet, in pieces) to `write`, in the
// packets' order. Consecutive segments of one IPv4 TCP flow that follow each other in sequence,
// carry data of one size (the last may be shorter), valid checksums, the same header fields and
// no flag but ACK (PSH on the last) go as one write of GSO type TCPv4; every other packet goes as
// it is behind a header that asks for nothing. `write` answers false for a write the device
// refused as invalid: a joined one then goes again as its packets, and so does every later one.
class SegmentJoiner {
 public:
  using Write = std::function<bool(std::span<const iovec>)>;

  void join(std::span<const std::span<const std::uint8_t>> packets, const Write& write);

 private:
  // What a joinable segment's header says.
  struct Seg {
    std::size_t thl = 0;  // TCP header, options included
    std::size_t payload = 0;
    std::uint32_t seq = 0;
    std::uint16_t id = 0;
    std::uint8_t flags = 0;
  };
  static bool joinable(std::span<const std::uint8_t> p, Seg& seg);
  bool follows(std::span<const std::uint8_t> p, const Seg& seg) const;
  void flush(const Write& write);
  void write_plain(std::span<const std::uint8_t> p, const Write& write);

  std::vector<std::span<const std::uint8_t>> group_;
  Seg first_;
  Seg last_;
  bool refused_ = false;
  std::size_t group_bytes_ = 0;
  std::vector<std::uint8_t> head_;
  std::vector<iovec> iov_;
};

}  // namespace tolva
