// Fuzzes the desktop application's one parse of JSON from outside (daemon replies and events,
// its own files): it never crashes, refuses nesting deeper than its limit before building it,
// and what it accepts reads back the same after being written out.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/wire_text.hpp"
#include "fuzz/fuzz_input.hpp"

using tolva::ui::Json;
using vq::fuzz::check;

namespace {

int depthOf(const Json& v) {
  int inner = 0;
  if (v.is_structured()) {
    for (const Json& item : v) inner = std::max(inner, depthOf(item));
    return inner + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = tolva::ui::parseJson(text);
  } catch (const tolva::ui::WireError&) {
    return 0;
  }
  check(depthOf(value) <= tolva::ui::kMaxJsonDepth);
  // The frame the application would write carries the same value.
  const std::string frame = tolva::ui::encodeFrame(value);
  check(frame.size() >= tolva::ui::kLengthBytes);
  check(tolva::ui::readBe32(reinterpret_cast<const unsigned char*>(frame.data())) ==
        frame.size() - tolva::ui::kLengthBytes);
  check(tolva::ui::parseJson(std::string_view(frame).substr(tolva::ui::kLengthBytes)) == value);
  return 0;
}
