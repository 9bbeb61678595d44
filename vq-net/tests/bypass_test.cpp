// The TUN bypass: its decision over adapter lists and default routes, the public-destination rule,
// overlay names, the state changes with their logs, the per-socket binding, and (in a private
// network namespace) the whole detection, a real send and the sockets of resolver queries and
// relay links.
#include "vq-net/bypass.hpp"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"
#include "vq-net/node_discovery.hpp"
#include "vq-net/relay2.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace {

using boost::asio::ip::address;
using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using vq::net::AdapterAddr;
using vq::net::BypassState;
using vq::net::BypassSubnet;
using vq::net::DefaultRoute;

AdapterAddr v4(std::string name, std::uint32_t ifindex, const char* ip, int prefix,
               bool up = true) {
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return {std::move(name), ifindex, up, make_address(ip), mask};
}

// Clears the process-wide state around each test.
class BypassTest : public ::testing::Test {
 protected:
  void SetUp() override { vq::net::store_bypass(std::nullopt); }
  void TearDown() override {
    ::unsetenv("TOLVA_TUN_BYPASS");
    vq::net::store_bypass(std::nullopt);
  }
};

// A proxy's TUN (Clash-style 198.18.0.1/15) holding the lowest-metric default route, a physical
// Ethernet adapter with the next default route, and a container bridge.
const std::vector<AdapterAddr> kMachine = {
    v4("lo", 1, "127.0.0.1", 8),        v4("eth0", 2, "169.254.10.10", 16),
    v4("eth0", 2, "192.168.1.20", 24),  v4("Meta", 5, "198.18.0.1", 15),
    v4("docker0", 7, "172.17.0.1", 16), {"eth0", 2, true, make_address("fe80::1"), 0},
};

TEST_F(BypassTest, DecisionTable) {
  struct Case {
    const char* name;
    std::optional<address> probe;
    std::vector<AdapterAddr> adapters;
    std::vector<DefaultRoute> routes;
    std::optional<std::string> adapter;  // absent: no bypass
    const char* source;
  };
  const std::vector<DefaultRoute> routes = {{5, 0}, {2, 100}};
  std::vector<AdapterAddr> two_nics = kMachine;
  two_nics.push_back(v4("wlan0", 9, "10.0.0.5", 24));
  std::vector<AdapterAddr> nic_down = two_nics;
  nic_down[2].up = false;
  const std::vector<Case> cases = {
      {"proxy 198.18/15 owns the default route", make_address("198.18.0.1"), kMachine, routes,
       "eth0", "192.168.1.20"},
      {"proxy 172.19.0.1", make_address("172.19.0.1"), kMachine, routes, "eth0", "192.168.1.20"},
      {"172.19.0.5 is outside the /30", make_address("172.19.0.5"), kMachine, routes, {}, ""},
      {"physical source: no proxy", make_address("192.168.1.20"), kMachine, routes, {}, ""},
      {"probe failed", std::nullopt, kMachine, routes, {}, ""},
      {"IPv6 probe", make_address("2001:db8::2"), kMachine, routes, {}, ""},
      {"only the proxy has a default route",
       make_address("198.18.0.1"),
       kMachine,
       {{5, 0}},
       {},
       ""},
      {"lowest metric wins",
       make_address("198.18.0.1"),
       two_nics,
       {{5, 0}, {2, 100}, {9, 50}},
       "wlan0",
       "10.0.0.5"},
      {"equal metrics: first met",
       make_address("198.18.0.1"),
       two_nics,
       {{9, 100}, {2, 100}},
       "wlan0",
       "10.0.0.5"},
      {"adapter that is down is passed over",
       make_address("198.18.0.1"),
       nic_down,
       {{2, 10}, {9, 100}},
       "wlan0",
       "10.0.0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<BypassState> got = vq::net::decide_bypass(c.probe, c.adapters, c.routes);
    ASSERT_EQ(got.has_value(), c.adapter.has_value());
    if (!got) continue;
    EXPECT_EQ(got->adapter, *c.adapter);
    EXPECT_EQ(got->source, make_address_v4(c.source));
  }
  std::optional<BypassState> full =
      vq::net::decide_bypass(make_address("198.18.0.1"), kMachine, routes);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ifindex, 2u);
  // Loopback, link-local and the proxy's own network are not local subnets.
  EXPECT_EQ(full->subnets,
            (std::vector<BypassSubnet>{{0xc0a80100, 0xffffff00}, {0xac110000, 0xffff0000}}));
}

