// The VPN tunnel pump between two in-memory TUN devices over a real loopback QUIC connection,
// and the asking host's tunnel tasks.
#include "tolva/vpn/vpn_pump.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tolva/tests/loopback_pair.hpp"
#include "tolva/vpn/exit_node.hpp"
#include "tolva/vpn/tun_device.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace tolva {
namespace {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using namespace std::chrono_literals;
using test::LoopbackPair;
using test::must;
using test::pattern;
using test::sleep_for;
using vq::net::PeerConn;
using vq::net::Stream;
using Bytes = std::vector<std::uint8_t>;

// Whether a line of the log holds the level's name and ends with the text.
bool logged(const vq::test::LogCapture& logs, std::string_view level, std::string_view text) {
  std::istringstream lines(logs.text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(level) != std::string::npos && line.ends_with(text)) return true;
  }
  return false;
}

// The next packet the device handed to the system, or none within the limit.
asio::awaitable<std::optional<Bytes>> delivered(MemoryTunSystem& system,
                                                std::chrono::milliseconds wait = 5s) {
  asio::steady_timer limit(co_await asio::this_coro::executor, wait);
  auto r = co_await (system.delivered() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(r));
}

// True when the device was closed within the limit.
asio::awaitable<bool> closed_within(MemoryTunSystem& system, std::chrono::seconds wait = 10s) {
  asio::steady_timer limit(co_await asio::this_coro::executor, wait);
  auto r = co_await (system.wait_closed() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

// One side of a tunnel as the accepting host runs it: the pump, then the stream is dropped.
asio::awaitable<void> serve_side(std::shared_ptr<Stream> stream, std::unique_ptr<TunDevice> device,
                                 std::shared_ptr<PeerConn> conn) {
  co_await vpn_tunnel_pump(*stream, std::move(device), std::move(conn));
}

class VpnPumpTest : public LoopbackPair {
 protected:
  // Both ends of one tunnel. The asker's stream is shared with the test so that it can finish,
  // reset or flood it; the host's stream belongs to its pump task alone.
  struct Tunnel {
    std::shared_ptr<PeerConn> asker;  // the asker's handle of the host
    std::shared_ptr<PeerConn> host;   // the host's handle of the asker
    std::shared_ptr<Stream> asker_stream;
    std::shared_ptr<MemoryTunSystem> asker_system;
    std::shared_ptr<MemoryTunSystem> host_system;
  };

  // A connection, the tunnel's stream with a request and an answer on it, and the two pumps.
  asio::awaitable<Tunnel> tunnel(std::size_t host_capacity = 64, std::size_t asker_capacity = 64) {
    auto ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    Tunnel t;
    t.asker = std::make_shared<PeerConn>(vq::msg::PeerInfo{"host-pc", "书房", "", {}}, std::nullopt,
                                         c.out, 0, true);
    t.host = std::make_shared<PeerConn>(vq::msg::PeerInfo{"asker-pc", "笔记本", "", {}},
                                        std::nullopt, c.in, 0, false);
    t.asker_stream = std::make_shared<Stream>(must(co_await c.out.open_bi()));
    std::array<std::uint8_t, 3> hello{'v', 'p', 'n'};
    co_await asio::async_write(*t.asker_stream, asio::buffer(hello), asio::use_awaitable);
    auto host_stream = std::make_shared<Stream>(must(co_await c.in.accept_bi()));
    co_await asio::async_read(*host_stream, asio::buffer(hello), asio::use_awaitable);

    MemoryTun asker_tun = make_memory_tun(ex, "tun-asker", asker_capacity);
    MemoryTun host_tun = make_memory_tun(ex, "tun-host", host_capacity);
    t.asker_system = asker_tun.system;
    t.host_system = host_tun.system;
    asio::co_spawn(ex, serve_side(host_stream, std::move(host_tun.device), t.host), asio::detached);
    asio::co_spawn(ex, serve_side(t.asker_stream, std::move(asker_tun.device), t.asker),
                   asio::detached);
    co_return t;
  }
};

TEST_F(VpnPumpTest, PacketsCrossBothWays) {
  run([&]() -> asio::awaitable<void> {
    Tunnel t = co_await tunnel();
    const std::size_t sizes[] = {1, 20, 60, 1000};
    std::uint32_t seed = 1;
    for (std::size_t n : sizes) {
      SCOPED_TRACE(n);
      const Bytes up = pattern(n, seed++);
      const Bytes down = pattern(n, seed++);
      CO_ASSERT(t.asker_system->send(up));
      std::optional<Bytes> at_host = co_await delivered(*t.host_system);
      EXPECT_EQ(at_host, up);
      CO_ASSERT(t.host_system->send(down));
      std::optional<Bytes> at_asker = co_await delivered(*t.asker_system);
      EXPECT_EQ(at_asker, down);
    }
  });
}

// Packets that wait in the device together are read and sent as one batch: a batch longer than
// the pump's send runs, with a cut packet in its middle, arrives whole and in order.
TEST_F(VpnPumpTest, ABurstCrossesInOrder) {
  run([&]() -> asio::awaitable<void> {
    Tunnel t = co_await tunnel(256, 256);
    std::vector<Bytes> sent;
    for (std::uint32_t i = 0; i < 200; ++i) {
      if (i == 100) CO_ASSERT(t.asker_system->send(pattern(3000, 999)));
      sent.push_back(pattern(900 + i, i));
      CO_ASSERT(t.asker_system->send(sent.back()));
    }
    for (const Bytes& want : sent) {
      std::optional<Bytes> got = co_await delivered(*t.host_system);
      CO_ASSERT(got.has_value());
      EXPECT_EQ(*got, want);
    }
  });
}

// On the wire a packet goes once, as a plain datagram of kind 1 on the main connection: no
// number (no replay window shared with other channels), no copy on a backup connection. The
// exit node's packets go the same way.
TEST_F(VpnPumpTest, PacketsLeavePlainOnTheMainConnectionOnly) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Conns main = co_await connect();
    Conns backup = co_await connect();
    auto asker = std::make_shared<PeerConn>(vq::msg::PeerInfo{"host-pc", "书房", "", {}},
                                            std::nullopt, main.out, 0, true);
    asker->attach_backup_conn(backup.out);
    auto stream = std::make_shared<Stream>(must(co_await main.out.open_bi()));
    MemoryTun tun = make_memory_tun(ex, "tun-asker", 64);
    std::shared_ptr<MemoryTunSystem> system = tun.system;
    asio::co_spawn(ex, serve_side(stream, std::move(tun.device), asker), asio::detached);
    auto plain = [](const Bytes& packet) {
      Bytes out{kVpnDatagramKind};
      out.insert(out.end(), packet.begin(), packet.end());
      return out;
    };

    const Bytes packet = pattern(100, 7);
    CO_ASSERT(system->send(packet));
    EXPECT_EQ(must(co_await main.in.read_datagram()), plain(packet));
    const Bytes from_exit = pattern(60, 8);
    exit_packet_sink(ex, asker)(from_exit);
    EXPECT_EQ(must(co_await main.in.read_datagram()), plain(from_exit));

    // A numbered datagram goes on both connections: on the backup it is the first to arrive.
    const Bytes mark{0xAA};
    CO_ASSERT(asker->send_channel_datagram(5, mark));
    const Bytes numbered = vq::net::numbered_datagram(5, 0, mark);
    EXPECT_EQ(must(co_await main.in.read_datagram()), numbered);
    EXPECT_EQ(must(co_await backup.in.read_datagram()), numbered);
    main.out.close(0, "done");
    EXPECT_TRUE(co_await closed_within(*system));
  });
}

