// Fuzzes the desktop application's reading of JSON from outside (daemon replies and events, its
// own files) through the wire library's ordered parse: it never crashes, refuses nesting deeper
// than the limit before building it, reads the same values as the parse the daemon uses, and what
// it accepts comes back the same through the application's message frame.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/core/wire_text.hpp"
#include "fuzz/fuzz_input.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"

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
    value = tolva::ui::readJson(text);
  } catch (const tolva::ui::WireError&) {
    check(!vq::parse_json(text));
    return 0;
  }
  check(depthOf(value) <= vq::kMaxJsonDepth);
  vq::Result<nlohmann::json> sorted = vq::parse_json(text);
  check(sorted && *sorted == nlohmann::json(value));
  // The frame the application would write carries the same value, as the daemon reads frames.
  const std::string frame = tolva::ui::messageFrame(value);
  vq::msg::BufferReader reader(frame);
  vq::Result<std::optional<std::string>> body =
      vq::msg::read_msg_body_sync(reader, frame.size() - tolva::ui::kLengthBytes);
  check(body && *body && reader.remaining() == 0);
  check(tolva::ui::readJson(**body) == value);
  return 0;
}
