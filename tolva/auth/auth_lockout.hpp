// Slowing down password guessing: five wrong proofs lock a peer identity out for a minute, and
// failed proofs of all peers together are held to a budget per minute.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"

namespace tolva {

inline constexpr std::uint32_t kLockThreshold = 5;
inline constexpr std::chrono::seconds kLockTime{60};
inline constexpr std::size_t kGuessBudget = 20;
inline constexpr std::chrono::seconds kGuessWindow{60};

// The identity failures are counted under: the certificate fingerprint, which a peer cannot change
// within a connection (a claimed name or a shared address would punish honest neighbours).
std::string lockout_key(const vq::net::PeerConn& peer);

// Drops expired entries of every key first.
bool is_locked_out(AuthState& state, const std::string& key);
void note_auth_failure(AuthState& state, const std::string& key);
void clear_auth_failures(AuthState& state, const std::string& key);

// Takes a place to check one password proof; none when taken, else how long to wait before
// asking again.
std::optional<AuthClock::duration> try_reserve_guess(AuthState& state);
// Waits until a place is free and takes it.
boost::asio::awaitable<void> reserve_guess(AuthState& state);
void release_guess(AuthState& state, bool failed);

}  // namespace tolva
