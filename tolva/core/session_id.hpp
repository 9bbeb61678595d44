// The numbers that stand for login sessions where the system expects a console session id.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolva {

// A logind session id as one 32-bit number: a decimal id is that number; "c{N}" (sessions that
// logind made itself, such as a greeter's) is 2^31 + N. Anything else, or a number that does not
// fit, is none.
std::optional<std::uint32_t> session_number(std::string_view id);

}  // namespace tolva