TEST_F(VpnPumpTest, WhatCannotCrossIsDroppedAndTheTunnelGoesOn) {
  vq::test::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    Tunnel t = co_await tunnel(1);
    // Larger than the read buffer: cut to 2048 bytes, which no datagram carries.
    CO_ASSERT(t.asker_system->send(pattern(3000, 1)));
    // An empty datagram from the peer is no packet.
    EXPECT_TRUE(t.asker->send_channel_datagram(kVpnDatagramKind, Bytes{}));
    const Bytes fine = pattern(40, 2);
    CO_ASSERT(t.asker_system->send(fine));
    std::optional<Bytes> got = co_await delivered(*t.host_system);
    EXPECT_EQ(got, fine);

    // The host's device holds one packet: the rest find no room while nobody reads.
    for (std::uint32_t i = 10; i < 13; ++i) CO_ASSERT(t.asker_system->send(pattern(50, i)));
    co_await sleep_for(300ms);  // lets all three reach the device
    got = co_await delivered(*t.host_system);
    EXPECT_EQ(got, pattern(50, 10));
    const Bytes later = pattern(50, 20);
    CO_ASSERT(t.asker_system->send(later));
    got = co_await delivered(*t.host_system);
    EXPECT_EQ(got, later);

    EXPECT_FALSE(t.asker_system->closed());
    EXPECT_FALSE(t.host_system->closed());
  });
  EXPECT_EQ(logs.text().find("VPN："), std::string::npos) << logs.text();
}

