// Fuzzes what peers and agents hand the clipboard exchanges as text: a peer's `set_files` list,
// a clipboard agent's counter, and a login session id.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "tolva/clip/clip_parse.hpp"
#include "tolva/core/session_id.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::string& path : tolva::set_files_paths(text)) check(path.size() <= size);
  const std::uint32_t seq = tolva::parse_relay_seq(text);
  if (seq != 0) check(text.find_first_not_of("+0123456789") == std::string::npos);
  if (std::optional<std::uint32_t> n = tolva::session_number(text)) {
    check(!text.empty() && (text[0] == 'c' || (text[0] >= '0' && text[0] <= '9')));
    if (text[0] == 'c') check(*n >= 0x80000000u);
  }
  return 0;
}
