// Relay set-up of a route and the relay path choice: rank order, grant texts, back-off and the
// switching rules.
#include "vq-net/node_relay.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-net/node.hpp"
#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using vq::msg::RelayGrant;
using vq::net::Clock;
using vq::net::Instant;
using vq::net::LinkKey;
using vq::net::RelayEntry;
using vq::net::RelayPath;
using vq::net::RelayPolicy;
using vq::net::RelaySetupInputs;
using vq::net::RouteEntry;
using vq::net::RoutePath;
using vq::net::ServerLink;
using vq::net::udp;
using vq::test::LogCapture;

const std::string kToken(48, 'a');

RelayGrant grant(std::string name, std::optional<std::string> udp_text,
                 std::optional<std::string> tcp_text, std::string token = kToken) {
  RelayGrant g;
  g.name = std::move(name);
  g.udp = std::move(udp_text);
  g.tcp = std::move(tcp_text);
  g.token = std::move(token);
  return g;
}

struct Inputs {
  std::map<std::string, RelayPath> via;
  std::vector<std::string> prefer;
  std::vector<LinkKey> links;  // every link asked for, in order

  RelaySetupInputs inputs(RelayPolicy policy = RelayPolicy::order) {
    RelaySetupInputs in;
    in.via = &via;
    in.prefer = &prefer;
    in.policy = policy;
    in.link_for = [this](const LinkKey& key) {
      links.push_back(key);
      return vq::net::relay_link_addr(static_cast<std::uint32_t>(links.size()));
    };
    return in;
  }
};

TEST(RelaySetUp, RankOrderFollowsPreferenceThenServerOrderThenGrants) {
  Inputs s;
  const std::vector<RelayGrant> grants{grant("A", "10.0.0.1:3478", "relay-a:443"),
                                       grant("B", "10.0.0.2:3478", "proxy:8080/relay-b")};
  auto made = vq::net::plan_route_relays(s.inputs(), 0, grants, {"B", "main"});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->main_rank, 2u);
  ASSERT_EQ(made->entries.size(), 4u);
  struct Want {
    const char* label;
    std::uint32_t rank;
    std::uint8_t transport;
  };
  const Want want[] = {{"A/udp 10.0.0.1:3478", 4, vq::net::kTransportUdp},
                       {"A/tcp relay-a:443", 5, vq::net::kTransportLink},
                       {"B/udp 10.0.0.2:3478", 0, vq::net::kTransportUdp},
                       {"B/tcp proxy:8080/relay-b", 1, vq::net::kTransportLink}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(made->entries[i].label, want[i].label);
    EXPECT_EQ(made->entries[i].rank, want[i].rank) << want[i].label;
    EXPECT_EQ(made->entries[i].transport, want[i].transport) << want[i].label;
    EXPECT_EQ(made->entries[i].role, 0);
    EXPECT_EQ(made->entries[i].token, std::vector<std::uint8_t>(24, 0xaa));
  }
  EXPECT_EQ(made->entries[1].addr, vq::net::relay_link_addr(1));
  EXPECT_EQ(s.links,
            (std::vector<LinkKey>{{"relay-a:443", std::nullopt}, {"proxy:8080", "relay-b"}}));

  // The device's own preference comes first; names that are no grant are skipped.
  s.prefer = {"nobody", "A"};
  made = vq::net::plan_route_relays(s.inputs(), 1, grants, {"B", "main"});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->main_rank, 4u);
  EXPECT_EQ(made->entries[0].rank, 0u);
  EXPECT_EQ(made->entries[2].rank, 2u);
  EXPECT_EQ(made->entries[0].role, 1);
}

TEST(RelaySetUp, MainComesLastWhenNobodyNamesIt) {
  Inputs s;
  auto made =
      vq::net::plan_route_relays(s.inputs(), 0, {grant("A", "[::ffff:10.0.0.1]:9", {})}, {});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->main_rank, 2u);
  ASSERT_EQ(made->entries.size(), 1u);
  EXPECT_EQ(made->entries[0].label, "A/udp 10.0.0.1:9");  // IPv4-mapped written as IPv4
  EXPECT_EQ(made->entries[0].rank, 0u);
}

