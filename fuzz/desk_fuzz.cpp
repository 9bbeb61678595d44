// Fuzzes the desktop channel's records both ways (the host reading a viewer's messages and input
// events, the viewer reading the host's records), the 34-byte video frame header with the NAL and
// OBU listings behind it, and the 20-byte audio packet header.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "fuzz/fuzz_input.hpp"
#include "tolva/desktop/desktop_settings.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg_desk.hpp"
#include "vq-net/record_json.hpp"

using vq::fuzz::check;

namespace {

// Input drops out at two points: text that reads as some other alternative than a control record,
// and a control record that desk_record_of turns down. The ack and pong helpers run between the
// two, so they also meet bodies that never become a record.
void viewer_message(std::string_view text) {
  tolva::ViewerMessage message = tolva::read_viewer_message(text);
  auto* control = std::get_if<tolva::ControlRecord>(&message);
  if (!control) return;
  (void)tolva::ack_number(control->body);
  (void)tolva::build_pong(control->body, 1);
  auto record = tolva::desk_record_of(*control);
  if (!record) return;
  if (auto* audio = std::get_if<vq::msg::desk_viewer::Audio>(&*record)) {
    (void)tolva::read_audio_message(*audio);
  }
  // What a viewer writes, the host reads as the same record.
  const std::string written = vq::msg::desk_viewer_text(*record);
  tolva::ViewerMessage again = tolva::read_viewer_message(written);
  auto* again_control = std::get_if<tolva::ControlRecord>(&again);
  check(again_control != nullptr);
  auto again_record = tolva::desk_record_of(*again_control);
  // Records are compared through their written text. The peer's own text is not compared, so an
  // input spelled differently from the writer's form still passes.
  check(again_record && vq::msg::desk_viewer_text(*again_record) == written);
}

// The first read goes through a generic JSON value and the second straight from text, so both
// routes must accept what the writer produces.
void host_record(std::string_view text) {
  const nlohmann::json value = vq::parse_json_or_discarded(text);
  if (value.is_discarded()) return;
  auto record = vq::rec::from_value<vq::msg::DeskFromHost>(value);
  if (!record) return;
  const std::string written = vq::msg::desk_host_text(*record);
  auto again = vq::rec::from_json<vq::msg::DeskFromHost>(written);
  check(again && vq::msg::desk_host_text(*again) == written);
}

void video_header(std::span<const std::uint8_t> bytes) {
  auto header = vq::desktop::parse_frame_header(bytes);
  // The equality binds both ways: a long enough input starting with 1 must parse, and anything
  // else must fail. With a 34-byte header, 34 such bytes give an empty payload and 33 give no
  // header. The size test comes first, so bytes[0] is not read on empty input.
  check(header.has_value() == (bytes.size() >= vq::desktop::frame_header_len && bytes[0] == 1));
  if (!header) return;
  // The subtraction cannot wrap, since a header implies at least frame_header_len bytes.
  check(header->payload.size() == bytes.size() - vq::desktop::frame_header_len);
  (void)vq::desktop::frame_layers(header->flags);
  (void)vq::desktop::h264_nal_types(header->payload);
  (void)vq::desktop::av1_obu_types(header->payload);
}

void audio_packet(std::span<const std::uint8_t> bytes) {
  auto packet = vq::desktop::parse_audio_packet(bytes);
  if (!packet) return;
  // The parsed fields are carried into the writer's own packet type, because parser and encoder
  // use different ones.
  vq::desktop::AudioPacket p;
  p.data.assign(packet->payload.begin(), packet->payload.end());
  p.ts_us = packet->ts_us;
  p.seq = packet->seq;
  p.samples = packet->samples;
  p.channels = packet->channels;
  const auto written = vq::desktop::encode_audio_packet(p);
  auto again = vq::desktop::parse_audio_packet(written);
  check(again && again->seq == p.seq && again->ts_us == p.ts_us && again->samples == p.samples &&
        again->channels == p.channels && again->payload.size() == p.data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  // The first byte picks the reader and the rest is its input: 6 % 4 = 2 sends it to video_header.
  switch (mode % 4) {
    case 0:
      viewer_message(vq::fuzz::FuzzInput::text(bytes));
      break;
    case 1:
      host_record(vq::fuzz::FuzzInput::text(bytes));
      break;
    case 2:
      video_header(bytes);
      break;
    default:
      audio_packet(bytes);
      break;
  }
  return 0;
}