// How a tunnel is ended; both pumps must end and close their devices.
enum class Ending { finish, reset, flood, close_conn, host_device_gone, asker_device_gone };

class VpnEndTest : public VpnPumpTest, public ::testing::WithParamInterface<Ending> {};

TEST_P(VpnEndTest, EitherEndEndsBothPumps) {
  vq::test::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    Tunnel t = co_await tunnel();
    const Bytes first = pattern(30, 1);
    CO_ASSERT(t.asker_system->send(first));
    std::optional<Bytes> got = co_await delivered(*t.host_system);
    CO_ASSERT(got == first);

    switch (GetParam()) {
      case Ending::finish:
        t.asker_stream->finish();
        break;
      case Ending::reset:
        t.asker_stream->reset(7);
        break;
      case Ending::flood: {
        // Exactly the limit is still a live tunnel; one byte more ends it.
        const Bytes limit(kStreamEndLimit, 0);
        co_await asio::async_write(*t.asker_stream, asio::buffer(limit), asio::use_awaitable);
        const Bytes second = pattern(30, 2);
        CO_ASSERT(t.asker_system->send(second));
        got = co_await delivered(*t.host_system);
        CO_ASSERT(got == second);
        const Bytes one(1, 0);
        co_await asio::async_write(*t.asker_stream, asio::buffer(one), asio::use_awaitable);
        break;
      }
      case Ending::close_conn:
        t.asker->main().close(0, "bye");
        break;
      case Ending::host_device_gone:
        t.host_system->remove();
        break;
      case Ending::asker_device_gone:
        t.asker_system->remove();
        CO_ASSERT(co_await closed_within(*t.asker_system));
        // The asker's task ends and drops its stream.
        t.asker_stream.reset();
        break;
    }
    EXPECT_TRUE(co_await closed_within(*t.host_system));
    EXPECT_TRUE(co_await closed_within(*t.asker_system));
  });
  const bool warned_host =
      logged(logs, "warn", "[asker-pc] VPN：读网卡 tun-host：网卡没了，拆隧道");
  const bool warned_asker =
      logged(logs, "warn", "[host-pc] VPN：读网卡 tun-asker：网卡没了，拆隧道");
  EXPECT_EQ(warned_host, GetParam() == Ending::host_device_gone) << logs.text();
  EXPECT_EQ(warned_asker, GetParam() == Ending::asker_device_gone) << logs.text();
}

INSTANTIATE_TEST_SUITE_P(Endings, VpnEndTest,
                         ::testing::Values(Ending::finish, Ending::reset, Ending::flood,
                                           Ending::close_conn, Ending::host_device_gone,
                                           Ending::asker_device_gone));

// ---- the asking host's tunnel tasks ------------------------------------------------------------

class VpnTaskTest : public VpnPumpTest {
 protected:
  // An outgoing tunnel to a host whose pump runs in a task of the test; `peer` names it.
  struct Outgoing {
    std::uint64_t generation = 0;
    std::shared_ptr<MemoryTunSystem> system;       // the asker's device
    std::shared_ptr<MemoryTunSystem> host_system;  // the host's device
  };

  asio::awaitable<Outgoing> outgoing(const std::string& peer) {
    auto ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    auto asker = std::make_shared<PeerConn>(vq::msg::PeerInfo{peer, "书房", "", {}}, std::nullopt,
                                            c.out, 0, true);
    auto host = std::make_shared<PeerConn>(vq::msg::PeerInfo{"asker-pc", "笔记本", "", {}},
                                           std::nullopt, c.in, 0, false);
    Stream rx = must(co_await c.out.open_bi());
    std::array<std::uint8_t, 3> hello{'v', 'p', 'n'};
    co_await asio::async_write(rx, asio::buffer(hello), asio::use_awaitable);
    auto host_stream = std::make_shared<Stream>(must(co_await c.in.accept_bi()));
    co_await asio::async_read(*host_stream, asio::buffer(hello), asio::use_awaitable);

    MemoryTun mine = make_memory_tun(ex, "tun-" + peer, 64);
    MemoryTun theirs = make_memory_tun(ex, "tun-host", 64);
    Outgoing out;
    out.system = mine.system;
    out.host_system = theirs.system;
    asio::co_spawn(ex, serve_side(host_stream, std::move(theirs.device), host), asio::detached);
    out.generation =
        start_outgoing_tunnel(tunnels_, ex, std::move(rx), std::move(mine.device), asker, peer);
    co_return out;
  }