TEST_F(BypassTest, WhichDestinationsTakeTheBypass) {
  vq::net::store_bypass(
      vq::net::decide_bypass(make_address("198.18.0.1"), kMachine, {{5, 0}, {2, 100}}));
  const std::map<std::string, bool> cases = {
      {"8.8.8.8", true},
      {"::ffff:8.8.8.8", true},
      {"192.168.1.77", false},
      {"172.17.3.4", false},
      {"198.18.0.1", false},
      {"198.19.255.255", false},
      {"172.19.0.3", false},
      {"127.0.0.1", false},
      {"224.0.0.251", false},
      {"239.255.77.77", false},
      {"255.255.255.255", false},
      {"2001:db8::1", false},
      {"::ffff:192.168.1.9", false},
      {"172.19.0.4", true},
  };
  for (const auto& [dest, bypassed] : cases) {
    SCOPED_TRACE(dest);
    std::optional<boost::asio::ip::address_v4> source = vq::net::bypass_source(make_address(dest));
    EXPECT_EQ(source.has_value(), bypassed);
    if (source) {
      EXPECT_EQ(*source, make_address_v4("192.168.1.20"));
    }
  }
  vq::net::store_bypass(std::nullopt);
  EXPECT_FALSE(vq::net::bypass_source(make_address("8.8.8.8")));
}

TEST(BypassOverlay, Names) {
  const std::map<std::string, bool> cases = {
      {"WireGuard Tunnel", true},
      {"My wireguard link", true},
      {"Tailscale", true},
      {"tailscale0", true},
      {"vpn-TAILSCALE", true},
      {"ZeroTier One [8056c2e2]", true},
      {"utun3", true},
      {"zt7nnoth", true},
      {"ztABCDEF", true},
      {"wg0", true},
      {"Nebula1", true},
      {"tun0", true},
      {"NetBird", true},
      {"headscale-1", true},
      {"Ethernet", false},
      {"eth0", false},
      {"wlan0", false},
      {"mywg0", false},
      {"docker0", false},
      {"以太网 2", false},
  };
  for (const auto& [name, overlay] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(vq::net::overlay_name(name), overlay);
  }
}

TEST(BypassOverlay, AdapterOfTheChosenSource) {
  const std::vector<AdapterAddr> adapters = {v4("eth0", 2, "192.168.1.20", 24),
                                             v4("Tailscale", 4, "100.64.0.7", 10),
                                             v4("tun0", 5, "198.18.0.1", 15),
                                             {"wg0", 6, true, make_address("fd00::7"), 0}};
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"100.64.0.7", "Tailscale"},  {"::ffff:100.64.0.7", "Tailscale"},
      {"fd00::7", "wg0"},           {"192.168.1.20", std::nullopt},
      {"198.18.0.1", std::nullopt}, {"10.9.9.9", std::nullopt},
  };
  for (const auto& [local, name] : cases) {
    SCOPED_TRACE(local);
    EXPECT_EQ(vq::net::overlay_for_local(make_address(local), adapters), name);
  }
}

