// The system service as the application sees it, and the small informational exports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva::ffi {

// 0 no system service (or no service manager to ask), 1 running, 2 installed but not running.
int service_state();

// op 1 start, 2 stop (the service layer's start_service and stop_service).
vq::Result<void> service_ctl(std::int32_t op);

// The data directory when none is named: TOLVA_DIR, else the service's, else the user's.
std::string default_dir();

// This library serves no command on this platform: always the refusal.
vq::Result<void> run_cli(const std::vector<std::string>& args);

}  // namespace tolva::ffi
