// Fuzzes the DNS answer reader of the STUN name lookup (compression pointers, counts larger than
// the datagram) and the query writer: a query never reads as an answer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/node_discovery.hpp"

using namespace vq::net;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const std::span<const std::uint8_t> datagram = in.rest();
  // Mostly the id the datagram carries, so the reader goes past its first check.
  const std::uint16_t id = (mode & 1) || datagram.size() < 2
                               ? std::uint16_t{0x1234}
                               : static_cast<std::uint16_t>((datagram[0] << 8) | datagram[1]);

  if (auto addr = parse_dns_answer(datagram, id)) {
    const auto b = addr->to_bytes();
    check(std::search(datagram.begin(), datagram.end(), b.begin(), b.end()) != datagram.end());
    (void)fake_address(*addr);
  }

  if (auto query = build_dns_query(id, vq::fuzz::FuzzInput::text(datagram))) {
    check(query->size() >= 17);
    check(!parse_dns_answer(*query, id));
  }
  return 0;
}
