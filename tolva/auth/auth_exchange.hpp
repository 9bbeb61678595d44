// The pieces of the authentication exchange that both sides share: the exporter and proof labels,
// the password MAC, the key-proof message, password key derivation, hexadecimal text and the
// final reply of an exchange.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/persisted.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// Every device must use exactly these bytes: they name the proofs and their version, and a
// change makes the two ends compute different proofs.
inline constexpr std::string_view kAuthExporterLabel = "EXPORTER-tolva-auth-v1";
inline constexpr std::string_view kPasswordProofLabel = "tolva-pass-v1";
inline constexpr std::string_view kKeyProofLabel = "tolva-keyproof-v1";
static_assert(kAuthExporterLabel.size() == 22);
static_assert(kPasswordProofLabel.size() == 13);
static_assert(kKeyProofLabel.size() == 17);

// Iteration count of every fresh password key.
inline constexpr std::uint32_t kPasswordIters = 100000;
// Every record of the exchange is read with this body limit.
inline constexpr std::size_t kAuthMaxBody = 65536;

// 32 bytes of the connection's TLS exporter under kAuthExporterLabel and an empty context; both
// ends of one connection get the same bytes. "拿不到这条连接的导出密钥" when it cannot export.
vq::Result<Key32> auth_exporter(const vq::net::Connection& conn);

// LP ‖ F ‖ N ‖ E, each part with whatever length it has.
Bytes password_mac_input(std::string_view fingerprint, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> exported);
Key32 password_mac(std::span<const std::uint8_t> key, std::string_view fingerprint,
                   std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> exported);
// Constant time over the tag; a tag of another length is unequal.
bool verify_password_mac(std::span<const std::uint8_t> key, std::string_view fingerprint,
                         std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> exported, std::span<const std::uint8_t> tag);
// LK ‖ F ‖ N ‖ E: what a key proof signs.
Bytes key_proof_input(std::string_view fingerprint, std::span<const std::uint8_t> nonce,
                      std::span<const std::uint8_t> exported);

// PBKDF2-HMAC-SHA256 over the password's bytes, 32 bytes out; 0 iterations count as 1.
// Costly: callers run it on the blocking pool (run_blocking).
Key32 derive_password_key(std::string_view password, std::span<const std::uint8_t> salt,
                          std::uint32_t iters);

Key32 sha256_bytes(std::span<const std::uint8_t> bytes);
Key32 sha256_bytes(std::string_view bytes);

// Constant-time equality of two byte strings of the same length; unequal lengths are unequal.
bool equal_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// "十六进制长度不对" for an odd length, "不是十六进制" for any other character.
vq::Result<Bytes> decode_hex(std::string_view text);

// n bytes of the system's secure random source; "取不到随机数" when it fails.
vq::Result<Bytes> random_bytes(std::size_t n);

// Writes the last reply of an exchange, finishes the stream and waits at most 5 s for the peer's
// side to end, so that the reply is not cut by the stream going away. Only the write can fail.
boost::asio::awaitable<vq::Result<void>> finish_with_reply(vq::net::Stream& stream,
                                                           vq::msg::Reply reply);

}  // namespace tolva
