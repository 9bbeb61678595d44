// The temporary password: six characters that the local user hands out for one connection; it is
// replaced after every successful use.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vq-net/error.hpp"

namespace tolva {

struct AuthState;

// Digits 2–9 and letters without i, l, o, I and O, in this order.
inline constexpr std::string_view kOtpAlphabet =
    "23456789abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
static_assert(kOtpAlphabet.size() == 55);
inline constexpr std::size_t kOtpLength = 6;

// Each byte b gives the character at b mod 55.
std::string otp_from_bytes(std::span<const std::uint8_t> bytes);
// Six bytes of the secure random source; "取不到随机数" when it fails (never a weaker value).
vq::Result<std::string> generate_otp();

// Empty when no temporary password could be made.
std::string current_otp(const AuthState& state);
// A new password in place of the current one, returned; empty (none accepted) when the random
// source fails, so that a used password never stays valid.
std::string refresh_otp(AuthState& state);

}  // namespace tolva
