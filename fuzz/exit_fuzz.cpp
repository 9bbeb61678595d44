// Fuzzes what a peer sends an exit node: the DNS question reader with the replies built on it,
// and the packet view with the address translation in both directions.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tolva/vpn/exit_nat.hpp"
#include "tolva/vpn/exit_node.hpp"

using namespace tolva;
using vq::fuzz::check;

namespace {

constexpr std::uint32_t kStack = 0xC6120101;   // 198.18.1.1
constexpr std::uint32_t kClient = 0x0A4D0002;  // 10.77.0.2

void fuzz_dns(std::span<const std::uint8_t> query) {
  const std::optional<DnsQuestion> q = parse_dns_question(query);
  const std::optional<std::vector<std::uint8_t>> tc = dns_truncated_reply(query);
  check(q.has_value() == tc.has_value());
  if (!q) return;
  check(q->end <= query.size() && q->end >= 17);
  const std::vector<std::uint8_t> reply = dns_reply(query, *q, 3, {});
  check(reply.size() == q->end && (reply[2] & 0x80) != 0 && (reply[3] & 0x0F) == 3);
  check(((*tc)[2] & 0x02) != 0 && tc->size() == q->end);
}

void fuzz_nat(std::span<const std::uint8_t> bytes, bool as_client) {
  std::vector<std::uint8_t> packet(bytes.begin(), bytes.end());
  // Mostly a packet of the client, so that the translation goes past its first check.
  if (as_client && packet.size() >= 20) {
    packet[12] = 10, packet[13] = 77, packet[14] = 0, packet[15] = 2;
  }
  ExitNat nat(kStack, 4242, 4, kClient);
  const auto now = ExitNat::Clock::now();
  const std::vector<std::uint8_t> before = packet;
  if (!nat.inbound(packet, now)) return;
  check(packet.size() == before.size());
  const std::optional<PacketView> in = view_packet(packet);
  check(in && in->dst == kStack && in->dport == 4242);
  // The stack's answer to it goes back to the original pair.
  std::vector<std::uint8_t> back = packet;
  std::swap_ranges(back.begin() + 12, back.begin() + 16, back.begin() + 16);
  std::swap_ranges(back.begin() + static_cast<std::ptrdiff_t>(in->ihl),
                   back.begin() + static_cast<std::ptrdiff_t>(in->ihl) + 2,
                   back.begin() + static_cast<std::ptrdiff_t>(in->ihl) + 2);
  check(nat.outbound(back));
  const std::optional<PacketView> out = view_packet(back);
  const std::optional<PacketView> orig = view_packet(before);
  check(out && orig && out->src == orig->dst && out->sport == orig->dport && out->dst == kClient &&
        out->dport == orig->sport);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::span<const std::uint8_t> rest = in.rest();
  if ((mode & 1) == 0) {
    fuzz_dns(rest);
  } else {
    fuzz_nat(rest, (mode & 0x80) != 0);
  }
  return 0;
}
