// Desktop-session audio datagrams routed by stream ID over a real loopback QUIC connection.
#include "tolva/desktop/desktop_sid.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tolva/tests/loopback_pair.hpp"
#include "vq-asio/race.hpp"

namespace tolva {
namespace {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using namespace std::chrono_literals;
using test::LoopbackPair;
using test::sleep_for;
using vq::net::PeerConn;
using Bytes = std::vector<std::uint8_t>;

// Stream ID big-endian, then the payload.
Bytes sid_datagram(std::uint32_t id, std::string_view payload) {
  Bytes out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(id >> (24 - 8 * i));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// What one receive gave: a payload, the end, or nothing within the limit.
struct Got {
  bool timed_out = false;
  std::optional<Bytes> payload;
};

asio::awaitable<Got> next(SidSubscription& sub, std::chrono::milliseconds wait) {
  asio::steady_timer limit(co_await asio::this_coro::executor, wait);
  auto r = co_await (sub.receive() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return Got{true, std::nullopt};
  co_return Got{false, std::get<0>(std::move(r))};
}

// The payload as text; "<end>" or "<nothing>" otherwise.
asio::awaitable<std::string> next_text(SidSubscription& sub, std::chrono::milliseconds wait = 5s) {
  Got got = co_await next(sub, wait);
  if (got.timed_out) co_return "<nothing>";
  if (!got.payload) co_return "<end>";
  co_return std::string(got.payload->begin(), got.payload->end());
}

class DesktopSidTest : public LoopbackPair {
 protected:
  // The host's handle (sends) and the viewer's handle (receives) of one fresh connection.
  struct Ends {
    std::shared_ptr<PeerConn> host;
    std::shared_ptr<PeerConn> viewer;
  };

  asio::awaitable<Ends> ends() {
    Conns c = co_await connect();
    auto host = std::make_shared<PeerConn>(vq::msg::PeerInfo{"viewer", "笔记本", "", {}},
                                           std::nullopt, c.out, 0, true);
    auto viewer = std::make_shared<PeerConn>(vq::msg::PeerInfo{"host", "书房", "", {}},
                                             std::nullopt, c.in, 0, false);
    co_return Ends{host, viewer};
  }

  static void send(PeerConn& host, const Bytes& payload) {
    EXPECT_TRUE(host.send_channel_datagram(kSidDatagramKind, payload));
  }

  SidRouters routers_;
};

TEST_F(DesktopSidTest, EachSessionGetsOnlyItsOwnPayloads) {
  run([&]() -> asio::awaitable<void> {
    Ends e = co_await ends();
    // The high bit set tells a big-endian reading from a little-endian one.
    constexpr std::uint32_t kA = 0x80000001;
    constexpr std::uint32_t kB = 0x00000011;
    SidSubscription a = subscribe_sid_datagrams(routers_, e.viewer, kA);
    SidSubscription b = subscribe_sid_datagrams(routers_, e.viewer, kB);

    struct Case {
      Bytes datagram;
      const char* to;  // "a", "b" or nullptr: dropped
      std::string payload;
    };
    const Case cases[] = {
        {sid_datagram(kA, "a1"), "a", "a1"},
        {sid_datagram(kB, "b1"), "b", "b1"},
        {Bytes{0x80, 0x00, 0x00}, nullptr, ""},        // shorter than an ID
        {Bytes{}, nullptr, ""},                        // empty
        {sid_datagram(0x01000080, "x"), nullptr, ""},  // kA's bytes reversed: unknown
        {sid_datagram(7, "unknown"), nullptr, ""},
        {sid_datagram(kA, ""), "a", ""},  // an ID alone carries an empty payload
        {sid_datagram(kB, std::string(1000, 'z')), "b", std::string(1000, 'z')},
        {sid_datagram(kA, "a2"), "a", "a2"},
    };
    for (const Case& c : cases) send(*e.host, c.datagram);
    // Markers last: whatever was dropped would show up before them.
    send(*e.host, sid_datagram(kA, "end-a"));
    send(*e.host, sid_datagram(kB, "end-b"));

    std::vector<std::string> want_a, want_b, got_a, got_b;
    for (const Case& c : cases) {
      if (c.to == nullptr) continue;
      (std::string(c.to) == "a" ? want_a : want_b).push_back(c.payload);
    }
    want_a.push_back("end-a");
    want_b.push_back("end-b");
    for (std::size_t i = 0; i < want_a.size(); ++i) got_a.push_back(co_await next_text(a));
    for (std::size_t i = 0; i < want_b.size(); ++i) got_b.push_back(co_await next_text(b));
    EXPECT_EQ(got_a, want_a);
    EXPECT_EQ(got_b, want_b);
  });
}

TEST_F(DesktopSidTest, SameIdOnTwoConnectionsStaysApart) {
  run([&]() -> asio::awaitable<void> {
    Ends one = co_await ends();
    Ends two = co_await ends();
    SidSubscription on_one = subscribe_sid_datagrams(routers_, one.viewer, 42);
    SidSubscription on_two = subscribe_sid_datagrams(routers_, two.viewer, 42);
    send(*one.host, sid_datagram(42, "one"));
    send(*two.host, sid_datagram(42, "two"));
    EXPECT_EQ(co_await next_text(on_one), "one");
    EXPECT_EQ(co_await next_text(on_two), "two");
    send(*two.host, sid_datagram(42, "two again"));
    send(*one.host, sid_datagram(42, "one again"));
    EXPECT_EQ(co_await next_text(on_one), "one again");
    EXPECT_EQ(co_await next_text(on_two), "two again");
  });
}

TEST_F(DesktopSidTest, RegisteringAnIdAgainEndsTheEarlierAfterWhatItHeld) {
  run([&]() -> asio::awaitable<void> {
    Ends e = co_await ends();
    SidSubscription first = subscribe_sid_datagrams(routers_, e.viewer, 9);
    SidSubscription other = subscribe_sid_datagrams(routers_, e.viewer, 10);
    send(*e.host, sid_datagram(9, "held"));
    send(*e.host, sid_datagram(10, "sync"));
    // The router handles datagrams in order: "held" is queued once "sync" has arrived.
    CO_ASSERT(co_await next_text(other) == "sync");

    SidSubscription second = subscribe_sid_datagrams(routers_, e.viewer, 9);
    EXPECT_EQ(co_await next_text(first), "held");
    EXPECT_EQ(co_await next_text(first), "<end>");
    EXPECT_EQ(co_await next_text(first), "<end>");
    send(*e.host, sid_datagram(9, "new"));
    EXPECT_EQ(co_await next_text(second), "new");
  });
}

TEST_F(DesktopSidTest, DroppedSubscriptionFreesItsIdForANewOne) {
  run([&]() -> asio::awaitable<void> {
    Ends e = co_await ends();
    SidSubscription other = subscribe_sid_datagrams(routers_, e.viewer, 2);
    {
      SidSubscription gone = subscribe_sid_datagrams(routers_, e.viewer, 1);
      send(*e.host, sid_datagram(1, "before"));
      EXPECT_EQ(co_await next_text(gone), "before");
    }
    send(*e.host, sid_datagram(1, "lost"));
    send(*e.host, sid_datagram(2, "sync"));
    CO_ASSERT(co_await next_text(other) == "sync");

    SidSubscription again = subscribe_sid_datagrams(routers_, e.viewer, 1);
    send(*e.host, sid_datagram(1, "after"));
    EXPECT_EQ(co_await next_text(again), "after");
  });
}

TEST_F(DesktopSidTest, FullQueueDropsWhatDoesNotFit) {
  run([&]() -> asio::awaitable<void> {
    Ends e = co_await ends();
    SidSubscription slow = subscribe_sid_datagrams(routers_, e.viewer, 5);
    SidSubscription other = subscribe_sid_datagrams(routers_, e.viewer, 6);
    const std::size_t sent = kSidQueueCapacity + 6;
    for (std::size_t i = 0; i < sent; ++i) send(*e.host, sid_datagram(5, std::to_string(i)));
    send(*e.host, sid_datagram(6, "sync"));
    CO_ASSERT(co_await next_text(other) == "sync");

    for (std::size_t i = 0; i < kSidQueueCapacity; ++i) {
      const std::string got = co_await next_text(slow);
      EXPECT_EQ(got, std::to_string(i));
    }
    send(*e.host, sid_datagram(5, "room again"));
    EXPECT_EQ(co_await next_text(slow), "room again");
  });
}

TEST_F(DesktopSidTest, RouterGoesWithItsConnectionAndLastSubscription) {
  run([&]() -> asio::awaitable<void> {
    const std::size_t before = live_sid_routers(routers_);
    Ends e = co_await ends();
    std::optional<SidSubscription> a = subscribe_sid_datagrams(routers_, e.viewer, 1);
    std::optional<SidSubscription> b = subscribe_sid_datagrams(routers_, e.viewer, 2);
    EXPECT_EQ(live_sid_routers(routers_), before + 1);  // one per connection

    e.host->main().close(0, "bye");
    co_await e.viewer->main().closed();
    // A subscription outlives the connection; the router stays while one is held.
    a.reset();
    EXPECT_EQ(live_sid_routers(routers_), before + 1);
    EXPECT_EQ(co_await next_text(*b, 300ms), "<nothing>");

    b.reset();
    for (int i = 0; i < 500 && live_sid_routers(routers_) != before; ++i) co_await sleep_for(10ms);
    EXPECT_EQ(live_sid_routers(routers_), before);
  });
}

}  // namespace
}  // namespace tolva
