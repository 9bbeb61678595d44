// The lock-out after wrong passwords, per peer identity and for all peers together.
#include "tolva/auth/auth_lockout.hpp"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tolva {

namespace asio = boost::asio;

namespace {

// Whole seconds: an entry 59.9 s old is still within the minute.
bool expired(AuthClock::time_point then, AuthClock::time_point now, std::chrono::seconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - then) >= limit;
}

void drop_old_guesses(GuessBudget& budget, AuthClock::time_point now) {
  while (!budget.failures.empty() && expired(budget.failures.front(), now, kGuessWindow)) {
    budget.failures.pop_front();
  }
}

}  // namespace

std::string lockout_key(const vq::net::PeerConn& peer) {
  if (std::optional<std::string> fp = peer.main().peer_fingerprint()) return *fp;
  return peer.peer().fp;
}

bool is_locked_out(AuthState& state, const std::string& key) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.failures_mutex);
  std::erase_if(state.failures,
                [&](const auto& entry) { return expired(entry.second.last, now, kLockTime); });
  auto it = state.failures.find(key);
  return it != state.failures.end() && it->second.count >= kLockThreshold;
}

void note_auth_failure(AuthState& state, const std::string& key) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.failures_mutex);
  FailureCount& entry = state.failures.try_emplace(key, FailureCount{0, now}).first->second;
  entry.count += 1;
  entry.last = now;
}

void clear_auth_failures(AuthState& state, const std::string& key) {
  std::lock_guard lock(state.failures_mutex);
  state.failures.erase(key);
}

std::optional<AuthClock::duration> try_reserve_guess(AuthState& state) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.guesses_mutex);
  GuessBudget& budget = state.guesses;
  drop_old_guesses(budget, now);
  if (budget.failures.size() + budget.in_flight < kGuessBudget) {
    ++budget.in_flight;
    return std::nullopt;
  }
  if (budget.failures.empty()) return std::chrono::milliseconds(100);
  const AuthClock::duration left = budget.failures.front() + kGuessWindow - now;
  return std::max<AuthClock::duration>(left, std::chrono::milliseconds(100));
}

asio::awaitable<void> reserve_guess(AuthState& state) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::optional<AuthClock::duration> wait = try_reserve_guess(state)) {
    timer.expires_after(*wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void release_guess(AuthState& state, bool failed) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.guesses_mutex);
  GuessBudget& budget = state.guesses;
  if (budget.in_flight > 0) --budget.in_flight;
  if (failed) budget.failures.push_back(now);
}

}  // namespace tolva
