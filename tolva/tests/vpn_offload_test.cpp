// The TUN offloads in user space: large TCP reads cut into the link's packets, and a batch's TCP
// segments joined into large writes that cut back into the very same packets.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolva/vpn/tun_offload.hpp"

namespace tolva::vpn_offload_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// A plain reference sum, byte pair by byte pair.
std::uint32_t ref_sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (std::size_t i = 0; i < n; i += 2) {
    acc += static_cast<std::uint32_t>(p[i] << 8) + (i + 1 < n ? p[i + 1] : 0);
  }
  return acc;
}
std::uint16_t ref_fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}
std::uint32_t ref_pseudo(const Bytes& p, bool v6, std::uint8_t proto, std::size_t l4_len) {
  std::uint32_t acc = v6 ? ref_sum(p.data() + 8, 32) : ref_sum(p.data() + 12, 8);
  return acc + proto + static_cast<std::uint32_t>(l4_len >> 16) + (l4_len & 0xFFFF);
}
bool ip4_ok(const Bytes& p) { return ref_fold(ref_sum(p.data(), 20)) == 0xFFFF; }
bool l4_ok(const Bytes& p, std::size_t l4, bool v6, std::uint8_t proto) {
  return ref_fold(ref_sum(p.data() + l4, p.size() - l4, ref_pseudo(p, v6, proto, p.size() - l4))) ==
         0xFFFF;
}
void put16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
std::uint16_t get16(const Bytes& p, std::size_t at) {
  return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
}
std::uint32_t get32(const Bytes& p, std::size_t at) {
  return std::uint32_t{get16(p, at)} << 16 | get16(p, at + 2);
}
void fill_checksums(Bytes& p, std::size_t l4, bool v6, std::uint8_t proto, std::size_t at) {
  if (!v6) {
    p[10] = p[11] = 0;
    put16(&p[10], static_cast<std::uint16_t>(~ref_fold(ref_sum(p.data(), 20))));
  }
  p[l4 + at] = p[l4 + at + 1] = 0;
  put16(&p[l4 + at], static_cast<std::uint16_t>(~ref_fold(ref_sum(
                         p.data() + l4, p.size() - l4, ref_pseudo(p, v6, proto, p.size() - l4)))));
}

struct Tcp {
  std::uint32_t seq = 1000;
  std::size_t payload = 1000;
  std::uint8_t flags = kAck;
  std::uint16_t id = 0x1234;
  std::uint16_t sport = 40000;
  std::uint32_t ack = 77;
  std::uint16_t window = 512;
  std::uint8_t tos = 0;
  bool v6 = false;
};

// A whole TCP packet with a timestamp option and valid checksums; the payload is its
// sequence numbers' low bytes, so that misplaced data shows.
Bytes tcp_packet(const Tcp& t) {
  const std::size_t l4 = t.v6 ? 40 : 20, thl = 32;
  Bytes p(l4 + thl + t.payload);
  if (t.v6) {
    p[0] = 0x60;
    put16(&p[4], p.size() - 40);
    p[6] = 6;
    p[7] = 64;
    p[8] = 0xFD, p[23] = 2, p[24] = 0xFD, p[39] = 1;
  } else {
    p[0] = 0x45;
    p[1] = t.tos;
    put16(&p[2], p.size());
    put16(&p[4], t.id);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    p[12] = 10, p[13] = 77, p[15] = 2;
    p[16] = 10, p[17] = 77, p[19] = 1;
  }
  std::uint8_t* tcp = &p[l4];
  put16(tcp, t.sport);
  put16(tcp + 2, 5201);
  put16(tcp + 4, t.seq >> 16), put16(tcp + 6, t.seq & 0xFFFF);
  put16(tcp + 8, t.ack >> 16), put16(tcp + 10, t.ack & 0xFFFF);
  tcp[12] = static_cast<std::uint8_t>((thl / 4) << 4);
  tcp[13] = t.flags;
  put16(tcp + 14, t.window);
  tcp[20] = 1, tcp[21] = 1, tcp[22] = 8, tcp[23] = 10, tcp[27] = 9;  // NOP NOP TS
  for (std::size_t i = 0; i < t.payload; ++i) {
    tcp[thl + i] = static_cast<std::uint8_t>(t.seq + i);
  }
  fill_checksums(p, l4, t.v6, 6, 16);
  return p;
}

Bytes udp_packet(std::size_t payload) {
  Bytes p(28 + payload, 0x5A);
  p[0] = 0x45;
  p[1] = 0;
  put16(&p[2], p.size());
  p[6] = p[7] = 0;
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[13] = 77, p[14] = 0, p[15] = 2;
  p[16] = 10, p[17] = 77, p[18] = 0, p[19] = 1;
  put16(&p[20], 5353), put16(&p[22], 53), put16(&p[24], 8 + payload);
  fill_checksums(p, 20, false, 17, 6);
  return p;
}

