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

}  // namespace

Result<std::vector<std::uint8_t>> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return Error::msg("十六进制长度不对");
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    if (hi < 0) return Error::msg("不是十六进制");
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (lo < 0) return Error::msg("不是十六进制");
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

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