  // Moves a packet each way, so the tunnel is known to run.
  asio::awaitable<bool> carries(const Outgoing& o) {
    const Bytes up = pattern(20, 1);
    const Bytes down = pattern(20, 2);
    if (!o.system->send(up)) co_return false;
    std::optional<Bytes> at_host = co_await delivered(*o.host_system);
    if (!o.host_system->send(down)) co_return false;
    std::optional<Bytes> at_asker = co_await delivered(*o.system);
    co_return at_host == up&& at_asker == down;
  }

  std::shared_ptr<VpnTunnelTable> tunnels_ = std::make_shared<VpnTunnelTable>();
};

TEST_F(VpnTaskTest, TunnelThatEndsByItselfLogsAndLeavesTheTable) {
  vq::test::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    Outgoing o = co_await outgoing("peer-a");
    EXPECT_EQ(tunnels_->generation_of("peer-a"), o.generation);
    CO_ASSERT(co_await carries(o));
    o.host_system->remove();  // the host's pump ends and drops the stream
    CO_ASSERT(co_await closed_within(*o.system));
    for (int i = 0; i < 500 && tunnels_->generation_of("peer-a"); ++i) {
      co_await sleep_for(10ms);
    }
    EXPECT_EQ(tunnels_->generation_of("peer-a"), std::nullopt);
  });
  EXPECT_TRUE(logged(logs, "info", "VPN 到 peer-a 拆了")) << logs.text();
}

TEST_F(VpnTaskTest, OlderTunnelEndingLeavesTheNewerEntry) {
  vq::test::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    Outgoing old = co_await outgoing("peer-b");
    // A newer tunnel took the peer's entry while the old task still runs.
    // The executor first: GCC 12 destroys a temporary twice in a full-expression under co_await.
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto newer = std::make_shared<vq::aio::Task<>>(
        vq::aio::Task<>::spawn(ex, sleep_for(std::chrono::milliseconds(1))));
    const std::uint64_t newer_generation = old.generation + 1000;
    std::optional<VpnTunnelTable::Entry> replaced =
        tunnels_->insert("peer-b", VpnTunnelTable::Entry{newer_generation, newer});
    CO_ASSERT(replaced.has_value());
    EXPECT_EQ(replaced->generation, old.generation);

    old.host_system->remove();
    CO_ASSERT(co_await closed_within(*old.system));
    for (int i = 0; i < 500 && !logged(logs, "info", "VPN 到 peer-b 拆了"); ++i) {
      co_await sleep_for(10ms);
    }
    EXPECT_EQ(tunnels_->generation_of("peer-b"), newer_generation);
    tunnels_->remove("peer-b");
  });
  EXPECT_TRUE(logged(logs, "info", "VPN 到 peer-b 拆了")) << logs.text();
}

TEST_F(VpnTaskTest, StoppingOrReplacingAbortsWithoutTheEndLine) {
  vq::test::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    Outgoing first = co_await outgoing("peer-c");
    CO_ASSERT(co_await carries(first));
    Outgoing second = co_await outgoing("peer-c");
    // The replaced task is aborted: its device goes, the table holds the newer tunnel.
    EXPECT_TRUE(co_await closed_within(*first.system));
    EXPECT_EQ(tunnels_->generation_of("peer-c"), second.generation);
    EXPECT_TRUE(co_await carries(second));

    EXPECT_TRUE(co_await stop_outgoing_tunnel(*tunnels_, "peer-c"));
    EXPECT_TRUE(second.system->closed());  // joined: the task has ended
    EXPECT_EQ(tunnels_->generation_of("peer-c"), std::nullopt);
    EXPECT_FALSE(co_await stop_outgoing_tunnel(*tunnels_, "peer-c"));
    // The hosts see the streams end.
    EXPECT_TRUE(co_await closed_within(*first.host_system));
    EXPECT_TRUE(co_await closed_within(*second.host_system));
  });
  EXPECT_EQ(logs.text().find("VPN 到 peer-c 拆了"), std::string::npos) << logs.text();
}

// A task that lets nothing stop it.
asio::awaitable<void> stubborn(std::chrono::milliseconds d) {
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await sleep_for(d);
}

TEST_F(VpnTaskTest, JoinGivesUpOnATaskThatDoesNotEnd) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    vq::aio::Task<> quick = vq::aio::Task<>::spawn(ex, sleep_for(std::chrono::hours(1)));
    quick.cancel();
    co_await quick.join_for(std::chrono::hours(1));
    EXPECT_TRUE(quick.finished());

    vq::aio::Task<> stuck = vq::aio::Task<>::spawn(ex, stubborn(std::chrono::hours(1)));
    stuck.cancel();
    co_await stuck.join_for(200ms);
    EXPECT_FALSE(stuck.finished());
  });
}

}  // namespace
}  // namespace tolva
