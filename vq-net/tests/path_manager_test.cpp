// Path choice, dead-path thresholds and flaps, keep-alives by activity and the punch schedule,
// driven with a fake transport and explicit instants.
#include "vq-net/path_manager.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/tests/log_capture.hpp"

namespace {

using namespace std::chrono_literals;
using namespace vq::net;
using vq::test::LogCapture;

udp::endpoint path_ep(const char* ip, unsigned short port) {
  return udp::endpoint(boost::asio::ip::make_address(ip), port);
}

const udp::endpoint kRoute = route_addr(5);

class FakeTransport : public PathTransport {
 public:
  struct Path {
    udp::endpoint addr;
    std::optional<Clock::duration> rtt{};
    std::uint64_t rx = 0;
    std::optional<Clock::duration> keepalive = 250ms;
    std::optional<Clock::duration> idle_timeout = 4s;
    std::optional<bool> available{};
    int probes = 0;
  };
  std::map<std::uint32_t, Path> paths;
  // When a path's latest packet came, where the test says so.
  std::map<std::uint32_t, Instant> last_rx;
  std::vector<std::uint32_t> closed;
  std::uint64_t frames = 0;
  std::set<udp::endpoint> announced;
  std::vector<udp::endpoint> peer;
  int rounds = 0;

  bool knows_path(std::uint32_t id) const override { return paths.contains(id); }
  std::optional<udp::endpoint> path_addr(std::uint32_t id) const override {
    return knows_path(id) ? std::optional(paths.at(id).addr) : std::nullopt;
  }
  std::optional<Clock::duration> path_rtt(std::uint32_t id) const override {
    return knows_path(id) ? paths.at(id).rtt : std::nullopt;
  }
  std::optional<std::uint64_t> path_rx_packets(std::uint32_t id) const override {
    return knows_path(id) ? std::optional(paths.at(id).rx) : std::nullopt;
  }
  std::optional<Instant> path_last_rx(std::uint32_t id) const override {
    auto it = last_rx.find(id);
    return it == last_rx.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<PathStats> path_stats(std::uint32_t) const override { return std::nullopt; }
  bool set_path_available(std::uint32_t id, bool available) override {
    if (!knows_path(id)) return false;
    paths[id].available = available;
    return true;
  }
  void set_path_keepalive(std::uint32_t id, std::optional<Clock::duration> i) override {
    paths[id].keepalive = i;
  }
  void set_path_idle_timeout(std::uint32_t id, std::optional<Clock::duration> t) override {
    paths[id].idle_timeout = t;
  }
  void probe_path_now(std::uint32_t id) override { ++paths[id].probes; }
  void close_path(std::uint32_t id) override {
    closed.push_back(id);
    paths.erase(id);
  }
  std::uint64_t activity_frames() const override { return frames; }
  bool announce_addr(const udp::endpoint& a) override {
    announced.insert(a);
    return true;
  }
  void withdraw_addr(const udp::endpoint& a) override { announced.erase(a); }
  vq::Result<std::vector<udp::endpoint>> peer_addrs() const override { return peer; }
  vq::Result<std::vector<udp::endpoint>> start_punch_round() override {
    ++rounds;
    return peer;
  }
};

class PathManagerTest : public ::testing::Test {
 protected:
  PathManager make(bool dialled) {
    PathEnv env;
    env.is_route_addr = [](const udp::endpoint& a) { return a == kRoute; };
    PathPublish publish;
    publish.paths = [this](std::vector<PathInfo> p) { published = std::move(p); };
    return PathManager("[p]", t, env, publish, dialled);
  }
  // Path `id` receives a packet at `at`.
  void hear(std::uint32_t id) { ++t.paths[id].rx; }

