// The clipboard history's readers of outside input.
#include "tolva/clip/history_parse.hpp"

#include <algorithm>
#include <optional>

#include "vq-net/json_text.hpp"
#include "vq-net/record_impl.hpp"

namespace tolva {

using nlohmann::json;
using vq::Error;
using vq::Result;

namespace {

std::optional<std::uint64_t> as_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

Result<std::vector<HistoryEntry>> parse_history_index(std::string_view text) {
  return vq::rec::from_json<std::vector<HistoryEntry>>(text);
}

nlohmann::ordered_json history_entry_json(const HistoryEntry& e) {
  nlohmann::ordered_json j;
  j["id"] = e.id;
  j["t"] = e.t;
  j["kind"] = e.kind;
  if (!e.text.empty()) j["text"] = e.text;
  if (e.truncated) j["truncated"] = true;
  if (e.w != 0) j["w"] = e.w;
  if (e.h != 0) j["h"] = e.h;
  j["bytes"] = e.bytes;
  j["sha"] = e.sha;
  if (!e.from.empty()) j["from"] = e.from;
  if (!e.sent_to.empty()) j["sent_to"] = e.sent_to;
  return j;
}

HistoryRequest parse_history_request(std::string_view text) {
  HistoryRequest r;
  const json j = vq::parse_json_or_discarded(text);
  if (!j.is_object()) return r;
  if (auto it = j.find("act"); it != j.end() && it->is_string()) r.act = it->get<std::string>();
  if (auto it = j.find("ids"); it != j.end() && it->is_array()) {
    for (const json& v : *it) {
      if (std::optional<std::uint64_t> n = as_count(v)) r.ids.push_back(*n);
    }
  }
  if (auto it = j.find("id"); it != j.end()) r.id = as_count(*it).value_or(0);
  if (auto it = j.find("limit"); it != j.end()) r.limit = as_count(*it).value_or(100);
  if (auto it = j.find("full"); it != j.end() && it->is_boolean()) r.full = it->get<bool>();
  if (auto it = j.find("thumbs"); it != j.end() && it->is_boolean()) r.thumbs = it->get<bool>();
  if (auto it = j.find("peek"); it != j.end() && it->is_boolean()) r.peek = it->get<bool>();
  return r;
}

Result<PngDims> png_dimensions(std::span<const std::uint8_t> png) {
  static constexpr std::uint8_t kSig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (png.size() <= 32 || !std::equal(kSig, kSig + 8, png.begin()) || png[12] != 'I' ||
      png[13] != 'H' || png[14] != 'D' || png[15] != 'R') {
    return Error::msg("不是 PNG");
  }
  auto be32 = [&png](std::size_t at) {
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
           (std::uint32_t{png[at + 2]} << 8) | std::uint32_t{png[at + 3]};
  };
  PngDims d{be32(16), be32(20), png[24] == 8 && png[25] == 6};
  if (d.w == 0 || d.h == 0) return Error::msg("PNG 的尺寸是 0");
  return d;
}

}  // namespace tolva

VQ_RECORD_INSTANTIATE(std::vector<tolva::HistoryEntry>);
