// The numbers that stand for login sessions where the system expects a console session id.
#include "tolva/core/session_id.hpp"

namespace tolva {

namespace {

std::optional<std::uint32_t> decimal(std::string_view digits, std::uint64_t limit) {
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > limit) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::uint32_t> session_number(std::string_view id) {
  constexpr std::uint32_t kOwnBase = 0x80000000u;
  if (id.starts_with("c")) {
    std::optional<std::uint32_t> n = decimal(id.substr(1), kOwnBase - 2);
    if (!n) return std::nullopt;
    return kOwnBase + *n;
  }
  // Below 2^31, so that the two kinds never meet; 0xFFFFFFFF stays "no session".
  return decimal(id, kOwnBase - 1);
}

}  // namespace tolva