TEST_F(BypassTest, ChangesAreLoggedOnceAndAdvanceTheGeneration) {
  vq::test::LogCapture log;
  const char* active =
      "info 本机有代理软件的 TUN 接管没绑源地址的包：去公网的 UDP 从 eth0 192.168.1.20 "
      "发出去（不然打洞不通）";
  std::optional<BypassState> state =
      vq::net::decide_bypass(make_address("172.19.0.1"), kMachine, {{5, 0}, {2, 100}});
  ASSERT_TRUE(state);
  std::uint64_t g0 = vq::net::bypass_generation();
  EXPECT_TRUE(vq::net::store_bypass(state));
  EXPECT_FALSE(vq::net::store_bypass(state));
  EXPECT_EQ(vq::net::bypass_generation(), g0 + 1);
  BypassState moved = *state;
  moved.subnets.pop_back();  // a container network went away
  EXPECT_TRUE(vq::net::store_bypass(moved));
  EXPECT_EQ(vq::net::bypass_generation(), g0 + 2);

  std::string text = log.text();
  std::size_t first = text.find(active);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(active, first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find(active, text.find(active, first + 1) + 1), std::string::npos) << text;

  // Switched off: the next refresh drops the bypass whatever the machine looks like.
  ::setenv("TOLVA_TUN_BYPASS", "0", 1);
  vq::net::refresh_tun_bypass();
  EXPECT_FALSE(vq::net::bypass_status());
  EXPECT_TRUE(log.has("info 不用再绕开 TUN 了")) << log.text();
  EXPECT_EQ(vq::net::bypass_generation(), g0 + 3);
}

TEST_F(BypassTest, SocketBindingIsRedoneOncePerChange) {
  boost::asio::io_context io;
  auto sock = vq::net::bind_udp_v6(io.get_executor(), 0);
  ASSERT_TRUE(sock);
  int fd = sock->native_handle();
  const std::uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  BypassState state{"lo", {{0xc0a80100, 0xffffff00}}, make_address_v4("127.0.0.1"), lo};
  vq::net::store_bypass(state);

  vq::test::LogCapture log;
  const auto to = [](const char* ip) { return vq::net::udp::endpoint(make_address(ip), 9); };
  auto via = vq::net::bypass_via(fd, false, to("::ffff:8.8.8.8"));
  ASSERT_TRUE(via);
  EXPECT_EQ(via->ifindex, lo);
  EXPECT_EQ(via->source, make_address_v4("127.0.0.1"));
  EXPECT_FALSE(vq::net::bypass_via(fd, false, to("::ffff:192.168.1.9")));
  EXPECT_FALSE(vq::net::bypass_via(fd, false, to("2001:db8::1")));
  const std::string bound =
      "debug UDP 口（描述符 " + std::to_string(fd) + "）绑到网卡 " + std::to_string(lo);
  EXPECT_TRUE(log.has(bound)) << log.text();
  EXPECT_EQ(log.text().find(bound), log.text().rfind(bound)) << "bound again without a change";

  // An adapter that is gone: a warning, and sends go on unbound until the next change.
  state.ifindex = 999999;
  vq::net::store_bypass(state);
  EXPECT_FALSE(vq::net::bypass_via(fd, false, to("::ffff:8.8.8.8")));
  EXPECT_NE(log.text().find("warning UDP 口绑网卡（999999）失败："), std::string::npos)
      << log.text();

  // A new socket (a rebind) counts as a change even if it gets the same descriptor number.
  state.ifindex = lo;
  vq::net::store_bypass(state);
  EXPECT_TRUE(vq::net::bypass_via(fd, false, to("::ffff:8.8.8.8")));
  std::uint64_t before = vq::net::bypass_generation();
  auto other = vq::net::bind_udp_v6(io.get_executor(), 0);
  ASSERT_TRUE(other);
  EXPECT_GT(vq::net::bypass_generation(), before);
}

