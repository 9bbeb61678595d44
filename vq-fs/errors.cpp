// Error numbers of the remote file system.
#include "vq-fs/errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace vq::fs {

namespace {

// Every number a reply may carry; the client maps no other.
constexpr std::array<int, 30> kListed{1,  2,  4,  5,  6,  9,  11, 12, 13, 16, 17, 18, 20, 21,  22,
                                      26, 27, 28, 29, 30, 31, 32, 35, 36, 38, 39, 40, 95, 110, 122};

// "... (os error 13)" as vq::msg::io_error writes it.
std::optional<int> os_error_in(std::string_view message) {
  constexpr std::string_view kOpen = "(os error ";
  if (message.empty() || message.back() != ')') return std::nullopt;
  // The last occurrence counts: "x (os error 2): y (os error 13)" yields 13.
  const std::size_t at = message.rfind(kOpen);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits =
      message.substr(at + kOpen.size(), message.size() - 1 - at - kOpen.size());
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The digits must fill the whole space up to the parenthesis, so "13a", an empty number or one
  // too large for int counts as no number.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// 0 is not listed either and becomes 5, so this is for failures only.
std::int32_t reply_errno(int err) {
  return std::find(kListed.begin(), kListed.end(), err) != kListed.end() ? err : 5;
}

std::int32_t kind_errno(IoKind kind) {
  switch (kind) {
    case IoKind::not_found:
      return 2;
    case IoKind::permission_denied:
      return 13;
    case IoKind::broken_pipe:
      return 32;
    case IoKind::not_a_directory:
      return 20;
    case IoKind::invalid_input:
    case IoKind::invalid_data:
      return 22;
    case IoKind::timed_out:
      return 110;
    case IoKind::none:
    case IoKind::unexpected_eof:
    case IoKind::write_zero:
    case IoKind::connection_reset:
    case IoKind::other:
      return 5;
  }
  // Reached only by a value outside the enumerators; the switch has no default, which lets a
  // compiler warn about an unhandled new kind.
  return 5;
}

std::int32_t io_error_errno(const Error& error) {
  const std::error_code& code = error.code();
  // Only these two categories hold errno values here; another category's number could match a
  // listed one by chance.
  if (code &&
      (code.category() == std::system_category() || code.category() == std::generic_category())) {
    return reply_errno(code.value());
  }
  // The outermost message with a number wins, even if reply_errno then reduces it to 5; causes
  // below it are not consulted.
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (std::optional<int> n = os_error_in(e->message())) return reply_errno(*n);
  }
  return kind_errno(error.kind());
}

}  // namespace vq::fs
