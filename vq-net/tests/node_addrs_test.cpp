// Tests of the node's own address candidates: their order and de-duplication, the watched value
// that publishes them only when they change, and the sources a node supplies.
#include "vq-net/node_addrs.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"
#include "vq-net/node.hpp"
#include "vq-net/stun.hpp"

namespace vq::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Addrs = std::vector<udp::endpoint>;

udp::endpoint addr_ep(const std::string& ip, std::uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

// ---- The list ----------------------------------------------------------------------------------

TEST(CandidateList, OrderAndDuplicates) {
  const udp::endpoint a = addr_ep("198.51.100.7", 5000);
  const udp::endpoint p = addr_ep("203.0.113.5", 4000);
  const udp::endpoint i = addr_ep("192.168.1.20", 41000);
  struct Case {
    const char* what;
    CandidateSources sources;
    Addrs expected;
  };
  const Case cases[] = {
      {"advertised, public, public with the local port, interface",
       {{a}, "203.0.113.5:4000", {p}, 41000, {i}},
       {a, p, addr_ep("203.0.113.5", 41000), i}},
      {"nothing known", {}, {}},
      {"a public_addr that is no socket address is ignored",
       {{}, "somewhere:4000", {}, 41000, {i}},
       {i}},
      {"public_addr alone, without STUN", {{}, "203.0.113.5:4000", {}, 0, {}}, {p}},
      {"STUN alone, without public_addr", {{}, std::nullopt, {p}, 0, {}}, {p}},
      {"local port unknown: nothing re-ported",
       {{a}, "203.0.113.5:4000", {addr_ep("203.0.113.5", 4001)}, 0, {addr_ep("192.168.1.20", 0)}},
       {a, p, addr_ep("203.0.113.5", 4001), addr_ep("192.168.1.20", 0)}},
      {"a mapping that kept the local port is not repeated",
       {{}, std::nullopt, {addr_ep("203.0.113.5", 41000)}, 41000, {i}},
       {addr_ep("203.0.113.5", 41000), i}},
      {"server and STUN sorted together: IPv4 first, then address, then port; each re-ported once",
       {{},
        "[2001:db8::5]:4000",
        {addr_ep("203.0.113.9", 4000), addr_ep("203.0.113.5", 4001), addr_ep("203.0.113.5", 4000)},
        41000,
        {}},
       {addr_ep("203.0.113.5", 4000), addr_ep("203.0.113.5", 4001), addr_ep("203.0.113.9", 4000),
        addr_ep("2001:db8::5", 4000), addr_ep("203.0.113.5", 41000), addr_ep("203.0.113.9", 41000),
        addr_ep("2001:db8::5", 41000)}},
      {"advertised keep their configured order; repeats from any source are dropped",
       {{addr_ep("10.0.0.9", 7), addr_ep("10.0.0.1", 7), addr_ep("10.0.0.9", 7), p},
        "203.0.113.5:4000",
        {p},
        7,
        {addr_ep("10.0.0.1", 7), i}},
       {addr_ep("10.0.0.9", 7), addr_ep("10.0.0.1", 7), p, addr_ep("203.0.113.5", 7), i}},
      {"IPv4-mapped IPv6 from one source and IPv4 from another are one candidate",
       {{addr_ep("::ffff:198.51.100.7", 5000)},
        "[::ffff:203.0.113.5]:4000",
        {addr_ep("::ffff:203.0.113.5", 4000), addr_ep("::ffff:192.168.1.20", 41000)},
        41000,
        {a, p, i}},
       {a, i, p, addr_ep("203.0.113.5", 41000)}},
      {"IPv6 scopes are dropped",
       {{},
        std::nullopt,
        {},
        0,
        {udp::endpoint(asio::ip::make_address_v6("fe80::1%1"), 41000), addr_ep("fe80::1", 41000)}},
       {addr_ep("fe80::1", 41000)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(candidate_list(c.sources), c.expected);
  }
}

// ---- The watched value -------------------------------------------------------------------------

TEST(CandidatesValue, PublishesOnlyChangedLists) {
  const udp::endpoint a = addr_ep("203.0.113.5", 4000);
  const udp::endpoint b = addr_ep("192.168.1.20", 41000);
  struct Step {
    Addrs list;
    bool changed;
  };
  const Step steps[] = {
      {{}, false},  // equals the initial empty list
      {{a}, true},
      {{a}, false},
      {{a, b}, true},
      {{b, a}, true},  // another order is another list
      {{b}, true},
      {{}, true},
      {{addr_ep("::ffff:203.0.113.5", 4000)}, true},  // compared as given, not canonicalised
  };
  CandidatesValue value;
  std::uint64_t version = 0;
  for (const auto& s : steps) {
    EXPECT_EQ(publish_if_changed(value, s.list), s.changed);
    if (s.changed) ++version;
    EXPECT_EQ(value.version(), version);
    EXPECT_EQ(value.list(), s.list);
  }
}

// Runs one wait for a newer list on a fresh loop.
std::optional<bool> wait_once(CandidatesValue& value, std::uint64_t seen,
                              std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::optional<bool> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await value.wait_newer(seen, timeout); },
      asio::detached);
  io.run();
  return got;
}

TEST(CandidatesValue, WatchersWakeOnChangesOnly) {
  CandidatesValue value;
  const CandidateSources sources{{}, "203.0.113.5:4000", {}, 41000, {}};
  ASSERT_TRUE(local_candidates(value, sources));
  const std::uint64_t seen = value.version();
  EXPECT_EQ(wait_once(value, seen - 1, 1h), true);  // behind already: at once

  // Two watchers wait; a call with nothing changed wakes neither, the change wakes both.
  asio::io_context io;
  std::vector<bool> results;
  for (int n = 0; n < 2; ++n) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          const bool newer = co_await value.wait_newer(seen, 1h);
          results.push_back(newer);
        },
        asio::detached);
  }
  io.poll();
  EXPECT_FALSE(local_candidates(value, sources));
  io.poll();
  EXPECT_TRUE(results.empty());
  std::thread([&] {
    EXPECT_TRUE(local_candidates(value, {{}, "203.0.113.5:4001", {}, 41000, {}}));
  }).join();
  io.run();
  EXPECT_EQ(results, (std::vector<bool>{true, true}));

  EXPECT_EQ(wait_once(value, value.version(), 1ms), false);
}

