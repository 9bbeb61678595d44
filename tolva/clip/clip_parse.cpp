// Readers of peers' file lists and agents' counters.
#include "tolva/clip/clip_parse.hpp"

#include <nlohmann/json.hpp>

#include "vq-net/json_text.hpp"

namespace tolva {

std::vector<std::string> set_files_paths(std::string_view body) {
  std::vector<std::string> out;
  nlohmann::json message = vq::parse_json_or_discarded(body);
  if (!message.is_object()) return out;
  auto it = message.find("paths");
  if (it == message.end() || !it->is_array()) return out;
  for (const nlohmann::json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::uint32_t parse_relay_seq(const std::optional<std::string>& why) {
  if (!why) return 0;
  std::string_view text = *why;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return 0;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > 0xffffffffu ? 0 : static_cast<std::uint32_t>(n);
}

vq::Result<std::vector<std::string>> agent_file_list(const std::optional<std::string>& why) {
  const nlohmann::json list = vq::parse_json_or_discarded(why.value_or("[]"));
  const vq::Error malformed = vq::Error::msg("文件列表格式不对：" + why.value_or(""));
  if (!list.is_array()) return malformed;
  std::vector<std::string> paths;
  for (const nlohmann::json& item : list) {
    if (!item.is_string()) return malformed;
    paths.push_back(item.get<std::string>());
  }
  return paths;
}

}  // namespace tolva
