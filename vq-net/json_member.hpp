// One member of a parsed JSON value, looked up without throwing.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace vq {

// The member `key` of `value`; null when `value` is not an object or has no such member.
inline const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace vq
