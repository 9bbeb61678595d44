// The lock-out after wrong passwords, per peer identity and for all peers together.
#include "tolva/auth/auth_lockout.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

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

// How long until the budget has room; zero when it has.
AuthClock::duration wait_for_room(const GuessBudget& budget, std::size_t limit,
                                  AuthClock::time_point now) {
  if (budget.failures.size() + budget.in_flight < limit) return AuthClock::duration::zero();
  if (budget.failures.empty()) return std::chrono::milliseconds(100);
  const AuthClock::duration left = budget.failures.front() + kGuessWindow - now;
  return std::max<AuthClock::duration>(left, std::chrono::milliseconds(100));
}

// Drops what left the minute, and the entries that then hold nothing.
void drop_old_entries(std::map<std::string, GuessBudget>& budgets, AuthClock::time_point now) {
  for (auto it = budgets.begin(); it != budgets.end();) {
    drop_old_guesses(it->second, now);
    if (it->second.failures.empty() && it->second.in_flight == 0) {
      it = budgets.erase(it);
    } else {
      ++it;
    }
  }
}

// The budgets a proof of `who` is held to, with their limits; in the map entries it creates.
std::vector<std::pair<GuessBudget*, std::size_t>> budgets_of(AuthState& state, const Guesser& who) {
  if (!who.device.empty()) return {{&state.guesses_by_device[who.device], kOwnGuessBudget}};
  std::vector<std::pair<GuessBudget*, std::size_t>> out{{&state.guesses, kGuessBudget}};
  if (!who.addr.empty()) out.emplace_back(&state.guesses_by_addr[who.addr], kAddrGuessBudget);
  return out;
}

void release_in(std::map<std::string, GuessBudget>& budgets, const std::string& key, bool failed,
                AuthClock::time_point now) {
  auto it = budgets.find(key);
  if (it == budgets.end()) return;
  GuessBudget& budget = it->second;
  if (budget.in_flight > 0) --budget.in_flight;
  if (failed) budget.failures.push_back(now);
  if (budget.failures.empty() && budget.in_flight == 0) budgets.erase(it);
}

}  // namespace

std::string lockout_key(const vq::net::PeerConn& peer) { return peer_cert_key(peer); }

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

std::string guess_addr_key(const vq::net::udp::endpoint& remote) {
  const vq::net::udp::endpoint addr = vq::net::canonical_addr(remote);
  if (vq::net::route_id_of(addr) || vq::net::relay_link_id_of(addr) || addr.address().is_v4()) {
    return addr.address().to_string();
  }
  asio::ip::address_v6::bytes_type bytes = addr.address().to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool password_proved_before(AuthState& state, const std::string& key) {
  {
    std::lock_guard lock(state.password_proved_mutex);
    if (!state.password_proved.contains(key)) return false;
  }
  return state.remembered_device && state.remembered_device(key);
}

void note_device_proved_password(AuthState& state, const std::string& key) {
  std::lock_guard lock(state.password_proved_mutex);
  state.password_proved.insert(key);
}

std::optional<AuthClock::duration> try_reserve_guess(AuthState& state, const Guesser& who) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.guesses_mutex);
  drop_old_guesses(state.guesses, now);
  drop_old_entries(state.guesses_by_addr, now);
  drop_old_entries(state.guesses_by_device, now);
  const std::vector<std::pair<GuessBudget*, std::size_t>> budgets = budgets_of(state, who);
  AuthClock::duration wait = AuthClock::duration::zero();
  for (const auto& [budget, limit] : budgets) {
    wait = std::max(wait, wait_for_room(*budget, limit, now));
  }
  if (wait > AuthClock::duration::zero()) return wait;
  for (const auto& entry : budgets) ++entry.first->in_flight;
  return std::nullopt;
}

asio::awaitable<void> reserve_guess(AuthState& state, Guesser who) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (std::optional<AuthClock::duration> wait = try_reserve_guess(state, who)) {
    timer.expires_after(*wait);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void release_guess(AuthState& state, bool failed, const Guesser& who) {
  const AuthClock::time_point now = state.now();
  std::lock_guard lock(state.guesses_mutex);
  if (!who.device.empty()) {
    release_in(state.guesses_by_device, who.device, failed, now);
    return;
  }
  GuessBudget& budget = state.guesses;
  if (budget.in_flight > 0) --budget.in_flight;
  if (failed) budget.failures.push_back(now);
  if (!who.addr.empty()) release_in(state.guesses_by_addr, who.addr, failed, now);
}

}  // namespace tolva
