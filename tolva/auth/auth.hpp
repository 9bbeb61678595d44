// The authorisation state: who may reach this daemon and what it remembers about peers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tolva/auth/auth_policy.hpp"
#include "tolva/auth/auth_pool.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/auth/event_bus.hpp"
#include "tolva/core/config.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

using AuthClock = std::chrono::steady_clock;

// Per-connection tables are keyed by the connection's process-unique ID.
using ConnKey = std::uint64_t;
inline ConnKey conn_key(const vq::net::Connection& conn) { return conn.id(); }

// How a connection was admitted, as bits of its registry entry.
inline constexpr std::uint8_t kAdmitClick = 1;     // the local user approved
inline constexpr std::uint8_t kAdmitOtp = 2;       // temporary password
inline constexpr std::uint8_t kAdmitPassword = 4;  // fixed password
inline constexpr std::uint8_t kAdmitKey = 8;       // key pair

inline bool has_full_access(std::uint8_t bits) {
  return (bits & (kAdmitPassword | kAdmitKey)) != 0;
}

struct AdmittedConn {
  vq::net::Connection conn;
  std::string peer_id;
  std::uint8_t bits = 0;
  // The grants the local user's clicks allowed (click_grant): the click bit admits only these.
  // Bounded by the prompts that one connection can raise, one at a time, 30 s each.
  std::set<std::string, std::less<>> clicked;
};

// One approval prompt; defined with the prompts.
struct Prompt;
// The proofs of one outgoing connection; defined with the connecting side.
struct ProofCell;
// The web-service account of the run; defined with the account.
class Account;

struct FailureCount {
  std::uint32_t count = 0;
  AuthClock::time_point last;
};

// Failed password proofs within the last minute, and proofs being checked, under one limit: of
// all peers together, of one source address, or of one device that proved a password before.
struct GuessBudget {
  std::deque<AuthClock::time_point> failures;  // within the last minute, oldest first
  std::uint32_t in_flight = 0;                 // proofs being checked now
};

using Key32Bytes = std::array<std::uint8_t, 32>;

struct AuthState {
  std::filesystem::path dir;
  std::shared_ptr<EventBus> events = EventBus::make();
  // Password derivations of this run.
  std::shared_ptr<PasswordPool> password_pool = std::make_shared<PasswordPool>();
  // Monotonic time of the lock-out; tests move it.
  std::function<AuthClock::time_point()> now = [] { return AuthClock::now(); };

  mutable std::shared_mutex policy_mutex;
  AuthPolicy policy;

  mutable std::mutex admissions_mutex;
  std::map<ConnKey, AdmittedConn> admissions;

  // Approval prompts, keyed by the certificate fingerprint (peer_cert_key) where a peer that
  // reconnects must not start afresh.
  std::mutex recent_refusals_mutex;
  std::map<std::string, AuthClock::time_point> recent_refusals;
  std::mutex prompts_by_peer_mutex;
  std::map<std::string, std::shared_ptr<Prompt>> prompts_by_peer;
  std::mutex prompts_by_id_mutex;
  std::map<std::uint64_t, std::shared_ptr<Prompt>> prompts_by_id;
  std::atomic<std::uint64_t> next_prompt_id{1};

  // Lock-out, per peer identity and across all peers.
  std::mutex failures_mutex;
  std::map<std::string, FailureCount> failures;
  std::mutex guesses_mutex;
  GuessBudget guesses;
  std::map<std::string, GuessBudget> guesses_by_addr;    // under guesses_mutex
  std::map<std::string, GuessBudget> guesses_by_device;  // under guesses_mutex
  // Certificates that proved a password in this run.
  std::mutex password_proved_mutex;
  std::set<std::string> password_proved;
  // Whether the peer memory holds a device with this certificate fingerprint; set by the run
  // before peers are served, null where there is no peer memory.
  std::function<bool(const std::string&)> remembered_device;

