// The node's connection handles over real QUIC connections on loopback: tracking, the reuse
// look-up, numbered datagrams on main and backup connections, and the watch task.
#include "vq-net/node.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/node_rebind.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;

using vq::test::must;

TEST(ShortLabel, CutsLongFingerprintIds) {
  const std::string fp64(64, 'a');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"123456789", "123456789"},
      {"", ""},
      {"fp:" + std::string(12, 'b'), "fp:" + std::string(12, 'b')},
      {"fp:" + std::string(13, 'b'), "fp:" + std::string(12, 'b') + "…"},
      {"fp:" + fp64, "fp:" + fp64.substr(0, 12) + "…"},
      {"fp:", "fp:"},
  };
  for (const auto& c : cases) EXPECT_EQ(short_label(c.in), c.out) << c.in;
  EXPECT_EQ(short_label("fp:" + fp64).size(), 18u);  // 15 ASCII bytes and a 3-byte ellipsis
}

class NodeTest : public ::testing::Test {
 protected:
  std::shared_ptr<Node> make_node() {
    auto identity = must(generate_identity());
    auto sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0))));
    auto server = must(server_config(identity, kPeerAlpn, transport_));
    auto endpoint = must(Endpoint::make(sock, server));
    endpoints_.push_back(endpoint);
    NodeSettings settings;
    settings.name = "n" + std::to_string(endpoints_.size());
    settings.data_dir = vq::test::fresh_test_dir("node-", "-" + std::to_string(endpoints_.size()));
    return Node::make(settings, identity, endpoint, sock->state());
  }

  udp::endpoint addr_of(const Node& node) {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"),
                         must(node.endpoint().local_address()).port());
  }

  // One connection from a to b, tracked on both sides: (a's handle, b's handle).
  asio::awaitable<std::pair<std::shared_ptr<PeerConn>, std::shared_ptr<PeerConn>>> link(
      Node& a, Node& b, std::uint32_t route_id = 0) {
    auto config = must(client_config(a.identity(), b.fingerprint(), kPeerAlpn, transport_));
    Connection out = must(co_await a.endpoint().connect(addr_of(b), config));
    Connection in = must(co_await b.endpoint().accept());
    auto ha =
        track_conn_plain(a, vq::msg::PeerInfo{"fp:" + b.fingerprint(), "b", b.fingerprint(), {}},
                         out, route_id, true);
    auto hb = track_conn_plain(
        b, vq::msg::PeerInfo{"fp:" + a.fingerprint(), "a", a.fingerprint(), {}}, in, 0, false);
    co_return std::pair{ha, hb};
  }

  asio::awaitable<std::optional<std::vector<std::uint8_t>>> receive_within(
      ChannelSubscription& sub, std::chrono::milliseconds limit) {
    using namespace vq::aio::race_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, limit);
    auto got = co_await (sub.receive() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (got.index() == 1) co_return std::nullopt;
    co_return std::get<0>(got);
  }

  void run(std::function<asio::awaitable<void>()> body) {
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  asio::io_context io_;
  TransportConfig transport_ = peer_transport_config(std::nullopt, std::nullopt);
  std::vector<Endpoint> endpoints_;
};

TEST_F(NodeTest, TrackingFillsTheTablesAndTheQueue) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    auto [ha, hb] = co_await link(*a, *b);
    EXPECT_EQ(co_await a->conn_queue().pop(), ha);
    EXPECT_EQ(co_await b->conn_queue().pop(), hb);
    EXPECT_TRUE(ha->outgoing());
    EXPECT_FALSE(hb->outgoing());
    EXPECT_EQ(ha->log_label(), "[fp:" + b->fingerprint() + "]");

    // The reuse look-up finds a handle only through a remembered target.
    EXPECT_EQ(live_conn_for(*a, "127.0.0.1:1"), nullptr);
    a->note_dialled("127.0.0.1:1", ha->peer().id);
    EXPECT_EQ(live_conn_for(*a, "127.0.0.1:1"), ha);
    EXPECT_EQ(peer_conn(*a, "127.0.0.1:1"), ha);
    EXPECT_EQ(peer_conn(*a, ha->peer().id), ha);

    // A newer connection to the same peer replaces the handle in the table.
    auto [ha2, hb2] = co_await link(*a, *b);
    EXPECT_EQ(peer_conn(*a, ha->peer().id), ha2);
    EXPECT_EQ(a->connections().size(), 1u);

    // A closed connection is not reused.
    ha2->main().close(0, "bye");
    EXPECT_EQ(live_conn_for(*a, "127.0.0.1:1"), nullptr);
    EXPECT_EQ(peer_conn(*a, "127.0.0.1:1"), ha2);
  });
}

