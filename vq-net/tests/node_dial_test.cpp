// The node's accept loop over real QUIC connections on loopback: relay sessions refused before
// their handshake or checked after it, the time limit of incoming handshakes, and what an
// unknown peer's Hello may put into log lines and peer memory.
#include "vq-net/node_dial.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/node_rendezvous.hpp"
#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;
using namespace std::chrono_literals;

using vq::test::must;

// Lets the first datagram out and loses every later one: a dialler whose Initial arrives and
// that is never heard of again.
class FirstSendOnly : public UdpSys {
 public:
  // Passes the first call to the real sendmsg and swallows the rest. The count is per object, so a
  // second dialler needs its own instance to get its first packet out.
  ssize_t sendmsg(int fd, const msghdr* msg, int flags) override {
    if (sent_++ == 0) return UdpSys::sendmsg(fd, msg, flags);
    // A swallowed send reports the full length of its buffers, as sendmsg does on success. Two
    // buffers of 1000 and 200 bytes give 1200, so the caller sees no error or short write and
    // treats the packet as sent.
    ssize_t total = 0;
    for (std::size_t i = 0; i < msg->msg_iovlen; ++i) {
      total += static_cast<ssize_t>(msg->msg_iov[i].iov_len);
    }
    return total;
  }

 private:
  int sent_ = 0;
};

// Nodes made here share one io_context, so the accept loop, the diallers and the test body take
// turns on it. Code in a test must suspend, not block, or the peer it waits for cannot run.
class AcceptLoopTest : public ::testing::Test {
 protected:
  std::shared_ptr<Node> make_node(std::shared_ptr<UdpSys> sys = nullptr) {
    auto identity = must(generate_identity());
    VqSocket::Parts parts;
    parts.sys = std::move(sys);
    auto sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0)), parts));
    auto server = must(server_config(identity, kPeerAlpn, transport_));
    auto endpoint = must(Endpoint::make(sock, server));
    // Stored before the name and directory are built from the size: the first node becomes n1 with
    // a directory ending in -1, the second n2 with -2.
    endpoints_.push_back(endpoint);
    NodeSettings settings;
    settings.name = "n" + std::to_string(endpoints_.size());
    settings.data_dir =
        vq::test::fresh_test_dir("accept-", "-" + std::to_string(endpoints_.size()));
    return Node::make(settings, identity, endpoint, sock->state());
  }

  // The socket is bound to port 0, so the system picks the port and it has to be read back. The
  // address part is replaced by loopback.
  udp::endpoint addr_of(const Node& node) {
    return udp::endpoint(asio::ip::make_address("127.0.0.1"),
                         must(node.endpoint().local_address()).port());
  }

  // Relay session `session` between the two nodes: each one's route reaches the other.
  void relay_between(Node& a, Node& b, std::uint32_t session) {
    // Both directions are needed, since the answers to a relayed packet go out through the other
    // node's own route. The IPv4 loopback addresses are converted because the nodes' sockets are
    // IPv6.
    a.socket_state()->routes().add_route(session, to_v6(addr_of(b)));
    b.socket_state()->routes().add_route(session, to_v6(addr_of(a)));
  }

  // Tells `to` that a session is coming, with the ID and fingerprint it should expect. It has to
  // run before the dial, or the accept loop refuses the session as not announced.
  void announce(Node& to, std::uint32_t session, const std::string& id, const Node& from) {
    to.add_incoming(
        session,
        IncomingSession{vq::msg::PeerInfo{id, "caller", from.fingerprint(), {}}, Clock::now()});
  }

  asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // Polls until `done` holds or `limit` passes; whether it held.
  asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    // The condition is tested before the clock, so one that came true during the last pause still
    // counts even if the limit has just passed.
    while (!done()) {
      if (Clock::now() > end) co_return false;
      co_await pause(20ms);
    }
    co_return true;
  }

  void run(std::function<asio::awaitable<void>()> body) {
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  // Declared first and so destroyed last: the endpoints below go away while the io_context still
  // exists.
  asio::io_context io_;
  TransportConfig transport_ = peer_transport_config(std::nullopt, std::nullopt);
  std::vector<Endpoint> endpoints_;
};

