// Session ids as numbers.
#include "tolva/core/session_id.hpp"

#include <charconv>

namespace tolva {

namespace {

std::optional<std::uint32_t> decimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint32_t> session_number(std::string_view id) {
  constexpr std::uint32_t kUnseated = 0x80000000u;
  if (id.starts_with('c')) {
    std::optional<std::uint32_t> n = decimal(id.substr(1));
    if (!n || *n >= kUnseated) return std::nullopt;
    return kUnseated + *n;
  }
  return decimal(id);
}

}  // namespace tolva
