// Fuzzes the clipboard history's readers of outside input: the index a user may edit (an index
// that reads writes back and reads again as the same entries), a peer's history request and the
// PNG header probe.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "tolva/clip/history_parse.hpp"

using vq::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  switch (mode % 3) {
    case 0: {
      auto entries = tolva::parse_history_index(text);
      if (!entries) break;
      nlohmann::ordered_json all = nlohmann::ordered_json::array();
      for (const tolva::HistoryEntry& e : *entries) all.push_back(tolva::history_entry_json(e));
      std::string written;
      try {
        written = all.dump();
      } catch (const nlohmann::json::exception&) {
        break;  // not UTF-8: the store writes it with replacement characters
      }
      auto again = tolva::parse_history_index(written);
      check(again.has_value() && *again == *entries);
      break;
    }
    case 1: {
      const tolva::HistoryRequest r = tolva::parse_history_request(text);
      check(r.limit != 0 || text.find("limit") != std::string_view::npos);
      break;
    }
    default: {
      auto dims = tolva::png_dimensions(bytes);
      if (dims) check(dims->w != 0 && dims->h != 0 && bytes.size() > 32);
      break;
    }
  }
  return 0;
}
