// Generic reply records, the password exchange records and the requester's challenge check.
#include "vq-net/msg_reply.hpp"

#include <string>
#include <utility>

#include "vq-net/record_impl.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::Resp);
VQ_RECORD_INSTANTIATE(vq::msg::Reply);
VQ_RECORD_INSTANTIATE(vq::msg::Challenge);
VQ_RECORD_INSTANTIATE(vq::msg::Proof);

namespace vq::msg {
namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names a bad digit as peers name it in their messages: the byte as the code point of the same
// value, quoted with the escapes of Rust's char debug form ('g', '\n', '\u{80}', 'é').
std::string quoted_char(unsigned char c) {
  std::string out = "'";
  switch (c) {
    case '\0':
      out += "\\0";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\'':
      out += "\\'";
      break;
    case '\\':
      out += "\\\\";
      break;
    default:
      if (c < 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0xad) {
        static constexpr char kDigits[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 0x10) out += kDigits[c >> 4];
        out += kDigits[c & 0xf];
        out += '}';
      } else if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Latin-1 code point as UTF-8.
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
  }
  out += '\'';
  return out;
}

Error bad_digit(std::string_view text, std::size_t pos) {
  return Error::msg("Invalid character " + quoted_char(static_cast<unsigned char>(text[pos])) +
                    " at position " + std::to_string(pos));
}

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error::msg("十六进制长度不对");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) return bad_digit(text, i);
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return bad_digit(text, i + 1);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace

Result<CheckedChallenge> check_challenge(const Challenge& challenge) {
  if (challenge.iters < kMinChallengeIters || challenge.iters > kMaxChallengeIters) {
    return Error::msg("对方要的迭代次数不对：" + std::to_string(challenge.iters));
  }
  CheckedChallenge out;
  out.iters = challenge.iters;
  auto salt = decode_hex(challenge.salt);
  if (!salt) return salt.error();
  out.salt = std::move(*salt);
  auto nonce = decode_hex(challenge.nonce);
  if (!nonce) return nonce.error();
  out.nonce = std::move(*nonce);
  return out;
}

}  // namespace vq::msg
