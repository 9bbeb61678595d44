// Tests of wake-on-LAN: magic packets, their destinations, target resolution and own MACs.
#include "vq-net/node_wake.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using vq::test::TempDir;

using vq::test::LogCapture;

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;
using vq::msg::MacAddress;
using vq::net::DirectOrigin;
using vq::net::LanInterface;
using vq::net::PeerMemory;
using vq::net::udp;

// The two addresses end in different bytes, 01 and 55, and the send test below uses that last byte
// alone to tell whose packet a datagram is.
constexpr MacAddress kMac1{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
constexpr MacAddress kMac2{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

ip::address_v4 v4(const char* text) { return ip::make_address_v4(text); }

TEST(MagicPacket, SixFfThenTheMacSixteenTimes) {
  const vq::net::MagicPacket p = vq::net::magic_packet(kMac1);
  // 102 is 6 bytes of 0xff plus 16 copies of a 6-byte MAC. The check is an ASSERT because the
  // loops below index by position.
  ASSERT_EQ(p.size(), 102u);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xff) << i;
  // Taking off the 6-byte header makes the index wrap once per MAC copy: i = 6 gives byte 0, i =
  // 11 gives byte 5 and i = 12 starts the second copy at byte 0 again.
  for (std::size_t i = 6; i < p.size(); ++i) EXPECT_EQ(p[i], kMac1[(i - 6) % 6]) << i;
}

TEST(WakeBroadcasts, InterfacesThenTheLastIpsSubnetElseEveryone) {
  struct Case {
    const char* what;
    std::vector<LanInterface> interfaces;
    // The address the sleeping machine last had, or nullopt when none is known.
    std::optional<ip::address_v4> ip;
    std::vector<ip::address_v4> want;
  };
  const LanInterface eth{"eth0", v4("192.168.1.10"), v4("192.168.1.255")};
  const LanInterface eth_alias{"eth0", v4("192.168.1.11"), v4("192.168.1.255")};
  const LanInterface wifi{"wlan0", v4("10.1.2.3"), v4("10.1.255.255")};
  // Without a broadcast address an interface adds no destination, so a list holding just this one
  // counts as nothing known.
  const LanInterface no_bcast{"ppp0", v4("100.64.0.1"), std::nullopt};
  const Case cases[] = {
      {"interfaces in order, each broadcast once",
       {eth, eth_alias, wifi},
       std::nullopt,
       {v4("192.168.1.255"), v4("10.1.255.255")}},
      {"last ip on a listed subnet",
       {eth, wifi},
       v4("192.168.1.77"),
       {v4("192.168.1.255"), v4("10.1.255.255")}},
      {"last ip elsewhere adds its /24",
       {eth},
       v4("172.16.5.9"),
       {v4("192.168.1.255"), v4("172.16.5.255")}},
      {"nothing known", {no_bcast}, std::nullopt, {v4("255.255.255.255")}},
      {"only the last ip", {}, v4("10.0.0.7"), {v4("10.0.0.255")}},
      // Loopback and unspecified addresses name no subnet.
      {"last ip loopback", {eth}, v4("127.0.0.1"), {v4("192.168.1.255")}},
      {"last ip elsewhere in 127/8", {eth}, v4("127.5.6.7"), {v4("192.168.1.255")}},
      {"last ip unspecified", {eth}, v4("0.0.0.0"), {v4("192.168.1.255")}},
      {"only a loopback last ip", {}, v4("127.0.0.1"), {v4("255.255.255.255")}},
      {"only an unspecified last ip", {}, v4("0.0.0.0"), {v4("255.255.255.255")}},
      {"last ip just outside 127/8", {}, v4("128.0.0.1"), {v4("128.0.0.255")}},
  };
  for (const Case& c : cases) {
    // Comparing whole vectors checks order and duplicates as well as content.
    EXPECT_EQ(vq::net::wake_broadcasts(c.interfaces, c.ip), c.want) << c.what;
  }
}

// Records every datagram; fails those sent to `refuse`.
struct FakeNet {
  std::vector<std::pair<udp::endpoint, std::vector<std::uint8_t>>> sent;
  std::vector<ip::address_v4> refuse;

  // The returned callable holds a pointer to this FakeNet, so the object must stay in place and
  // outlive every use of the sender.
  vq::net::DatagramSender sender() {
    return
        [this](const udp::endpoint& to, std::span<const std::uint8_t> bytes) -> vq::Result<void> {
          // A refused datagram returns before it is recorded, so `sent` holds just the accepted
          // ones, in call order.
          for (const auto& r : refuse) {
            if (to.address() == ip::address(r)) {
              return vq::Error::io(vq::IoKind::other, "Network is unreachable (os error 101)");
            }
          }
          // The span is only a view of the caller's bytes, so they are copied here to be examined
          // after the send has returned.
          sent.emplace_back(to, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
          return {};
        };
  }
};

TEST(SendWakePackets, EveryMacTwiceToEveryDestination) {
  struct Case {
    const char* what;
    std::vector<MacAddress> macs;
    std::vector<ip::address_v4> refuse;
    std::string want;     // destinations joined by " ", or "error: " and the text
    // The order is by MAC first, then destination, with both copies for one destination next to
    // each other. Two MACs and two destinations therefore give 2 x 2 x 2 = 8 datagrams.
    std::string packets;  // "<last MAC byte>><address>" of each datagram, in order
  };
  const Case cases[] = {
      {"two MACs, two destinations",
       {kMac1, kMac2},
       {},
       "192.168.1.255:7 172.16.5.255:7",
       "01>192.168.1.255 01>192.168.1.255 01>172.16.5.255 01>172.16.5.255 "
       "55>192.168.1.255 55>192.168.1.255 55>172.16.5.255 55>172.16.5.255"},
      {"one destination refuses",
       {kMac1},
       {v4("192.168.1.255")},
       "172.16.5.255:7",
       "01>172.16.5.255 01>172.16.5.255"},
      {"every destination refuses",
       {kMac1},
       {v4("192.168.1.255"), v4("172.16.5.255")},
       "error: 一个魔术包都没发出去（没有能发广播的网卡？）",
       ""},
      {"no MAC at all", {}, {}, "error: 一个魔术包都没发出去（没有能发广播的网卡？）", ""},
  };
  const std::vector<LanInterface> interfaces = {{"eth0", v4("192.168.1.10"), v4("192.168.1.255")}};
  for (const Case& c : cases) {
    FakeNet net;
    net.refuse = c.refuse;
    auto r = vq::net::send_wake_packets_via(c.macs, 7, v4("172.16.5.9"), interfaces, net.sender());
    std::string got;
    if (r) {
      // The result names just the destinations that took a packet. One refusal merely shortens the
      // list; an error comes back when nothing at all was sent, which includes an empty MAC list.
      for (const std::string& d : *r) got += (got.empty() ? "" : " ") + d;
    } else {
      got = "error: " + r.error().text();
    }
    EXPECT_EQ(got, c.want) << c.what;
    std::string packets;
    for (const auto& [to, bytes] : net.sent) {
      EXPECT_EQ(to.port(), 7) << c.what;
      // Bytes 6 to 11 are read below, so a datagram of the wrong length has to end the test here.
      ASSERT_EQ(bytes.size(), 102u);
      const bool one_of = std::equal(bytes.begin() + 6, bytes.begin() + 12, kMac1.begin()) ||
                          std::equal(bytes.begin() + 6, bytes.begin() + 12, kMac2.begin());
      EXPECT_TRUE(one_of) << c.what;
      if (!packets.empty()) packets += ' ';
      packets += fmt::format("{:02x}>{}", bytes[11], to.address().to_string());
    }
    EXPECT_EQ(packets, c.packets) << c.what;
  }
}

TEST(SendWakePackets, RealSocketReachesALoopbackListener) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which is read back on the next line. The listener is
  // bound before anything is sent, so the datagrams wait in its socket buffer until they are
  // received.
  udp::socket listener(io, udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
  const std::uint16_t port = listener.local_endpoint().port();
  auto sender = vq::net::open_broadcast_sender();
  ASSERT_TRUE(sender) << sender.error().text();
  const std::vector<LanInterface> loopback = {{"lo", v4("127.0.0.1"), v4("127.0.0.1")}};
  auto r = vq::net::send_wake_packets_via(std::vector<MacAddress>{kMac2}, port, std::nullopt,
                                          loopback, *sender);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, std::vector<std::string>{"127.0.0.1:" + std::to_string(port)});
  const vq::net::MagicPacket want = vq::net::magic_packet(kMac2);
  for (int copy = 0; copy < 2; ++copy) {
    // The buffer is larger than the 102 bytes expected, so an overlong datagram would show up as a
    // size mismatch instead of being cut to fit.
    std::array<std::uint8_t, 200> buf{};
    // This receive is synchronous and blocks until a datagram is there, so the io_context never
    // has to be run.
    const std::size_t n = listener.receive(boost::asio::buffer(buf));
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n),
              std::vector<std::uint8_t>(want.begin(), want.end()))
        << copy;
  }
}

