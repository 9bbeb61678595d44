// Tests of the node status and path status records and their JSON text.
#include "vq-net/node_status.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/path_info.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using vq::net::ConnStatus;
using vq::net::LanPeer;
using vq::net::NodeStatus;
using vq::net::Observation;
using vq::net::PathInfo;
using vq::net::PathKind;
using vq::net::PathStats;
using vq::net::PunchRemote;
using vq::net::PunchStats;
using vq::net::StunObservation;

udp::endpoint status_ep(const char* ip, unsigned short port) { return {make_address(ip), port}; }

// A copy of `value` changed by `change`: keeps tables short without partial aggregate lists.
template <class T, class F>
T with(T value, F change) {
  change(value);
  return value;
}

PathInfo path(std::uint32_t id, std::string addr, PathKind kind) {
  PathInfo p;
  p.id = id;
  p.addr = std::move(addr);
  p.kind = kind;
  return p;
}

PathStats full_stats() {
  return PathStats{.sent_packets = 1000,
                   .lost_packets = 3,
                   .congestion_events = 1,
                   .cwnd = 120000,
                   .bw_kbps = 5400,
                   .mtu = 1452,
                   .tx_bytes = 900000,
                   .rx_bytes = 31000};
}

TEST(PathInfoTest, KindTexts) {
  struct Case {
    PathKind kind;
    const char* text;
    const char* name;
  };
  const Case cases[] = {{PathKind::relay, "relay", "Relay"},
                        {PathKind::lan, "lan", "Lan"},
                        {PathKind::direct, "direct", "Direct"}};
  for (const auto& c : cases) {
    EXPECT_EQ(vq::net::path_kind_text(c.kind), c.text);
    EXPECT_EQ(vq::net::path_kind_name(c.kind), c.name);
    EXPECT_EQ(vq::net::to_json_value(c.kind).dump(), "\"" + std::string(c.text) + "\"");
  }
}

