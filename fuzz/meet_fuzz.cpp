// Feeds what a meeting relay reads of its peers: a room name, a watch display, a member's state
// record and a relayed source's frame and statistics record, each a piece of the input. Checks:
// an accepted display is rebuilt from its parts, an accepted room name has no ':', a frame keeps
// its picture after the header with a layer below its count, and a capability loses the fields
// each viewer session fills in itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "tolva/relay/relay_records.hpp"
#include "vq-desktop/wire.hpp"

using vq::fuzz::check;
using vq::fuzz::FuzzInput;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::string_view room = FuzzInput::text(in.piece());
  if (tolva::valid_room_name(room)) {
    check(!room.empty() && room.find(':') == std::string_view::npos && room.size() <= 64 * 4);
  }

  const std::string_view display = FuzzInput::text(in.piece());
  if (const auto target = tolva::parse_watch_display(display)) {
    std::string rebuilt = "relay:" + target->room + ":" + target->member;
    if (target->kind == "screen") rebuilt += ":screen";
    check(rebuilt == display);
    check(target->kind == "camera" || target->kind == "screen");
  }

  static_cast<void>(tolva::meet_state_record(in.piece()));

  const auto frame = in.piece();
  if (const auto f = tolva::parse_relayed_frame(frame)) {
    check(frame.size() > vq::desktop::frame_header_len);
    check(f->picture.size() == frame.size() - vq::desktop::frame_header_len);
    check(f->layer < f->layers && f->layers <= 4);
  }

  if (const auto cap = tolva::relayed_capability(in.rest()); cap && cap->is_object()) {
    for (const char* own : {"backend", "source", "w", "h", "viewers"}) check(!cap->contains(own));
  }
  return 0;
}
