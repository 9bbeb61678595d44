// Fuzzes the window program's reading of a later instance's hand-off (the tag, the length, the
// JSON array of arguments) fed whole and in two pieces: it never crashes, a piece of a message
// is never taken for a different one, and what it takes writes back to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/window/handoff.hpp"
#include "fuzz/fuzz_input.hpp"

using tolva::window::HandOffRead;
using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const HandOffRead whole = tolva::window::readHandOff(bytes);
  for (std::size_t cut = 0; cut < bytes.size(); cut += 1 + bytes.size() / 8) {
    const HandOffRead part = tolva::window::readHandOff(bytes.substr(0, cut));
    // A prefix is either still incomplete, refused as the whole is, or the same whole message.
    if (part.state == HandOffRead::State::done) check(part.args == whole.args);
    if (whole.state == HandOffRead::State::more) check(part.state == HandOffRead::State::more);
  }
  if (whole.state != HandOffRead::State::done) return 0;
  const std::string again = tolva::window::encodeHandOff(whole.args);
  const HandOffRead back = tolva::window::readHandOff(again);
  check(back.state == HandOffRead::State::done && back.args == whole.args);
  tolva::window::takeHandOff(whole.args);
  return 0;
}
