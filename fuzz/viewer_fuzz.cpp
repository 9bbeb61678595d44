// Fuzzes the viewer's receive path: a scripted desktop session stream (frames of any kind and
// length: control records, video frames, audio packets) read by the receive loop until the stream
// ends, with the decode queue and the shared records it fills.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "tolva-ffi/viewer_session.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using namespace tolva::ffi;

namespace {

asio::awaitable<void> play_session(tolva::CtlStream& stream, std::span<const std::uint8_t> bytes) {
  (void)co_await vq::msg::write_all(stream, bytes);
  stream.shutdown_send();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  // Audio packets open the speaker: a server that is not there fails at once, and nothing is
  // started in its place.
  setenv("PULSE_SERVER", "unix:/nonexistent/tolva-fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io;
  auto ex = io.get_executor();
  tolva::DuplexPair pair = tolva::make_duplex(ex, ex, std::max<std::size_t>(size, 65536));
  ViewParts parts{std::make_shared<FrameSlot>(), std::make_shared<ViewerStatus>(),
                  std::make_shared<EventQueue>(), std::make_shared<RecorderSlot>(),
                  std::make_shared<std::atomic<bool>>(false)};
  auto [out, out_rx] = OutQueue::make();
  auto [decode, decode_rx] = DecodeQueue::make();
  auto pending = std::make_shared<std::atomic<std::uint64_t>>(0);

  asio::co_spawn(io, play_session(pair.server, std::span(data, size)),
                 vq::aio::LogFailure("play_session"));
  auto ended = vq::test::run_task(
      io, receive_loop(pair.client, out_rx, out, std::move(decode), pending, parts),
      vq::test::RunUntil::idle);
  // The stream ended, so the loop did too, with the reason it tells the user.
  if (!ended || *ended) __builtin_trap();
  return 0;
}
