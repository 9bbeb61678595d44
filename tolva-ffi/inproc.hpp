// The daemon inside the application's process: one at most, on its own thread "tolva" with a
// runtime of its own.
#pragma once

#include <cstdint>
#include <string_view>

#include "vq-net/error.hpp"

namespace tolva::ffi {

// Whether a second start names the directory of the running daemon: "\" and "/" both separate,
// repeated and trailing separators and inner "." components do not count, a drive letter's
// case does not matter, every other component compares byte for byte.
bool same_dir(std::string_view a, std::string_view b);

// 0 started and answering; 1 already running for this directory; 2 another daemon answers
// there; 3 started but not answering after 8 s.
vq::Result<std::int32_t> start_in_process(const char* dir);
// 0 when a daemon was there (it has ended), 1 when none was.
std::int32_t stop_in_process();
bool in_process_running();

}  // namespace tolva::ffi