// ---- wake_on_lan -------------------------------------------------------------------------------

struct SendCall {
  std::vector<std::string> macs;
  std::uint16_t port = 0;
  std::optional<ip::address_v4> ip;
};

TEST(WakeOnLan, ResolvesTheTargetToRememberedMacs) {
  const std::string fp(64, 'c');
  struct Case {
    const char* what;
    std::string target;
    std::uint16_t port;
    std::string want;  // "macs | port | ip" passed to the sender, or "error: " and the text
  };
  const std::string no_mac_tail =
      " 的网卡地址（MAC）：它开着、跟本机在同一个局域网里的时候本机会记下来（局域网发现、直接连都带"
      "），"
      "也可以直接填 MAC";
  const Case cases[] = {
      {"MAC text, '-' and upper case, memory not read", "  AA-BB-CC-DD-EE-01 ", 0,
       "aa:bb:cc:dd:ee:01 | 9 | -"},
      {"device ID", "D1", 7, "00:11:22:33:44:55 aa:bb:cc:dd:ee:01 | 7 | 192.168.1.20"},
      {"address dialled earlier", "pc.lan:4433", 9,
       "00:11:22:33:44:55 aa:bb:cc:dd:ee:01 | 9 | "
       "192.168.1.20"},
      {"address of a direct peer", "10.0.0.8:1234", 0, "aa:bb:cc:dd:ee:02 | 9 | -"},
      {"address typed for a known device", "[fd00::5]:9", 0,
       "00:11:22:33:44:55 aa:bb:cc:dd:ee:01 | 9 | 192.168.1.20"},
      {"fp id typed directly", "fp:" + fp, 0, "aa:bb:cc:dd:ee:02 | 9 | -"},
      {"unreadable MAC texts are skipped", "D3", 0, "aa:bb:cc:dd:ee:03 | 9 | -"},
      {"no entry", "D404", 0, "error: 不知道 D404" + no_mac_tail},
      {"entry without MACs", "D2", 0, "error: 不知道 D2" + no_mac_tail},
      {"unknown fp id by short label", "fp:" + std::string(64, 'e'), 0,
       "error: 不知道 fp:eeeeeeeeeeee…" + no_mac_tail},
  };
  // Declared before the memory that uses its path, so it is destroyed after it.
  TempDir dir;
  PeerMemory memory(dir.path());
  memory.remember_known_peer({"D1", "pc", std::string(64, 'a'), {}});
  memory.note_known_addr("D1", "[fd00::5]:9");
  memory.remember_macs("D1", {"aa:bb:cc:dd:ee:01"}, "10.0.0.1", "pc");
  memory.remember_macs("D1", {"00:11:22:33:44:55"}, "192.168.1.20", "");
  memory.remember_direct_peer("fp:" + fp, {"10.0.0.8:1234", "", "nb"}, DirectOrigin::dialled);
  // The last IP is given in IPv4-mapped IPv6 form, and the cases for this peer expect the sender
  // to get no IPv4 address, shown as "-".
  memory.remember_macs("fp:" + fp, {"aa:bb:cc:dd:ee:02"}, "::ffff:10.0.0.8", "nb");
  memory.remember_macs("D2", {}, "10.0.0.2", "empty");
  memory.remember_macs("D3", {"not a mac", "aa:bb:cc:dd:ee:03"}, "", "three");
  const std::map<std::string, std::string> dialled = {{"pc.lan:4433", "D1"}};
  // The lookup in `dialled` turns an address used earlier into a device ID. Targets not found
  // there go on with nullopt, leaving `resolve_wake_peer` to match them against the memory.
  const vq::net::WakePeerResolver resolve = [&](std::string_view target) {
    auto it = dialled.find(std::string(target));
    return vq::net::resolve_wake_peer(
        memory, target, it == dialled.end() ? std::nullopt : std::make_optional(it->second));
  };

  for (const Case& c : cases) {
    // Made anew for each case and filled only when the sender runs, so an empty value proves that
    // nothing was sent.
    std::optional<SendCall> call;
    const vq::net::WakePacketSender send =
        [&](std::span<const MacAddress> macs, std::uint16_t port,
            const std::optional<ip::address_v4>& last) -> vq::Result<std::vector<std::string>> {
      call = SendCall{{}, port, last};
      for (const MacAddress& m : macs) call->macs.push_back(vq::msg::format_mac(m));
      return std::vector<std::string>{"192.168.1.255:" + std::to_string(port)};
    };
    auto r = vq::net::wake_on_lan(memory, c.target, c.port, resolve, send);
    std::string got;
    if (!r) {
      got = "error: " + r.error().text();
      EXPECT_FALSE(call) << c.what << ": nothing may be sent";
    } else {
      // The lines below dereference `call`, so a success without a send must stop here.
      ASSERT_TRUE(call) << c.what;
      std::string macs;
      for (const std::string& m : call->macs) macs += (macs.empty() ? "" : " ") + m;
      got = macs + " | " + std::to_string(call->port) + " | " +
            (call->ip ? call->ip->to_string() : "-");
      // The MACs reported to the caller must be the ones handed to the sender, in the same order
      // and text form.
      EXPECT_EQ(r->macs, call->macs) << c.what;
      EXPECT_EQ(r->sent_to, std::vector<std::string>{"192.168.1.255:" + std::to_string(call->port)})
          << c.what;
    }
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(WakeOnLan, SenderFailureComesUnderItsContextAndSuccessIsLogged) {
  TempDir dir;
  PeerMemory memory(dir.path());
  const vq::net::WakePeerResolver resolve = [&](std::string_view t) {
    return vq::net::resolve_wake_peer(memory, t, std::nullopt);
  };
  const vq::net::WakePacketSender refuse =
      [](std::span<const MacAddress>, std::uint16_t,
         const std::optional<ip::address_v4>&) -> vq::Result<std::vector<std::string>> {
    return vq::Error::io(vq::IoKind::other, "一个魔术包都没发出去（没有能发广播的网卡？）");
  };
  auto failed = vq::net::wake_on_lan(memory, "aa:bb:cc:dd:ee:01", 0, resolve, refuse);
  ASSERT_FALSE(failed);
  // The sender's own message is kept whole, with the context "发魔术包：" put in front.
  EXPECT_EQ(failed.error().text(), "发魔术包：一个魔术包都没发出去（没有能发广播的网卡？）");

  const vq::net::WakePacketSender two =
      [](std::span<const MacAddress>, std::uint16_t,
         const std::optional<ip::address_v4>&) -> vq::Result<std::vector<std::string>> {
    return std::vector<std::string>{"192.168.1.255:9", "10.0.0.255:9"};
  };
  // Capture starts after the failed attempt, so the comparison below sees output from the
  // successful call alone.
  LogCapture log(spdlog::level::info);
  auto woke = vq::net::wake_on_lan(memory, "AA-BB-CC-DD-EE-01", 0, resolve, two);
  ASSERT_TRUE(woke) << woke.error().text();
  // The log repeats the target as it was typed, then the MAC in its normal lower-case form with
  // colons, then the destinations the sender returned.
  EXPECT_EQ(log.text(),
            "info 唤醒 AA-BB-CC-DD-EE-01：MAC aa:bb:cc:dd:ee:01，发到 192.168.1.255:9 "
            "10.0.0.255:9\n");
}

// ---- own MACs ----------------------------------------------------------------------------------

TEST(LocalMacs, MacOfEachLanInterfaceOnceInInterfaceOrder) {
  struct Case {
    const char* what;
    std::vector<LanInterface> interfaces;
    // Adapter name to MAC. The map iterates by name, eth0 before wlan0, so listing wlan first in a
    // case shows that the result follows the interfaces instead.
    std::map<std::string, MacAddress> adapters;
    std::vector<std::string> want;
  };
  const LanInterface wlan{"wlan0", v4("10.0.0.2"), std::nullopt};
  const LanInterface eth{"eth0", v4("192.168.1.2"), std::nullopt};
  // A second address on eth0, to check that one adapter yields its MAC once.
  const LanInterface eth_alias{"eth0", v4("192.168.2.2"), std::nullopt};
  const Case cases[] = {
      {"interface order, not map order",
       {wlan, eth},
       {{"eth0", kMac2}, {"wlan0", kMac1}},
       {"aa:bb:cc:dd:ee:01", "00:11:22:33:44:55"}},
      {"two addresses on one adapter", {eth, eth_alias}, {{"eth0", kMac2}}, {"00:11:22:33:44:55"}},
      {"adapter without a MAC", {wlan, eth}, {{"eth0", kMac2}}, {"00:11:22:33:44:55"}},
      {"an adapter that is no LAN interface",
       {eth},
       {{"eth0", kMac2}, {"docker0", kMac1}},
       {"00:11:22:33:44:55"}},
      {"nothing", {}, {{"eth0", kMac2}}, {}},
  };
  for (const Case& c : cases) {
    // The interfaces decide what is listed: a name missing from the map is skipped, and a map
    // entry without a matching interface is left out.
    EXPECT_EQ(vq::net::local_macs(c.interfaces, c.adapters), c.want) << c.what;
  }
}

}  // namespace
