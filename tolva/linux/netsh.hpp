// The system's network shell, run for the firewall step of the service set-up.
#pragma once

#include <string>
#include <vector>

namespace tolva {

// Runs "netsh" (found on the search path) with these arguments, its output discarded, and waits
// for it without a limit; true only when it started and exited with status 0. Where there is no
// netsh (Linux), false.
bool run_netsh(const std::vector<std::string>& args);

}  // namespace tolva
