// Fuzzes the authentication records as their readers take them from a peer's stream: the Proof a
// host reads from any peer before admission (its hexadecimal MAC, the key and signature of a key
// proof) and the Challenge a requester reads (the iteration bounds, salt and nonce). Checks: what
// reads writes a text that reads back to the same record; a decoded hexadecimal text is half its
// length and writes back to it; a challenge that passes the checks holds within its bounds. The
// key and signature of a key proof go through the verifier the host uses.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_input.hpp"
#include "tolva/core/authkeys.hpp"
#include "tolva/core/persisted.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using vq::fuzz::check;

namespace {

template <class T>
asio::awaitable<void> read_one(vq::test::MemoryStream& stream, std::optional<T>& out) {
  // The exchange reads every record with the default limit (kAuthMaxBody).
  auto got = co_await vq::msg::read_msg_max<T>(stream, vq::msg::kDefaultMaxBody);
  if (got && *got) out = std::move(**got);
}

template <class T>
void writes_back(const T& record) {
  auto written = vq::rec::to_json(record);
  check(written.has_value());
  auto again = vq::rec::from_json<T>(*written);
  check(again.has_value());
  auto rewritten = vq::rec::to_json(*again);
  check(rewritten && *rewritten == *written);
}

void hex_text(const std::string& text) {
  auto bytes = vq::msg::decode_hex(text);
  if (!bytes) return;
  check(bytes->size() * 2 == text.size());
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  check(tolva::to_hex(*bytes) == lower);
}

void proof(const vq::msg::Proof& p) {
  writes_back(p);
  hex_text(p.proof);
  if (!p.key || !p.sig) return;
  const std::string message = "LK fingerprint nonce exported";
  auto key = tolva::verify_key_signature(
      *p.key, std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()),
      *p.sig);
  if (key) check(key->size() == 32);
}

void challenge(const vq::msg::Challenge& c) {
  writes_back(c);
  auto checked = vq::msg::check_challenge(c);
  if (!checked) return;
  check(checked->iters >= vq::msg::kMinChallengeIters &&
        checked->iters <= vq::msg::kMaxChallengeIters);
  check(checked->salt.size() * 2 == c.salt.size() && checked->nonce.size() * 2 == c.nonce.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  asio::io_context io;
  vq::test::MemoryStream stream(io.get_executor(), in.rest());
  if (mode & 2) stream.set_read_chunks({std::size_t{1} + (mode >> 2)});
  if (mode & 1) {
    std::optional<vq::msg::Challenge> got;
    check(vq::test::run_task(io, read_one(stream, got), vq::test::RunUntil::idle));
    if (got) challenge(*got);
  } else {
    std::optional<vq::msg::Proof> got;
    check(vq::test::run_task(io, read_one(stream, got), vq::test::RunUntil::idle));
    if (got) proof(*got);
  }
  return 0;
}