  FakeTransport t;
  std::vector<PathInfo> published;
  const Instant t0 = Clock::now();
};

TEST(PathKindOf, AddressClasses) {
  struct Case {
    const char* ip;
    PathKind want;
  };
  const Case cases[] = {{"10.1.2.3", PathKind::lan},        {"172.16.0.1", PathKind::lan},
                        {"172.32.0.1", PathKind::direct},   {"192.168.1.1", PathKind::lan},
                        {"169.254.9.9", PathKind::lan},     {"100.64.0.1", PathKind::lan},
                        {"100.128.0.1", PathKind::direct},  {"::ffff:10.0.0.1", PathKind::lan},
                        {"fd00::1", PathKind::lan},         {"fe80::1", PathKind::lan},
                        {"198.51.100.7", PathKind::direct}, {"2001:db8::1", PathKind::direct}};
  for (const Case& c : cases) {
    EXPECT_EQ(path_kind_of(path_ep(c.ip, 1), false, false), c.want) << c.ip;
  }
  EXPECT_EQ(path_kind_of(path_ep("198.51.100.7", 1), false, true), PathKind::lan);
  EXPECT_EQ(path_kind_of(path_ep("10.0.0.1", 1), true, false), PathKind::relay);
  const Clock::duration schedule[] = {5s, 5s, 10s, 20s, 30s, 30s};
  for (std::uint32_t i = 0; i < 6; ++i) EXPECT_EQ(punch_interval(i), schedule[i]) << i;
}

TEST_F(PathManagerTest, LanBeatsDirectAndOnlyAClearlyFasterPathTakesOver) {
  t.paths[0] = {kRoute};
  PathManager m = make(false);
  m.start({}, t0);
  EXPECT_EQ(m.selected(), 0u);  // only the relay

  t.paths[1] = {path_ep("198.51.100.7", 4000), 20ms};
  t.paths[2] = {path_ep("192.168.1.9", 4000), 30ms};
  m.on_path_opened(1, t0);
  m.on_path_opened(2, t0);
  m.continuation(t0);
  EXPECT_EQ(m.selected(), 2u);  // the LAN path despite its larger round trip
  EXPECT_EQ(t.paths[2].available, true);
  EXPECT_EQ(t.paths[0].available, false);

  FakeTransport& tr = t;
  tr.paths.erase(2);
  m.on_path_closed(2, t0);
  m.continuation(t0);
  EXPECT_EQ(m.selected(), 1u);

  t.paths[3] = {path_ep("203.0.113.5", 4000), 17ms};
  m.on_path_opened(3, t0);
  LogCapture log;
  m.continuation(t0 + 100ms);
  EXPECT_EQ(m.selected(), 1u);  // 17 >= 0.8 x 20
  t.paths[3].rtt = 15ms;
  hear(1);
  hear(3);
  m.continuation(t0 + 200ms);
  EXPECT_EQ(m.selected(), 3u);
  EXPECT_TRUE(log.has("info [p] 改走 #3 203.0.113.5:4000 Direct")) << log.text();
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0].addr, "中继");
  EXPECT_TRUE(published[2].selected);
}

TEST_F(PathManagerTest, FlapsRaiseTheThresholdOfAnAddress) {
  t.paths[1] = {path_ep("198.51.100.7", 4000), 20ms};
  PathManager m = make(true);
  LogCapture log;
  Instant at = t0;
  m.on_path_opened(1, at);
  for (long long want : {900, 1350, 2025, 2400, 2400}) {
    m.on_path_closed(1, at);
    at += 5s;
    m.on_path_opened(1, at);
    EXPECT_EQ(m.health().at(path_ep("198.51.100.7", 4000)).close_after,
              std::chrono::milliseconds(want));
  }
  EXPECT_TRUE(log.has("info [p] 198.51.100.7:4000 时好时坏，关直连的门限放宽到 900 毫秒"))
      << log.text();
  // Reopened more than 10 s after closing: no flap.
  m.on_path_closed(1, at);
  m.on_path_opened(1, at + 11s);
  EXPECT_EQ(m.health().at(path_ep("198.51.100.7", 4000)).close_after, 2400ms);
  // Five quiet minutes bring it down by a fifth, never below 600 ms.
  m.continuation(at + 11s + 301s);
  EXPECT_EQ(m.health().at(path_ep("198.51.100.7", 4000)).close_after, 1920ms);
}

