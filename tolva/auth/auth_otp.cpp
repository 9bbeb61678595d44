// The temporary password: made, shown, checked and replaced after each successful use.
#include "tolva/auth/auth_otp.hpp"

#include <mutex>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_exchange.hpp"

namespace tolva {

std::string otp_from_bytes(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) out.push_back(kOtpAlphabet[b % kOtpAlphabet.size()]);
  return out;
}

vq::Result<std::string> generate_otp() {
  vq::Result<Bytes> bytes = random_bytes(kOtpLength);
  if (!bytes) return bytes.error();
  return otp_from_bytes(*bytes);
}

std::string current_otp(const AuthState& state) {
  std::lock_guard lock(state.otp_mutex);
  return state.otp;
}

std::string refresh_otp(AuthState& state) {
  vq::Result<std::string> fresh = generate_otp();
  std::lock_guard lock(state.otp_mutex);
  state.otp = fresh ? std::move(*fresh) : std::string();
  return state.otp;
}

}  // namespace tolva