// Sockets for resolver queries: bound to the bypass source only for a public IPv4 destination.
TEST_F(BypassTest, QuerySocketsTakeTheSourceOnlyForPublicDestinations) {
  boost::asio::io_context io;
  const std::uint32_t lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  const BypassState state{"lo", {{0xc0a80100, 0xffffff00}}, make_address_v4("127.0.0.1"), lo};
  struct Case {
    const char* to;
    bool with_state;
    const char* bound;  // the socket's local address
  };
  const Case cases[] = {
      {"223.5.5.5", true, "127.0.0.1"}, {"192.168.1.9", true, "0.0.0.0"},
      {"198.18.0.9", true, "0.0.0.0"},  {"127.0.0.1", true, "0.0.0.0"},
      {"2001:db8::53", true, "::"},     {"223.5.5.5", false, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    const std::optional<BypassState> held =
        c.with_state ? std::optional<BypassState>(state) : std::nullopt;
    auto sock = vq::net::open_bypassed_udp(io.get_executor(), {make_address(c.to), 53}, held);
    ASSERT_TRUE(sock) << c.to << ": " << sock.error().text();
    EXPECT_EQ(sock->local_endpoint().address(), make_address(c.bound))
        << c.to << (c.with_state ? " with a bypass" : " without one");
    EXPECT_NE(sock->local_endpoint().port(), 0) << c.to;
  }
}

// ---- In a private network namespace (tests/bypass_netns_test.sh) --------------------------------

std::map<std::string, std::uint64_t> tx_packets() {
  std::map<std::string, std::uint64_t> out;
  std::ifstream in("/proc/net/dev");
  std::string line;
  std::getline(in, line);
  std::getline(in, line);
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    std::istringstream fields(line.substr(colon + 1));
    std::uint64_t v = 0;
    for (int i = 0; i < 10; ++i) fields >> v;  // the tenth field: packets sent
    out[name] = v;
  }
  return out;
}

class BypassNetnsTest : public BypassTest {
 protected:
  void SetUp() override {
    if (std::getenv("VQNET_BYPASS_NETNS") == nullptr) GTEST_SKIP() << "needs bypass_netns_test.sh";
    BypassTest::SetUp();
  }
};

// lan0 192.168.50.2/24 (default route, metric 100), tun0 198.18.0.1/15 (default route, metric
// 10), wg0 10.99.0.1/24: see the script.
TEST_F(BypassNetnsTest, PicksThePhysicalAdapterAndSendsThroughIt) {
  vq::test::LogCapture log(spdlog::level::info);
  vq::net::refresh_tun_bypass();
  std::optional<BypassState> state = vq::net::bypass_status();
  ASSERT_TRUE(state) << log.text();
  EXPECT_EQ(state->adapter, "lan0");
  EXPECT_EQ(state->source, make_address_v4("192.168.50.2"));
  EXPECT_EQ(state->ifindex, ::if_nametoindex("lan0"));
  EXPECT_TRUE(
      log.has("info 本机有代理软件的 TUN 接管没绑源地址的包：去公网的 UDP 从 lan0 "
              "192.168.50.2 发出去（不然打洞不通）"))
      << log.text();
  EXPECT_FALSE(vq::net::bypass_source(make_address("10.99.0.7")));
  EXPECT_TRUE(vq::net::bypass_source(make_address("203.0.113.9")));

  EXPECT_EQ(vq::net::overlay_adapter(make_address("10.99.0.7")), "wg0");
  EXPECT_EQ(vq::net::overlay_adapter(make_address("192.168.50.9")), std::nullopt);
  EXPECT_EQ(vq::net::overlay_adapter(make_address("203.0.113.9")), std::nullopt);  // the proxy

  boost::asio::io_context io;
  auto bound = vq::net::bind_udp_v6(io.get_executor(), 0);
  ASSERT_TRUE(bound);
  auto sock = vq::net::VqSocket::make(std::move(*bound));
  ASSERT_TRUE(sock);
  const std::vector<std::uint8_t> bytes = {1, 2, 3};

  // A public destination leaves by lan0 (to its gateway, whose neighbour entry is fixed).
  auto before = tx_packets();
  ASSERT_TRUE((*sock)->send_datagram(bytes, {make_address("203.0.113.9"), 9}));
  auto after = tx_packets();
  EXPECT_GE(after["lan0"], before["lan0"] + 1);
  EXPECT_EQ(after["tun0"], before["tun0"]);

  // Loopback is still reachable through the same socket.
  boost::asio::ip::udp::socket echo(io, {make_address("127.0.0.1"), 0});
  ASSERT_TRUE((*sock)->send_datagram(bytes, echo.local_endpoint()));
  std::uint8_t got[8];
  EXPECT_EQ(echo.receive(boost::asio::buffer(got)), bytes.size());

  // Without the bypass the same send goes into the proxy's TUN.
  ::setenv("TOLVA_TUN_BYPASS", "0", 1);
  vq::net::refresh_tun_bypass();
  before = tx_packets();
  // Another address: one still waiting for its neighbour entry would not show a new packet.
  ASSERT_TRUE((*sock)->send_datagram(bytes, {make_address("203.0.113.10"), 9}));
  after = tx_packets();
  EXPECT_EQ(after["lan0"], before["lan0"]);
  EXPECT_GE(after["tun0"], before["tun0"] + 1);
}