TEST_F(PathManagerTest, SilentDirectPathIsClosedAsDeadAndTheRelayTakesOver) {
  for (bool raised : {false, true}) {
    t = FakeTransport{};
    t.paths[0] = {kRoute};
    t.paths[1] = {path_ep("198.51.100.7", 4000), 20ms};
    PathManager m = make(true);
    if (raised) {  // two flaps: 1350 ms
      m.on_path_opened(1, t0 - 30s);
      for (int i = 0; i < 2; ++i) {
        m.on_path_closed(1, t0 - 30s + i * 1s);
        m.on_path_opened(1, t0 - 30s + i * 1s + 1ms);
      }
      m.on_path_closed(1, t0 - 20s);  // reopened below long after: no further flap
    }
    m.start({}, t0);
    m.on_path_opened(1, t0);
    m.continuation(t0);
    ASSERT_EQ(m.selected(), 1u);
    LogCapture log;
    hear(0);
    m.continuation(t0 + 700ms);  // path 1 silent for 700 ms
    EXPECT_EQ(m.selected(), 0u);
    if (!raised) {
      EXPECT_EQ(t.closed, std::vector<std::uint32_t>{1});
      EXPECT_TRUE(log.has("info [p] 关掉不通的路：#1 198.51.100.7:4000（700 毫秒没收到包）"))
          << log.text();
      EXPECT_NE(log.text().find(" Relay\n"), std::string::npos) << log.text();
      EXPECT_EQ(log.text().find("原来那条"), std::string::npos);
    } else {
      EXPECT_TRUE(t.closed.empty());
      EXPECT_NE(log.text().find("Relay（原来那条 700 毫秒没收到包）\n"), std::string::npos)
          << log.text();
      hear(0);
      m.continuation(t0 + 1300ms);
      EXPECT_TRUE(t.closed.empty());
      hear(0);
      m.continuation(t0 + 1400ms);
      EXPECT_EQ(t.closed, std::vector<std::uint32_t>{1});
      // A dead path starts a punch round within 2 s.
      m.handle_punch(t0 + 1400ms);
      EXPECT_LE(*m.punch_deadline(), t0 + 3400ms);
    }
  }
}

// A connection with nothing to move to keeps its one path through a silence: closing it would
// end the connection; the connection's idle time-out judges the peer instead.
TEST_F(PathManagerTest, TheLastPathIsNotClosedAsDead) {
  t.paths[0] = {path_ep("198.51.100.7", 4000), 20ms};
  PathManager m = make(false);
  m.start({}, t0);
  ASSERT_EQ(m.selected(), 0u);
  LogCapture log;
  EXPECT_FALSE(m.dead_path_due(t0 + 5s));
  m.continuation(t0 + 5s);
  EXPECT_TRUE(t.closed.empty());
  EXPECT_EQ(log.text().find("关掉不通的路"), std::string::npos) << log.text();
  // With a second path to go to, the silent one is closed as before.
  t.paths[1] = {path_ep("203.0.113.5", 4000), 30ms};
  m.on_path_opened(1, t0 + 5s);
  hear(1);
  m.continuation(t0 + 5100ms);
  EXPECT_EQ(t.closed, std::vector<std::uint32_t>{0});
  EXPECT_EQ(m.selected(), 1u);
}

// A pass that runs later than the packets it counts (an idle connection's manager looks only
// at its deadlines) judges the path on when they came, and says so.
TEST_F(PathManagerTest, PathsAreJudgedOnWhenTheirPacketsCame) {
  t.paths[0] = {kRoute};
  t.paths[1] = {path_ep("198.51.100.7", 4000), 20ms};
  std::vector<Instant> heard;
  PathEnv env;
  env.is_route_addr = [](const udp::endpoint& a) { return a == kRoute; };
  PathPublish publish;
  publish.heard = [&](Instant at) { heard.push_back(at); };
  PathManager m("[p]", t, env, publish, false);
  m.start({}, t0);
  m.on_path_opened(1, t0);
  m.continuation(t0);
  ASSERT_EQ(m.selected(), 1u);
  LogCapture log;
  hear(1);
  t.last_rx[1] = t0 + 100ms;
  EXPECT_FALSE(m.dead_path_due(t0 + 650ms));
  m.continuation(t0 + 650ms);
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), t0 + 100ms);
  EXPECT_TRUE(t.closed.empty());
  // Nothing since: 700 ms after that packet, not 150 ms after the pass that counted it.
  EXPECT_TRUE(m.dead_path_due(t0 + 800ms));
  m.continuation(t0 + 800ms);
  EXPECT_EQ(t.closed, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(log.has("info [p] 关掉不通的路：#1 198.51.100.7:4000（700 毫秒没收到包）"))
      << log.text();
}

