// The authorisation state: who may reach this daemon and what it remembers about peers.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/ctl.hpp"

namespace tolva {

struct AuthState {
  std::filesystem::path dir;
  std::shared_ptr<EventBus> events = EventBus::make();
};

// The state of the running daemon; none before start-up.
std::shared_ptr<AuthState> auth_state();
void set_auth_state(std::shared_ptr<AuthState> state);

// The approval prompts that still wait for an answer, as "ask" events, oldest first.
std::vector<nlohmann::json> pending_asks(const AuthState& state);

}  // namespace tolva
