// Outgoing peer requests: the authenticated connection, service streams, password sharing.
#include "tolva/auth/auth_connect.hpp"

#include <map>
#include <mutex>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_prompt.hpp"
#include "tolva/auth/auth_prove.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/auth/service_key.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node_dial.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using vq::Result;

namespace {

constexpr std::chrono::seconds kAutoProofLimit{15};
// No connection has that ID.
constexpr std::uint64_t kNotLogged = UINT64_MAX;

std::shared_ptr<spdlog::logger> auth_connect_log() { return target_logger("tolva::auth"); }

}  // namespace

// The automatic proofs of one connection run once; later callers wait for them to be over.
struct ProofCell {
 public:
  template <class Routine>
  asio::awaitable<void> run_once(Routine routine) {
    for (;;) {
      std::shared_ptr<AnswerCell> wait_on;
      {
        std::lock_guard lock(mutex_);
        if (set_) co_return;
        if (running_) {
          wait_on = done_;
        } else {
          running_ = true;
        }
      }
      if (wait_on) {
        co_await wait_on->wait();
        continue;
      }
      // A holder that is stopped mid-routine hands the routine to the next waiter.
      struct Release {
        ProofCell* cell;
        bool finished = false;
        ~Release() { cell->release(finished); }
      } release{this};
      co_await routine();
      release.finished = true;
      co_return;
    }
  }

 private:
  void release(bool finished) {
    std::shared_ptr<AnswerCell> wake;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      if (finished) set_ = true;
      wake = std::exchange(done_, std::make_shared<AnswerCell>());
    }
    wake->set(PromptAnswer::approved);
  }

  std::mutex mutex_;
  bool set_ = false;
  bool running_ = false;
  std::shared_ptr<AnswerCell> done_ = std::make_shared<AnswerCell>();
};

namespace {

std::shared_ptr<ProofCell> proof_cell(const std::shared_ptr<AuthState>& state,
                                      const vq::net::Connection& conn) {
  const ConnKey key = conn_key(conn);
  std::shared_ptr<ProofCell> cell;
  {
    std::lock_guard lock(state->proof_cells_mutex);
    auto [it, inserted] = state->proof_cells.try_emplace(key, nullptr);
    if (!inserted) return it->second;
    cell = it->second = std::make_shared<ProofCell>();
  }
  // A weak reference: the connection may outlive the run's state.
  on_conn_closed(conn, [weak = std::weak_ptr<AuthState>(state), key] {
    std::shared_ptr<AuthState> state = weak.lock();
    if (!state) return;
    std::lock_guard lock(state->proof_cells_mutex);
    state->proof_cells.erase(key);
  });
  return cell;
}

bool password_proved(AuthState& state, const vq::net::Connection& conn) {
  std::lock_guard lock(state.pw_proved_mutex);
  return state.pw_proved.contains(conn_key(conn));
}

bool key_tried(AuthState& state, const vq::net::Connection& conn) {
  std::lock_guard lock(state.key_tried_mutex);
  return state.key_tried.contains(conn_key(conn));
}

asio::awaitable<void> auto_prove(std::string self_fp, std::shared_ptr<AuthState> state,
                                 std::shared_ptr<vq::net::PeerConn> conn) {
  if (!state) co_return;
  const std::string peer_id = conn->peer().id;
  if (remembered_key_for(state.get(), peer_id) && !password_proved(*state, conn->main())) {
    std::optional<std::string> typed;
    auto r = co_await (prove_password(state, self_fp, conn, typed) ||
                       vq::aio::sleep_for(kAutoProofLimit));
    if (r.index() == 1) {
      auth_connect_log()->warn("[{}] 自动证明密码 15 秒没回", peer_id);
    } else if (const Result<void>& proof = std::get<0>(r); !proof) {
      auth_connect_log()->warn("[{}] 自动证明密码没成：{}", peer_id, full_text(proof.error()));
    } else {
      co_return;
    }
  }
  if (key_tried(*state, conn->main()) || !load_private_key(state->dir)) co_return;
  auto r = co_await (prove_key(state, self_fp, conn) || vq::aio::sleep_for(kAutoProofLimit));
  if (r.index() == 1) {
    auth_connect_log()->warn("[{}] 用共用密钥证明 15 秒没回", peer_id);
  } else if (const Result<void>& proof = std::get<0>(r); !proof) {
    auth_connect_log()->debug("[{}] 共用密钥没用上：{}", peer_id, full_text(proof.error()));
  }
}

PeerRefusal unanswered(const vq::Error& e) {
  return PeerRefusal{full_text(e), std::nullopt, false};
}

}  // namespace

// ---- authenticated connections ------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<vq::net::PeerConn>>> connect_authenticated(
    std::shared_ptr<vq::net::Node> node, std::string target, std::shared_ptr<AuthState> state,
    ConnNotes notes) {
  Result<std::shared_ptr<vq::net::PeerConn>> conn =
      co_await vq::net::connect_peer(*node, std::move(target));
  if (!conn) co_return conn;
  if (notes.reached) note_peer_connected(*notes.reached, (*conn)->peer().id);
  if (!state) co_return conn;
  std::shared_ptr<ProofCell> cell = proof_cell(state, (*conn)->main());
  const std::string self_fp = node->fingerprint();
  std::shared_ptr<vq::net::PeerConn> peer = *conn;
  co_await cell->run_once([&]() { return auto_prove(self_fp, state, peer); });
  co_return conn;
}

// ---- streams to peer services -------------------------------------------------------------------