TEST_F(PathManagerTest, IdleConnectionsSilenceBackupDirectPaths) {
  t.paths[0] = {kRoute};
  t.paths[1] = {path_ep("198.51.100.7", 4000), 20ms};
  t.paths[2] = {path_ep("203.0.113.5", 4000), 30ms};
  PathManager m = make(false);
  m.start({}, t0);
  m.on_path_opened(1, t0);
  m.on_path_opened(2, t0);
  Instant now = t0;
  // Keep-alives answered but no data for 46 s.
  for (; now < t0 + 46s; now += 200ms) {
    hear(0);
    hear(1);
    hear(2);
    m.continuation(now);
  }
  EXPECT_TRUE(m.idle());
  EXPECT_EQ(m.selected(), 1u);
  EXPECT_EQ(t.paths[1].keepalive, 4s);
  EXPECT_EQ(t.paths[1].idle_timeout, 15s);
  EXPECT_EQ(t.paths[0].keepalive, 4s);
  EXPECT_EQ(t.paths[2].keepalive, std::nullopt);
  EXPECT_EQ(t.paths[2].idle_timeout, std::nullopt);
  ASSERT_EQ(published.size(), 3u);
  EXPECT_TRUE(published[2].silent);
  // A silent path is never closed as dead.
  hear(0);
  hear(1);
  m.continuation(now + 30s);
  EXPECT_TRUE(t.paths.contains(2));
  // Data again: 250 ms everywhere at once, and the silent path is probed.
  t.frames += 3;
  m.continuation(now + 31s);
  EXPECT_FALSE(m.idle());
  EXPECT_EQ(t.paths[2].keepalive, 250ms);
  EXPECT_EQ(t.paths[2].probes, 1);
  EXPECT_EQ(t.paths[0].keepalive, 250ms);
}

TEST_F(PathManagerTest, PunchRoundsBySideAndSchedule) {
  t.paths[0] = {kRoute};
  {
    PathManager accepting = make(false);
    accepting.start({}, t0);
    accepting.on_tick(t0 + 10s);
    accepting.handle_punch(t0 + 10s);
    EXPECT_EQ(accepting.punch_deadline(), std::nullopt);
    EXPECT_EQ(t.rounds, 0);
  }
  PathManager m = make(true);
  m.start({path_ep("192.0.2.1", 1)}, t0);
  EXPECT_EQ(t.announced.size(), 1u);
  // No peer addresses during the first 3 s: wait in 250 ms steps.
  m.handle_punch(t0);
  EXPECT_EQ(m.punch_deadline(), t0 + 250ms);
  EXPECT_EQ(t.rounds, 0);
  t.peer = {path_ep("198.51.100.7", 4000)};
  m.handle_punch(t0 + 250ms);
  EXPECT_EQ(t.rounds, 1);
  EXPECT_EQ(m.punch_deadline(), std::nullopt);
  // The tick schedule after 1, 2, 3, 4 and 5 rounds: 5, 10, 20, 30, 30 s.
  Instant at = t0 + 250ms;
  for (Clock::duration wait : {5s, 10s, 20s, 30s, 30s}) {
    m.on_tick(at + wait);
    EXPECT_EQ(m.punch_deadline(), std::nullopt);
    m.on_tick(at + wait + 1ms);
    ASSERT_TRUE(m.punch_deadline());
    at += wait + 1ms;
    m.handle_punch(at);
  }
  EXPECT_EQ(t.rounds, 6);
  // A new candidate list starts a round at once and re-announces.
  m.on_candidates({path_ep("192.0.2.2", 1)}, at);
  EXPECT_EQ(m.punch_deadline(), at);
  EXPECT_EQ(t.announced, (std::set<udp::endpoint>{path_ep("192.0.2.2", 1)}));
  // A plain direct path resets the counter and stops the schedule.
  t.paths[1] = {path_ep("198.51.100.7", 4000), 20ms};
  m.handle_punch(at);
  m.on_path_opened(1, at);
  m.on_tick(at + 60s);
  EXPECT_EQ(m.punch_deadline(), std::nullopt);
  // Its closing starts a round at once.
  t.paths.erase(1);
  m.on_path_closed(1, at + 61s);
  EXPECT_EQ(m.punch_deadline(), at + 61s);
}

