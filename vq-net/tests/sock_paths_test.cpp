// Connections over several paths between two nodes on loopback: a punch round over a second
// address, the move of the traffic when the first path goes dark, and the probes the path table
// must not believe.
#include "vq-net/sock_paths.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_addrs.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/node_rebind.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;
using namespace std::chrono_literals;
using vq::test::must;

// Polls `check` every 50 ms for at most `limit`.
asio::awaitable<bool> eventually(std::function<bool()> check, Clock::duration limit) {
  const Instant end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (check()) co_return true;
    co_await vq::aio::sleep_for(50ms);
  }
  co_return check();
}

// "[#1 127.0.0.1:4000 Direct 0.200000ms*, ...]": the list a failed wait shows, * on the selected
// path.
std::string paths_text(const std::vector<PathInfo>& paths) {
  std::string out;
  for (const PathInfo& p : paths) {
    if (!out.empty()) out += ", ";
    out += "#" + std::to_string(p.id) + " " + p.addr + " " + std::string(path_kind_name(p.kind));
    if (p.rtt_ms) out += " " + std::to_string(*p.rtt_ms) + "ms";
    if (p.selected) out += "*";
  }
  return "[" + out + "]";
}

const PathInfo* path_to(const std::vector<PathInfo>& paths, const std::string& addr) {
  auto it =
      std::find_if(paths.begin(), paths.end(), [&](const PathInfo& p) { return p.addr == addr; });
  return it == paths.end() ? nullptr : &*it;
}

class SockPathsTest : public ::testing::Test {
 protected:
  struct Peer {
    std::shared_ptr<Node> node;
    std::filesystem::path drop_file;
    std::uint16_t port = 0;
  };

  Peer make_node() { return make_node_on(io_.get_executor(), true); }

  // `stopped_by_run`: its endpoint is stopped when the test body ends (on the test's thread).
  Peer make_node_on(const asio::any_io_executor& ex, bool stopped_by_run) {
    Peer p;
    const std::string n = std::to_string(made_ + 1);
    const auto dir = vq::test::fresh_test_dir("paths-", "-" + n);
    std::filesystem::create_directories(dir);
    p.drop_file = dir / "drop";
    std::ofstream(p.drop_file).flush();
    auto identity = must(generate_identity());
    VqSocket::Parts parts;
    parts.drop = std::make_shared<DropFilter>(p.drop_file);
    auto sock = must(VqSocket::make(must(bind_udp_v6(ex, 0)), parts));
    auto server = must(server_config(identity, kPeerAlpn, transport_));
    auto endpoint = must(Endpoint::make(sock, server));
    if (stopped_by_run) endpoints_.push_back(endpoint);
    ++made_;
    NodeSettings settings;
    settings.name = "n" + n;
    settings.data_dir = dir / "data";
    p.node = Node::make(settings, identity, endpoint, sock->state());
    install_sock_paths(*p.node);
    p.port = must(endpoint.local_address()).port();
    return p;
  }

  static udp::endpoint v4(std::uint16_t port) {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  }
  static udp::endpoint v6(std::uint16_t port) {
    return udp::endpoint(asio::ip::make_address("::1"), port);
  }

  // a dials b on 127.0.0.1; both track the connection: (a's handle, b's handle).
  asio::awaitable<std::pair<std::shared_ptr<PeerConn>, std::shared_ptr<PeerConn>>> link(Peer& a,
                                                                                        Peer& b) {
    auto config =
        must(client_config(a.node->identity(), b.node->fingerprint(), kPeerAlpn, transport_));
    Connection out = must(co_await a.node->endpoint().connect(v4(b.port), config));
    Connection in = must(co_await b.node->endpoint().accept());
    const std::string fa = a.node->fingerprint();
    const std::string fb = b.node->fingerprint();
    auto ha = track_conn_plain(*a.node, vq::msg::PeerInfo{"fp:" + fb, "b", fb, {}}, out, 0, true);
    auto hb = track_conn_plain(*b.node, vq::msg::PeerInfo{"fp:" + fa, "a", fa, {}}, in, 0, false);
    co_return std::pair{ha, hb};
  }