Bytes with_header(const VnetHdr& h, const Bytes& packet) {
  Bytes read(kVnetHdrLen);
  std::memcpy(read.data(), &h, kVnetHdrLen);
  read.insert(read.end(), packet.begin(), packet.end());
  return read;
}

// ---- cutting ------------------------------------------------------------------------------------

struct SplitCase {
  std::string name;
  bool v6;
  std::size_t payload;
  std::size_t mss;
  std::uint8_t flags;
  std::size_t segments;
};

class VpnOffloadSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(VpnOffloadSplit, LargeReadBecomesTheLinksPacketsInOrder) {
  const SplitCase& c = GetParam();
  Tcp t;
  t.v6 = c.v6;
  t.payload = c.payload;
  t.flags = c.flags;
  t.seq = 0xFFFFF000;  // the sequence wraps inside the read
  Bytes big = tcp_packet(t);
  const std::size_t l4 = c.v6 ? 40 : 20;
  // The kernel leaves the TCP checksum partial: only the pseudo-header's sum.
  big[l4 + 16] = big[l4 + 17] = 0;
  put16(&big[l4 + 16], ref_fold(ref_pseudo(big, c.v6, 6, big.size() - l4)));
  VnetHdr h{};
  h.flags = kVnetNeedsCsum;
  h.gso_type = c.v6 ? kGsoTcp6 : kGsoTcp4;
  h.gso_size = static_cast<std::uint16_t>(c.mss);
  h.hdr_len = static_cast<std::uint16_t>(l4 + 32);
  h.csum_start = static_cast<std::uint16_t>(l4);
  h.csum_offset = 16;
  std::vector<Bytes> out{Bytes{9}};
  ASSERT_TRUE(split_tun_read(with_header(h, big), out));
  ASSERT_EQ(out.size(), 1 + c.segments);
  EXPECT_EQ(out[0], Bytes{9}) << "what was there stays";
  Bytes data;
  for (std::size_t i = 0; i < c.segments; ++i) {
    const Bytes& s = out[1 + i];
    SCOPED_TRACE(i);
    const bool last = i + 1 == c.segments;
    const std::size_t chunk = last ? c.payload - i * c.mss : c.mss;
    ASSERT_EQ(s.size(), l4 + 32 + chunk);
    if (c.v6) {
      EXPECT_EQ(get16(s, 4), s.size() - 40);
    } else {
      EXPECT_EQ(get16(s, 2), s.size());
      EXPECT_EQ(get16(s, 4), 0x1234 + i);
      EXPECT_TRUE(ip4_ok(s));
    }
    EXPECT_TRUE(l4_ok(s, l4, c.v6, 6));
    EXPECT_EQ(get32(s, l4 + 4), static_cast<std::uint32_t>(t.seq + i * c.mss));
    const std::uint8_t f = s[l4 + 13];
    EXPECT_EQ(f & (kFin | kPsh), last ? c.flags & (kFin | kPsh) : 0);
    EXPECT_EQ(f & kCwr, i == 0 ? c.flags & kCwr : 0);
    EXPECT_TRUE(f & kAck);
    const std::ptrdiff_t from = c.v6 ? 8 : 12, to = c.v6 ? 40 : 20;
    EXPECT_TRUE(std::equal(s.begin() + from, s.begin() + to, big.begin() + from));
    data.insert(data.end(), s.begin() + static_cast<std::ptrdiff_t>(l4 + 32), s.end());
  }
  EXPECT_TRUE(std::equal(data.begin(), data.end(),
                         big.begin() + static_cast<std::ptrdiff_t>(l4 + 32), big.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VpnOffloadSplit,
    ::testing::Values(SplitCase{"v4_short_last_psh_fin", false, 3500, 1000, kAck | kPsh | kFin, 4},
                      SplitCase{"v4_even_cwr", false, 4 * 1098, 1098, kAck | kCwr | kPsh, 4},
                      SplitCase{"v4_one_segment", false, 700, 1098, kAck | kPsh, 1},
                      SplitCase{"v4_full_size", false, 65535 - 52, 1098, kAck, 60},
                      SplitCase{"v6", true, 2500, 1078, kAck | kPsh, 3}),
    [](const auto& info) { return info.param.name; });

TEST(VpnOffloadSplitOthers, PlainAndPartialPacketsPassWithTheirChecksumsDone) {
  // Plain: the bytes as they are.
  const Bytes udp = udp_packet(33);
  std::vector<Bytes> out;
  ASSERT_TRUE(split_tun_read(with_header(VnetHdr{}, udp), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], udp);
  // Partial UDP and TCP: completed.
  for (Bytes p : {udp_packet(101), tcp_packet(Tcp{.payload = 500, .flags = kAck | kPsh})}) {
    const bool is_udp = p[9] == 17;
    const std::size_t at = 20 + (is_udp ? 6 : 16);
    const Bytes whole = p;
    p[at] = p[at + 1] = 0;
    put16(&p[at], ref_fold(ref_pseudo(p, false, p[9], p.size() - 20)));
    VnetHdr h{};
    h.flags = kVnetNeedsCsum;
    h.csum_start = 20;
    h.csum_offset = is_udp ? 6 : 16;
    out.clear();
    ASSERT_TRUE(split_tun_read(with_header(h, p), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], whole);
  }
}

TEST(VpnOffloadSplitOthers, ReadsItCannotTakeApartAddNothing) {
  const Bytes big = tcp_packet(Tcp{.payload = 3000});
  VnetHdr tso{};
  tso.flags = kVnetNeedsCsum;
  tso.gso_type = kGsoTcp4;
  tso.gso_size = 1000;
  tso.csum_start = 20;
  tso.csum_offset = 16;
  Bytes cut_short = with_header(tso, big);
  cut_short.resize(cut_short.size() - 10);  // the IP length says more
  VnetHdr udp = tso;
  udp.gso_type = kGsoUdp;
  VnetHdr no_mss = tso;
  no_mss.gso_size = 0;
  VnetHdr past_end{};
  past_end.flags = kVnetNeedsCsum;
  past_end.csum_start = static_cast<std::uint16_t>(big.size());
  past_end.csum_offset = 16;
  const std::vector<Bytes> reads{Bytes(kVnetHdrLen),
                                 Bytes(4),
                                 cut_short,
                                 with_header(udp, big),
                                 with_header(no_mss, big),
                                 with_header(past_end, big),
                                 with_header(tso, udp_packet(3000))};
  for (std::size_t i = 0; i < reads.size(); ++i) {
    std::vector<Bytes> out;
    EXPECT_FALSE(split_tun_read(reads[i], out)) << i;
    EXPECT_TRUE(out.empty()) << i;
  }
}

// ---- joining ------------------------------------------------------------------------------------

struct JoinCase {
  std::string name;
  std::vector<Bytes> packets;
  std::vector<std::size_t> writes;  // packets per write, in order
};

Tcp seg(std::uint32_t n, std::size_t payload = 1098, std::uint8_t flags = kAck) {
  Tcp t;
  t.seq = 5000 + n * 1098;
  t.id = static_cast<std::uint16_t>(0xFFFE + n);  // the ID wraps too
  t.payload = payload;
  t.flags = flags;
  return t;
}
Bytes P(Tcp t) { return tcp_packet(t); }

std::vector<JoinCase> join_cases() {
  Tcp other_flow = seg(2);
  other_flow.sport = 40001;
  Tcp other_ack = seg(2);
  other_ack.ack = 78;
  Tcp other_window = seg(2);
  other_window.window = 600;
  Tcp wrong_id = seg(2);
  wrong_id.id = 9;
  Tcp ecn = seg(2);
  ecn.tos = 3;
  Bytes damaged = P(seg(2));
  damaged.back() ^= 1;
  Tcp gap = seg(3);
  gap.id = seg(2).id;  // only the sequence number jumps
  Tcp after_gap = seg(4);
  after_gap.id = seg(3).id;
  Tcp longer = seg(1);
  longer.seq = seg(0).seq + 500;
  Tcp v6 = seg(1);
  v6.v6 = true;
  return {
      {"run_with_short_psh_last",
       {P(seg(0)), P(seg(1)), P(seg(2)), P(seg(3, 400, kAck | kPsh))},
       {4}},
      {"gap_flushes", {P(seg(0)), P(seg(1)), P(gap), P(after_gap)}, {2, 2}},
      {"psh_in_the_middle_ends_the_run",
       {P(seg(0)), P(seg(1, 1098, kAck | kPsh)), P(seg(2)), P(seg(3))},
       {2, 2}},
      {"short_segment_ends_the_run", {P(seg(0)), P(seg(1, 500)), P(seg(2, 500))}, {2, 1}},
      {"longer_after_first_starts_anew", {P(seg(0, 500)), P(longer)}, {1, 1}},
      {"fin_goes_alone", {P(seg(0)), P(seg(1)), P(seg(2, 10, kAck | kFin)), P(seg(3))}, {2, 1, 1}},
      {"udp_between_passes_unchanged",
       {P(seg(0)), udp_packet(60), P(seg(1)), P(seg(2))},
       {1, 1, 2}},
      {"other_flow", {P(seg(0)), P(seg(1)), P(other_flow)}, {2, 1}},
      {"other_ack", {P(seg(0)), P(seg(1)), P(other_ack)}, {2, 1}},
      {"other_window", {P(seg(0)), P(seg(1)), P(other_window)}, {2, 1}},
      {"other_tos", {P(seg(0)), P(seg(1)), P(ecn)}, {2, 1}},
      {"id_not_next", {P(seg(0)), P(seg(1)), P(wrong_id)}, {2, 1}},
      {"damaged_goes_alone", {P(seg(0)), P(seg(1)), damaged, P(seg(3))}, {2, 1, 1}},
      {"pure_ack_and_v6_alone", {P(seg(0, 0)), P(seg(0, 0)), P(v6)}, {1, 1, 1}},
      {"ip_limit",
       [] {
         std::vector<Bytes> v;
         for (std::uint32_t i = 0; i < 61; ++i) v.push_back(P(seg(i)));
         return v;
       }(),
       {59, 2}},
  };
}

Bytes joined(std::span<const iovec> iov) {
  Bytes w;
  for (const iovec& v : iov) {
    const auto* b = static_cast<const std::uint8_t*>(v.iov_base);
    w.insert(w.end(), b, b + v.iov_len);
  }
  return w;
}

class VpnOffloadJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(VpnOffloadJoin, WritesCutBackIntoTheSamePackets) {
  const JoinCase& c = GetParam();
  std::vector<std::span<const std::uint8_t>> spans(c.packets.begin(), c.packets.end());
  std::vector<Bytes> writes;
  SegmentJoiner joiner;
  for (int round = 0; round < 2; ++round) {  // a joiner is reused batch after batch
    writes.clear();
    joiner.join(spans, [&](std::span<const iovec> iov) {
      writes.push_back(joined(iov));
      return true;
    });
    ASSERT_EQ(writes.size(), c.writes.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      SCOPED_TRACE(i);
      const Bytes& w = writes[i];
      ASSERT_GT(w.size(), kVnetHdrLen);
      VnetHdr h;
      std::memcpy(&h, w.data(), kVnetHdrLen);
      const Bytes packet(w.begin() + kVnetHdrLen, w.end());
      if (c.writes[i] == 1) {
        EXPECT_EQ(h.flags | h.gso_type | h.gso_size | h.hdr_len | h.csum_start | h.csum_offset, 0);
        EXPECT_EQ(packet, c.packets[next]);
      } else {
        EXPECT_EQ(h.gso_type, kGsoTcp4);
        EXPECT_EQ(h.flags, kVnetNeedsCsum);
        EXPECT_EQ(h.gso_size, c.packets[next].size() - 52);
        EXPECT_EQ(h.hdr_len, 52);
        EXPECT_EQ(h.csum_start, 20);
        EXPECT_EQ(h.csum_offset, 16);
        EXPECT_LE(packet.size(), kJoinedMax);
        EXPECT_EQ(get16(packet, 2), packet.size());
        EXPECT_TRUE(ip4_ok(packet));
        // The partial checksum the kernel expects: the pseudo-header's sum over the whole.
        EXPECT_EQ(get16(packet, 36), ref_fold(ref_pseudo(packet, false, 6, packet.size() - 20)));
      }
      // Cut as the kernel would cut it, the write gives back exactly the packets it joined.
      std::vector<Bytes> again;
      ASSERT_TRUE(split_tun_read(w, again));
      ASSERT_EQ(again.size(), c.writes[i]);
      for (const Bytes& p : again) EXPECT_EQ(p, c.packets[next++]);
    }
    EXPECT_EQ(next, c.packets.size());
  }
}

TEST(VpnOffloadJoinRefused, ADeviceThatRefusesJoinedWritesGetsEachPacketFromThenOn) {
  const std::vector<Bytes> packets{P(seg(0)), P(seg(1)), P(seg(2)), udp_packet(20)};
  std::vector<std::span<const std::uint8_t>> spans(packets.begin(), packets.end());
  SegmentJoiner joiner;
  std::vector<Bytes> written;
  int joined_tries = 0;
  for (int round = 0; round < 2; ++round) {
    written.clear();
    joiner.join(spans, [&](std::span<const iovec> iov) {
      Bytes w = joined(iov);
      VnetHdr h;
      std::memcpy(&h, w.data(), kVnetHdrLen);
      if (h.gso_type != kGsoNone) {
        ++joined_tries;
        return false;
      }
      written.emplace_back(w.begin() + kVnetHdrLen, w.end());
      return true;
    });
    EXPECT_EQ(written, packets) << round;
  }
  EXPECT_EQ(joined_tries, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, VpnOffloadJoin, ::testing::ValuesIn(join_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tolva::vpn_offload_test
