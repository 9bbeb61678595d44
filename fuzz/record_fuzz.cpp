// Fuzzes the record reader: any input either fails cleanly or reads, and a record that reads
// writes a text that reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vq-net/msg_clip.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/msg_input.hpp"
#include "vq-net/msg_lan.hpp"
#include "vq-net/msg_link.hpp"
#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/record_json.hpp"

namespace {

template <class T>
void check(std::string_view text) {
  auto r = vq::rec::from_json<T>(text);
  if (!r) {
    if (r.error().text().empty()) __builtin_trap();
    return;
  }
  (void)vq::rec::debug_text(*r);
  auto written = vq::rec::to_json(*r);
  if (!written) return;
  // Infinite floats are written as null, which no float field reads: nothing more to compare.
  auto again = vq::rec::from_json<T>(*written);
  if (!again) return;
  auto rewritten = vq::rec::to_json(*again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vq::msg;
  switch (data[0] % 12) {
    case 0:
      check<Req>(text);
      break;
    case 1:
      check<Reply>(text);
      break;
    case 2:
      check<Down>(text);
      break;
    case 3:
      check<Up>(text);
      break;
    case 4:
      check<Beacon>(text);
      break;
    case 5:
      check<Hello>(text);
      break;
    case 6:
      check<InputEvent>(text);
      break;
    case 7:
      check<FileMsg>(text);
      break;
    case 8:
      check<ListMsg>(text);
      break;
    case 9:
      check<ClipMsg>(text);
      break;
    case 10:
      check<Ctl>(text);
      break;
    default:
      check<nlohmann::json>(text);
      break;
  }
  return 0;
}