TEST(RelaySetUp, TokensMustBeTwentyFourBytesOfHex) {
  struct Case {
    std::string token;
    bool used;
  };
  const Case cases[] = {{std::string(48, 'F'), true},
                        {std::string(46, 'a'), false},
                        {std::string(50, 'a'), false},
                        {std::string(47, 'a'), false},
                        {std::string(46, 'a') + "zz", false}};
  for (const Case& c : cases) {
    Inputs s;
    LogCapture log;
    auto made =
        vq::net::plan_route_relays(s.inputs(), 0, {grant("R", "10.0.0.1:1", {}, c.token)}, {});
    EXPECT_EQ(made.has_value(), c.used) << c.token.size();
    EXPECT_EQ(log.has("warning 服务器发的外置中继 R 的凭证看不懂，这次不走它"), !c.used);
  }
}

TEST(RelaySetUp, OwnSettingsOverrideOrRefuseAGrant) {
  Inputs s;
  const std::vector<RelayGrant> grants{grant("A", "10.0.0.1:1", "relay-a:443"),
                                       grant("B", "10.0.0.2:1", "relay-b:443"),
                                       grant("C", "bad", "relay-c:443/")};
  s.via["A"] = vq::net::UdpRelay{udp::endpoint(boost::asio::ip::make_address("192.0.2.7"), 7)};
  s.via["B"] = vq::net::RelayOff{};
  auto made = vq::net::plan_route_relays(s.inputs(), 0, grants, {});
  // A: the configured UDP relay only; B: off; C: neither text readable.
  ASSERT_TRUE(made);
  ASSERT_EQ(made->entries.size(), 1u);
  EXPECT_EQ(made->entries[0].label, "A/udp 192.0.2.7:7");
  EXPECT_TRUE(s.links.empty());

  EXPECT_FALSE(vq::net::plan_route_relays(s.inputs(RelayPolicy::off), 0, grants, {}));
  EXPECT_FALSE(vq::net::plan_route_relays(s.inputs(), 0, {}, {"main"}));
}

TEST(RelayPolicy, ConfiguredTexts) {
  EXPECT_EQ(vq::net::relay_policy_of(std::nullopt), RelayPolicy::order);
  EXPECT_EQ(vq::net::relay_policy_of(" rtt "), RelayPolicy::rtt);
  EXPECT_EQ(vq::net::relay_policy_of("off"), RelayPolicy::off);
  EXPECT_EQ(vq::net::relay_policy_of("server"), RelayPolicy::off);
  EXPECT_EQ(vq::net::relay_policy_of("fastest"), RelayPolicy::order);
}

// A route with entries that answered a registration just now.
RelayEntry alive_entry(std::string label, std::uint32_t rank, Instant now,
                       std::optional<Clock::duration> rtt = std::nullopt,
                       std::uint8_t transport = vq::net::kTransportUdp) {
  RelayEntry e;
  e.name = label;
  e.label = std::move(label);
  e.rank = rank;
  e.reg_sent = now - 100ms;
  e.reg_reply = now - 50ms;
  e.reachable = true;
  e.rtt = rtt;
  e.transport = transport;
  return e;
}

TEST(RelayChoice, BackOffDoublesFromSixtySecondsUpToHalfAnHour) {
  const Instant now = Clock::now();
  const std::pair<std::uint32_t, int> steps[] = {{1, 60},  {2, 120},  {3, 240}, {4, 480},
                                                 {5, 960}, {6, 1800}, {9, 1800}};
  for (auto [tries, secs] : steps) {
    RouteEntry route;
    route.main_tries = tries;
    route.main_try = now - std::chrono::seconds(secs) + 1ms;
    EXPECT_FALSE(vq::net::main_retry_due(route, now)) << tries;
    route.main_try = now - std::chrono::seconds(secs);
    EXPECT_TRUE(vq::net::main_retry_due(route, now)) << tries;
  }
  RouteEntry fresh;
  EXPECT_TRUE(vq::net::main_retry_due(fresh, now));
}

