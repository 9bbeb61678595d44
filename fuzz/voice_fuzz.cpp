// Fuzzes what a voice session takes from outside: the gateway's text messages (the events they
// give and the speaking flag), its speech bytes into the bounded speech queue, and a peer's
// microphone packets through the decoder slot into whole uplink frames.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "tolva/assistant/voice_audio.hpp"
#include "tolva/assistant/voice_session.hpp"

using namespace tolva::assistant;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  bool speaking = in.byte() & 1;
  const std::optional<nlohmann::json> event =
      gateway_event(vq::fuzz::FuzzInput::text(in.piece()), speaking);
  if (event) {
    check(event->is_object() && event->contains("ev"));
    static_cast<void>(event->dump());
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