// An idle connection's manager runs only when something falls due (nothing is received here):
// a silent selected path is still closed at its threshold, a raised threshold still decays and
// the dialler's punch schedule still holds, each in a handful of passes instead of a tick each.
TEST_F(PathManagerTest, IdleManagerLooksAgainOnlyWhenSomethingFallsDue) {
  // One pass of the manager's loop while idle, as the socket's task runs it.
  auto quiet_pass = [](PathManager& m, Instant now) {
    Instant next = m.quiet_deadline(now);
    EXPECT_GT(next, now);
    if (auto punch = m.punch_deadline()) next = std::min(next, *punch);
    m.on_tick(next);
    m.continuation(next);
    m.handle_punch(next);
    return next;
  };
  auto go_idle = [this](PathManager& m, Instant now) {
    for (const Instant end = now + 46s; now < end; now += 200ms) {
      for (auto& [id, p] : t.paths) hear(id);
      m.continuation(now);
      m.handle_punch(now);
    }
    EXPECT_TRUE(m.idle());
    return now;
  };
  const udp::endpoint direct = path_ep("198.51.100.7", 4000);

  {  // The selected direct path stops answering: the relay takes over when its live window of
     // 10 s ends, and the direct path, now a backup of an idle connection, falls silent.
    t = FakeTransport{};
    t.paths[0] = {kRoute};
    t.paths[1] = {direct, 20ms};
    PathManager m = make(false);
    m.start({}, t0);
    m.on_path_opened(1, t0);
    const Instant last = go_idle(m, t0) - 200ms;
    ASSERT_EQ(m.selected(), 1u);
    LogCapture log;
    Instant now = last + 200ms;
    int passes = 0;
    while (m.selected() == 1u && now < last + 60s) {
      hear(0);
      now = quiet_pass(m, now);
      ++passes;
    }
    EXPECT_EQ(m.selected(), 0u);
    EXPECT_EQ(now - last, 10s);
    EXPECT_LE(passes, 2);
    EXPECT_TRUE(
        log.has("info [p] 改走 #0 [fd74:6f6c:7661:1::5]:1 Relay（原来那条 10000 毫秒没收到包）"))
        << log.text();
    EXPECT_EQ(t.paths[1].keepalive, std::nullopt);
    EXPECT_TRUE(t.closed.empty());
  }
  {  // A threshold raised by a flap decays 300 s after its last change, packets or not.
    t = FakeTransport{};
    t.paths[0] = {kRoute};
    t.paths[1] = {direct, 20ms};
    PathManager m = make(false);
    m.on_path_opened(1, t0 - 5s);
    m.on_path_closed(1, t0 - 4s);
    m.on_path_opened(1, t0 - 3s);
    ASSERT_EQ(m.health().at(direct).close_after, 900ms);
    m.start({}, t0);
    Instant now = go_idle(m, t0);
    int passes = 0;
    while (m.health().at(direct).close_after == 900ms && now < t0 + 400s) {
      hear(0);
      hear(1);
      now = quiet_pass(m, now);
      ++passes;
    }
    EXPECT_EQ(m.health().at(direct).close_after, 720ms);
    EXPECT_GT(now, t0 - 3s + 300s);
    EXPECT_LE(now, t0 - 3s + 300s + 1ms);
    EXPECT_LE(passes, 40);
  }
  {  // The dialler with only a relay path keeps its punch schedule: 5, 10, 20 and 30 s.
    t = FakeTransport{};
    t.paths[0] = {kRoute};
    t.peer = {direct};
    PathManager m = make(true);
    m.start({}, t0);
    m.handle_punch(t0);
    Instant now = go_idle(m, t0);
    std::vector<Instant> rounds_at;
    int rounds = t.rounds;
    for (int passes = 0; rounds_at.size() < 4 && passes < 100; ++passes) {
      hear(0);
      now = quiet_pass(m, now);
      if (t.rounds != rounds) rounds_at.push_back(now);
      rounds = t.rounds;
    }
    ASSERT_EQ(rounds_at.size(), 4u);
    for (std::size_t i = 1; i < rounds_at.size(); ++i) {
      const Clock::duration want = punch_interval(static_cast<std::uint32_t>(rounds + i - 4));
      EXPECT_GT(rounds_at[i] - rounds_at[i - 1], want) << i;
      EXPECT_LE(rounds_at[i] - rounds_at[i - 1], want + 1ms) << i;
    }
  }
}

}  // namespace
