// Generic reply records and the records of the password exchange on a peer stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vq-net/error.hpp"
#include "vq-net/record.hpp"

namespace vq::msg {

namespace rec = ::vq::rec;

// Values of Reply::auth: what would admit a refused requester.
inline constexpr std::string_view kAuthPassword = "password";
inline constexpr std::string_view kAuthPasswordOrAsk = "password_or_ask";
inline constexpr std::string_view kAuthDenied = "denied";

// The plain reply. Readers of Resp and Reply accept each other's output.
struct Resp {
  bool ok = false;
  std::optional<std::string> why;

  static constexpr std::string_view record_name = "Resp";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("ok", &Resp::ok), rec::field("why", &Resp::why).omit_none());
  }
  bool operator==(const Resp&) const = default;
};

// The reply that can ask for credentials; `why` is always written, null when none.
struct Reply {
  bool ok = false;
  std::optional<std::string> why;
  std::optional<std::string> auth;  // one of the kAuth* values, on a refusal

  static constexpr std::string_view record_name = "Reply";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("ok", &Reply::ok), rec::field("why", &Reply::why),
                       rec::field("auth", &Reply::auth).omit_none());
  }
  bool operator==(const Reply&) const = default;
};

// Host to requester: the parameters of the host's password hash and a fresh nonce, all
// lowercase hexadecimal.
struct Challenge {
  std::string salt;
  std::uint32_t iters = 0;
  std::string nonce;

  static constexpr std::string_view record_name = "Challenge";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("salt", &Challenge::salt), rec::field("iters", &Challenge::iters),
                       rec::field("nonce", &Challenge::nonce));
  }
  bool operator==(const Challenge&) const = default;
};

// Requester to host: a password proof (`proof` alone) or a key proof (empty `proof`, Base64
// `key` and `sig`).
struct Proof {
  std::string proof;
  std::optional<std::string> key;
  std::optional<std::string> sig;

  static constexpr std::string_view record_name = "Proof";
  static constexpr auto record_fields() {
    return rec::fields(rec::field("proof", &Proof::proof),
                       rec::field("key", &Proof::key).omit_none(),
                       rec::field("sig", &Proof::sig).omit_none());
  }
  bool operator==(const Proof&) const = default;
};

// Bounds of the iteration count a requester agrees to compute: fewer would let whoever answers
// at a dialled address test guesses of the typed password offline at little cost (honest hosts
// ask 100,000 or the count of their stored hash); more would let a host burn the requester's CPU.
inline constexpr std::uint32_t kMinChallengeIters = 10'000;
inline constexpr std::uint32_t kMaxChallengeIters = 5'000'000;

// A challenge that passed the requester's checks, its texts decoded.
struct CheckedChallenge {
  std::vector<std::uint8_t> salt;
  std::uint32_t iters = 0;
  std::vector<std::uint8_t> nonce;
};

// The requester's check before it proves anything: the iteration count within bounds, then
// salt and nonce as hexadecimal of even length.
Result<CheckedChallenge> check_challenge(const Challenge& challenge);

// Pairs of hexadecimal digits (either case) to bytes: "十六进制长度不对" for an odd count,
// "不是十六进制" for any other character. Also reads the salt and key of stored password hashes.
Result<std::vector<std::uint8_t>> decode_hex(std::string_view text);

}  // namespace vq::msg

VQ_RECORD_EXTERN(vq::msg::Resp);
VQ_RECORD_EXTERN(vq::msg::Reply);
VQ_RECORD_EXTERN(vq::msg::Challenge);
VQ_RECORD_EXTERN(vq::msg::Proof);
