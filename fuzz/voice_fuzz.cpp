// Fuzzes what a voice session takes from outside: the gateway's text messages (the events they
// give and the speaking flag), the same text as a command from the user interface, its speech bytes
// into the bounded speech queue, and a peer's microphone packets through the decoder slot into
// whole uplink frames.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tolva/assistant/voice_audio.hpp"
#include "tolva/assistant/voice_session.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg_assistant.hpp"

using namespace tolva::assistant;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  bool speaking = in.byte() & 1;
  const auto text = vq::fuzz::FuzzInput::text(in.piece());
  const std::optional<nlohmann::json> event = gateway_event(text, speaking);
  if (event) {
    check(event->is_object() && event->contains("ev"));
    static_cast<void>(event->dump());
  }

  using vq::msg::AssistantCommand;
  if (vq::Result<AssistantCommand> command =
          vq::rec::from_value<AssistantCommand>(vq::parse_json_or_discarded(text))) {
    vq::Result<std::string> written = vq::rec::to_json(*command);
    check(written.has_value());
    vq::Result<AssistantCommand> again = vq::rec::from_json<AssistantCommand>(*written);
    check(again.has_value() && *again == *command);
  }

  std::deque<std::int16_t> ring(in.u16() % 64);
  const std::size_t before = ring.size();
  const std::size_t stride = 2 + in.byte() % 4;
  const std::span<const std::uint8_t> speech = in.piece();
  queue_pcm(ring, speech, stride);
  check(ring.size() == std::min(before + speech.size() / stride, kSpeechQueueCap));

  MicDecoder slot;
  std::vector<std::int16_t> decode_buf(kDecodeBufSamples);
  std::vector<std::int16_t> uplink;
  while (!in.empty()) {
    decode_mic_packet(slot, in.piece(), decode_buf, uplink);
    while (std::optional<std::vector<std::uint8_t>> frame = take_uplink_frame(uplink)) {
      check(frame->size() == 2 * kUplinkFrameSamples);
    }
    check(uplink.size() < kUplinkFrameSamples);
  }
  return 0;
}
