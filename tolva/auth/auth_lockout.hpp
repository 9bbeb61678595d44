// Slowing down password guessing: five wrong proofs lock a peer identity out for a minute, and
// failed proofs are held to budgets per minute: of all peers together and of each source address;
// a remembered device that proved a password before has a budget of its own instead, so guessers
// with fresh certificates cannot hold up its login.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "vq-net/sock_tables.hpp"

namespace tolva {

inline constexpr std::uint32_t kLockThreshold = 5;
inline constexpr std::chrono::seconds kLockTime{60};
inline constexpr std::size_t kGuessBudget = 20;
inline constexpr std::size_t kAddrGuessBudget = 10;
inline constexpr std::size_t kOwnGuessBudget = kLockThreshold;
inline constexpr std::chrono::seconds kGuessWindow{60};

// Whom a password proof is counted against.
struct Guesser {
  // The source address's budget; empty: none.
  std::string addr;
  // A device with a budget of its own (password_proved_before): its certificate fingerprint;
  // empty: the shared budgets.
  std::string device;
};

// The identity failures are counted under: the certificate fingerprint, which a peer cannot change
// within a connection (a claimed name or a shared address would punish honest neighbours).
std::string lockout_key(const vq::net::PeerConn& peer);

// Drops expired entries of every key first.
bool is_locked_out(AuthState& state, const std::string& key);
void note_auth_failure(AuthState& state, const std::string& key);
void clear_auth_failures(AuthState& state, const std::string& key);

// What the source-address budget counts under: the IP address, an IPv6 one by its /64 (one
// host's share); each relayed connection by its own route address.
std::string guess_addr_key(const vq::net::udp::endpoint& remote);

// The peer memory holds the device and its certificate proved a password in this run.
bool password_proved_before(AuthState& state, const std::string& key);
void note_device_proved_password(AuthState& state, const std::string& key);

// Takes a place to check one password proof in each budget of `who`; none when taken, else how
// long to wait before asking again.
std::optional<AuthClock::duration> try_reserve_guess(AuthState& state, const Guesser& who = {});
// Waits until a place is free and takes it.
boost::asio::awaitable<void> reserve_guess(AuthState& state, Guesser who = {});
void release_guess(AuthState& state, bool failed, const Guesser& who = {});

}  // namespace tolva