  // Connecting side.
  mutable std::mutex client_keys_mutex;
  ClientKeys client_keys;
  std::mutex client_keys_save_mutex;  // one keys.json writer at a time
  std::mutex pw_proved_mutex;
  std::set<ConnKey> pw_proved;
  std::mutex pw_digests_mutex;
  std::map<ConnKey, Key32Bytes> pw_digests;
  std::mutex key_tried_mutex;
  std::set<ConnKey> key_tried;
  mutable std::mutex watched_mutex;
  std::set<ConnKey> watched;

  // Outgoing connections on which the proofs ran or run, one cell each; defined with them.
  std::mutex proof_cells_mutex;
  std::map<ConnKey, std::shared_ptr<ProofCell>> proof_cells;

  // Keys that incoming connections proved.
  mutable std::mutex proven_keys_mutex;
  std::map<ConnKey, Key32Bytes> proven_keys;

  // Empty when the random source failed: then no temporary password is accepted.
  mutable std::mutex otp_mutex;
  std::string otp;

  // Connections of web page clients and the names they claim.
  std::shared_ptr<ClaimedNames> claimed_names = make_claimed_names();

  // Which peers belong to the same account; null: none do.
  std::shared_ptr<Account> account;
};

// The certificate fingerprint of the peer's connection: what a peer cannot change without
// making a new certificate, unlike its connection, address or claimed names.
std::string peer_cert_key(const vq::net::PeerConn& peer);

// Builds the state from the data directory and the start-up configuration; never fails.
std::shared_ptr<AuthState> make_auth_state(const std::filesystem::path& dir, const Config& config);

// The approval prompts that still wait for an answer, as "ask" events, oldest first.
std::vector<nlohmann::json> pending_asks(const AuthState& state);

// ---- policy -------------------------------------------------------------------------------------

AuthPolicy auth_policy(const AuthState& state);
void set_auth_policy(AuthState& state, AuthPolicy policy);

// ---- admission registry
// --------------------------------------------------------------------------

// Adds bits to the connection's entry; the entry goes when the connection closes.
void record_admission(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                      std::uint8_t bits, const std::string& peer_id);
std::uint8_t conn_admit_bits(const AuthState& state, const vq::net::Connection& conn);
// The local user allowed one service on the connection: adds the click bit and the service.
void record_click(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                  std::string_view service, const std::string& peer_id);
// The bits that count for a request whose click grant is `grant` ("svc" or "svc:what"): the click
// bit only where a click allowed that grant or its whole service, so that one Allow grants what
// its prompt named and nothing else.
std::uint8_t conn_admit_bits_for(const AuthState& state, const vq::net::Connection& conn,
                                 std::string_view grant);
// "key", "password", "otp", "click", in this order, as they apply.
std::vector<std::string> admission_methods(const AuthState& state, const vq::net::PeerConn& peer);
// admission_methods asked later, when the connection log notes an allowed use; nothing without
// a state.
std::function<std::vector<std::string>()> admitted_by(const AuthState* state,
                                                      const vq::net::PeerConn& peer);

void remember_conn_key(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                       const Key32Bytes& key);
// A trusted key proved on the connection, or the peer's fingerprint listed in authorized_keys.
bool conn_key_authorized(const AuthState& state, const vq::net::PeerConn& peer);

// Outgoing connections on which the peer accepted a proof of this device.
void mark_watched_conn(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn);
bool is_watched_conn(const AuthState& state, const vq::net::Connection& conn);

// What admission answers a refused peer request: the reason for the peer's user, and the hint
// ("password", "password_or_ask", "denied") that travels as `auth`.
struct AuthRefusal {
  std::string reason;
  std::optional<std::string> hint;
};
AuthRefusal auth_refusal(std::string reason, std::optional<std::string> hint);

// Runs `cleanup` once the connection has closed, whatever closed it.
void on_conn_closed(const vq::net::Connection& conn, std::function<void()> cleanup);

}  // namespace tolva
