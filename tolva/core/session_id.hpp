// The number of a login session as the system's session manager names it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolva {

// A decimal logind id is that number; "c{N}" (a session without a seat's number) is 2^31 + N.
// Anything else, or a number out of range, has none.
std::optional<std::uint32_t> session_number(std::string_view id);

}  // namespace tolva