TEST_F(NodeTest, NumberedDatagramsSurviveEitherPathAndArriveOnce) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    auto [ha, hb] = co_await link(*a, *b);
    auto [backup_a, backup_b] = co_await link(*a, *b);
    // Both sides: the first connection is the main one, the second its backup.
    ha->attach_backup_conn(backup_a->main());
    hb->attach_backup_conn(backup_b->main());
    EXPECT_TRUE(ha->has_backup_conn());

    auto sub = hb->subscribe_channel(7);
    const std::vector<std::uint8_t> payload = {1, 2, 3};
    EXPECT_TRUE(ha->send_channel_datagram(7, payload));
    auto first = co_await receive_within(*sub, std::chrono::seconds(5));
    EXPECT_EQ(first, payload);
    // The copy on the other connection is dropped by its number.
    auto second = co_await receive_within(*sub, std::chrono::milliseconds(300));
    EXPECT_FALSE(second.has_value());

    // A second subscription ends the first.
    auto again = hb->subscribe_channel(7);
    EXPECT_FALSE((co_await sub->receive()).has_value());
    EXPECT_TRUE(ha->send_channel_datagram(7, payload));
    EXPECT_EQ(co_await receive_within(*again, std::chrono::seconds(5)), payload);
  });
}

TEST_F(NodeTest, FailedPunchingMovesToAFreshPortAndKeepsTheConnection) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    auto [ha, hb] = co_await link(*a, *b);
    const auto before = must(a->endpoint().local_address()).port();
    PunchState failing;
    failing.rounds = 3;
    failing.failed_rounds = 3;
    ha->set_punch(failing);
    const Instant now = Clock::now();
    maybe_rebind(*a, now);
    const auto after = must(a->endpoint().local_address()).port();
    EXPECT_NE(after, before);
    EXPECT_EQ(a->last_port_change(), now);
    // The connection goes on from the new port.
    auto sub = hb->subscribe_channel(3);
    const std::vector<std::uint8_t> payload = {9, 8, 7};
    EXPECT_TRUE(ha->send_channel_datagram(3, payload));
    EXPECT_EQ(co_await receive_within(*sub, std::chrono::seconds(5)), payload);
    // No second move within 600 s.
    maybe_rebind(*a, now + std::chrono::seconds(599));
    EXPECT_EQ(must(a->endpoint().local_address()).port(), after);
  });
}

TEST_F(NodeTest, BackupReplacedAndClosedWithTheMain) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    a->socket_state()->routes().add_route(9, udp::endpoint(asio::ip::make_address("127.0.0.1"), 9));
    auto [ha, hb] = co_await link(*a, *b, 9);
    auto [first_a, first_b] = co_await link(*a, *b);
    auto [second_a, second_b] = co_await link(*a, *b);
    ha->attach_backup_conn(first_a->main());
    ha->attach_backup_conn(second_a->main());
    const CloseInfo replaced = co_await first_b->main().closed();
    EXPECT_EQ(replaced.reason, "replaced");
    EXPECT_TRUE(replaced.by_peer);

    // The peer ends the main connection: the backup goes with "main closed" and the route
    // leaves the table.
    hb->main().close(0, "bye");
    const CloseInfo main_closed = co_await second_b->main().closed();
    EXPECT_EQ(main_closed.reason, "main closed");
    EXPECT_FALSE(ha->has_backup_conn());
    EXPECT_FALSE(a->socket_state()->routes().contains_route(9));
  });
}