TEST(RelayChoice, CandidatesAndPolicies) {
  const Instant now = Clock::now();
  const ServerLink up{true, 40ms};
  RouteEntry route;
  route.main_rank = 4;
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::order, std::nullopt, now),
            RoutePath::main_path());
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::rtt, std::nullopt, now),
            RoutePath::main_path());
  EXPECT_EQ(vq::net::choose_relay_path(route, {false, {}}, RelayPolicy::order, std::nullopt, now),
            std::nullopt);

  route.relays.push_back(alive_entry("r0", 2, now, 35ms, vq::net::kTransportLink));
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::order, std::nullopt, now),
            RoutePath::relay(0));
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::off, std::nullopt, now),
            RoutePath::main_path());
  // 35 ms over a link counts 45 ms: the 40 ms main path wins.
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::rtt, std::nullopt, now),
            RoutePath::main_path());
  route.relays[0].rank = 4;  // equal ranks: the main path, being first
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::order, std::nullopt, now),
            RoutePath::main_path());
  EXPECT_EQ(vq::net::choose_relay_path(route, up, RelayPolicy::order, RoutePath::main_path(), now),
            RoutePath::relay(0));

  // Entries that do not count as alive or are in their back-off.
  auto not_candidate = [&](auto change) {
    RouteEntry r;
    r.relays.push_back(alive_entry("x", 0, now));
    change(r.relays[0]);
    return !vq::net::choose_relay_path(r, {false, {}}, RelayPolicy::order, std::nullopt, now);
  };
  EXPECT_TRUE(not_candidate([&](RelayEntry& e) { e.reg_reply = now - 15s; }));
  EXPECT_TRUE(not_candidate([&](RelayEntry& e) { e.reachable = false; }));
  EXPECT_TRUE(not_candidate([&](RelayEntry& e) {
    e.reg_reply = now - 2s;
    e.reg_sent = now - 1500ms;
  }));
  EXPECT_TRUE(not_candidate([&](RelayEntry& e) {
    e.tries = 1;
    e.tried = now - 59s;
  }));
  EXPECT_FALSE(not_candidate([](RelayEntry&) {}));
}

TEST(RelayChoice, RttSwitchNeedsAQuarterBetter) {
  const Instant now = Clock::now();
  const ServerLink up{true, std::nullopt};
  RouteEntry route;
  route.relays = {alive_entry("a", 0, now, 40ms), alive_entry("b", 2, now, 30ms),
                  alive_entry("c", 4, now, 33ms)};
  const RoutePath a = RoutePath::relay(0);
  EXPECT_TRUE(vq::net::better_relay_path(route, up, RoutePath::relay(1), a, RelayPolicy::rtt));
  EXPECT_FALSE(vq::net::better_relay_path(route, up, RoutePath::relay(2), a, RelayPolicy::rtt));
  // Unknown round trips count as an hour.
  EXPECT_TRUE(vq::net::better_relay_path(route, up, a, RoutePath::main_path(), RelayPolicy::rtt));
  EXPECT_TRUE(vq::net::better_relay_path(route, up, a, RoutePath::relay(7), RelayPolicy::rtt));
  // By rank only a strictly smaller one is better.
  EXPECT_FALSE(vq::net::better_relay_path(route, up, RoutePath::relay(1), a, RelayPolicy::order));
  EXPECT_TRUE(vq::net::better_relay_path(route, up, a, RoutePath::relay(1), RelayPolicy::order));
}

TEST(RelayChoice, Labels) {
  RouteEntry route;
  route.relays.push_back(alive_entry("R/udp 10.0.0.1:1", 0, Clock::now()));
  EXPECT_EQ(vq::net::relay_route_label(route, RoutePath::main_path()), "主中继");
  EXPECT_EQ(vq::net::relay_route_label(route, RoutePath::relay(0)), "外置中继 R/udp 10.0.0.1:1");
  EXPECT_EQ(vq::net::relay_route_label(route, RoutePath::relay(1)), "外置中继");
  EXPECT_EQ(vq::net::path_rank(route, RoutePath::relay(1)), 0xFFFFFFFFu);
}

