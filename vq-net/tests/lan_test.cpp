// Tests of LAN discovery: adapter filters, own addresses, beacons, the LAN table and, inside a
// private network namespace, two discovery tasks hearing each other.
#include "vq-net/lan.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vq-net/node_hello.hpp"

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::address_v4;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::udp;
using vq::msg::MacAddress;
using vq::net::AdapterMac;
using vq::net::Clock;
using vq::net::Instant;
using vq::net::InterfaceAddr;
using vq::net::LanBeaconInfo;
using vq::net::LanEntry;
using vq::net::LanInterface;
using vq::net::LanTable;
using vq::net::SystemInterfaces;

udp::endpoint lan_ep(const char* ip, unsigned short port) { return {make_address(ip), port}; }

InterfaceAddr iface(const char* name, const char* ip, const char* broadcast = nullptr) {
  InterfaceAddr out{name, make_address(ip), std::nullopt};
  // Without a broadcast argument the field stays empty, as for an adapter that reports none.
  if (broadcast != nullptr) out.broadcast = make_address_v4(broadcast);
  return out;
}

// The two addresses differ only in the last byte, so a beacon that carries the wrong adapter's
// address shows up in the comparison.
constexpr MacAddress mac1{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
constexpr MacAddress mac2{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02};

TEST(LanAdapterTest, VirtualAdapterNames) {
  struct Case {
    const char* name;
    bool is_virtual;
  };
  // Names match by prefix and by case: "Mihomo" is virtual, "mihomo" is not, and a known prefix in
  // the middle, as in "xveth0" or "my-tolva", does not count. The bridge prefix includes its
  // hyphen, so "br-3f2a" is virtual while "br0" is an ordinary adapter. "lo" is not virtual
  // either; its loopback addresses are dropped by other filters.
  const Case cases[] = {
      {"docker0", true}, {"br-3f2a", true},  {"veth12ab", true}, {"virbr0", true},
      {"lxcbr0", true},  {"cni0", true},     {"Mihomo", true},   {"clash0", true},
      {"utun3", true},   {"tolva", true},    {"tolva7", true},   {"eth0", false},
      {"wlan0", false},  {"lo", false},      {"", false},        {"Docker0", false},
      {"mihomo", false}, {"UTUN3", false},   {"xveth0", false},  {"br0", false},
      {"enp3s0", false}, {"my-tolva", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(vq::net::is_virtual_adapter(c.name), c.is_virtual) << c.name;
  }
}

TEST(LanAdapterTest, LanInterfacesKeepUsableIpv4InSystemOrder) {
  const SystemInterfaces system{
      .addrs = {iface("lo", "127.0.0.1"), iface("eth0", "192.168.1.5", "192.168.1.255"),
                iface("eth0", "fe80::1"), iface("docker0", "172.17.0.1", "172.17.255.255"),
                iface("utun3", "10.8.0.2"), iface("tolva", "10.99.0.1"),
                iface("eth1", "169.254.7.7"), iface("wlan0", "10.0.0.9"),
                iface("eth0", "192.168.7.5", "192.168.7.255"), iface("wlan0", "2001:db8::9")},
      .macs = {}};
  // Loopback, link-local (169.254.x.x), IPv6 and virtual adapters are gone. The rest keeps the
  // system's order, so eth0 appears twice with wlan0 between, and wlan0 stays although it has no
  // broadcast address.
  const std::vector<LanInterface> want{
      {"eth0", make_address_v4("192.168.1.5"), make_address_v4("192.168.1.255")},
      {"wlan0", make_address_v4("10.0.0.9"), std::nullopt},
      {"eth0", make_address_v4("192.168.7.5"), make_address_v4("192.168.7.255")}};
  EXPECT_EQ(vq::net::lan_interfaces(system), want);
}

TEST(LanAdapterTest, AdapterMacsDropZeroAndNamelessAdapters) {
  const SystemInterfaces system{
      .addrs = {}, .macs = {{"lo", MacAddress{}}, {"eth0", mac1}, {"", mac2}, {"docker0", mac2}}};
  // docker0 stays: this map does not filter virtual adapters, as lan_interfaces already decides
  // which adapters send. An all-zero address, as loopback has, identifies nothing and is left out.
  const std::map<std::string, MacAddress> want{{"docker0", mac2}, {"eth0", mac1}};
  EXPECT_EQ(vq::net::adapter_macs(system), want);
}

TEST(LanAdapterTest, LocalAddrsFilterAndSort) {
  struct Case {
    const char* what;
    std::vector<InterfaceAddr> addrs;
    std::optional<std::uint16_t> port;
    std::vector<udp::endpoint> want;
  };
  const Case cases[] = {
      {"unusable addresses never appear",
       {iface("eth0", "0.0.0.0"), iface("lo", "127.0.0.1"), iface("lo", "127.1.2.3"),
        iface("eth0", "169.254.1.1"), iface("eth0", "198.18.0.1"), iface("eth0", "198.19.255.9"),
        iface("lo", "::1"), iface("eth0", "::"), iface("eth0", "fe80::1"), iface("eth0", "febf::1"),
        iface("eth0", "198.20.0.1"), iface("eth0", "fec0::1")},
       4000,
       {lan_ep("198.20.0.1", 4000), lan_ep("fec0::1", 4000)}},
      {"virtual adapters are skipped",
       {iface("docker0", "172.17.0.1"), iface("veth0", "10.1.1.1"), iface("tolva", "10.99.0.1"),
        iface("Mihomo", "198.19.0.1"), iface("eth0", "192.168.1.5")},
       4000,
       {lan_ep("192.168.1.5", 4000)}},
      {"IPv4 first, then by bytes, duplicates once",
       {iface("eth0", "2001:db8::2"), iface("eth0", "192.168.1.5"), iface("wlan0", "10.0.0.9"),
        iface("eth1", "192.168.1.5"), iface("eth0", "2001:db8::1"), iface("eth2", "9.9.9.9")},
       7,
       {lan_ep("9.9.9.9", 7), lan_ep("10.0.0.9", 7), lan_ep("192.168.1.5", 7),
        lan_ep("2001:db8::1", 7), lan_ep("2001:db8::2", 7)}},
      {"no endpoint port gives port 0",
       {iface("eth0", "192.168.1.5"), iface("eth0", "2001:db8::5")},
       std::nullopt,
       {lan_ep("192.168.1.5", 0), lan_ep("2001:db8::5", 0)}},
      {"an IPv4-mapped address is written as IPv4",
       {iface("eth0", "::ffff:10.0.0.5")},
       4000,
       {lan_ep("10.0.0.5", 4000)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::net::local_addrs(SystemInterfaces{c.addrs, {}}, c.port), c.want) << c.what;
  }
}

TEST(LanAdapterTest, LocalAddrsKeepTheSixteenSmallest) {
  SystemInterfaces system;
  std::vector<udp::endpoint> want;
  // Twenty addresses, listed largest first.
  for (int i = 20; i >= 1; --i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    system.addrs.push_back(iface("eth0", ip.c_str()));
  }
  for (int i = 1; i <= 16; ++i) {
    const std::string ip = "10.0.0." + std::to_string(i);
    want.push_back(lan_ep(ip.c_str(), 5000));
  }
  EXPECT_EQ(vq::net::local_addrs(system, 5000), want);
}

TEST(LanAdapterTest, LocalAddrsDropIpv6Scope) {
  const SystemInterfaces system{
      .addrs = {{"eth0", boost::asio::ip::make_address_v6("fd00::5%7"), std::nullopt}}, .macs = {}};
  const auto addrs = vq::net::local_addrs(system, 4000);
  ASSERT_EQ(addrs.size(), 1u);
  // The scope number 7 names an adapter of this host and means nothing on another one, so it must
  // not stay in the endpoint.
  EXPECT_EQ(addrs[0].address().to_v6().scope_id(), 0u);
  EXPECT_EQ(vq::net::addr_text(addrs[0]), "[fd00::5]:4000");
}

TEST(LanAdapterTest, SystemListReads) {
  // Whatever the machine has, the list reads and yields sane own addresses.
  auto system = vq::net::read_system_interfaces();
  ASSERT_TRUE(system) << system.error().text();
  // An empty list passes as well, so the test also runs on a machine without a network.
  for (const auto& addr : vq::net::local_addrs(*system, 1)) {
    EXPECT_FALSE(addr.address().is_loopback()) << addr;
  }
}

// ---- Beacons -----------------------------------------------------------------------------------

TEST(LanBeaconTest, OneBeaconPerInterfaceAddressWithItsOwnMac) {
  // Two physical adapters (one with two addresses) and three that never send.
  const SystemInterfaces system{
      .addrs = {iface("eth0", "192.168.1.5"), iface("utun3", "10.8.0.2"),
                iface("wlan0", "192.168.2.7"), iface("docker0", "172.17.0.1"),
                iface("tolva", "10.99.0.1"), iface("eth0", "192.168.9.5"),
                iface("eth2", "10.1.0.3")},
      .macs = {{"eth0", mac1}, {"wlan0", mac2}, {"utun3", MacAddress{1, 2, 3, 4, 5, 6}}}};
  const LanBeaconInfo info{"DEV1", std::string(64, 'a'), "桌面", 41641};
  const auto fp = std::string(64, 'a');
  // The closing brace is left off so that each expected beacon can add its own "mac" or end at
  // once. The texts are compared whole, which fixes the order of the members too.
  const std::string head =
      R"({"t":"tolva","id":"DEV1","fp":")" + fp + R"(","name":"桌面","port":41641)";
  // The two eth0 addresses give two beacons with the same MAC. eth2 has no known MAC and leaves
  // the member out. utun3 has one but sends nothing, as the adapter filter comes first.
  const std::vector<vq::net::OutgoingBeacon> want{
      {make_address_v4("192.168.1.5"), head + R"(,"mac":"aa:bb:cc:dd:ee:01"})"},
      {make_address_v4("192.168.2.7"), head + R"(,"mac":"aa:bb:cc:dd:ee:02"})"},
      {make_address_v4("192.168.9.5"), head + R"(,"mac":"aa:bb:cc:dd:ee:01"})"},
      {make_address_v4("10.1.0.3"), head + "}"}};
  EXPECT_EQ(
      vq::net::beacons_for(info, vq::net::lan_interfaces(system), vq::net::adapter_macs(system)),
      want);
}

TEST(LanBeaconTest, NoDeviceIdSendsNothing) {
  const std::vector<LanInterface> interfaces{
      {"eth0", make_address_v4("192.168.1.5"), std::nullopt}};
  // The interface itself is usable, so the empty ID alone is what stops the beacon.
  EXPECT_TRUE(vq::net::beacons_for(LanBeaconInfo{"", "ff", "n", 1}, interfaces, {}).empty());
}

TEST(LanBeaconTest, ReceivedDatagrams) {
  // This text has no closing brace: cases add "}" or more members, and the "cut short" case uses
  // it as it is.
  const std::string good = R"({"t":"tolva","id":"DEV2","fp":"f0","name":"笔记本","port":41641)";
  struct Case {
    const char* what;
    std::string datagram;
    std::optional<std::string> own_id;
    bool stored;
    std::optional<std::string> mac;
  };
  // After the object only JSON white space may follow; a NUL or any other byte spoils the
  // datagram. A port above 65535 does so too. A bad MAC costs only the MAC: the device is still
  // stored, without one. A good MAC is rewritten from "AA-BB-..." to lower case with colons.
  const Case cases[] = {
      {"plain", good + "}", "DEV1", true, std::nullopt},
      {"followed by a newline", good + "}\n", "DEV1", true, std::nullopt},
      {"followed by white space", good + "} \t\r\n", "DEV1", true, std::nullopt},
      {"followed by another byte", good + "}x", "DEV1", false, std::nullopt},
      {"followed by a NUL", good + "}" + std::string(1, '\0'), "DEV1", false, std::nullopt},
      {"cut short", good, "DEV1", false, std::nullopt},
      {"not JSON", "tolva DEV2", "DEV1", false, std::nullopt},
      {"another marker", R"({"t":"tolva-hello","id":"DEV2","fp":"f0","name":"x","port":1})", "DEV1",
       false, std::nullopt},
      {"no marker", R"({"id":"DEV2","fp":"f0","name":"x","port":1})", "DEV1", false, std::nullopt},
      {"port out of range", R"({"t":"tolva","id":"DEV2","fp":"f0","name":"x","port":70000})",
       "DEV1", false, std::nullopt},
      {"our own", good + "}", "DEV2", false, std::nullopt},
      {"own check skipped without an identity", good + "}", std::nullopt, true, std::nullopt},
      {"MAC rewritten", good + R"(,"mac":"AA-BB-CC-DD-EE-FF"})", "DEV1", true, "aa:bb:cc:dd:ee:ff"},
      {"MAC that is none", good + R"(,"mac":"not a mac"})", "DEV1", true, std::nullopt},
      {"MAC null", good + R"(,"mac":null})", "DEV1", true, std::nullopt},
  };
  const Instant now = Clock::now();
  for (const Case& c : cases) {
    // A new table for each case, so that its size tells about this datagram alone.
    LanTable table;
    std::optional<std::string_view> own;
    // The view points into the case's own string, which outlives the call.
    if (c.own_id) own = *c.own_id;
    const auto entry =
        vq::net::take_beacon(table, std::span<const char>(c.datagram.data(), c.datagram.size()),
                             make_address_v4("192.168.1.20"), own, now);
    // Stops the test on a mismatch, so the lines below never read an entry that should not exist.
    ASSERT_EQ(entry.has_value(), c.stored) << c.what;
    EXPECT_EQ(table.size(), c.stored ? 1u : 0u) << c.what;
    if (!entry) continue;
    // The address is the one the datagram came from, while the port is the one the beacon claims.
    const LanEntry want{"DEV2", "笔记本", "f0", c.mac, lan_ep("192.168.1.20", 41641), now};
    EXPECT_EQ(*entry, want) << c.what;
    EXPECT_EQ(table.lookup("DEV2", now), want) << c.what;
  }
}

// Anyone on the LAN sends beacons: the id and name it claims are cut, their bytes kept (they are
// escaped wherever they are shown).
TEST(LanBeaconTest, ClaimedTextIsCut) {
  // The name begins with an ESC and a BEL byte and ends in a multi-byte character, so it is far
  // from plain text.
  const std::string name = "\x1b]0;t\x07" + std::string(300, 'n');
  nlohmann::json beacon = {{"t", "tolva"},
                           {"id", std::string(100, '9')},
                           {"fp", "f0"},
                           {"name", name + "名"},
                           {"port", 1}};
  const std::string datagram = beacon.dump();
  LanTable table;
  const auto entry =
      vq::net::take_beacon(table, std::span<const char>(datagram), make_address_v4("192.168.1.20"),
                           std::nullopt, Clock::now());
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, std::string(vq::net::kHelloIdMax, '9'));
  // The expected prefix still starts with the control bytes: the cut shortens the name and does
  // not filter it.
  EXPECT_EQ(entry->name, name.substr(0, vq::net::kHelloNameMax));
}

// ---- LAN table ---------------------------------------------------------------------------------

LanEntry entry(const char* id, const char* ip, Instant heard_at) {
  // Name, fingerprint and port are fixed, so in the table tests only the ID, the IP address and
  // the time can make a difference.
  return LanEntry{id, "n", "fp", std::nullopt, lan_ep(ip, 41641), heard_at};
}

TEST(LanTableTest, EntriesAreFreshForTenSeconds) {
  const Instant t0 = Clock::now();
  LanTable table;
  table.note(entry("B", "192.168.1.2", t0));
  table.note(entry("A", "192.168.1.3", t0 + 5s));

  // Times are passed in, so no test has to wait. An entry is fresh while its age is below 10 s: at
  // 9.9 s it is found, at exactly 10 s it is not.
  EXPECT_TRUE(table.lookup("B", t0 + 9900ms));
  EXPECT_FALSE(table.lookup("B", t0 + 10s));
  EXPECT_FALSE(table.lookup("C", t0));

  auto ids = [&](Instant now) {
    std::vector<std::string> out;
    for (const auto& e : table.fresh(now)) out.push_back(e.id);
    return out;
  };
  // The list is sorted by ID and not by time: A comes first although B was heard earlier.
  EXPECT_EQ(ids(t0 + 9s), (std::vector<std::string>{"A", "B"}));
  // At 12 s B is 12 s old and hidden, while A, heard at 5 s, is 7 s old. At 15 s A reaches exactly
  // 10 s and goes too.
  EXPECT_EQ(ids(t0 + 12s), (std::vector<std::string>{"A"}));
  EXPECT_TRUE(ids(t0 + 15s).empty());

  // A new beacon makes a stale device visible again; the table keeps one entry per ID.
  table.note(entry("B", "192.168.1.2", t0 + 20s));
  EXPECT_EQ(ids(t0 + 21s), (std::vector<std::string>{"B"}));
  // A is stale and hidden from fresh(), but still takes up a place: entries are not removed merely
  // because they have aged.
  EXPECT_EQ(table.size(), 2u);
}

TEST(LanTableTest, NewsOnlyForNewMovedOrLongSilentDevices) {
  const Instant t0 = Clock::now();
  struct Step {
    const char* what;
    const char* ip;
    std::chrono::milliseconds at;
    bool news;
  };
  // The steps share one table, so each is judged against the one before it. From 6 s to 16 s is
  // exactly 10 s of silence and no news; from 16 s to 26.001 s is more and counts. At exactly 10 s
  // lookup() already hides the entry while note() does not yet report it as news.
  const Step steps[] = {
      {"new device", "192.168.1.2", 0ms, true},
      {"next beacon", "192.168.1.2", 3000ms, false},
      {"another address", "192.168.1.9", 6000ms, true},
      {"exactly 10 s later", "192.168.1.9", 16000ms, false},
      {"more than 10 s later", "192.168.1.9", 26001ms, true},
  };
  LanTable table;
  for (const Step& s : steps) {
    EXPECT_EQ(table.note(entry("A", s.ip, t0 + s.at)), s.news) << s.what;
  }
}

TEST(LanTableTest, CapEvictsStaleEntriesFirstThenTheOldest) {
  const Instant t0 = Clock::now();
  // A cap of three keeps each eviction easy to follow.
  LanTable table(3);
  table.note(entry("A", "192.168.1.1", t0));
  table.note(entry("B", "192.168.1.2", t0 + 1s));
  table.note(entry("C", "192.168.1.3", t0 + 2s));

  // Full and all fresh: the device heard longest ago goes.
  table.note(entry("D", "192.168.1.4", t0 + 5s));
  EXPECT_EQ(table.size(), 3u);
  // A is only 5 s old and still fresh, so its absence here can only come from the eviction.
  EXPECT_FALSE(table.lookup("A", t0 + 5s));

  // A known device replaces its own entry and evicts nobody.
  table.note(entry("B", "192.168.1.2", t0 + 6s));
  EXPECT_EQ(table.size(), 3u);
  // C, heard at 2 s, is now the oldest and would have been the one to go, so finding it shows that
  // nothing was evicted.
  EXPECT_TRUE(table.lookup("C", t0 + 6s));

  // At 14 s only C (heard at 2 s) is stale: it goes, the fresher B and D stay.
  table.note(entry("E", "192.168.1.5", t0 + 14s));
  EXPECT_EQ(table.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& e : table.fresh(t0 + 14s)) ids.push_back(e.id);
  // E took the place of C, which was 12 s old; B is 8 s old and D 9 s, so both remain.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "D", "E"}));

  // Every stale entry goes at once when room is needed.
  table.note(entry("F", "192.168.1.6", t0 + 30s));
  // B, D and E are 24, 25 and 16 s old by now. All of them go although one free place would be
  // enough, and only F remains.
  EXPECT_EQ(table.size(), 1u);
}

TEST(LanTableTest, StatusForm) {
  const Instant now = Clock::now();
  LanEntry e{"DEV2", "笔记本", "f0", "aa:bb:cc:dd:ee:ff", lan_ep("::ffff:192.168.1.20", 41641),
             now};
  // The IPv4-mapped address is shown as plain IPv4, and the members come out sorted by key.
  EXPECT_EQ(
      vq::net::serialize_lan_peer(e).dump(),
      R"({"addr":"192.168.1.20:41641","fp":"f0","id":"DEV2","mac":"aa:bb:cc:dd:ee:ff","name":"笔记本"})");
  // Without a MAC the member is left out of the object and not written as null.
  e.mac.reset();
  EXPECT_EQ(vq::net::serialize_lan_peer(e).dump(),
            R"({"addr":"192.168.1.20:41641","fp":"f0","id":"DEV2","name":"笔记本"})");
}

// ---- Two discovery tasks on one host -----------------------------------------------------------

// Runs only inside the private network namespace that lan_netns_test.sh makes: beacons must
// never reach a real network.
TEST(LanDiscoveryNetnsTest, TwoNodesHearEachOther) {
  // Skipping keeps an ordinary test run from sending beacons into the network it runs in.
  if (std::getenv("VQNET_IN_NETNS") == nullptr) {
    GTEST_SKIP() << "no private network namespace (run vq-net/tests/lan_netns_test.sh)";
  }
  boost::asio::io_context io;
  // The loopback adapter stands in for a LAN adapter; give it a hardware address to announce.
  auto reader = [] {
    auto system = vq::net::read_system_interfaces();
    // Loopback's real hardware address is all zeros, and adapter_macs drops such addresses, so one
    // is added here. A failed read is passed on as it is.
    if (system) system->macs.push_back({"lo", mac1});
    return system;
  };
  // Declared before the tasks because the hook of A holds a pointer to it.
  std::vector<LanEntry> heard_by_a;
  auto start = [&](const char* id, std::uint16_t port, std::vector<LanEntry>* heard) {
    vq::net::LanDiscoveryHooks hooks;
    // The lambda captures the pointer and not the text; the IDs passed in are literals, so it
    // stays valid. The ID serves as the device name too.
    hooks.beacon_info = [id, port] {
      return std::optional<LanBeaconInfo>(LanBeaconInfo{id, "f0", id, port});
    };
    // The hook is set only when there is a list to fill, so B runs without one and the task must
    // cope with that.
    if (heard != nullptr) hooks.heard_mac = [heard](const LanEntry& e) { heard->push_back(e); };
    hooks.read_interfaces = reader;
    return vq::net::start_lan_discovery(io.get_executor(), std::move(hooks));
  };
  auto a = start("DEV-A", 40001, &heard_by_a);
  auto b = start("DEV-B", 40002, nullptr);
  // A third task without identity only listens.
  vq::net::LanDiscoveryHooks quiet_hooks;
  // An empty optional means that there is no identity yet: the task announces nothing and has no
  // own ID to filter by.
  quiet_hooks.beacon_info = [] { return std::optional<LanBeaconInfo>(); };
  quiet_hooks.read_interfaces = reader;
  auto quiet = vq::net::start_lan_discovery(io.get_executor(), std::move(quiet_hooks));

  // An upper bound for a slow machine; the loop ends as soon as everyone has heard whom they
  // should.
  const auto give_up = Clock::now() + 20s;
  while (Clock::now() < give_up && !(vq::net::lan_lookup(*a, "DEV-B") &&
                                     vq::net::lan_lookup(*b, "DEV-A") && quiet->size() == 2)) {
    // Short slices let the condition be checked between them; one long run would always use up its
    // whole time.
    io.run_for(100ms);
  }
  const auto b_at_a = vq::net::lan_lookup(*a, "DEV-B");
  ASSERT_TRUE(b_at_a) << "A never heard B";
  ASSERT_TRUE(vq::net::lan_lookup(*b, "DEV-A")) << "B never heard A";
  // The port is the one B announced in its beacon.
  EXPECT_EQ(b_at_a->addr, lan_ep("10.77.0.1", 40002));
  EXPECT_EQ(b_at_a->mac, "aa:bb:cc:dd:ee:01");
  // On one host a node can hear its own broadcasts, so each must recognise its own ID and ignore
  // it.
  EXPECT_FALSE(vq::net::lan_lookup(*a, "DEV-A")) << "own beacon stored";
  EXPECT_FALSE(vq::net::lan_lookup(*b, "DEV-B")) << "own beacon stored";
  // The quiet task hears both senders, and a third entry would mean that it had sent a beacon
  // itself.
  EXPECT_EQ(quiet->size(), 2u);
  // front() on an empty vector is undefined, so the test stops here if the hook never ran.
  ASSERT_FALSE(heard_by_a.empty());
  EXPECT_EQ(heard_by_a.front().id, "DEV-B");
}

}  // namespace