TEST_F(NodeTest, DirectDialChecksTheCertificateAndRemembersThePeer) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, accept_incoming_conns(b), asio::detached);
    const std::string target = "127.0.0.1:" + std::to_string(addr_of(*b).port());

    // A node that answers with our own certificate is ourselves.
    auto twin = make_node();
    auto self_dial = co_await direct_dial(*twin, addr_of(*twin), "self", std::nullopt);
    EXPECT_FALSE(self_dial);
    if (!self_dial) {
      EXPECT_EQ(self_dial.error().text(), "self 是本机自己");
    }

    auto wrong = co_await direct_dial(*a, addr_of(*b), target, std::string(64, '0'));
    EXPECT_FALSE(wrong);
    if (!wrong) {
      EXPECT_EQ(
          wrong.error().text(),
          target + " 上换了一台设备（证书指纹跟以前的不一样），不连；要连新的这台就重新填一次地址");
    }

    auto first = co_await connect_peer(*a, " " + target + " ");
    if (!first) ADD_FAILURE() << first.error().text();
    if (!first) co_return;
    EXPECT_EQ((*first)->peer().id, "fp:" + b->fingerprint());
    EXPECT_EQ((*first)->peer().name, b->settings().name);
    EXPECT_EQ(a->memory().direct_peer("fp:" + b->fingerprint())->addr, target);
    // The same text again reuses the live connection.
    auto again = co_await connect_peer(*a, target);
    EXPECT_TRUE(again && *again == *first);
    // The fingerprint label redials the remembered address.
    EXPECT_EQ(*co_await connect_peer(*a, "fp:" + b->fingerprint()), *first);

    // The answering node remembered the dialler under its canonical address.
    auto in = co_await b->conn_queue().pop();
    EXPECT_EQ(in->peer().id, "fp:" + a->fingerprint());
    const auto stored = b->memory().direct_peer("fp:" + a->fingerprint());
    EXPECT_TRUE(stored && stored->addr.starts_with("127.0.0.1:"));

    auto unknown = co_await connect_peer(*a, "fp:" + std::string(64, 'c'));
    EXPECT_FALSE(unknown);
    if (!unknown) {
      EXPECT_EQ(unknown.error().text(),
                "不知道 fp:cccccccccccc… 现在在哪个地址：再直接填一次它的「IP:口」");
    }
    auto no_server = co_await connect_peer(*a, "123456789");
    EXPECT_FALSE(no_server);
    if (!no_server) {
      EXPECT_EQ(no_server.error().text(), "还没连上服务器，局域网里也没找到认识的 123456789");
    }
  });
}

TEST_F(NodeTest, LanDialOnlyReachesKnownDevicesWithTheirFingerprint) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, accept_incoming_conns(b), asio::detached);
    auto table = std::make_shared<LanTable>();
    a->set_lan(table);
    table->note(LanEntry{"42", "lan-b", b->fingerprint(), std::nullopt, addr_of(*b), Clock::now()});
    table->note(
        LanEntry{"43", "lan-c", std::string(64, 'c'), std::nullopt, addr_of(*b), Clock::now()});

    // Heard on the LAN but never met: not dialled.
    auto stranger = co_await connect_peer(*a, "42");
    EXPECT_FALSE(stranger);

    a->memory().remember_known_peer(vq::msg::PeerInfo{"42", "box", b->fingerprint(), {}});
    a->memory().remember_known_peer(vq::msg::PeerInfo{"43", "other", std::string(64, 'd'), {}});
    auto got = co_await connect_peer(*a, "42");
    if (!got) ADD_FAILURE() << got.error().text();
    if (got) {
      EXPECT_EQ((*got)->peer().id, "42");
      EXPECT_EQ((*got)->peer().name, "box");
      EXPECT_TRUE((*got)->outgoing());
    }
    // Announced with another fingerprint than remembered: not dialled either.
    auto changed = co_await connect_peer(*a, "43");
    EXPECT_FALSE(changed);
    if (!changed) {
      EXPECT_EQ(changed.error().text(), "还没连上服务器，局域网里也没找到认识的 43");
    }
    // The bare IP of a LAN peer takes the port it announced.
    auto resolved = co_await resolve_target(*a, "127.0.0.1");
    EXPECT_TRUE(resolved && *resolved && **resolved == addr_of(*b));
  });
}

TEST_F(NodeTest, IdentificationByFingerprintAndHello) {
  auto a = make_node();
  const std::string known_fp(64, 'a');
  a->memory().remember_known_peer(vq::msg::PeerInfo{"42", "box", known_fp, {}});
  vq::msg::Hello hello;
  hello.t = "tolva-hello";

  // A known fingerprint wins over the Hello.
  hello.id = "77";
  auto known = identify_peer(*a, known_fp, hello);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->peer.id, "42");
  EXPECT_EQ(known->peer.name, "box");
  EXPECT_FALSE(known->claimed);

  // An unknown fingerprint claiming a known device is refused.
  hello.id = "42";
  auto impostor = identify_peer(*a, std::string(64, 'b'), hello);
  ASSERT_FALSE(impostor);
  EXPECT_EQ(impostor.error().text(),
            "对方自称 "
            "42（box），但证书指纹跟在线时认识的不一样：可能是冒充的，不认（真是它换了机器，先经服"
            "务器连一次）");

  // Introduced: named by its fingerprint, a blank name shown as "?".
  hello.id = "99";
  hello.name = "   ";
  auto introduced = identify_peer(*a, std::string(64, 'b'), hello);
  ASSERT_TRUE(introduced);
  EXPECT_EQ(introduced->peer.id, "fp:" + std::string(64, 'b'));
  EXPECT_EQ(introduced->peer.name, "?");
  EXPECT_EQ(introduced->claimed, "99");

  auto silent = identify_peer(*a, std::string(64, 'b'), std::nullopt);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text(), "对方不是在线时认识过的设备，也没自我介绍（tolva 版本太旧？）");

  // Only MAC texts that parse are recorded, in canonical form, with the unmapped IP.
  hello.macs = {"AA-BB-CC-DD-EE-01", "not a mac"};
  hello.name = "box2";
  note_peer_macs(*a, "fp:x", hello, udp::endpoint(asio::ip::make_address("::ffff:192.168.1.5"), 9));
  const auto macs = a->memory().mac_entry("fp:x");
  ASSERT_TRUE(macs);
  EXPECT_EQ(macs->macs, std::vector<std::string>{"aa:bb:cc:dd:ee:01"});
  EXPECT_EQ(macs->ip, "192.168.1.5");
}

