// The authorisation state of a daemon run: who may reach it and what it remembers about peers.
#include "tolva/auth/auth.hpp"

#include <boost/asio/co_spawn.hpp>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_otp.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/daemon_log.hpp"

namespace tolva {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> auth_log() { return target_logger("tolva::auth"); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace

std::string peer_cert_key(const vq::net::PeerConn& peer) {
  if (std::optional<std::string> fp = peer.main().peer_fingerprint()) return *fp;
  return peer.peer().fp;
}

std::shared_ptr<AuthState> make_auth_state(const std::filesystem::path& dir, const Config& config) {
  AuthPolicy policy = parse_auth_settings(read_config_json(dir));
  policy.allow = config.allow;
  if (!policy.allow.empty()) {
    std::vector<std::string> keys;
    for (const auto& [peer, services] : policy.allow) keys.push_back(peer);
    auth_log()->warn(
        "tolva.json 里的授权名单（{} "
        "项：{}）不再算了：同一账号的设备输一次本机的固定密码就全部能用，"
        "别的设备输密码或这边点允许",
        keys.size(), join(keys, "、"));
  }
  if (!policy.name && config.name) policy.name = config.name;

  std::vector<std::string> labels;
  for (const FeatureInfo& f : kFeatures) {
    if (feature_enabled(policy, f.name)) labels.push_back(service_label(f.name));
  }
  std::vector<std::string> ways;
  if (policy.accept_click) ways.emplace_back("连接时允许");
  if (policy.accept_otp) ways.emplace_back("临时密码");
  if (policy.password) ways.emplace_back("固定密码");
  if (load_private_key(dir)) ways.emplace_back("密钥对");
  const std::string ways_text = ways.empty() ? "都关着（只认 authorized_keys）" : join(ways, "、");
  auth_log()->info("谁能连我：{}；点允许、临时密码进来的只能用：{}（固定密码、密钥对什么都能用）",
                   ways_text, join(labels, "、"));

  auto state = std::make_shared<AuthState>();
  state->dir = dir;
  state->policy = std::move(policy);
  state->client_keys = load_client_keys(dir);
  vq::Result<std::string> otp = generate_otp();
  if (otp) {
    state->otp = std::move(*otp);
  } else {
    auth_log()->warn("临时密码没生成：{}", otp.error().text());
  }
  return state;
}

AuthPolicy auth_policy(const AuthState& state) {
  std::shared_lock lock(state.policy_mutex);
  return state.policy;
}

void set_auth_policy(AuthState& state, AuthPolicy policy) {
  std::unique_lock lock(state.policy_mutex);
  state.policy = std::move(policy);
}

void on_conn_closed(const vq::net::Connection& conn, std::function<void()> cleanup) {
  asio::co_spawn(
      conn.get_executor(),
      [conn, cleanup = std::move(cleanup)]() -> asio::awaitable<void> {
        co_await conn.closed();
        cleanup();
      },
      [](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          auth_log()->warn("连接关闭后的清理出错：{}", ex.what());
        }
      });
}

namespace {

void add_admission(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                   std::uint8_t bits, const std::string& peer_id, std::string_view clicked) {
  const ConnKey key = conn_key(conn);
  {
    std::lock_guard lock(state->admissions_mutex);
    auto [it, inserted] = state->admissions.try_emplace(key, AdmittedConn{conn, peer_id, 0, {}});
    it->second.bits |= bits;
    if (!clicked.empty()) it->second.clicked.emplace(clicked);
    if (!inserted) return;
  }
  on_conn_closed(conn, [state, key] {
    std::lock_guard lock(state->admissions_mutex);
    state->admissions.erase(key);
  });
}

}  // namespace

void record_admission(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                      std::uint8_t bits, const std::string& peer_id) {
  add_admission(state, conn, bits, peer_id, {});
}

void record_click(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                  std::string_view service, const std::string& peer_id) {
  add_admission(state, conn, kAdmitClick, peer_id, service);
}

std::uint8_t conn_admit_bits(const AuthState& state, const vq::net::Connection& conn) {
  std::lock_guard lock(state.admissions_mutex);
  auto it = state.admissions.find(conn_key(conn));
  return it == state.admissions.end() ? 0 : it->second.bits;
}

std::uint8_t conn_admit_bits_for(const AuthState& state, const vq::net::Connection& conn,
                                 std::string_view grant) {
  // Service keys hold no colon: what comes before the first one is the service.
  const std::string_view service = grant.substr(0, grant.find(':'));
  std::lock_guard lock(state.admissions_mutex);
  auto it = state.admissions.find(conn_key(conn));
  if (it == state.admissions.end()) return 0;
  std::uint8_t bits = it->second.bits;
  const std::set<std::string, std::less<>>& clicked = it->second.clicked;
  if (!clicked.contains(grant) && !clicked.contains(service)) {
    bits &= static_cast<std::uint8_t>(~kAdmitClick);
  }
  return bits;
}

std::vector<std::string> admission_methods(const AuthState& state, const vq::net::PeerConn& peer) {
  std::vector<std::string> out;
  bool proven = false;
  {
    std::lock_guard lock(state.proven_keys_mutex);
    proven = state.proven_keys.contains(conn_key(peer.main()));
  }
  if (proven || (!is_registered_conn(*state.claimed_names, peer) &&
                 device_listed(state.dir, peer.peer().fp))) {
    out.emplace_back("key");
  }
  const std::uint8_t bits = conn_admit_bits(state, peer.main());
  if (bits & kAdmitPassword) out.emplace_back("password");
  if (bits & kAdmitOtp) out.emplace_back("otp");
  if (bits & kAdmitClick) out.emplace_back("click");
  return out;
}

std::function<std::vector<std::string>()> admitted_by(const AuthState* state,
                                                      const vq::net::PeerConn& peer) {
  if (state == nullptr) return {};
  return [state, &peer] { return admission_methods(*state, peer); };
}

void remember_conn_key(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                       const Key32Bytes& key) {
  const ConnKey ck = conn_key(conn);
  {
    std::lock_guard lock(state->proven_keys_mutex);
    auto [it, inserted] = state->proven_keys.insert_or_assign(ck, key);
    if (!inserted) return;
  }
  on_conn_closed(conn, [state, ck] {
    std::lock_guard lock(state->proven_keys_mutex);
    state->proven_keys.erase(ck);
  });
}

bool conn_key_authorized(const AuthState& state, const vq::net::PeerConn& peer) {
  std::optional<Key32Bytes> key;
  {
    std::lock_guard lock(state.proven_keys_mutex);
    if (auto it = state.proven_keys.find(conn_key(peer.main())); it != state.proven_keys.end()) {
      key = it->second;
    }
  }
  // The files are read with no table lock held.
  if (key && key_trusted(state.dir, *key)) return true;
  return device_listed(state.dir, peer.peer().fp);
}

void mark_watched_conn(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn) {
  const ConnKey key = conn_key(conn);
  {
    std::lock_guard lock(state->watched_mutex);
    if (!state->watched.insert(key).second) return;
  }
  on_conn_closed(conn, [state, key] {
    std::lock_guard lock(state->watched_mutex);
    state->watched.erase(key);
  });
}

bool is_watched_conn(const AuthState& state, const vq::net::Connection& conn) {
  std::lock_guard lock(state.watched_mutex);
  return state.watched.contains(conn_key(conn));
}

AuthRefusal auth_refusal(std::string reason, std::optional<std::string> hint) {
  return AuthRefusal{std::move(reason), std::move(hint)};
}

}  // namespace tolva
