// Fuzzes what an app desktop session reads from its viewer (typed frames of any kind, with or
// without the room flag) and the video frame message it writes around a payload. Properties:
// input keeps the record's bytes, an acknowledgement names the number the record held, and a
// written frame message reads back with its fields and the parameter-set flag of its payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "tolva/desktop/app_records.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/json_text.hpp"

using vq::fuzz::check;

namespace {

void viewer_frame(std::uint8_t kind, bool room, std::span<const std::uint8_t> bytes) {
  const vq::msg::TaggedFrame frame{kind, {bytes.begin(), bytes.end()}};
  const tolva::ViewerRecord record = tolva::parse_viewer_record(frame, room);
  const std::string text(bytes.begin(), bytes.end());
  if (kind != vq::msg::kFrameControl)
    check(std::holds_alternative<tolva::viewer_record::Ignored>(record));
  if (const auto* input = std::get_if<tolva::viewer_record::Input>(&record)) {
    check(input->text == text);
  }
  if (const auto* ack = std::get_if<tolva::viewer_record::Ack>(&record)) {
    const nlohmann::json value = vq::parse_json_or_discarded(text);
    check(value.is_object() && value.at("n").get<std::uint64_t>() == ack->n);
  }
  if (const auto* members = std::get_if<tolva::viewer_record::Room>(&record)) {
    check(room);
    (void)members;
  }
}

void frame_message(vq::fuzz::FuzzInput& in) {
  const std::uint64_t seq = in.u64();
  const auto width = static_cast<std::uint32_t>(in.number(4));
  const auto height = static_cast<std::uint32_t>(in.number(4));
  const std::uint8_t bits = in.byte();
  const std::uint8_t layers = in.byte();
  const std::uint64_t capture = in.u64();
  const std::uint64_t ready = in.u64();
  const auto payload = in.rest();
  const bool key = (bits & 1) != 0;
  const auto layer = static_cast<std::uint8_t>(bits >> 1);
  const std::vector<std::uint8_t> message =
      tolva::app_frame_message(seq, width, height, key, layer, layers, payload, capture, ready);
  const auto header = vq::desktop::parse_frame_header(message);
  check(header.has_value());
  check(header->seq == seq);
  check(header->width == std::min<std::uint32_t>(width, 65535));
  check(header->height == std::min<std::uint32_t>(height, 65535));
  check(header->capture_us == capture);
  check(((header->flags & vq::desktop::frame_flag::key) != 0) == key);
  check(((header->flags & vq::desktop::frame_flag::param_set) != 0) ==
        tolva::contains_sps(payload));
  check((header->flags & (vq::desktop::frame_flag::av1 | vq::desktop::frame_flag::jpeg)) == 0);
  check(std::equal(header->payload.begin(), header->payload.end(), payload.begin(), payload.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode % 2 == 0) {
    const std::uint8_t kind = (mode & 4) != 0 ? in.byte() : vq::msg::kFrameControl;
    viewer_frame(kind, (mode & 2) != 0, in.rest());
  } else {
    frame_message(in);
  }
  return 0;
}