  // Sends numbered datagrams on channel 5 until the other side gets one.
  asio::awaitable<bool> datagram_gets_through(PeerConn& from, PeerConn& to) {
    using namespace vq::aio::race_operators;
    auto sub = to.subscribe_channel(5);
    const std::vector<std::uint8_t> payload{'h', 'i'};
    for (int i = 0; i < 40; ++i) {
      from.send_channel_datagram(5, payload);
      asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
      auto got = co_await (sub->receive() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (got.index() == 0 && std::get<0>(got) == payload) co_return true;
    }
    co_return false;
  }

  void run(std::function<asio::awaitable<void>()> body) {
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  asio::io_context io_;
  TransportConfig transport_ = peer_transport_config(std::nullopt, std::nullopt);
  std::vector<Endpoint> endpoints_;
  std::size_t made_ = 0;
};

TEST_F(SockPathsTest, PunchedSecondPathCarriesTheTrafficWhenTheFirstGoesDark) {
  auto a = make_node();
  auto b = make_node();
  publish_if_changed(a.node->candidates(), {v6(a.port)});
  publish_if_changed(b.node->candidates(), {v6(b.port)});
  run([&]() -> asio::awaitable<void> {
    auto [ha, hb] = co_await link(a, b);
    const std::string a6 = addr_text(v6(a.port));
    const std::string b6 = addr_text(v6(b.port));
    const std::string b4 = addr_text(v4(b.port));

    // The dialler's round probes b's announced address; path 1 opens on both sides.
    EXPECT_TRUE(co_await eventually(
        [&] { return path_to(ha->paths(), b6) && path_to(hb->paths(), a6); }, 5s));
    const auto pa = ha->paths();
    EXPECT_EQ(pa.size(), 2u);
    if (pa.size() != 2) co_return;
    EXPECT_EQ(pa[0].id, 0u);
    EXPECT_EQ(pa[0].addr, b4);
    EXPECT_EQ(pa[1].id, 1u);
    EXPECT_EQ(pa[1].kind, PathKind::direct);
    EXPECT_EQ(std::count_if(pa.begin(), pa.end(), [](const PathInfo& p) { return p.selected; }), 1);
    EXPECT_EQ(hb->paths().size(), 2u);
    // The dialler's status shows the round and the node's direct traffic with b's address.
    const auto punch_of = [](const vq::net::Node& node) -> std::optional<vq::net::PunchStats> {
      const vq::net::NodeStatus status = node.status_snapshot();
      if (status.peers.size() != 1) return std::nullopt;
      return status.peers[0].punch;
    };
    EXPECT_TRUE(co_await eventually(
        [&] {
          const auto p = punch_of(*a.node);
          return p && !p->remotes.empty() && p->remotes[0].rx >= 1;
        },
        2s));
    const PunchState state = ha->punch();
    EXPECT_TRUE(state.direct_up);
    EXPECT_TRUE(state.last_round.has_value());
    EXPECT_GE(state.rounds, 1u);
    const auto punch = punch_of(*a.node);
    EXPECT_TRUE(punch.has_value());
    if (punch) {
      EXPECT_EQ(punch->rounds, state.rounds);
      EXPECT_EQ(punch->remotes.size(), 1u);
      if (!punch->remotes.empty()) {
        EXPECT_EQ(punch->remotes[0].addr, b6);
        EXPECT_GE(punch->remotes[0].tx, 1u);
        EXPECT_GE(punch->remotes[0].rx, 1u);
      }
    }
    // Only the dialler punches.
    EXPECT_FALSE(hb->punch().last_round.has_value());
    EXPECT_FALSE(punch_of(*b.node).has_value());
    EXPECT_TRUE(co_await datagram_gets_through(*ha, *hb));

    // a can no longer reach b over 127.0.0.1: both managers drop path 0 and move to [::1].
    std::ofstream(a.drop_file) << "127.0.0.1\n";
    auto moved = [](const std::shared_ptr<PeerConn>& h, const std::string& addr) {
      const auto paths = h->paths();
      return paths.size() == 1 && paths[0].addr == addr && paths[0].selected;
    };
    EXPECT_TRUE(co_await eventually([&] { return moved(ha, b6) && moved(hb, a6); }, 8s))
        << "a: " << ha->paths().size() << " paths, b: " << hb->paths().size() << " paths";
    EXPECT_TRUE(co_await datagram_gets_through(*ha, *hb));
    EXPECT_TRUE(co_await datagram_gets_through(*hb, *ha));
    // A stream opened now goes the new way too.
    auto out = must(co_await ha->main().open_bi());
    const std::string text = "over the second path";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_TRUE(co_await vq::msg::detail::write_all(out, std::span(bytes, text.size())));
    auto in = must(co_await hb->main().accept_bi());
    std::string got(text.size(), '\0');
    auto ec = co_await vq::msg::detail::read_full(in, reinterpret_cast<std::uint8_t*>(got.data()),
                                                  got.size());
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(got, text);
    EXPECT_FALSE(ha->main().close_reason().has_value());
  });
}

// A Hello reader that waits for a stream before the path table's reader does (the LAN dial's)
// takes the peer's path records first: they must still reach the connection's paths, or the
// peer's announced address is never probed.
TEST_F(SockPathsTest, RecordsTakenByTheHelloReaderReachTheConnectionsPaths) {
  auto a = make_node();
  auto b = make_node();
  publish_if_changed(b.node->candidates(), {v6(b.port)});
  run([&]() -> asio::awaitable<void> {
    auto config =
        must(client_config(a.node->identity(), b.node->fingerprint(), kPeerAlpn, transport_));
    Connection out = must(co_await a.node->endpoint().connect(v4(b.port), config));
    Connection in = must(co_await b.node->endpoint().accept());
    auto hello_read = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](Connection c, std::shared_ptr<SockPaths> paths,
           std::shared_ptr<std::atomic<bool>> done) -> asio::awaitable<void> {
          co_await await_hello(c, 5s, std::move(paths));
          *done = true;
        }(out, a.node->sock_paths(), hello_read),
        asio::detached);
    const std::string fa = a.node->fingerprint();
    const std::string fb = b.node->fingerprint();
    auto ha = track_conn_plain(*a.node, vq::msg::PeerInfo{"fp:" + fb, "b", fb, {}}, out, 0, true);
    auto hb = track_conn_plain(*b.node, vq::msg::PeerInfo{"fp:" + fa, "a", fa, {}}, in, 0, false);
    const std::string b6 = addr_text(v6(b.port));
    EXPECT_TRUE(co_await eventually([&] { return path_to(ha->paths(), b6) != nullptr; }, 5s))
        << paths_text(ha->paths());
    // b sent no Hello: the reader saw the records stream and went on waiting.
    EXPECT_FALSE(*hello_read);
  });
}

