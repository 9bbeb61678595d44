// The program version that a node announces to the rendezvous server and to its peers.
#pragma once

#include <string_view>

namespace vq {

inline constexpr std::string_view kVersion = "1.0.28";

// Source revision of the build: 7 hexadecimal digits taken from git when the build is configured.
std::string_view src_rev();

}  // namespace vq
