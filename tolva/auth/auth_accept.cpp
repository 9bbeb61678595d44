// The accepting side of authentication: checking a password or key proof on an `auth` stream.
#include "tolva/auth/auth_accept.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/auth/auth_lockout.hpp"
#include "tolva/auth/auth_otp.hpp"
#include "tolva/auth/auth_pool.hpp"
#include "tolva/auth/auth_web.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/daemon_log.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::IoKind;
using vq::Result;
using vq::msg::Reply;

namespace {

std::shared_ptr<spdlog::logger> auth_accept_log() { return target_logger("tolva::auth"); }

Reply refusal(std::string why) { return Reply{false, std::move(why), std::nullopt}; }

// The temporary password is used up by the first proof that gets here with it; a second proof
// racing with the same copy finds it replaced and fails.
bool consume_otp(AuthState& state, const std::string& used) {
  vq::Result<std::string> fresh = generate_otp();
  std::lock_guard lock(state.otp_mutex);
  if (state.otp.empty() || state.otp != used) return false;
  state.otp = fresh ? std::move(*fresh) : std::string();
  return true;
}

}  // namespace

void settle_asks_for_conn(AuthState& state, const vq::net::Connection& conn) {
  settle_prompts_for_conn(state, conn);
}

asio::awaitable<Result<void>> authenticate_incoming(std::shared_ptr<AuthState> state,
                                                    vq::net::Stream& stream,
                                                    std::shared_ptr<vq::net::PeerConn> peer,
                                                    vq::net::UnadmittedConns* unadmitted) {
  if (!state) {
    Reply no_state = refusal("后台还没起来");
    co_return co_await finish_with_reply(stream, no_state);
  }
  const AuthPolicy policy = auth_policy(*state);
  const std::string& peer_id = peer->peer().id;
  const std::string& peer_name = peer->peer().name;
  const vq::net::Connection& conn = peer->main();

  const bool key_ok =
      !is_registered_conn(*state->claimed_names, *peer) && key_mode_available(state->dir);
  // Named before they are awaited: GCC 12 mishandles temporaries inside co_await expressions.
  const Reply no_password = refusal(host_display_name(policy) + " 没开密码");
  if (!policy.password && !policy.accept_otp && !key_ok) {
    co_return co_await finish_with_reply(stream, no_password);
  }
  const std::string identity = lockout_key(*peer);
  if (is_locked_out(*state, identity)) {
    const Reply locked = refusal("密码错的次数太多，过一分钟再试");
    co_return co_await finish_with_reply(stream, locked);
  }
  const std::string otp = current_otp(*state);

  Bytes salt;
  std::uint32_t iters = kPasswordIters;
  if (policy.password) {
    salt = policy.password->salt.bytes;
    iters = policy.password->iters;
  } else {
    Result<Bytes> fresh = random_bytes(16);
    if (!fresh) co_return fresh.error();
    salt = std::move(*fresh);
  }
  Result<Bytes> nonce = random_bytes(32);
  if (!nonce) co_return nonce.error();

  const Reply accepted{true, std::nullopt, std::nullopt};
  if (Result<void> r = co_await vq::msg::write_msg(stream, accepted); !r) co_return r;
  const vq::msg::Challenge challenge{to_hex(salt), iters, to_hex(*nonce)};
  if (Result<void> r = co_await vq::msg::write_msg(stream, challenge); !r) co_return r;

  // A challenge nobody answers would hold the connection and its slot until its lifetime ends.
  using namespace vq::aio::race_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, kProofLimit);
  auto arrived = co_await (vq::msg::read_msg_max<vq::msg::Proof>(stream, kAuthMaxBody) ||
                           limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (arrived.index() == 1) {
    co_return Error::io(IoKind::timed_out, fmt::format("{} 秒内没收到证明", kProofLimit.count()));
  }
  Result<std::optional<vq::msg::Proof>> read = std::get<0>(std::move(arrived));
  if (!read) co_return read.error();
  if (!*read) co_return Error::io(IoKind::unexpected_eof, "对方没给证明");
  const vq::msg::Proof& proof = **read;

  Result<Key32> exported = auth_exporter(conn);
  if (!exported) co_return exported.error();

  if (proof.key && proof.sig) {
    const Bytes message = key_proof_input(identity, *nonce, *exported);
    std::optional<Key32> key = verify_key_signature(*proof.key, message, *proof.sig);
    if (!key || !key_ok || !key_trusted(state->dir, *key)) {
      const Reply untrusted = refusal("这把密钥本机不认（不在 authorized_keys 里）");
      co_return co_await finish_with_reply(stream, untrusted);
    }
    auth_accept_log()->info("[{}]（{}）共用密钥对了", peer_id, peer_name);
    record_admission(state, conn, kAdmitKey, peer_id);
    remember_conn_key(state, conn, *key);
    settle_asks_for_conn(*state, conn);
    co_return co_await finish_with_reply(stream, accepted);
  }

  if (!policy.password && !policy.accept_otp) {
    co_return co_await finish_with_reply(stream, no_password);
  }
  Result<Bytes> decoded = decode_hex(proof.proof);
  const Bytes tag = decoded ? std::move(*decoded) : Bytes{};

  Guesser guesser{guess_addr_key(conn.remote_address()), std::string()};
  if (password_proved_before(*state, identity)) guesser = Guesser{std::string(), identity};
  // The wait for a guess's turn is the guesser's own doing; from here on this device works on it.
  co_await reserve_guess(*state, guesser);
  std::optional<vq::net::AdmissionExchange> checking(std::in_place, unadmitted, conn.id(),
                                                     vq::net::ExchangeWait::local);
  bool fixed = false;
  if (policy.password) {
    fixed = verify_password_mac(policy.password->key.bytes, identity, *nonce, *exported, tag);
  }
  bool temporary = false;
  if (policy.accept_otp && !otp.empty()) {
    // Derived on the pool: a stream of proofs must not hold up the runtime's workers.
    auto derive = [otp, salt, iters] { return derive_password_key(otp, salt, iters); };
    const Key32 k = co_await derive_on(state->password_pool.get(), std::move(derive));
    temporary = verify_password_mac(k, identity, *nonce, *exported, tag);
  }
  if (!fixed && temporary && !consume_otp(*state, otp)) temporary = false;
  release_guess(*state, !fixed && !temporary, guesser);
  checking.reset();

  if (!fixed && !temporary) {
    auth_accept_log()->warn("[{}]（{}）密码不对", peer_id, peer_name);
    note_auth_failure(*state, identity);
    const Reply wrong = refusal("密码不对");
    co_return co_await finish_with_reply(stream, wrong);
  }
  auth_accept_log()->info("[{}]（{}）{}对了", peer_id, peer_name, fixed ? "密码" : "一次性密码");
  clear_auth_failures(*state, identity);
  note_device_proved_password(*state, identity);
  record_admission(state, conn, fixed ? kAdmitPassword : kAdmitOtp, peer_id);
  settle_asks_for_conn(*state, conn);
  if (fixed) co_return co_await finish_with_reply(stream, accepted);
  Reply used_otp = accepted;
  used_otp.auth = "otp";
  co_return co_await finish_with_reply(stream, used_otp);
}

}  // namespace tolva
