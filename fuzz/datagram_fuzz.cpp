// Fuzzes the datagram side of a peer connection: the channel demultiplexer with its replay window
// (plain and numbered forms, short, replayed) and the stream-ID router that hands the audio
// channel's datagrams to the sessions that registered their IDs (short, unknown IDs, full queues).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "fuzz/fuzz_input.hpp"
#include "tolva/desktop/desktop_sid.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace asio = boost::asio;
using namespace vq::net;
using vq::fuzz::check;

namespace {

// Reads one session's payloads until its subscription ends.
asio::awaitable<void> drain(tolva::SidSubscription& sub, std::size_t& got) {
  while (auto payload = co_await sub.receive()) ++got;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vq::fuzz::FuzzInput in(data, size);
  asio::io_context io;
  auto ex = io.get_executor();
  auto channel = std::make_shared<ChannelSubscription>(ex);
  auto router = tolva::start_sid_router(ex, channel);
  // Two sessions; the input may register a third ID, or take over one of the two.
  std::vector<tolva::SidSubscription> subs;
  subs.push_back(tolva::subscribe_sid(router, ex, 1));
  subs.push_back(tolva::subscribe_sid(router, ex, 0x8000'0001));
  subs.push_back(tolva::subscribe_sid(router, ex, in.u32()));
  std::vector<std::size_t> got(subs.size());
  for (std::size_t i = 0; i < subs.size(); ++i) {
    asio::co_spawn(io, drain(subs[i], got[i]), vq::aio::LogFailure("drain"));
  }

  ReceiveWindow window;
  std::size_t offered = 0;
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const auto datagram = in.piece();
    const ReceiveWindow before = window;
    auto parsed = accept_datagram(window, datagram);
    if (!datagram.empty()) {
      const bool numbered = (datagram[0] & kNumberedBit) != 0;
      if (!numbered || datagram.size() < kNumberedHeaderLen) {
        check(parsed.has_value() == !numbered);
      }
    }
    if (parsed && parsed->seq) {
      // The same datagram again is a replay.
      ReceiveWindow replay = window;
      check(!accept_datagram(replay, datagram));
    } else if (!parsed) {
      check(window.highest() == before.highest());
    }
    if (parsed && parsed->channel == tolva::kSidDatagramKind) {
      if (channel->offer(
              std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()))) {
        ++offered;
      }
    }
    // Let the pump and the sessions run now and then, so that queues fill and empty.
    if (op & 1) vq::test::run_ready(io);
  }
  vq::test::run_ready(io);
  channel->end();
  vq::test::run_ready(io);
  // Taking each ID over ends the sessions' subscriptions, so their readers finish.
  std::vector<tolva::SidSubscription> later;
  for (const auto& sub : subs) later.push_back(tolva::subscribe_sid(router, ex, sub.id()));
  vq::test::run_ready(io);
  std::size_t total = 0;
  for (std::size_t n : got) total += n;
  check(total <= offered);
  later.clear();
  subs.clear();
  vq::test::run_ready(io);
  return 0;
}
