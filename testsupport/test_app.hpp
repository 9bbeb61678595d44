// A fake app for tests: one screen of 108 × 240 pixels that answers the GUI operations the daemon
// would hand to an app through its app link, so GUI and automation tests need no desktop.
#pragma once

#include <cstdint>
#include <string_view>

#include "tolva/run/app_link.hpp"
#include "vq-net/error.hpp"

namespace tolva {

inline constexpr std::uint32_t kTestScreenWidth = 108;
inline constexpr std::uint32_t kTestScreenHeight = 240;

// An AppLink. Keeps no state.
vq::Result<AppAnswer> test_app_link(std::string_view request);

}  // namespace tolva