TEST_F(NodeTest, HelloFramesAboveTheLimitAreNoHello) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    for (std::uint32_t body : {65536u, 65537u}) {
      auto config = must(client_config(a->identity(), b->fingerprint(), kPeerAlpn, transport_));
      Connection out = must(co_await a->endpoint().connect(addr_of(*b), config));
      Connection in = must(co_await b->endpoint().accept());
      // A Hello padded through its name to exactly `body` bytes.
      const std::string head = R"({"t":"tolva-hello","name":")";
      const std::string text = head + std::string(body - head.size() - 2, 'x') + "\"}";
      Stream s = must(co_await out.open_uni());
      // Sized once: growing a 4-byte vector here trips GCC 12's -Warray-bounds on the copy.
      std::vector<std::uint8_t> frame(4 + text.size());
      for (int i = 0; i < 4; ++i) frame[i] = static_cast<std::uint8_t>(body >> (24 - 8 * i));
      std::copy(text.begin(), text.end(), frame.begin() + 4);
      co_await asio::async_write(s, asio::buffer(frame), asio::use_awaitable);
      s.finish();
      auto hello = co_await await_hello(in, std::chrono::seconds(3));
      EXPECT_EQ(hello.has_value(), body == 65536u) << body;
    }
  });
}

}  // namespace

namespace {

TEST(ParseTarget, Forms) {
  using vq::net::parse_target;
  using vq::net::Target;
  using vq::net::TargetHostPort;
  using vq::net::TargetLabel;
  const auto ep = [](const char* ip, std::uint16_t port) {
    return Target(udp::endpoint(asio::ip::make_address(ip), port));
  };
  const auto ip = [](const char* text) { return Target(asio::ip::make_address(text)); };
  struct Case {
    const char* text;
    Target want;
  };
  const Case cases[] = {
      {"123456789", TargetLabel{}},
      {"fp:ab", TargetLabel{}},
      {"", TargetLabel{}},
      {"   ", TargetLabel{}},
      {"192.0.2.1:80", ep("192.0.2.1", 80)},
      {" 192.0.2.1:80 ", ep("192.0.2.1", 80)},
      {"[::ffff:192.0.2.1]:80", ep("192.0.2.1", 80)},
      {"[2001:db8::1]:31150", ep("2001:db8::1", 31150)},
      {"[2001:db8::1]", ip("2001:db8::1")},
      {"192.0.2.7", ip("192.0.2.7")},
      {"::ffff:10.0.0.5", ip("10.0.0.5")},
      {"host-1.example:8080", TargetHostPort{"host-1.example", 8080}},
      {"host:+80", TargetHostPort{"host", 80}},
      {"host:0080", TargetHostPort{"host", 80}},
      {"host:-80", TargetLabel{}},
      {"host:", TargetLabel{}},
      {":80", TargetLabel{}},
      {"host:65536", TargetLabel{}},
      {"host_1:80", TargetLabel{}},
      {"fp:", TargetLabel{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_target(c.text), c.want) << c.text;
}

TEST(FormatDuration, LargestUnitWithoutTrailingZeros) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {milliseconds(1500), "1.5s"},
      {nanoseconds(153'209'300), "153.2093ms"},
      {seconds(2), "2s"},
      {microseconds(12), "12µs"},
      {nanoseconds(7), "7ns"},
      {nanoseconds(0), "0ns"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(vq::net::format_duration(c.d), c.text);
}

TEST(ClaimsSuffix, OnlyWithAClaim) {
  EXPECT_EQ(vq::net::claims_suffix(std::nullopt), "");
  EXPECT_EQ(vq::net::claims_suffix("42"), "，自称 42、没经服务器核实");
}

}  // namespace
