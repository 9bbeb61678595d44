// Fuzzes what the gamepad relay reads from peers and from its configuration: datagram bodies
// (short, foreign sub-kinds, packets of the wrong length or magic), the JSON messages of the
// relay stream (pings and pongs of any shape) and the controller's "host:port" text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tolva/joy/joy.hpp"

using vq::fuzz::check;
using namespace tolva::joy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  auto rest = in.rest();
  const std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (mode % 4) {
    case 0: {
      auto d = parse_joy_datagram(bytes);
      check(d.has_value() == (bytes.size() > 8));
      if (d) {
        check(build_joy_datagram(d->sub, d->time, d->data) == bytes);
        (void)is_joy_packet(d->data);
      }
      break;
    }
    case 1: {
      const std::uint64_t now = 1'000'000'000;
      if (auto pong = parse_pong(text, now)) {
        check(pong->first <= now);
        (void)pong_offset(pong->first, pong->second, now);
      }
      break;
    }
    case 2:
      (void)pong_for(text, 42);
      break;
    default:
      if (auto parts = split_host_port(text)) check(!parts->second.empty());
      break;
  }
  return 0;
}
