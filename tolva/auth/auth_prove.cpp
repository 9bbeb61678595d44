// The connecting side of authentication: proving a password or this device's key to a peer.
#include "tolva/auth/auth_prove.hpp"

#include <mutex>

#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_pool.hpp"
#include "tolva/core/authkeys.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node_dial.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

Error fail(std::string text) { return Error::io(IoKind::other, std::move(text)); }

struct Opened {
  vq::net::Stream stream;
  vq::msg::Challenge challenge;
};

// Steps up to the challenge: the request, the first reply, the challenge.
asio::awaitable<Result<Opened>> open_exchange(const vq::net::Connection& conn) {
  Result<vq::net::Stream> stream = co_await conn.open_bi();
  if (!stream) co_return stream.error();
  const vq::msg::Req request = vq::msg::req::Auth{};
  if (Result<void> r = co_await vq::msg::write_msg(*stream, request); !r) co_return r.error();
  Result<std::optional<vq::msg::Reply>> reply =
      co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, kAuthMaxBody);
  if (!reply) co_return reply.error();
  if (!*reply) co_return fail("对方没回");
  if (!(*reply)->ok) co_return fail((*reply)->why.value_or(""));
  Result<std::optional<vq::msg::Challenge>> challenge =
      co_await vq::msg::read_msg_max<vq::msg::Challenge>(*stream, kAuthMaxBody);
  if (!challenge) co_return challenge.error();
  if (!*challenge) co_return fail("对方没给挑战");
  co_return Opened{std::move(*stream), std::move(**challenge)};
}

// Sends the proof, finishes the sending side and reads the final reply.
asio::awaitable<Result<vq::msg::Reply>> send_proof(vq::net::Stream& stream,
                                                   const vq::msg::Proof& proof) {
  if (Result<void> r = co_await vq::msg::write_msg(stream, proof); !r) co_return r.error();
  stream.finish();
  Result<std::optional<vq::msg::Reply>> reply =
      co_await vq::msg::read_msg_max<vq::msg::Reply>(stream, kAuthMaxBody);
  if (!reply) co_return reply.error();
  if (!*reply) co_return fail("对方没回");
  co_return std::move(**reply);
}

void note_password_proved(const std::shared_ptr<AuthState>& state, const vq::net::Connection& conn,
                          const std::optional<std::string>& password) {
  const ConnKey key = conn_key(conn);
  {
    std::lock_guard lock(state->pw_digests_mutex);
    if (password) {
      state->pw_digests[key] = sha256_bytes(*password);
    } else {
      state->pw_digests.erase(key);
    }
  }
  bool inserted = false;
  {
    std::lock_guard lock(state->pw_proved_mutex);
    inserted = state->pw_proved.insert(key).second;
  }
  if (!inserted) return;
  on_conn_closed(conn, [state, key] {
    {
      std::lock_guard lock(state->pw_proved_mutex);
      state->pw_proved.erase(key);
    }
    std::lock_guard lock(state->pw_digests_mutex);
    state->pw_digests.erase(key);
  });
}

}  // namespace

asio::awaitable<Result<void>> prove_password(std::shared_ptr<AuthState> state, std::string self_fp,
                                             std::shared_ptr<vq::net::PeerConn> peer,
                                             std::optional<std::string> password) {
  const vq::net::Connection& conn = peer->main();
  const std::string& peer_id = peer->peer().id;
  Result<Opened> opened = co_await open_exchange(conn);
  if (!opened) co_return opened.error();
  const vq::msg::Challenge& challenge = opened->challenge;
  if (challenge.iters < vq::msg::kMinChallengeIters ||
      challenge.iters > vq::msg::kMaxChallengeIters) {
    co_return fail("对方要的迭代次数不对：" + std::to_string(challenge.iters));
  }

  Key32 key{};
  if (password) {
    Result<Bytes> salt = decode_hex(challenge.salt);
    if (!salt) co_return salt.error();
    auto derive = [p = *password, s = std::move(*salt), n = challenge.iters] {
      return derive_password_key(p, s, n);
    };
    key = co_await derive_on(state ? state->password_pool.get() : nullptr, std::move(derive));
  } else {
    std::optional<ClientKey> remembered = remembered_key_for(state.get(), peer_id);
    if (!remembered) co_return fail("没有 " + peer_id + " 的密码");
    if (remembered->salt != challenge.salt || remembered->iters != challenge.iters ||
        remembered->key.size() != key.size()) {
      forget_client_key(*state, peer_id);
      co_return fail(peer_id + " 换了密码");
    }
    std::copy(remembered->key.begin(), remembered->key.end(), key.begin());
  }

  Result<Bytes> nonce = decode_hex(challenge.nonce);
  if (!nonce) co_return nonce.error();
  Result<Key32> exported = auth_exporter(conn);
  if (!exported) co_return exported.error();
  const vq::msg::Proof proof{to_hex(password_mac(key, self_fp, *nonce, *exported)), std::nullopt,
                             std::nullopt};
  Result<vq::msg::Reply> reply = co_await send_proof(opened->stream, proof);
  if (!reply) co_return reply.error();

  if (!reply->ok) {
    if (!password && state) forget_client_key(*state, peer_id);
    co_return fail(reply->why.value_or(""));
  }
  if (!state) co_return Result<void>{};
  mark_watched_conn(state, conn);
  if (password && reply->auth != "otp") {
    // A temporary password is good for one connection only: never remembered.
    remember_client_key(*state, peer_id,
                        ClientKey{challenge.salt, challenge.iters, Bytes(key.begin(), key.end())});
  }
  note_password_proved(state, conn, password);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> prove_key(std::shared_ptr<AuthState> state, std::string self_fp,
                                        std::shared_ptr<vq::net::PeerConn> peer) {
  if (!state) co_return fail("后台还没起来");
  std::optional<KeyPair> pair = load_private_key(state->dir);
  if (!pair) co_return fail("本机没有共用密钥");
  const vq::net::Connection& conn = peer->main();
  const ConnKey ck = conn_key(conn);
  {
    std::lock_guard lock(state->key_tried_mutex);
    if (!state->key_tried.insert(ck).second) co_return fail("这条连接上试过了");
  }
  on_conn_closed(conn, [state, ck] {
    std::lock_guard lock(state->key_tried_mutex);
    state->key_tried.erase(ck);
  });

  Result<Opened> opened = co_await open_exchange(conn);
  if (!opened) co_return opened.error();
  Result<Bytes> nonce = decode_hex(opened->challenge.nonce);
  if (!nonce) co_return nonce.error();
  Result<Key32> exported = auth_exporter(conn);
  if (!exported) co_return exported.error();
  const Bytes message = key_proof_input(self_fp, *nonce, *exported);
  const vq::msg::Proof proof{"", public_key_base64(*pair), sign_base64(*pair, message)};
  Result<vq::msg::Reply> reply = co_await send_proof(opened->stream, proof);
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return fail(reply->why.value_or(""));
  mark_watched_conn(state, conn);
  co_return Result<void>{};
}

asio::awaitable<Result<void>> connect_and_prove_password(vq::net::Node& node,
                                                         std::shared_ptr<AuthState> state,
                                                         std::string peer_id,
                                                         std::string password) {
  Result<std::shared_ptr<vq::net::PeerConn>> conn =
      co_await vq::net::connect_peer(node, std::move(peer_id));
  if (!conn) co_return conn.error();
  std::optional<std::string> typed = std::move(password);
  co_return co_await prove_password(std::move(state), node.fingerprint(), std::move(*conn),
                                    std::move(typed));
}

}  // namespace tolva