TEST_F(SockPathsTest, ProbesThatDoNotProveTheSenderOpenNoPath) {
  auto a = make_node();
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    using namespace vq::aio::race_operators;
    auto [ha, hb] = co_await link(a, b);
    // What a sends with: the keys a stranger would need.
    const ProbeKeys keys = must(probe_keys(ha->main()));
    ProbeKeys wrong = keys;
    wrong.send[0] ^= 1;
    ProbeKeys other_conn = keys;
    other_conn.tag[0] ^= 1;
    struct Case {
      std::string name;
      ProbeKeys keys;
      Probe probe;
      bool replied;
      // The sender answers b's own probe to its address.
      bool answers;
      bool opens;
    };
    const std::uint64_t fresh = std::uint64_t{1} << 40;
    const Case cases[] = {
        {"wrong key", wrong, Probe{ProbeKind::probe, fresh, 1}, false, false, false},
        {"another connection's tag", other_conn, Probe{ProbeKind::probe, fresh, 1}, false, false,
         false},
        {"a reply to nothing we sent", keys, Probe{ProbeKind::reply, fresh, 1}, false, false,
         false},
        // A forged source address: b's probe goes there and nobody answers it.
        {"a genuine probe from an address that does not answer", keys,
         Probe{ProbeKind::probe, fresh, 1}, true, false, false},
        {"the same probe replayed", keys, Probe{ProbeKind::probe, fresh, 1}, false, false, false},
        {"a probe far behind the window", keys, Probe{ProbeKind::probe, fresh - 100, 1}, false,
         false, false},
        {"a genuine probe from an address that answers", keys,
         Probe{ProbeKind::probe, fresh + 1, 1}, true, true, true},
    };
    for (const Case& c : cases) {
      udp::socket raw(co_await asio::this_coro::executor,
                      udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      const std::string from = addr_text(raw.local_endpoint());
      const auto bytes = encode_probe(c.probe, c.keys);
      co_await raw.async_send_to(asio::buffer(bytes), v4(b.port), asio::use_awaitable);
      std::array<std::uint8_t, 64> buf{};
      udp::endpoint sender;
      asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
      auto got = co_await (
          raw.async_receive_from(asio::buffer(buf), sender, asio::as_tuple(asio::use_awaitable)) ||
          t.async_wait(asio::as_tuple(asio::use_awaitable)));
      const bool replied = got.index() == 0 && !std::get<0>(std::get<0>(got));
      EXPECT_EQ(replied, c.replied) << c.name;
      if (replied) {
        // The reply is b's, signed with the key a receives with.
        const ProbeRead read = decode_probe(
            std::span<const std::uint8_t>(buf.data(), std::get<1>(std::get<0>(got))), keys);
        EXPECT_EQ(read.check, ProbeCheck::ok) << c.name;
        EXPECT_EQ(read.probe, reply_to(c.probe)) << c.name;
        // Then b's own probe to the address it saw.
        asio::steady_timer t2(co_await asio::this_coro::executor, 500ms);
        auto next = co_await (raw.async_receive_from(asio::buffer(buf), sender,
                                                     asio::as_tuple(asio::use_awaitable)) ||
                              t2.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(next.index(), 0u) << c.name;
        if (next.index() == 0 && !std::get<0>(std::get<0>(next)) && c.answers) {
          const ProbeRead challenge = decode_probe(
              std::span<const std::uint8_t>(buf.data(), std::get<1>(std::get<0>(next))), keys);
          EXPECT_EQ(challenge.check, ProbeCheck::ok) << c.name;
          EXPECT_EQ(challenge.probe.kind, ProbeKind::probe) << c.name;
          const auto answer = encode_probe(reply_to(challenge.probe), keys);
          co_await raw.async_send_to(asio::buffer(answer), v4(b.port), asio::use_awaitable);
        }
      }
      // An opened path lives only until b's own probes to it go unanswered.
      const bool opened =
          co_await eventually([&] { return path_to(hb->paths(), from) != nullptr; }, 300ms);
      EXPECT_EQ(opened, c.opens) << c.name;
      if (opened) {
        // QUIC packets from the path reach a's connection under a's address; a handshake from
        // there is a new connection and keeps its own.
        SockPaths& table = *b.node->sock_paths();
        const udp::endpoint real = raw.local_endpoint();
        const std::uint8_t short_header[] = {0x40, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        const std::uint8_t initial[] = {0xC0, 0, 0, 0, 1, 8, 1, 2, 3, 4, 5, 6, 7, 8};
        EXPECT_FALSE(table.claim(short_header, real));
        EXPECT_EQ(table.route_in(real), canonical_addr(hb->main().remote_address()));
        EXPECT_FALSE(table.claim(initial, real));
        EXPECT_EQ(table.route_in(real), real);
      }
    }
  });
}

TEST_F(SockPathsTest, PeerTakesTheNewPortAfterAMoveAndQuicKeepsItsAddress) {
  // The dialling side moves, then the accepting side (the QUIC server) moves.
  for (bool server_moves : {false, true}) {
    SCOPED_TRACE(server_moves ? "the accepting side moves" : "the dialling side moves");
    io_.restart();
    auto a = make_node();
    auto b = make_node();
    run([&]() -> asio::awaitable<void> {
      auto [ha, hb] = co_await link(a, b);
      EXPECT_TRUE(co_await datagram_gets_through(*ha, *hb));
      auto& mover = server_moves ? b : a;
      auto& still = server_moves ? ha : hb;
      const udp::endpoint moved = must(rebind_socket(*mover.node));
      EXPECT_NE(moved.port(), mover.port);
      const std::string fresh = addr_text(v4(moved.port()));
      // The other side opens a path to the new port on the mover's probe, drops the old port's
      // path once it goes dark and carries the traffic on the new port; its QUIC still sees the
      // address it knew. The traffic may go over another of the mover's addresses: the mover
      // announces its interfaces after the move, and a LAN-class one beats loopback.
      const auto port_of = [](const PathInfo& p) {
        const std::optional<udp::endpoint> addr = parse_socket_addr(p.addr);
        return addr ? addr->port() : std::uint16_t{0};
      };
      EXPECT_TRUE(co_await eventually(
          [&] {
            const auto paths = still->paths();
            return path_to(paths, fresh) != nullptr &&
                   std::none_of(paths.begin(), paths.end(),
                                [&](const PathInfo& p) { return port_of(p) == mover.port; }) &&
                   std::any_of(paths.begin(), paths.end(), [&](const PathInfo& p) {
                     return p.selected && port_of(p) == moved.port();
                   });
          },
          20s))
          << "new port " << moved.port() << ", paths " << paths_text(still->paths());
      EXPECT_EQ(canonical_addr(still->main().remote_address()), v4(mover.port));
      EXPECT_TRUE(co_await datagram_gets_through(*ha, *hb));
      EXPECT_TRUE(co_await datagram_gets_through(*hb, *ha));
      EXPECT_FALSE(still->main().close_reason().has_value());
    });
  }
}

// b's loop is blocked past both the dead-path threshold and the path's idle time-out while a's
// packets wait in b's socket behind junk. Once it runs again, b judges the silence on what had
// reached the socket by then: the path a kept busy stays, and so does the connection.
TEST_F(SockPathsTest, PathHeardInTimeStaysWhenTheLoopFellBehind) {
  asio::io_context b_io;
  auto work = asio::make_work_guard(b_io);
  auto b = make_node_on(b_io.get_executor(), false);
  std::thread b_thread([&] { b_io.run(); });
  std::shared_ptr<PeerConn> hb;
  std::mutex hb_mutex;
  asio::co_spawn(
      b_io,
      [&]() -> asio::awaitable<void> {
        Connection in = must(co_await b.node->endpoint().accept());
        const std::string fa = "a";
        auto h = track_conn_plain(*b.node, vq::msg::PeerInfo{"fp:a", "a", fa, {}}, in, 0, false);
        std::lock_guard lock(hb_mutex);
        hb = h;
      },
      asio::detached);
  auto handle = [&] {
    std::lock_guard lock(hb_mutex);
    return hb;
  };
  // a: a plain client that keeps the path busy with a datagram every 100 ms, held back only
  // while b's socket fills with junk, so that what it sends waits behind the junk.
  auto a_identity = must(generate_identity());
  TransportConfig a_transport = transport_;
  a_transport.keep_alive = 20s;
  a_transport.path_keep_alive.reset();
  auto a_sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0))));
  Endpoint a = must(Endpoint::make(a_sock, std::nullopt));
  endpoints_.push_back(a);
  run([&]() -> asio::awaitable<void> {
    auto config = must(client_config(a_identity, b.node->fingerprint(), kPeerAlpn, a_transport));
    Connection out = must(co_await a.connect(v4(b.port), config));
    std::atomic<bool> sending{true};
    std::atomic<bool> done{false};
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [&]() -> asio::awaitable<void> {
          const std::vector<std::uint8_t> beat{'b'};
          while (!done) {
            if (sending) (void)out.send_datagram(std::span<const std::uint8_t>(beat));
            co_await vq::aio::sleep_for(100ms);
          }
        },
        asio::detached);
    // a answers no path probes, so path 0 is never selected; it is looked after all the same.
    auto has_path = [&] {
      auto h = handle();
      if (!h) return false;
      const auto paths = h->paths();
      return paths.size() == 1 && paths[0].id == 0;
    };
    EXPECT_TRUE(co_await eventually(has_path, 5s));
    // Twice: which of b's handlers runs first once it is let go is up to its scheduler.
    for (int round = 0; round < 2 && has_path(); ++round) {
      sending = false;
      std::atomic<bool> blocked{false};
      asio::post(b_io, [&] {
        udp::socket junk(b_io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        // Many reading rounds' worth, each datagram longer than the one before, so that the
        // kernel cannot coalesce them.
        for (std::size_t i = 0; i < 1000; ++i) {
          std::vector<std::uint8_t> packet(100 + i, 0x5a);
          packet[0] = 0x40;
          junk.send_to(asio::buffer(packet), v4(b.port));
        }
        blocked = true;
        std::this_thread::sleep_for(5s);
        blocked = false;
      });
      EXPECT_TRUE(co_await eventually([&] { return blocked.load(); }, 5s));
      sending = true;
      EXPECT_TRUE(co_await eventually([&] { return !blocked.load(); }, 10s));
      // Past anything that came due while b was blocked.
      co_await vq::aio::sleep_for(1s);
      EXPECT_TRUE(has_path()) << "round " << round
                              << ", b's paths: " << (handle() ? handle()->paths().size() : 0);
    }
    EXPECT_FALSE(out.close_reason().has_value());
    auto h = handle();
    EXPECT_TRUE(h && !h->main().close_reason().has_value());
    done = true;
  });
  asio::post(b_io, [ep = b.node->endpoint()] { ep.stop(); });
  work.reset();
  b_thread.join();
}

TEST(ProbeWindow, AcceptsEachRecentSequenceOnce) {
  struct Step {
    std::uint64_t seq;
    bool accepted;
  };
  const Step steps[] = {
      {100, true}, {100, false}, {101, true}, {99, true},  {99, false},
      {38, true},  {37, false},  {300, true}, {237, true}, {236, false},
  };
  ProbeWindow w;
  for (const Step& s : steps) EXPECT_EQ(w.accept(s.seq), s.accepted) << s.seq;
}

}  // namespace
