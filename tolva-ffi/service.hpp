// The system service as the application sees it, and the small informational exports.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"

namespace tolva::ffi {

// 0 no system service (or no service manager to ask), 1 running, 2 installed but not running.
int service_state();
// Starts the service and waits until it runs, at most 20 s.
vq::Result<void> start_service();
// Stops the service and waits until it has stopped, at most 30 s; a missing service counts as
// stopped.
vq::Result<void> stop_service();

// op 1 start, 2 stop.
vq::Result<void> service_ctl(std::int32_t op);

// The data directory when none is named: TOLVA_DIR, else the service's, else the user's.
std::string default_dir();

// This library serves no command on this platform: always the refusal.
vq::Result<void> run_cli(const std::vector<std::string>& args);

// The service manager's state numbers, as the wait's failure text shows them.
inline constexpr int kStateStopped = 1;
inline constexpr int kStateStartPending = 2;
inline constexpr int kStateStopPending = 3;
inline constexpr int kStateRunning = 4;

// "等了 {} 秒，服务还是状态 {}（要 {}）".
std::string wait_timeout_text(std::chrono::seconds limit, int last, int wanted);

}  // namespace tolva::ffi