// The upkeep task of one route over a node on loopback whose relays are addresses nobody serves.
class UpkeepTest : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kRoute = 7;

  void SetUp() override {
    using vq::test::must;
    auto sock = must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io_.get_executor(), 0))));
    auto endpoint = must(vq::net::Endpoint::make(sock, std::nullopt));
    vq::net::NodeSettings settings;
    settings.data_dir = vq::test::fresh_test_dir("upkeep-");
    node_ =
        vq::net::Node::make(settings, must(vq::net::generate_identity()), endpoint, sock->state());
    endpoints_ = {endpoint};
  }

  vq::net::RouteTable& routes() { return node_->socket_state()->routes(); }

  // Route kRoute with relays r0 (rank 0, selected 2 s ago and silent since) and r1 (rank 4).
  void install(std::uint8_t role, bool r1_alive) {
    const Instant now = Clock::now();
    routes().add_route(kRoute, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 9));
    std::vector<RelayEntry> relays{alive_entry("r0", 0, now), alive_entry("r1", 4, now)};
    for (std::size_t i = 0; i < relays.size(); ++i) {
      relays[i].role = role;
      relays[i].token.assign(24, 1);
      relays[i].addr = vq::net::to_v6(
          udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), std::uint16_t(19 + i)));
    }
    if (!r1_alive) relays[1].reachable = false;
    routes().set_route_relays(kRoute, relays, 2);
    routes().note_route_activity(kRoute, true, 0, vq::net::ActivityTarget::none(), now - 2s);
  }

  // Runs the upkeep (passes every 20 ms) for `time`, then removes the route; the task must end.
  void run_upkeep(Clock::duration time) {
    io_.restart();
    bool ended = false;
    boost::asio::co_spawn(io_, vq::net::relay_route_upkeep(node_, "p", kRoute, {20ms}),
                          [&](std::exception_ptr) { ended = true; });
    vq::test::run_test_body(io_, endpoints_, [&]() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer t(io_, time);
      co_await t.async_wait(boost::asio::use_awaitable);
      seen_ = routes().route_entry(kRoute);
      routes().remove_route(kRoute);
      for (int i = 0; i < 50 && !ended; ++i) {
        t.expires_after(10ms);
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    });
    EXPECT_TRUE(ended) << "the task outlived its route";
  }

  boost::asio::io_context io_;
  std::vector<vq::net::Endpoint> endpoints_;
  std::shared_ptr<vq::net::Node> node_;
  std::optional<RouteEntry> seen_;  // the route just before run_upkeep removed it
};

TEST_F(UpkeepTest, InitiatorLeavesASilentRelayForTheBestOther) {
  struct Case {
    std::uint32_t r1_rank;
    std::string want_label;  // of the path switched to
    std::optional<std::size_t> want_selected;
  };
  const Case cases[] = {{4, "主中继", std::nullopt},  // the main path (rank 2) beats r1
                        {1, "外置中继 r1", 1}};
  for (const Case& c : cases) {
    SetUp();
    install(vq::net::kRoleInitiator, true);
    auto route = *routes().route_entry(kRoute);
    route.relays[1].rank = c.r1_rank;
    routes().set_route_relays(kRoute, route.relays, route.main_rank);
    routes().note_route_activity(kRoute, true, 0, vq::net::ActivityTarget::none(),
                                 Clock::now() - 2s);
    node_->set_server_link(true, std::chrono::milliseconds(20));
    LogCapture log;
    run_upkeep(60ms);
    ASSERT_TRUE(seen_);
    EXPECT_EQ(seen_->selected, c.want_selected);
    EXPECT_EQ(seen_->relays[0].tries, 1u);  // the relay left starts its back-off
    EXPECT_TRUE(seen_->relays[1].reg_sent);
    EXPECT_NE(log.text().find("info [p] 外置中继 r0 20"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(" 毫秒没转来东西，换到" + c.want_label + "\n"), std::string::npos)
        << log.text();
  }
}

TEST_F(UpkeepTest, CalledSideFallsBackToTheMainPath) {
  install(vq::net::kRoleResponder, true);
  node_->set_server_link(false, std::nullopt);
  LogCapture log;
  run_upkeep(60ms);
  EXPECT_NE(log.text().find("毫秒没转来东西，换到主中继"), std::string::npos) << log.text();
}

TEST_F(UpkeepTest, NoCandidateIsReportedOnce) {
  install(vq::net::kRoleInitiator, false);
  node_->set_server_link(false, std::nullopt);
  LogCapture log;
  run_upkeep(120ms);
  const std::string text = log.text();
  const auto first = text.find("别的中继也都用不了，先等着");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("别的中继也都用不了，先等着", first + 1), std::string::npos) << text;
}

}  // namespace