TEST(PathInfoTest, WireText) {
  struct Case {
    const char* what;
    PathInfo path;
    std::string json;
  };
  const Case cases[] = {
      {"every member set",
       with(path(3, "[2001:db8::1]:4433", PathKind::direct),
            [](PathInfo& p) {
              p.rtt_ms = 12.3;
              p.selected = true;
              p.via = "hk-2";
              p.stats = full_stats();
              p.overlay = "tailscale0";
              p.silent = true;
            }),
       R"({"addr":"[2001:db8::1]:4433","id":"3","kind":"direct","overlay":"tailscale0",)"
       R"("rtt_ms":12.3,"selected":true,"silent":true,"stats":{"bw_kbps":5400,)"
       R"("congestion_events":1,"cwnd":120000,"lost_packets":3,"mtu":1452,"rx_bytes":31000,)"
       R"("sent_packets":1000,"tx_bytes":900000},"via":"hk-2"})"},
      {"relay path, round trip unknown, nothing optional", path(0, "中继", PathKind::relay),
       R"({"addr":"中继","id":"0","kind":"relay","rtt_ms":null,"selected":false})"},
      {"highest path id, whole round trip",
       with(path(4294967295, "192.168.1.7:5000", PathKind::lan),
            [](PathInfo& p) { p.rtt_ms = 100.0; }),
       R"({"addr":"192.168.1.7:5000","id":"4294967295","kind":"lan","rtt_ms":100.0,)"
       R"("selected":false})"},
      {"statistics without a bandwidth estimate",
       with(path(1, "203.0.113.9:61000", PathKind::direct),
            [](PathInfo& p) {
              p.rtt_ms = 0.4;
              p.stats = with(PathStats{}, [](PathStats& s) { s.mtu = 1200; });
            }),
       R"({"addr":"203.0.113.9:61000","id":"1","kind":"direct","rtt_ms":0.4,"selected":false,)"
       R"("stats":{"bw_kbps":null,"congestion_events":0,"cwnd":0,"lost_packets":0,"mtu":1200,)"
       R"("rx_bytes":0,"sent_packets":0,"tx_bytes":0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vq::net::to_json_value(c.path).dump(), c.json);
  }
}

TEST(PathInfoTest, RoundTripRoundedToOneDecimal) {
  struct Case {
    std::chrono::nanoseconds rtt;
    double ms;
    const char* text;
  };
  const Case cases[] = {
      {12340us, 12.3, "12.3"}, {12360us, 12.4, "12.4"},    {0ns, 0.0, "0.0"},
      {40us, 0.0, "0.0"},      {99960us, 100.0, "100.0"},  {1049us, 1.0, "1.0"},
      {1051us, 1.1, "1.1"},    {2500ms, 2500.0, "2500.0"}, {123456789ns, 123.5, "123.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double ms = vq::net::rounded_ms(c.rtt);
    EXPECT_DOUBLE_EQ(ms, c.ms);
    EXPECT_EQ(nlohmann::json(ms).dump(), c.text);
  }
}

TEST(StunObservationTest, BuiltFromAnObservation) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  struct Case {
    const char* what;
    Observation observation;
    StunObservation expected;
  };
  const Case cases[] = {
      {"IPv4-mapped server shown as IPv4",
       {status_ep("::ffff:198.51.100.1", 3478), status_ep("203.0.113.5", 4000), 12340us,
        now - 1500ms},
       {"", "198.51.100.1:3478", "203.0.113.5:4000", 12.3, 1}},
      {"IPv6 in brackets, scope dropped",
       {udp::endpoint(
            boost::asio::ip::address_v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 7),
            3478),
        status_ep("2001:db8::5", 4001), 12360us, now - 199999ms},
       {"", "[fe80::1]:3478", "[2001:db8::5]:4001", 12.4, 199}},
      {"just made",
       {status_ep("192.0.2.1", 19302), status_ep("203.0.113.5", 4000), 0ns, now},
       {"", "192.0.2.1:19302", "203.0.113.5:4000", 0.0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vq::net::make_stun_observation("", c.observation, now), c.expected);
  }
}

TEST(StunObservationTest, ListKeepsYoungerThan200SecondsSortedByObserver) {
  const auto now = std::chrono::steady_clock::time_point{} + 1h;
  const auto seen = [&](std::chrono::steady_clock::duration age) {
    return Observation{status_ep("192.0.2.1", 3478), status_ep("203.0.113.5", 4000), 5ms,
                       now - age};
  };
  const std::map<std::string, Observation> by_observer{
      {"relay-b", seen(10s)},  {"Z-upper", seen(0s)}, {"relay-a", seen(199999ms)},
      {"stun.cn", seen(200s)}, {"old", seen(250s)},   {"éx", seen(1s)},
  };
  std::vector<std::string> listed;
  for (const auto& o : vq::net::stun_observation_list(by_observer, now)) {
    listed.push_back(o.observer);
  }
  // Byte order: upper case before lower case, multi-byte UTF-8 after ASCII.
  EXPECT_EQ(listed, (std::vector<std::string>{"Z-upper", "relay-a", "relay-b", "éx"}));
  EXPECT_TRUE(vq::net::stun_observation_list({}, now).empty());
}

TEST(NodeStatusTest, BypassText) {
  EXPECT_EQ(vq::net::bypass_text("以太网 2", boost::asio::ip::make_address_v4("192.168.1.20")),
            "以太网 2 192.168.1.20");
}

// One connection entry per presence rule; the rest of the entry stays the same.
TEST(NodeStatusTest, ConnectionEntryPresence) {
  const ConnStatus base = with(ConnStatus{}, [](ConnStatus& c) {
    c.id = "123456789";
    c.name = "office";
    c.outgoing = true;
    c.secs = 75;
  });
  const std::string head = R"({"id":"123456789","name":"office","outgoing":true,"paths":[],)";
  struct Case {
    const char* what;
    ConnStatus conn;
    std::string json;
  };
  const Case cases[] = {
      {"nothing optional", base, head + R"("secs":75})"},
      {"idle", with(base, [](ConnStatus& c) { c.idle = true; }),
       R"({"id":"123456789","idle":true,"name":"office","outgoing":true,"paths":[],"secs":75})"},
      {"claimed", with(base, [](ConnStatus& c) { c.claimed = "987654321"; }),
       R"({"claimed":"987654321",)" + head.substr(1) + R"("secs":75})"},
      {"via",
       with(base,
            [](ConnStatus& c) {
              c.via = {"10.0.0.5:4433", "fp:ab"};
            }),
       head + R"("secs":75,"via":["10.0.0.5:4433","fp:ab"]})"},
      {"punch before the first packet arrived",
       with(base,
            [](ConnStatus& c) {
              c.punch = PunchStats{1, 0, {PunchRemote{"198.51.100.7:40000", 4, 0, std::nullopt}}};
            }),
       head + R"("punch":{"last_round_s":0,"remotes":[{"addr":"198.51.100.7:40000","rx":0,)"
              R"("tx":4}],"rounds":1},"secs":75})"},
      {"punch without a start time and without remotes",
       with(base,
            [](ConnStatus& c) {
              c.punch = PunchStats{2, std::nullopt, {}};
            }),
       head + R"("punch":{"remotes":[],"rounds":2},"secs":75})"},
      {"outgoing false", with(base, [](ConnStatus& c) { c.outgoing = false; }),
       R"({"id":"123456789","name":"office","outgoing":false,"paths":[],"secs":75})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vq::net::conn_status_json(c.conn).dump(), c.json);
  }
}

// The punch record taken from a copy of a connection's punch state and the socket's traffic
// table, in its exact JSON text.
TEST(NodeStatusTest, PunchRecordFromStateAndTraffic) {
  using vq::net::Instant;
  const Instant now = vq::net::Clock::now();
  vq::net::TrafficTable table;
  // Sent twice, received three times, last 1.5 s ago.
  table.note_traffic(status_ep("198.51.100.7", 40000), true, now - 9s);
  table.note_traffic(status_ep("198.51.100.7", 40000), true, now - 8s);
  for (auto ago : {5000ms, 3000ms, 1500ms}) {
    table.note_traffic(status_ep("198.51.100.7", 40000), false, now - ago);
  }
  // Only sent to: no receive time.
  table.note_traffic(status_ep("2001:db8::1", 5000), true, now - 1s, 4);
  // Counted under its plain IPv4 form.
  table.note_traffic(status_ep("203.0.113.9", 7000), false, now - 61s);

  boost::asio::ip::address_v6 scoped = boost::asio::ip::make_address_v6("fe80::1");
  scoped.scope_id(3);
  const udp::endpoint link_local(scoped, 9000);

  struct Case {
    const char* what;
    std::uint32_t rounds;
    std::optional<Instant> last_round;
    std::vector<udp::endpoint> addrs;
    std::optional<std::string> json;  // none: no record
  };
  const Case cases[] = {
      {"no round yet", 0, now - 2s, {status_ep("198.51.100.7", 40000)}, std::nullopt},
      {"one round, peer announced nothing",
       1,
       now - 2900ms,
       {},
       R"({"last_round_s":2,"remotes":[],"rounds":1})"},
      {"no start time", 4, std::nullopt, {}, R"({"remotes":[],"rounds":4})"},
      {"start time ahead of the clock",
       2,
       now + 5s,
       {},
       R"({"last_round_s":0,"remotes":[],"rounds":2})"},
      {"addresses in round order with the node's counts",
       7,
       now - 61s,
       {status_ep("2001:db8::1", 5000), status_ep("198.51.100.7", 40000),
        status_ep("::ffff:203.0.113.9", 7000), status_ep("192.0.2.44", 1), link_local},
       R"({"last_round_s":61,"remotes":[)"
       R"({"addr":"[2001:db8::1]:5000","rx":0,"tx":4},)"
       R"({"addr":"198.51.100.7:40000","rx":3,"rx_s":1,"tx":2},)"
       R"({"addr":"203.0.113.9:7000","rx":1,"rx_s":61,"tx":0},)"
       R"({"addr":"192.0.2.44:1","rx":0,"tx":0},)"
       R"({"addr":"[fe80::1]:9000","rx":0,"tx":0}],"rounds":7})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<udp::endpoint> asked;
    const auto record = vq::net::make_punch_stats(c.rounds, c.last_round, c.addrs, now,
                                                  [&](const udp::endpoint& addr) {
                                                    asked.push_back(addr);
                                                    return table.traffic_of(addr);
                                                  });
    ASSERT_EQ(record.has_value(), c.json.has_value());
    if (!record) continue;
    EXPECT_EQ(vq::net::serialize_punch_stats(*record).dump(), *c.json);
    EXPECT_EQ(asked, c.addrs);
  }
}

TEST(NodeStatusTest, LanPeerMacOnlyWhenKnown) {
  const LanPeer peer{"123", "nas", "ab", "192.168.1.9:31000", std::nullopt};
  LanPeer with_mac = peer;
  with_mac.mac = "0a:1b:2c:3d:4e:5f";
  EXPECT_EQ(vq::net::to_json_value(peer).dump(),
            R"({"addr":"192.168.1.9:31000","fp":"ab","id":"123","name":"nas"})");
  EXPECT_EQ(vq::net::to_json_value(with_mac).dump(),
            R"({"addr":"192.168.1.9:31000","fp":"ab","id":"123","mac":"0a:1b:2c:3d:4e:5f",)"
            R"("name":"nas"})");
}

// A machine without a session, bypass, peers or observations: every always-present key, no others.
TEST(NodeStatusTest, MinimalAnswer) {
  const NodeStatus status;
  EXPECT_EQ(vq::net::to_json_value(status).dump(),
            R"({"bypass_fallbacks":0,"candidates":[],"fp":"","lan":[],"local":"","macs":{},)"
            R"("mapping_varies":false,"name":"","observed":[],"peers":[],)"
            R"("server":{"connected":false,"error":null,"id":null,"seen":null}})");
}

TEST(NodeStatusTest, FullAnswer) {
  const std::string own_fp(64, 'f');
  const std::string fp_peer = "fp:" + std::string(64, 'e');
  NodeStatus status;
  status.macs = {{"222333444", {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}},
                 {"111222333", {"0a:1b:2c:3d:4e:5f"}},
                 {fp_peer, {}}};
  status.name = "书房";
  status.fp = own_fp;
  status.local = "0.0.0.0:41000";
  status.server = {
      .connected = true, .id = "555666777", .seen = "203.0.113.5:41000", .error = std::nullopt};
  status.candidates = {"192.168.1.20:41000", "[2001:db8::20]:41000"};
  status.observed = {{"relay-hk", "198.51.100.1:3478", "203.0.113.5:41000", 31.2, 12},
                     {"stun.example", "192.0.2.9:19302", "203.0.113.5:41001", 8.0, 190}};
  status.mapping_varies = true;
  status.bypass = "以太网 192.168.1.20";
  status.bypass_fallbacks = 2;
  ConnStatus laptop;
  laptop.id = "111222333";
  laptop.name = "laptop";
  laptop.outgoing = true;
  laptop.secs = 3600;
  laptop.paths = {with(path(0, "中继", PathKind::relay),
                       [](PathInfo& p) {
                         p.rtt_ms = 40.5;
                         p.via = "hk-2";
                       }),
                  with(path(2, "198.51.100.7:40000", PathKind::direct), [](PathInfo& p) {
                    p.rtt_ms = 12.3;
                    p.selected = true;
                    p.stats = full_stats();
                  })};
  laptop.punch = PunchStats{3, 20, {{"198.51.100.7:40000", 9, 7, 1}}};
  laptop.idle = true;
  laptop.claimed = "111222333";
  laptop.via = {"laptop.local:41000"};
  ConnStatus unnamed;
  unnamed.id = fp_peer;
  unnamed.name = "?";
  unnamed.secs = 5;
  status.peers = {laptop, unnamed};
  status.lan = {LanPeer{"111222333", "laptop", "ab", "192.168.1.30:41000", "0a:1b:2c:3d:4e:5f"}};

  const std::string expected =
      R"({"bypass":"以太网 192.168.1.20","bypass_fallbacks":2,)"
      R"("candidates":["192.168.1.20:41000","[2001:db8::20]:41000"],)"
      R"("fp":")" +
      own_fp +
      R"(",)"
      R"("lan":[{"addr":"192.168.1.30:41000","fp":"ab","id":"111222333",)"
      R"("mac":"0a:1b:2c:3d:4e:5f","name":"laptop"}],)"
      R"("local":"0.0.0.0:41000",)"
      R"("macs":{"111222333":["0a:1b:2c:3d:4e:5f"],)"
      R"("222333444":["aa:bb:cc:dd:ee:01","aa:bb:cc:dd:ee:02"],)"
      R"(")" +
      fp_peer +
      R"(":[]},)"
      R"("mapping_varies":true,"name":"书房",)"
      R"("observed":[{"age_s":12,"at":"198.51.100.1:3478","mapped":"203.0.113.5:41000",)"
      R"("observer":"relay-hk","rtt_ms":31.2},{"age_s":190,"at":"192.0.2.9:19302",)"
      R"("mapped":"203.0.113.5:41001","observer":"stun.example","rtt_ms":8.0}],)"
      R"("peers":[{"claimed":"111222333","id":"111222333","idle":true,"name":"laptop",)"
      R"("outgoing":true,"paths":[{"addr":"中继","id":"0","kind":"relay","rtt_ms":40.5,)"
      R"("selected":false,"via":"hk-2"},{"addr":"198.51.100.7:40000","id":"2",)"
      R"("kind":"direct","rtt_ms":12.3,"selected":true,"stats":{"bw_kbps":5400,)"
      R"("congestion_events":1,"cwnd":120000,"lost_packets":3,"mtu":1452,"rx_bytes":31000,)"
      R"("sent_packets":1000,"tx_bytes":900000}}],"punch":{"last_round_s":20,)"
      R"("remotes":[{"addr":"198.51.100.7:40000","rx":7,"rx_s":1,"tx":9}],"rounds":3},)"
      R"("secs":3600,"via":["laptop.local:41000"]},)"
      R"({"id":")" +
      fp_peer +
      R"(","name":"?","outgoing":false,"paths":[],)"
      R"("secs":5}],)"
      R"("server":{"connected":true,"error":null,"id":"555666777","seen":"203.0.113.5:41000"}})";
  EXPECT_EQ(vq::net::to_json_value(status).dump(), expected);
}

}  // namespace
