// Fuzzes what a relay or a proxy sends down a relay link: the 16-bit link frames, read until the
// stream ends or a bad length stops them, and the HTTP CONNECT reply read byte by byte.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "fuzz/fuzz_input.hpp"
#include "vq-net/relay2.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using namespace vq::net;
using vq::fuzz::check;

namespace {

asio::awaitable<void> read_frames(vq::test::MemoryStream& stream,
                                  std::vector<std::uint8_t>& rewritten) {
  for (;;) {
    auto frame = co_await read_link_frame(stream);
    if (!frame) co_return;
    check(!frame->empty() && frame->size() <= kMaxLinkFrame);
    append_link_frame(rewritten, *frame);
  }
}

asio::awaitable<void> read_reply(vq::test::MemoryStream& stream, std::optional<std::string>& out) {
  auto reply = co_await read_connect_reply(stream);
  if (reply) out = std::move(*reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  const std::uint8_t mode = in.byte();
  const auto bytes = in.rest();
  asio::io_context io;
  vq::test::MemoryStream stream(io.get_executor(), bytes);
  if (mode & 1) {
    // Odd read sizes split frames at every place.
    stream.set_read_chunks({std::size_t{1} + (mode >> 1)});
  }

  if (mode & 0x80) {
    std::optional<std::string> reply;
    check(vq::test::run_task(io, read_reply(stream, reply), vq::test::RunUntil::idle));
    if (reply) {
      check(reply->ends_with("\r\n\r\n") && reply->size() <= kMaxLinkFrame);
      check(vq::fuzz::FuzzInput::text(bytes).starts_with(*reply));
      (void)check_connect_reply("relay.example", *reply);
    }
    (void)check_connect_reply("relay.example", vq::fuzz::FuzzInput::text(bytes));
    return 0;
  }

  // Frames that read write back to the bytes they came from.
  std::vector<std::uint8_t> rewritten;
  check(vq::test::run_task(io, read_frames(stream, rewritten), vq::test::RunUntil::idle));
  check(rewritten.size() <= bytes.size() &&
        std::equal(rewritten.begin(), rewritten.end(), bytes.begin()));
  return 0;
}
