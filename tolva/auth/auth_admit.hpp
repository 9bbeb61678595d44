// Admission of every peer request, the approval prompts it may start, the closing of connections
// that a policy change no longer admits, and the gate of remote file-system requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_policy.hpp"
#include "tolva/core/config.hpp"
#include "vq-fs/server.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node_admission.hpp"
#include "vq-net/peer_conn.hpp"

namespace tolva {

class ConnLog;
class LiveExports;

struct Admitted {};
// `why` begins with this host's display name; `auth` is "password", "password_or_ask" or
// "denied" when the peer's interface can do something about it.
struct AdmitRefused {
  std::string why;
  std::optional<std::string> auth;
};
// The authorisation state does not exist yet.
struct AdmitNotReady {};
using AdmissionOutcome = std::variant<Admitted, AdmitRefused, AdmitNotReady>;

// May this peer, on this connection, use this service now? May wait for the local user. Without
// a state: not ready. `unadmitted`, when given, learns which connection's prompt this device waits
// on (ask_local_user).
boost::asio::awaitable<AdmissionOutcome> admit_peer(std::shared_ptr<AuthState> state,
                                                    std::shared_ptr<vq::net::PeerConn> conn,
                                                    const vq::msg::Req& request,
                                                    vq::net::UnadmittedConns* unadmitted = nullptr);

// The decision without its side effects: 0 admitted; 1 only a trusted key gets in; 2 same-account
// device, feature off; 3 feature off for approval and temporary password; 4 feature off; 5 feature
// on but the connection not admitted yet. `bits` are the connection's admission bits, `key` its
// key authorisation, `same_account` and `web` what the peer is.
int decide_admission(const AuthPolicy& policy, std::string_view feature, std::uint8_t bits,
                     bool key, bool same_account, bool web);

// What a prompt shows of the request: the display of `desktop` ("screen" when empty),
// "audio:<op>", "present:<what>", else empty.
std::string request_what(const vq::msg::Req& request);
// What one click of the local user allows, as the prompt showed it: the service where the prompt
// showed the service's label ("desktop", "file"), else the service and the what text whose own
// label it showed ("call:audio:listen"). A service's grant covers all of its requests.
std::string click_grant(std::string_view svc, std::string_view what);

// ---- approval prompts ------------------------------------------------------------------------

inline constexpr std::chrono::seconds kPromptWindow{30};
inline constexpr std::chrono::seconds kRefusalMemory{10};
// Prompts pending at once, of all peers together: the interfaces stay usable however many
// certificates a peer makes.
inline constexpr std::size_t kMaxPendingPrompts = 8;

enum class AskResult : std::uint8_t { approved, not_approved, recently_refused, no_listener };

// The prompt's label: the special texts of showing and audio requests, else the service's label.
std::string prompt_label(std::string_view svc, std::string_view what);
// Whole seconds left of the window after `elapsed`; 0 once it is over.
std::uint32_t prompt_secs(AuthClock::duration elapsed);

// Asks the interfaces and waits for the answer. Requests of one certificate share one prompt,
// whichever connection they came on; one for another service waits for that prompt and then asks
// for its own. A refusal or time-out holds for the certificate for 10 s.
// With kMaxPendingPrompts pending, no prompt is made and the answer is not approved. While it is
// pending, the connection that raised the prompt is marked in `unadmitted` as waiting for this
// device; the others of the certificate that wait on it are not, however many a peer opens.
boost::asio::awaitable<AskResult> ask_local_user(std::shared_ptr<AuthState> state,
                                                 std::shared_ptr<vq::net::PeerConn> conn,
                                                 std::string svc, std::string what,
                                                 vq::net::UnadmittedConns* unadmitted = nullptr);
// Starts ask_local_user in its own task unless the certificate has a prompt, nobody listens, the
// certificate was refused within 10 s, or kMaxPendingPrompts are pending.
void start_background_prompt(std::shared_ptr<AuthState> state,
                             std::shared_ptr<vq::net::PeerConn> conn, std::string svc,
                             std::string what);
// Settles the prompt; false when no prompt has that ID. `how`: "answer", "timeout", "password".
bool answer_ask(const std::shared_ptr<AuthState>& state, std::uint64_t id, bool allow,
                std::string_view how);
// Settles every prompt of the connection as approved by "password".
void settle_prompts_for_conn(AuthState& state, const vq::net::Connection& conn);

// The events of the prompts (keys sorted; `claimed` and `web` only when set).
nlohmann::json ask_event(std::uint64_t id, std::string_view peer, std::string_view name,
                         std::string_view svc, std::string_view what, std::uint32_t secs,
                         std::string_view claimed, const std::optional<std::string>& web);
nlohmann::json ask_done_event(std::uint64_t id, bool allow, std::string_view how);

// ---- policy changes -------------------------------------------------------------------------

inline constexpr std::string_view kReasonWaysChanged = "对方改了「谁能连我」，要重新连";
inline constexpr std::string_view kReasonFeatureOff = "对方关了允许别人用的功能，要重新连";

// Bits that the change withdraws (password 4, otp 2, click 1), and whether a feature went off.
struct PolicyWithdrawal {
  std::uint8_t bits = 0;
  bool feature_off = false;
};
PolicyWithdrawal policy_withdrawal(const AuthPolicy& old_policy, const AuthPolicy& new_policy);

// Installs the new policy (its `allow` stays) and closes the connections it no longer admits.
void apply_policy_change(const std::shared_ptr<AuthState>& state, AuthPolicy new_policy);

// ---- remote file-system gate ------------------------------------------------------------------

struct FsRoot {
  std::filesystem::path path;  // canonical
  bool readonly = false;
  // The directory itself, opened once: the server walks from it and never reopens `path`.
  std::shared_ptr<const vq::fs::DirFd> dir;
};

// Every component of base equals the one of path at the same place.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);
// The canonical directory, or "{} 不是目录".
vq::Result<std::filesystem::path> canonical_directory(const std::filesystem::path& path);
// Lists once to prove it can be read, then canonical_directory, opened without following a
// link; writable.
vq::Result<FsRoot> open_fs_root(const std::filesystem::path& path);
// The deepest export holding the path; read-only also when a read-only export lies inside it.
vq::Result<FsRoot> find_export(const std::vector<ExportCfg>& exports,
                               const std::filesystem::path& path);
// The exports of the configuration, "~" expanded; the home directory when there are none.
std::vector<ExportCfg> export_list(const std::vector<ExportCfg>& configured);

// The gate's decision for one `fs` request: the root to serve, or none when refused (the peer
// gets error 13). Logs and notes the connection log as the request goes. The exports are read
// once admitted, so a change made while the admission waits counts. The directories are looked at
// on `pool`.
struct FsGate {
  std::optional<FsRoot> root;
  std::optional<vq::Error> error;  // the directory could not be served
};
boost::asio::awaitable<FsGate> fs_gate(std::shared_ptr<AuthState> state,
                                       std::shared_ptr<ConnLog> log,
                                       std::shared_ptr<vq::net::PeerConn> conn, std::string path,
                                       std::shared_ptr<const LiveExports> exports,
                                       SharedConfig config, boost::asio::any_io_executor pool);

}  // namespace tolva