TEST(CandidatesValue, WaitCancelledByAwaitableOr) {
  using namespace vq::aio::race_operators;
  asio::io_context io;
  CandidatesValue value;
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
        auto result = co_await (value.wait_newer(0, 1h) || timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);
  // The cancelled watcher is gone: a later publication has nobody to wake and does not fail.
  EXPECT_TRUE(publish_if_changed(value, {addr_ep("203.0.113.5", 4000)}));
}

// ---- From a node -------------------------------------------------------------------------------

TEST(NodeCandidates, SourcesComeFromTheNode) {
  asio::io_context io;
  auto sock = must(VqSocket::make(must(bind_udp_v6(io.get_executor(), 0))));
  auto endpoint = must(Endpoint::make(sock, std::nullopt));
  NodeSettings settings;
  settings.data_dir =
      std::filesystem::path(::testing::TempDir()) / ("addrs-" + std::to_string(::getpid()));
  settings.advertise = {addr_ep("::ffff:198.51.100.7", 5000)};
  auto node = Node::make(settings, must(generate_identity()), endpoint, sock->state());
  const std::uint16_t port = must(endpoint.local_address()).port();
  ASSERT_NE(port, 0);

  NatState nat;
  const udp::endpoint server = addr_ep("192.0.2.1", 3478);
  const auto id = parse_binding_request(stun_request(nat, "server", server));
  ASSERT_TRUE(id);
  ASSERT_TRUE(
      handle_stun_response(nat, server, binding_success_bytes(*id, addr_ep("203.0.113.5", 4001))));

  const auto sources = node_candidate_sources(*node, nat, "203.0.113.5:4000");
  EXPECT_EQ(sources.advertise, settings.advertise);
  EXPECT_EQ(sources.public_addr, "203.0.113.5:4000");
  EXPECT_EQ(sources.mapped, Addrs{addr_ep("203.0.113.5", 4001)});
  EXPECT_EQ(sources.local_port, port);
  EXPECT_EQ(sources.interfaces, local_addrs(port));

  CandidatesValue value;
  EXPECT_TRUE(local_candidates(*node, nat, "203.0.113.5:4000", value));
  const Addrs list = value.list();
  ASSERT_GE(list.size(), 4u);
  EXPECT_EQ(Addrs(list.begin(), list.begin() + 4),
            (Addrs{addr_ep("198.51.100.7", 5000), addr_ep("203.0.113.5", 4000),
                   addr_ep("203.0.113.5", 4001), addr_ep("203.0.113.5", port)}));
  for (std::size_t n = 4; n < list.size(); ++n) EXPECT_EQ(list[n].port(), port);
  EXPECT_FALSE(local_candidates(*node, nat, "203.0.113.5:4000", value));
  endpoint.stop();
}

}  // namespace
}  // namespace vq::net
