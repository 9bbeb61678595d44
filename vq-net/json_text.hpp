// Free-form JSON text at the process's edges: the one parse of JSON that comes from outside
// (peers, the page, agents, servers, files a user may edit) and the writer of values that may hold
// text that is not UTF-8.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"

namespace vq {

// Deepest nesting of objects and lists that parse_json takes; no record of the system comes near
// it. (The record reader has a limit of its own, 128 levels, and recurses no further either.)
inline constexpr int kMaxJsonDepth = 64;

// What a key given twice in one object means: the last one wins (as in every record's free-form
// members), or the text is refused (files where a repeated key is a sign of a bad edit).
enum class RepeatedKeys : std::uint8_t { last_wins, refused };

// One JSON text, whitespace around it allowed. Nesting deeper than kMaxJsonDepth is refused
// while parsing, before anything that deep is built: copying, dumping or reading such a value as
// a record recurses once per level. Errors: the parser's own text, "JSON 嵌套超过 64 层", or
// "JSON 里的键 \"k\" 出现了两次".
Result<nlohmann::json> parse_json(std::string_view text,
                                  RepeatedKeys repeated = RepeatedKeys::last_wins);

// The same parse into objects that keep their members in the sender's order, for readers that
// show or write back what they were given as it came.
Result<nlohmann::ordered_json> parse_json_ordered(std::string_view text,
                                                  RepeatedKeys repeated = RepeatedKeys::last_wins);

// parse_json with every failure as a discarded value, for readers that drop any malformed text.
nlohmann::json parse_json_or_discarded(std::string_view text);
inline nlohmann::json parse_json_or_discarded(std::span<const std::uint8_t> bytes) {
  return parse_json_or_discarded(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Compact JSON, as nlohmann's dump() writes it; texts (keys too) that are not UTF-8 are written by
// the wire's lossy rule (each byte that starts no valid sequence becomes U+FFFD), so that a file
// name or a copied text with such bytes still makes a valid record instead of an exception.
std::string json_text(const nlohmann::json& value);

}  // namespace vq
