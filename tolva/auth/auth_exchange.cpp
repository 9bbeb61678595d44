// What both sides of the authentication exchange share: labels, MACs, key proofs, key derivation.
#include "tolva/auth/auth_exchange.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>
#include <nettle/pbkdf2.h>
#include <nettle/sha2.h>

#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
using vq::Error;
using vq::IoKind;
using vq::Result;

namespace {

const std::uint8_t* bytes_of(std::string_view s) {
  return reinterpret_cast<const std::uint8_t*>(s.data());
}

void append(Bytes& out, std::span<const std::uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}

void append(Bytes& out, std::string_view part) { out.insert(out.end(), part.begin(), part.end()); }

Bytes labelled_input(std::string_view label, std::string_view fingerprint,
                     std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> exported) {
  Bytes out;
  out.reserve(label.size() + fingerprint.size() + nonce.size() + exported.size());
  append(out, label);
  append(out, fingerprint);
  append(out, nonce);
  append(out, exported);
  return out;
}

// Reads and drops whatever the peer still sends until its side ends.
asio::awaitable<void> drain(vq::net::Stream& stream) {
  std::array<std::uint8_t, 512> sink;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

Result<Key32> auth_exporter(const vq::net::Connection& conn) {
  Result<std::vector<std::uint8_t>> got = conn.export_keying_material(kAuthExporterLabel, {}, 32);
  if (!got || got->size() != 32) {
    return Error::io(IoKind::other, "拿不到这条连接的导出密钥");
  }
  Key32 out;
  std::copy(got->begin(), got->end(), out.begin());
  return out;
}

Bytes password_mac_input(std::string_view fingerprint, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> exported) {
  return labelled_input(kPasswordProofLabel, fingerprint, nonce, exported);
}

Key32 password_mac(std::span<const std::uint8_t> key, std::string_view fingerprint,
                   std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> exported) {
  const Bytes input = password_mac_input(fingerprint, nonce, exported);
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  hmac_sha256_update(&ctx, input.size(), input.data());
  Key32 out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  return out;
}

bool verify_password_mac(std::span<const std::uint8_t> key, std::string_view fingerprint,
                         std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> exported,
                         std::span<const std::uint8_t> tag) {
  const Key32 expected = password_mac(key, fingerprint, nonce, exported);
  return equal_secret(expected, tag);
}

Bytes key_proof_input(std::string_view fingerprint, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> exported) {
  return labelled_input(kKeyProofLabel, fingerprint, nonce, exported);
}

Key32 derive_password_key(std::string_view password, std::span<const std::uint8_t> salt,
                          std::uint32_t iters) {
  Key32 out;
  pbkdf2_hmac_sha256(password.size(), bytes_of(password), iters == 0 ? 1 : iters, salt.size(),
                     salt.data(), out.size(), out.data());
  return out;
}

Key32 sha256_bytes(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  Key32 out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

Key32 sha256_bytes(std::string_view bytes) {
  return sha256_bytes(std::span<const std::uint8_t>(bytes_of(bytes), bytes.size()));
}

bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  return a.empty() || memeql_sec(a.data(), b.data(), a.size()) != 0;
}

Result<Bytes> decode_hex(std::string_view text) { return vq::msg::decode_hex(text); }

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (n > 0 && gnutls_rnd(GNUTLS_RND_KEY, out.data(), n) != 0) {
    return Error::io(IoKind::other, "取不到随机数");
  }
  return out;
}

asio::awaitable<Result<void>> finish_with_reply(vq::net::Stream& stream, vq::msg::Reply reply) {
  using namespace vq::aio::race_operators;
  Result<void> written = co_await vq::msg::write_msg(stream, reply);
  if (!written) co_return written;
  stream.finish();
  // The peer finishes its side once it has what it wanted; the wait keeps this stream (and with
  // it the connection) alive until then.
  co_await (drain(stream) || vq::aio::sleep_for(std::chrono::seconds(5)));
  co_return Result<void>{};
}

}  // namespace tolva