TEST_F(AcceptLoopTest, RelaySessionsAreRefusedBeforeOrCheckedAfterTheHandshake) {
  struct Case {
    const char* name;
    std::uint32_t session;
    bool announced;
    std::string alpn;
    // There are three outcomes: no value means success, an empty text means failure with whatever
    // message, and other text must match the dial error exactly.
    std::optional<std::string> dial_error;  // none: the dial succeeds
    std::string log;                        // a line that starts with this is written
  };
  // The peer ID is 500 plus the session, so sessions 8 and 9 appear in the log as 508 and 509.
  // Sessions differ per case because one node and one log serve the whole table. The second case
  // is announced and fails on its ALPN, which the accepting side does not offer.
  const Case cases[] = {
      {"not announced", 7, false, std::string(kPeerAlpn), "对方因传输错误关闭了连接（0x2）",
       "debug 中继会话 7 没通知过，拒绝\n"},
      {"handshake fails", 8, true, "other/1", std::string(), "warning 508 握手失败："},
      {"announced", 9, true, std::string(kPeerAlpn), std::nullopt, "info 509（caller）连进来了\n"},
  };
  vq::test::LogCapture log;
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, accept_incoming_conns(b), asio::detached);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto a = make_node();
      relay_between(*a, *b, c.session);
      const std::string id = std::to_string(500 + c.session);
      if (c.announced) announce(*b, c.session, id, *a);
      auto config = must(client_config(a->identity(), b->fingerprint(), c.alpn, transport_));
      // The dial goes to an address that stands for the session, and the route added above leads
      // it to the other node.
      vq::Result<Connection> dial = co_await a->endpoint().connect(route_addr(c.session), config);
      if (!c.dial_error) {
        EXPECT_TRUE(dial) << dial.error().text();
        // Popped on the success path alone: with no accepted connection to deliver, this wait
        // would hold up the test.
        auto in = co_await b->conn_queue().pop();
        EXPECT_EQ(in->peer().id, id);
      } else {
        EXPECT_FALSE(dial);
        // The refusal comes before any handshake; a failed one has its own TLS text.
        if (!dial && !c.dial_error->empty()) {
          EXPECT_EQ(dial.error().text(), *c.dial_error);
        }
      }
      // The accepting side may write its line after the dial has already returned, so the log is
      // polled and not read once.
      EXPECT_TRUE(
          co_await until([&] { return log.text().find(c.log) != std::string::npos; }, 5000ms))
          << log.text();
    }
  });
}

TEST_F(AcceptLoopTest, HandshakesThatStallEndAfterTenSeconds) {
  vq::test::LogCapture log;
  auto b = make_node();
  auto relayed = make_node(std::make_shared<FirstSendOnly>());
  auto direct = make_node(std::make_shared<FirstSendOnly>());
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, accept_incoming_conns(b), asio::detached);
    relay_between(*relayed, *b, 11);
    announce(*b, 11, "611", *relayed);
    // Each dialler is never heard of again after its first packet.
    struct Stall {
      std::shared_ptr<Node> from;
      udp::endpoint to;
    };
    // The relayed dialler was announced as 611. The direct one needs no announcement and is
    // dialled by its loopback address.
    for (const Stall& s : {Stall{relayed, route_addr(11)}, Stall{direct, addr_of(*b)}}) {
      const std::size_t before = b->endpoint().connection_count();
      auto config =
          must(client_config(s.from->identity(), b->fingerprint(), kPeerAlpn, transport_));
      // The dial runs on its own because its answers go unacknowledged and waiting for it here
      // would stall the test. The captures are copies, since `s` and `config` end with this pass
      // of the loop.
      asio::co_spawn(
          ex,
          [ep = s.from->endpoint(), to = s.to, config]() -> asio::awaitable<void> {
            (void)co_await ep.connect(to, config);
          },
          asio::detached);
      // Proves that the first packet arrived. For the second dialler the count must go from 1 to
      // 2, so the first connection has to be still pending; otherwise the later wait for 0 would
      // prove little.
      EXPECT_TRUE(
          co_await until([&] { return b->endpoint().connection_count() > before; }, 5000ms));
    }
    // Well before the 30 s idle time-out: the relay session says so, the direct one goes
    // without a word.
    EXPECT_TRUE(co_await until([&] { return b->endpoint().connection_count() == 0; }, 20000ms));
    EXPECT_TRUE(log.has("warning 611 握手 10 秒没完成")) << log.text();
    // This is the phrase logged when a direct peer is let in, so its absence shows that the
    // stalled one was never reported as connected.
    EXPECT_EQ(log.text().find("直连进来"), std::string::npos) << log.text();
  });
}

