// Feeds the camera share's control records as the local user interface sends them. Checks: an
// accepted record has a text "t" of the table, "mic" carries its bool, and parsing is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "tolva/camera/control_record.hpp"
#include "vq-net/json_text.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tolva::parse_share_control(text);
  if (!parsed) return 0;
  const nlohmann::json j = vq::parse_json_or_discarded(text);
  check(j.is_object() && j.contains("t") && j["t"].is_string());
  if (const auto* mic = std::get_if<tolva::share_control::Mic>(&*parsed)) {
    check(j["on"].is_boolean() && j["on"].get<bool>() == mic->on);
  }
  check(tolva::parse_share_control(text)->index() == parsed->index());
  return 0;
}