// Every frame an adapter sends, seen through a packet socket bound to it.
class Sniffer {
 public:
  explicit Sniffer(const char* adapter) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(::if_nametoindex(adapter));
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Sniffer() {
    if (fd_ >= 0) ::close(fd_);
  }
  Sniffer(const Sniffer&) = delete;
  Sniffer& operator=(const Sniffer&) = delete;
  bool ok() const { return fd_ >= 0; }

  // The frames sent since the last call, as "udp SRC>DST:PORT", "tcp SRC>DST:PORT" or
  // "arp DST" (a neighbour request); other frames are left out.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    std::uint8_t frame[2048];
    for (;;) {
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      const ssize_t n =
          ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      if (from.sll_pkttype != PACKET_OUTGOING || n < 14) continue;
      const std::uint16_t type = static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
      const auto ip_at = [&](std::size_t at) {
        return make_address_v4(boost::asio::ip::address_v4::bytes_type{
                                   frame[at], frame[at + 1], frame[at + 2], frame[at + 3]})
            .to_string();
      };
      if (type == ETH_P_ARP && n >= 42) {
        out.push_back("arp " + ip_at(38));
      } else if (type == ETH_P_IP && n >= 38) {
        const std::size_t l4 = 14 + (frame[14] & 0x0f) * 4u;
        const std::uint8_t proto = frame[23];
        if ((proto != IPPROTO_UDP && proto != IPPROTO_TCP) ||
            static_cast<std::size_t>(n) < l4 + 4) {
          continue;
        }
        const int port = frame[l4 + 2] << 8 | frame[l4 + 3];
        out.push_back(std::string(proto == IPPROTO_UDP ? "udp " : "tcp ") + ip_at(26) + ">" +
                      ip_at(30) + ":" + std::to_string(port));
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
};

bool mentions(const std::vector<std::string>& frames, const std::string& what) {
  return std::any_of(frames.begin(), frames.end(),
                     [&](const std::string& f) { return f.find(what) != std::string::npos; });
}

std::string joined(const std::vector<std::string>& frames) {
  std::string out;
  for (const std::string& f : frames) out += f + "; ";
  return out;
}

namespace asio = boost::asio;

asio::awaitable<void> ask_one_resolver(const char* ip) {
  std::vector<vq::net::udp::endpoint> resolvers;
  resolvers.emplace_back(make_address(ip), 53);
  co_await vq::net::ask_public_dns("rendezvous.example", std::move(resolvers),
                                   std::chrono::milliseconds(100));
}

asio::awaitable<void> resolve_stun_name_by(const char* ip) {
  std::vector<vq::net::udp::endpoint> resolvers;
  resolvers.emplace_back(make_address(ip), 53);
  vq::net::StunNameCache cache;
  vq::net::DiscoveryTimings timings;
  timings.dns_wait = std::chrono::milliseconds(100);
  co_await vq::net::resolve_stun_name(cache, "stun.example:3478", resolvers, timings);
}

// Nobody answers: the first segment is all there is to see.
asio::awaitable<void> start_relay_link(const char* endpoint) {
  using namespace vq::aio::race_operators;
  asio::steady_timer enough(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await (vq::net::connect_relay_tcp(endpoint, vq::net::tun_tcp_bypass()) ||
            enough.async_wait(asio::as_tuple(asio::use_awaitable)));
}

// What the node makes for public destinations besides its own socket: the queries to public
// resolvers (the rendezvous server's name, configured STUN names) and relay links over TCP.
// While the proxy's TUN holds the default route, each leaves by lan0 from its address; with the
// bypass switched off the same goes into the TUN (each row has its own destination, so that a
// neighbour request shows up where nothing has been cached).
TEST_F(BypassNetnsTest, ResolverQueriesAndRelayLinksLeaveByThePhysicalAdapter) {
  Sniffer lan("lan0");
  Sniffer tun("tun0");
  ASSERT_TRUE(lan.ok() && tun.ok()) << "packet sockets: " << std::strerror(errno);

  struct Case {
    const char* what;
    bool bypass;
    std::function<asio::awaitable<void>()> run;
    const char* ip;
    const char* frame;  // what lan0 sends with the bypass
  };
  const Case cases[] = {
      {"public DNS query", true, [] { return ask_one_resolver("223.5.5.5"); }, "223.5.5.5",
       "udp 192.168.50.2>223.5.5.5:53"},
      {"STUN server name", true, [] { return resolve_stun_name_by("119.29.29.29"); },
       "119.29.29.29", "udp 192.168.50.2>119.29.29.29:53"},
      {"relay link", true, [] { return start_relay_link("203.0.113.20:443"); }, "203.0.113.20",
       "tcp 192.168.50.2>203.0.113.20:443"},
      {"public DNS query", false, [] { return ask_one_resolver("1.1.1.1"); }, "1.1.1.1", ""},
      {"STUN server name", false, [] { return resolve_stun_name_by("8.8.8.8"); }, "8.8.8.8", ""},
      {"relay link", false, [] { return start_relay_link("203.0.113.21:443"); }, "203.0.113.21",
       ""},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.what) + (c.bypass ? "" : " without the bypass");
    if (c.bypass) {
      ::unsetenv("TOLVA_TUN_BYPASS");
    } else {
      ::setenv("TOLVA_TUN_BYPASS", "0", 1);
    }
    // The relay link takes the state as housekeeping last refreshed it.
    vq::net::refresh_tun_bypass();
    ASSERT_EQ(vq::net::bypass_status().has_value(), c.bypass) << what;
    (void)lan.sent();
    (void)tun.sent();
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, c.run(), [&](std::exception_ptr) { done = true; });
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(done) << what;
    const std::vector<std::string> by_lan = lan.sent();
    const std::vector<std::string> by_tun = tun.sent();
    const std::string to = std::string(">") + c.ip + ":";
    const std::string asked = std::string("arp ") + c.ip;
    if (c.bypass) {
      EXPECT_TRUE(mentions(by_lan, c.frame)) << what << ": lan0 sent " << joined(by_lan);
      EXPECT_FALSE(mentions(by_tun, to) || mentions(by_tun, asked))
          << what << ": tun0 sent " << joined(by_tun);
    } else {
      EXPECT_TRUE(mentions(by_tun, to) || mentions(by_tun, asked))
          << what << ": tun0 sent " << joined(by_tun);
      EXPECT_FALSE(mentions(by_lan, to)) << what << ": lan0 sent " << joined(by_lan);
    }
  }
}

}  // namespace
