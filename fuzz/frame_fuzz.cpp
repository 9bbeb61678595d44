// Fuzzes the frame readers: frames are read until the stream ends or an error stops them; the
// reader never takes more than its maximum and never crashes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vq-net/msg.hpp"
#include "vq-net/record_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);
  if (data[0] & 1) {
    vq::msg::BufferReader in(bytes);
    for (;;) {
      auto r = vq::msg::read_tagged_frame_sync(in);
      if (!r || !*r) break;
      if ((*r)->payload.size() > vq::msg::kMaxTaggedPayload) __builtin_trap();
    }
  } else {
    // Small maximums too, so the length check is met often.
    std::size_t max = (data[0] & 2) ? 64 : vq::msg::kDefaultMaxBody;
    vq::msg::BufferReader in(bytes);
    for (;;) {
      auto r = vq::msg::read_msg_max_sync<nlohmann::json>(in, max);
      if (!r || !*r) break;
    }
  }
  return 0;
}
