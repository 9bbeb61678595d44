#include "tolva/auth.hpp"

#include <shared_mutex>

namespace tolva {

namespace {
std::shared_mutex slot_mutex;
std::shared_ptr<AuthState> slot;
}  // namespace

std::shared_ptr<AuthState> auth_state() {
  std::shared_lock lock(slot_mutex);
  return slot;
}

void set_auth_state(std::shared_ptr<AuthState> state) {
  std::unique_lock lock(slot_mutex);
  slot = std::move(state);
}

// No approval prompt exists before the prompt tables do.
std::vector<nlohmann::json> pending_asks(const AuthState&) { return {}; }

}  // namespace tolva
