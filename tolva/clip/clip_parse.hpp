// Small readers of what peers and agents send in clipboard exchanges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva {

// The paths to put on the clipboard from a `set_files` message: the text items of its `paths`
// array, in order; none when it has no such array or is no JSON object.
std::vector<std::string> set_files_paths(std::string_view body);

// "why" of a clipboard agent's get reply as its counter: decimal, a leading "+" allowed, at most
// 32 bits; anything else is 0.
std::uint32_t parse_relay_seq(const std::optional<std::string>& why);

// "why" of a clipboard agent's file-list reply: a JSON list of texts (none: the empty list);
// anything else is "文件列表格式不对：{why}".
vq::Result<std::vector<std::string>> agent_file_list(const std::optional<std::string>& why);

}  // namespace tolva
