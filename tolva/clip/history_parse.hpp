// The readers of what the clipboard history takes from outside: the index a user may edit, a
// peer's history request and the header of a PNG.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/core/persisted.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// The index's reader: the whole array, or the first fault.
vq::Result<std::vector<HistoryEntry>> parse_history_index(std::string_view text);
// One entry as written to the index, keys in their order, defaults left out.
nlohmann::ordered_json history_entry_json(const HistoryEntry& e);

inline constexpr std::size_t kHistoryRequestMax = 65536;

// One history request as a peer sends it; every key may be missing.
struct HistoryRequest {
  std::string act;
  std::vector<std::uint64_t> ids;
  std::uint64_t id = 0;
  std::uint64_t limit = 100;
  bool full = false;
  bool thumbs = true;
  bool peek = false;
};
// Whatever the text holds: keys of the wrong kind keep their defaults.
HistoryRequest parse_history_request(std::string_view text);

struct PngDims {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool rgba8 = false;
};
vq::Result<PngDims> png_dimensions(std::span<const std::uint8_t> png);

}  // namespace tolva