asio::awaitable<Result<RequestOnConn>> request_on_connection(
    std::shared_ptr<vq::net::PeerConn> conn, const vq::msg::Req& request,
    std::shared_ptr<ConnLog> log) {
  Result<vq::net::Stream> stream = co_await conn->main().open_bi();
  if (!stream) co_return stream.error();
  if (Result<void> w = co_await vq::msg::write_msg(*stream, request); !w) co_return w.error();
  Result<std::optional<vq::msg::Reply>> reply =
      co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, kPeerReplyMax);
  if (!reply) co_return reply.error();
  if (!*reply) co_return vq::Error::msg("对方没回");
  if (log) append_conn_event(*log, conn, ConnDir::outgoing, service_key(request), (*reply)->ok);
  co_return RequestOnConn{std::move(*stream), std::move(**reply)};
}

asio::awaitable<PeerStreamResult> open_peer_stream(std::shared_ptr<vq::net::Node> node,
                                                   std::string peer, vq::msg::Req request,
                                                   std::shared_ptr<AuthState> state,
                                                   ConnNotes notes) {
  Result<std::shared_ptr<vq::net::PeerConn>> dialled =
      co_await connect_authenticated(node, std::move(peer), state, notes);
  if (!dialled) co_return unanswered(dialled.error());
  std::shared_ptr<vq::net::PeerConn> conn = std::move(*dialled);
  const std::string self_fp = node->fingerprint();
  const std::string peer_id = conn->peer().id;

  Result<RequestOnConn> sent = co_await request_on_connection(conn, request, notes.log);
  if (!sent) co_return unanswered(sent.error());
  RequestOnConn current = std::move(*sent);

  if (!current.reply.ok && state) {
    if (key_tried(*state, conn->main())) {
      auth_connect_log()->debug("[{}] 被拒，这条连接上试过共用密钥了，不再试", peer_id);
    } else if (load_private_key(state->dir)) {
      Result<void> proof = co_await prove_key(state, self_fp, conn);
      if (!proof) {
        auth_connect_log()->debug("[{}] 共用密钥没用上：{}", peer_id, full_text(proof.error()));
      } else {
        current.stream = vq::net::Stream();  // the refused stream goes first
        Result<RequestOnConn> again = co_await request_on_connection(conn, request, notes.log);
        if (!again) co_return unanswered(again.error());
        current = std::move(*again);
      }
    }
  }
  const std::optional<std::string>& hint = current.reply.auth;
  if (!current.reply.ok && state && (hint == "password" || hint == "password_or_ask") &&
      remembered_key_for(state.get(), peer_id)) {
    const ConnKey ck = conn_key(conn->main());
    {
      std::lock_guard lock(state->pw_proved_mutex);
      state->pw_proved.erase(ck);
    }
    {
      std::lock_guard lock(state->pw_digests_mutex);
      state->pw_digests.erase(ck);
    }
    std::optional<std::string> typed;
    Result<void> proof = co_await prove_password(state, self_fp, conn, typed);
    if (!proof) {
      auth_connect_log()->info("[{}] 记着的密码不对了：{}", peer_id, full_text(proof.error()));
    } else {
      current.stream = vq::net::Stream();
      Result<RequestOnConn> again = co_await request_on_connection(conn, request, notes.log);
      if (!again) co_return unanswered(again.error());
      current = std::move(*again);
    }
  }
  if (current.reply.ok) co_return PeerStream{std::move(current.stream), current.reply.why, peer_id};
  co_return PeerRefusal{current.reply.why.value_or(""), current.reply.auth, true};
}

// ---- remote file-system requests ----------------------------------------------------------------

asio::awaitable<Result<vq::fs::FsCallReply>> send_fs_request(
    std::shared_ptr<vq::net::Node> node, std::shared_ptr<AuthState> auth, ConnNotes notes,
    std::string peer, std::string mount_path, vq::fs::FsReq request, vq::fs::FsData data,
    std::shared_ptr<std::atomic<std::uint64_t>> logged) {
  Result<std::shared_ptr<vq::net::PeerConn>> conn =
      co_await connect_authenticated(node, std::move(peer), std::move(auth), notes);
  if (!conn) co_return conn.error();
  const std::uint64_t id = (*conn)->main().id();
  if (notes.log && (!logged || logged->exchange(id) != id)) {
    append_conn_event(*notes.log, *conn, ConnDir::outgoing, "mount", true);
  }
  Result<vq::net::Stream> stream = co_await (*conn)->main().open_bi();
  if (!stream) co_return stream.error();
  const vq::msg::Req fs_req{vq::msg::req::Fs{std::move(mount_path)}};
  Result<std::string> req_json = vq::rec::to_json(fs_req);
  if (!req_json) co_return req_json.error();
  // The service's request goes out in the same write as the file-system request behind it.
  Result<std::vector<std::uint8_t>> lead = vq::msg::message_frame(*req_json);
  if (!lead) co_return lead.error();
  co_return co_await vq::fs::fs_call(*stream, request, data, *lead);
}

vq::fs::FsTransport fs_transport(std::shared_ptr<vq::net::Node> node,
                                 std::shared_ptr<AuthState> auth, ConnNotes notes, std::string peer,
                                 std::string mount_path) {
  auto logged = std::make_shared<std::atomic<std::uint64_t>>(kNotLogged);
  return [node = std::move(node), auth = std::move(auth), notes = std::move(notes),
          peer = std::move(peer), mount_path = std::move(mount_path),
          logged](const vq::fs::FsReq& request,
                  const vq::fs::FsData& data) -> asio::awaitable<Result<vq::fs::FsCallReply>> {
    // Everything is copied before the first suspension: the lambda may be gone by the reply.
    std::string to = peer;
    std::string under = mount_path;
    vq::fs::FsReq sent = request;
    vq::fs::FsData payload = data;
    co_return co_await send_fs_request(node, auth, notes, std::move(to), std::move(under),
                                       std::move(sent), std::move(payload), logged);
  };
}

}  // namespace tolva
