// The control requests `answer`, `auth`, `probe` and `settings`, one JSON reply each.
#include "tolva/daemon/ctl_requests.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_prove.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/daemon/settings_cmd.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node_dial.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;

namespace {

constexpr std::chrono::seconds kProbeDialLimit{8};
constexpr std::chrono::seconds kProbePingLimit{3};
constexpr std::size_t kPingReplyMax = 65536;

asio::awaitable<std::optional<nlohmann::json>> ping_peer_info(
    std::shared_ptr<vq::net::PeerConn> conn) {
  Result<vq::net::Stream> stream = co_await conn->main().open_bi();
  if (!stream) co_return std::nullopt;
  const vq::msg::Req ping{vq::msg::req::Ping{}};
  if (!co_await vq::msg::write_msg(*stream, ping)) co_return std::nullopt;
  Result<std::optional<vq::msg::Reply>> reply =
      co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, kPingReplyMax);
  if (!reply || !*reply) co_return std::nullopt;
  co_return ping_details(**reply);
}

}  // namespace

std::optional<nlohmann::json> ping_details(const vq::msg::Reply& reply) {
  if (!reply.ok || !reply.why) return std::nullopt;
  nlohmann::json details = vq::parse_json_or_discarded(*reply.why);
  if (!details.is_object() || !details.contains("os")) return std::nullopt;
  return details;
}

asio::awaitable<nlohmann::json> answer_request(PeerParts& peers, const ipc::Answer& req) {
  const std::shared_ptr<AuthState> state = peers.auth;
  if (!state || !answer_ask(state, req.id, req.allow, "answer")) {
    co_return failure(std::string(kNoSuchAsk));
  }
  co_return nlohmann::json{{"ok", true}};
}

asio::awaitable<nlohmann::json> auth_request(PeerParts& peers, const ipc::Auth& req,
                                             std::shared_ptr<vq::net::Node> node) {
  const std::shared_ptr<AuthState> state = peers.auth;
  Result<std::string> password = normalize_password(req.password);
  if (!password) co_return failure(password.error().message());
  Result<std::shared_ptr<vq::net::PeerConn>> conn = co_await vq::net::connect_peer(*node, req.peer);
  if (!conn) {
    nlohmann::json out = failure(full_text(conn.error()));
    out["offline"] = true;
    co_return out;
  }
  const std::string peer_id = (*conn)->peer().id;
  note_peer_connected(*peers.peers_reached, peer_id);
  const nlohmann::json proved = {{"ok", true}, {"why", nullptr}};
  if (state) {
    const ConnKey ck = conn_key((*conn)->main());
    bool done = false;
    {
      std::lock_guard lock(state->pw_proved_mutex);
      done = state->pw_proved.contains(ck);
    }
    if (done) {
      const Key32 digest = sha256_bytes(*password);
      std::lock_guard lock(state->pw_digests_mutex);
      auto it = state->pw_digests.find(ck);
      done = it != state->pw_digests.end() &&
             std::equal(it->second.begin(), it->second.end(), digest.begin(), digest.end());
    }
    if (done) co_return proved;
  }
  std::optional<std::string> typed = *password;
  Result<void> proof = co_await prove_password(state, node->fingerprint(), *conn, typed);
  if (!proof) co_return failure(full_text(proof.error()));
  share_password_with_account(co_await asio::this_coro::executor, state, node, peer_id, *password);
  co_return proved;
}

asio::awaitable<nlohmann::json> probe_request(PeerParts& peers, const ipc::Probe& req,
                                              std::shared_ptr<vq::net::Node> node) {
  const std::shared_ptr<PeersReached> reached = peers.peers_reached;
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<vq::net::PeerConn> before = vq::net::peer_conn(*node, req.peer);
  const bool existed = before && !before->main().close_reason();
  before.reset();

  auto dialled =
      co_await (vq::net::connect_peer(*node, req.peer) || vq::aio::sleep_for(kProbeDialLimit));
  if (dialled.index() == 1) {
    co_return nlohmann::json{{"ok", true}, {"online", false}, {"why", "8 秒没连上"}};
  }
  Result<std::shared_ptr<vq::net::PeerConn>>& conn = std::get<0>(dialled);
  if (!conn) {
    co_return nlohmann::json{{"ok", true}, {"online", false}, {"why", full_text(conn.error())}};
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  auto pinged = co_await (ping_peer_info(*conn) || vq::aio::sleep_for(kProbePingLimit));
  std::optional<nlohmann::json> info;
  if (pinged.index() == 0) info = std::move(std::get<0>(pinged));

  if (!existed && !peer_used_since(*reached, (*conn)->peer().id, start)) {
    (*conn)->main().close(0, "探测完");
  }
  nlohmann::json out = {{"ok", true},
                        {"online", true},
                        {"name", (*conn)->peer().name},
                        {"ms", static_cast<std::uint64_t>(ms)}};
  if (info) {
    out["os"] = info->contains("os") ? (*info)["os"] : nlohmann::json();
    out["kind"] = info->contains("kind") ? (*info)["kind"] : nlohmann::json();
  }
  co_return out;
}

asio::awaitable<nlohmann::json> settings_request(DaemonContext& ctx, const ipc::Settings& req,
                                                 std::shared_ptr<vq::net::Node> node) {
  Result<nlohmann::json> applied = co_await apply_settings(ctx, req.set, std::move(node));
  if (!applied) co_return failure(full_text(applied.error()));
  co_return std::move(*applied);
}

}  // namespace tolva