TEST_F(AcceptLoopTest, ClaimedNamesAndIdsAreCleanedBeforeTheyAreLoggedOrStored) {
  struct Case {
    const char* name;
    std::string hello_name;
    std::string hello_id;
    std::string want_name;
    std::optional<std::string> want_claimed;
  };
  // "\xc2\x85" is U+0085 in UTF-8. The literal is split before the b because a hex escape takes as
  // many hex digits as follow, and b is one. A name with nothing left becomes "?", while an ID
  // with nothing left counts as not claimed.
  const Case cases[] = {
      {"a newline starts a forged line", "box\ninfo 伪造的一行", "", "boxinfo 伪造的一行",
       std::nullopt},
      {"carriage return and C1 controls",
       "a\r\xc2\x85"
       "b",
       "7\n7", "ab", "77"},
      {"bidirectional overrides", "\u202egnp.exe\u202c",
       "\u2066"
       "99\u2069",
       "gnp.exe", "99"},
      {"over-long name and ID", std::string(300, 'x'), std::string(100, '9'),
       std::string(kHelloNameMax, 'x'), std::string(kHelloIdMax, '9')},
      {"nothing left", "\n\u2028", "\u200f", "?", std::nullopt},
  };
  vq::test::LogCapture log;
  auto b = make_node();
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, accept_incoming_conns(b), asio::detached);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new identity per case gives a new fingerprint, so what is stored for one case cannot
      // satisfy the checks of the next.
      auto a = make_node();
      auto config = must(client_config(a->identity(), b->fingerprint(), kPeerAlpn, transport_));
      Connection out = must(co_await a->endpoint().connect(addr_of(*b), config));
      vq::msg::Hello hello;
      hello.t = std::string(vq::msg::hello_marker);
      hello.id = c.hello_id;
      hello.name = c.hello_name;
      Stream s = must(co_await out.open_uni());
      EXPECT_TRUE(co_await vq::msg::write_msg(s, hello));
      s.finish();
      auto in = co_await b->conn_queue().pop();
      // The peer is keyed by its certificate's fingerprint, not by the ID in its Hello. That ID is
      // kept apart as a claim.
      const std::string peer_id = "fp:" + a->fingerprint();
      EXPECT_EQ(in->peer().id, peer_id);
      EXPECT_EQ(in->peer().name, c.want_name);
      EXPECT_EQ(in->claimed(), c.want_claimed);
      const std::optional<DirectPeer> stored = b->memory().direct_peer(peer_id);
      EXPECT_TRUE(stored);
      // EXPECT does not leave the body on failure, and ASSERT cannot be used in a coroutine
      // because it expands to a plain return. Hence the separate test before the value is read.
      if (stored) {
        EXPECT_EQ(stored->name, c.want_name);
        EXPECT_EQ(stored->claimed, c.want_claimed.value_or(""));
      }
      out.close(0, "done");
    }
    // Every message stayed on its own line.
    EXPECT_EQ(log.text().find("\ninfo 伪造"), std::string::npos) << log.text();
    EXPECT_TRUE(log.text().find("（boxinfo 伪造的一行）直连进来（") != std::string::npos)
        << log.text();
  });
}

}  // namespace
