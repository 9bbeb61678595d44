// Tests of the relay client: grant texts, the link frame codec, the CONNECT exchange and relay
// links against an in-test TCP server on loopback standing for the relay or the proxy.
#include "vq-net/relay2.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/memory_stream.hpp"

namespace {

using vq::test::LogCapture;

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq::net::Clock;
using vq::net::Instant;
using vq::net::LinkKey;
using vq::net::RelayLinks;
using vq::net::tcp;
using vq::net::udp;
using vq::test::MemoryStream;
using vq::test::run_task;
using Bytes = std::vector<std::uint8_t>;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Bytes relay_bytes_of(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

Bytes frame_of(const Bytes& message) {
  Bytes out;
  vq::net::append_link_frame(out, message);
  return out;
}

// ---- Grant texts -------------------------------------------------------------------------------

TEST(RelayGrantText, TcpEndpointTexts) {
  struct Case {
    const char* text;
    std::optional<LinkKey> want;
  };
  const Case cases[] = {
      {"10.1.2.3:8443", LinkKey{"10.1.2.3:8443", std::nullopt}},
      {"  proxy:3128/relayhost \t", LinkKey{"proxy:3128", "relayhost"}},
      {"proxy:3128/", std::nullopt},
      {"relayhost", std::nullopt},
      {"relayhost:+443", LinkKey{"relayhost:+443", std::nullopt}},
      {"relayhost:0443", LinkKey{"relayhost:0443", std::nullopt}},
      {"relayhost:65535", LinkKey{"relayhost:65535", std::nullopt}},
      {"relayhost:65536", std::nullopt},
      {"relayhost:44x", std::nullopt},
      {"relayhost:", std::nullopt},
      {"relayhost:+", std::nullopt},
      {"relayhost:++443", std::nullopt},
      {"[::1]:443", LinkKey{"[::1]:443", std::nullopt}},
      {"proxy/relay:443", std::nullopt},  // the port belongs to the endpoint, before the slash
      {"p:1/a/b", LinkKey{"p:1", "a/b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::net::split_tcp_endpoint(c.text), c.want) << c.text;
  }
}

TEST(RelayGrantText, KeysAndTheirDisplay) {
  LinkKey plain{"relayhost:443", std::nullopt};
  LinkKey tunnelled{"relayhost:443", "target"};
  EXPECT_NE(plain, tunnelled);
  EXPECT_EQ(plain.display(), "relayhost:443");
  EXPECT_EQ(tunnelled.display(), "relayhost:443/target");
}

TEST(RelayGrantText, TokensAreExactly48HexDigits) {
  const std::string ok = "00112233445566778899aabbccddeeff0011223344556677";
  struct Case {
    std::string text;
    bool usable;
  };
  const Case cases[] = {
      {ok, true},
      {"00112233445566778899AABBCCDDEEFF0011223344556677", true},
      {ok.substr(0, 46), false},
      {ok + "88", false},
      {ok.substr(0, 47) + "g", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::optional<Bytes> token = vq::net::decode_relay_token(c.text);
    EXPECT_EQ(token.has_value(), c.usable) << c.text;
    if (token) {
      ASSERT_EQ(token->size(), 24u);
      EXPECT_EQ((*token)[0], 0x00);
      EXPECT_EQ((*token)[10], 0xaa);
    }
  }
}

TEST(RelayMessages, RegistrationCarriesRoleSessionAndToken) {
  Bytes token = relay_bytes_of(24, 0x40);
  Bytes reg = vq::net::relay_registration_msg(0x01020304, vq::net::kRoleResponder, token);
  Bytes want{2, 1, 0, 0, 1, 2, 3, 4};
  want.insert(want.end(), token.begin(), token.end());
  EXPECT_EQ(reg, want);
  EXPECT_EQ(vq::net::relay_data_msg(7, Bytes{9}), (Bytes{1, 0, 0, 0, 0, 0, 0, 7, 9}));
}

// ---- Link stream -------------------------------------------------------------------------------

TEST(RelayLinkFrames, LengthsAcceptedAndRefused) {
  struct Case {
    std::size_t len;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {0, "帧长 0 不对"},
      {1, nullptr},
      {4096, nullptr},
      {4097, "帧长 4097 不对"},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    Bytes body = relay_bytes_of(c.len, 3);
    Bytes wire{static_cast<std::uint8_t>(c.len >> 8), static_cast<std::uint8_t>(c.len)};
    wire.insert(wire.end(), body.begin(), body.end());
    MemoryStream stream(io.get_executor(), std::span<const std::uint8_t>(wire));
    stream.end_input();
    auto got = run_task(io, vq::net::read_link_frame(stream));
    ASSERT_TRUE(got.has_value()) << c.len;
    if (c.error == nullptr) {
      ASSERT_TRUE(*got) << c.len << ": " << got->error().text();
      EXPECT_EQ(**got, body);
      EXPECT_EQ(frame_of(body), wire);
    } else {
      ASSERT_FALSE(*got) << c.len;
      EXPECT_EQ(got->error().text(), c.error);
      EXPECT_EQ(got->error().kind(), vq::IoKind::invalid_data);
    }
  }
}

TEST(RelayLinkFrames, StreamEndsInsideAFrameAsEarlyEof) {
  const Bytes inputs[] = {{}, {0x00}, {0x00, 0x03, 1, 2}};
  asio::io_context io;
  for (const Bytes& wire : inputs) {
    MemoryStream stream(io.get_executor(), std::span<const std::uint8_t>(wire));
    stream.end_input();
    auto got = run_task(io, vq::net::read_link_frame(stream));
    ASSERT_TRUE(got.has_value());
    ASSERT_FALSE(*got) << wire.size();
    EXPECT_EQ(got->error().kind(), vq::IoKind::unexpected_eof) << wire.size();
  }
}

TEST(RelayConnect, RequestLine) {
  EXPECT_EQ(vq::net::connect_request("relay.example"),
            "CONNECT relay.example:443 HTTP/1.1\r\nHost: relay.example:443\r\n\r\n");
}

TEST(RelayConnect, StatusLineChecks) {
  struct Case {
    const char* reply;
    const char* error;  // null: tunnel open
  };
  const Case cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n", nullptr},
      {"HTTP/1.0 200\r\nVia: x\r\n\r\n", nullptr},
      {"HTTP/1.1  200 \n\r\n\r\n", nullptr},
      {"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
       "CONNECT t 不让进：HTTP/1.0 407 Proxy Authentication Required"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "CONNECT t 不让进：HTTP/1.1 2000 OK"},
      {"200 OK\r\n\r\n", "CONNECT t 不让进：200 OK"},
      {"HTTP/1.1 5\xff\r\n\r\n", "CONNECT t 不让进：HTTP/1.1 5\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    vq::Result<void> r = vq::net::check_connect_reply("t", c.reply);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

// The reply is read up to its empty line and no further; one byte above a link frame is too long
// even when the empty line ends right there.
TEST(RelayConnect, ReplyLengthLimit) {
  const std::string head = "HTTP/1.1 200 OK\r\nX: ";
  auto reply_of = [&](std::size_t total) {
    return head + std::string(total - head.size() - 4, 'a') + "\r\n\r\n";
  };
  struct Case {
    std::string wire;
    std::optional<std::size_t> read;  // none: "CONNECT 的回复太长"
  };
  const Case cases[] = {
      {reply_of(vq::net::kMaxLinkFrame) + "tunnel", vq::net::kMaxLinkFrame},
      {reply_of(vq::net::kMaxLinkFrame + 1), std::nullopt},
      {reply_of(vq::net::kMaxLinkFrame + 2), std::nullopt},
      {std::string(vq::net::kMaxLinkFrame + 10, 'a'), std::nullopt},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.size());
    MemoryStream stream(io.get_executor(),
                        std::span<const std::uint8_t>(
                            reinterpret_cast<const std::uint8_t*>(c.wire.data()), c.wire.size()));
    stream.end_input();
    auto got = run_task(io, vq::net::read_connect_reply(stream));
    ASSERT_TRUE(got.has_value());
    if (c.read) {
      ASSERT_TRUE(*got) << got->error().text();
      EXPECT_EQ(**got, c.wire.substr(0, *c.read));
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text(), "CONNECT 的回复太长");
    }
  }
}

TEST(RelayLinkBackoff, DoublesUpTo30Seconds) {
  std::vector<Clock::duration> seen;
  Clock::duration d = 1s;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(d);
    d = vq::net::next_backoff(d, 30s);
  }
  EXPECT_EQ(seen, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
}

// ---- Relay links against a loopback server -----------------------------------------------------

// Waits (polling the io_context) until `cond` holds.
template <class Cond>
asio::awaitable<void> until(Cond cond) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!cond()) {
    timer.expires_after(2ms);
    co_await timer.async_wait(kTuple);
  }
}

asio::awaitable<Bytes> read_exact(tcp::socket& s, std::size_t n) {
  Bytes out(n);
  boost::system::error_code ec = co_await vq::msg::detail::read_full(s, out.data(), n);
  if (ec) throw std::runtime_error("server read: " + ec.message());
  co_return out;
}

asio::awaitable<std::string> read_head(tcp::socket& s) {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    Bytes b = co_await read_exact(s, 1);
    head.push_back(static_cast<char>(b[0]));
  }
  co_return head;
}

asio::awaitable<void> write(tcp::socket& s, const Bytes& bytes) {
  vq::Result<void> wrote = co_await vq::msg::detail::write_all(s, std::span(bytes));
  if (!wrote) throw std::runtime_error("server write: " + wrote.error().text());
}

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

class RelayLinksTest : public ::testing::Test {
 protected:
  RelayLinksTest()
      : state_(std::make_shared<vq::net::SocketState>()),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~RelayLinksTest() override {
    if (links_) links_->shutdown();
    vq::test::run_ready(io_);
  }

  std::string endpoint() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  std::shared_ptr<RelayLinks> make_links(vq::net::RelayLinkTimings timings = {}) {
    RelayLinks::Options options;
    options.timings = timings;
    options.now = [this] { return Clock::now() + skew_.load() * 1s; };
    links_ = RelayLinks::make(io_.get_executor(), state_, options);
    return links_;
  }
  // Makes the link address a relay entry of route 9, so the link counts as used.
  void use(const udp::endpoint& link) {
    state_->routes().add_route(9, vq::net::route_addr(9));
    vq::net::RelayEntry entry;
    entry.addr = link;
    entry.transport = vq::net::kTransportLink;
    state_->routes().set_route_relays(9, {entry}, 0);
  }
  asio::awaitable<tcp::socket> accept() {
    auto [ec, s] = co_await acceptor_.async_accept(kTuple);
    if (ec) throw std::runtime_error("accept: " + ec.message());
    co_return std::move(s);
  }
  void run(asio::awaitable<void> scenario) { ASSERT_TRUE(run_task(io_, std::move(scenario))); }

  asio::io_context io_;
  std::shared_ptr<vq::net::SocketState> state_;
  tcp::acceptor acceptor_;
  std::shared_ptr<RelayLinks> links_;
  std::atomic<int> skew_{0};  // seconds added to the links' clock
  LogCapture log_;
};

TEST_F(RelayLinksTest, OneLinkPerKeyAndOnlyLinkAddressesTakeDatagrams) {
  auto links = make_links();
  udp::endpoint a = links->link_for(LinkKey{"relayhost:443", std::nullopt});
  udp::endpoint b = links->link_for(LinkKey{"relayhost:443", "target"});
  EXPECT_EQ(links->link_for(LinkKey{"relayhost:443", std::nullopt}), a);
  EXPECT_EQ(a, vq::net::relay_link_addr(0));
  EXPECT_EQ(b, vq::net::relay_link_addr(1));
  EXPECT_TRUE(links->link_send(a, Bytes{1, 2, 3}));
  const udp::endpoint refused[] = {
      vq::net::route_addr(0),
      vq::net::relay_link_addr(7),  // no such link
      udp::endpoint(asio::ip::make_address("127.0.0.1"), 1),
  };
  for (const udp::endpoint& to : refused) {
    EXPECT_FALSE(links->link_send(to, Bytes{1, 2, 3})) << to;
  }
  EXPECT_FALSE(links->link_is_live(a));
}

TEST_F(RelayLinksTest, ProxiedLinkCarriesFramesBothWays) {
  auto links = make_links();
  run([&]() -> asio::awaitable<void> {
    udp::endpoint addr = links->link_for(LinkKey{endpoint(), "relay.test"});
    use(addr);
    tcp::socket s = co_await accept();
    auto got1 = co_await read_head(s);
    EXPECT_EQ(got1, vq::net::connect_request("relay.test"));
    // The first frame comes in the same write as the reply: it belongs to the tunnel.
    Bytes reply_and_frame;
    std::string_view ok = "HTTP/1.1 200 Connection established\r\nX: y\r\n\r\n";
    reply_and_frame.assign(ok.begin(), ok.end());
    Bytes first = frame_of(relay_bytes_of(20, 1));
    reply_and_frame.insert(reply_and_frame.end(), first.begin(), first.end());
    co_await write(s, reply_and_frame);
    auto got2 = co_await read_exact(s, 4);
    EXPECT_EQ(got2, Bytes({'V', 'Q', 'R', '2'}));

    std::optional<vq::net::LinkDatagram> got = co_await links->link_recv();
    EXPECT_EQ(got, (vq::net::LinkDatagram{addr, relay_bytes_of(20, 1)}));
    co_await until([&] { return links->link_is_live(addr); });
    EXPECT_TRUE(log_.has("info 外置中继 TCP " + endpoint() + "/relay.test 连上了"));

    Bytes big = relay_bytes_of(4096, 0);
    EXPECT_TRUE(links->link_send(addr, Bytes{7}));
    EXPECT_TRUE(links->link_send(addr, big));
    EXPECT_FALSE(links->link_send(addr, Bytes{}));
    EXPECT_FALSE(links->link_send(addr, relay_bytes_of(4097, 0)));
    Bytes want = frame_of(Bytes{7});
    Bytes second = frame_of(big);
    want.insert(want.end(), second.begin(), second.end());
    Bytes sent = co_await read_exact(s, want.size());
    EXPECT_EQ(sent, want);

    Bytes reply = frame_of(Bytes{0x10});
    co_await write(s, reply);
    got = co_await links->link_recv();
    EXPECT_EQ(got, (vq::net::LinkDatagram{addr, Bytes{0x10}}));
  }());
}

TEST_F(RelayLinksTest, BadFrameLengthEndsTheConnection) {
  for (std::uint16_t len : {std::uint16_t{0}, std::uint16_t{4097}}) {
    auto links = make_links();
    run([&]() -> asio::awaitable<void> {
      udp::endpoint addr = links->link_for(LinkKey{endpoint(), std::nullopt});
      use(addr);
      tcp::socket s = co_await accept();
      auto got3 = co_await read_exact(s, 4);
      EXPECT_EQ(got3, Bytes({'V', 'Q', 'R', '2'}));
      co_await until([&] { return links->link_is_live(addr); });
      Bytes bad_head{static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
      co_await write(s, bad_head);
      co_await until([&] { return !links->link_is_live(addr); });
    }());
    std::string want = "info 外置中继 TCP " + endpoint() + " 断了（连了 0 秒）：帧长 " +
                       std::to_string(len) + " 不对";
    EXPECT_TRUE(log_.has(want)) << log_.text();
    links->shutdown();
  }
}

TEST_F(RelayLinksTest, SilentLinkDisconnectsAndReconnects) {
  vq::net::RelayLinkTimings timings;
  timings.silence_limit = 50ms;
  timings.first_backoff = 1ms;
  timings.long_connection = 0ms;  // every connection counts as long: the back-off starts afresh
  auto links = make_links(timings);
  run([&]() -> asio::awaitable<void> {
    udp::endpoint addr = links->link_for(LinkKey{endpoint(), std::nullopt});
    use(addr);
    tcp::socket first = co_await accept();
    auto got4 = co_await read_exact(first, 4);
    EXPECT_EQ(got4, Bytes({'V', 'Q', 'R', '2'}));
    tcp::socket second = co_await accept();  // after the silence limit
    auto got5 = co_await read_exact(second, 4);
    EXPECT_EQ(got5, Bytes({'V', 'Q', 'R', '2'}));
  }());
  EXPECT_TRUE(log_.has("info 外置中继 TCP " + endpoint() + " 断了（连了 0 秒）：0 秒没收到东西"))
      << log_.text();
}

TEST_F(RelayLinksTest, ConnectFailuresLogOnceAtInfoAndDiscardQueuedDatagrams) {
  vq::net::RelayLinkTimings timings;
  timings.first_backoff = 1s;
  timings.max_backoff = 1s;
  std::string closed_port = endpoint();
  acceptor_.close();  // nothing listens: every attempt is refused
  auto links = make_links(timings);
  run([&]() -> asio::awaitable<void> {
    udp::endpoint addr = links->link_for(LinkKey{closed_port, std::nullopt});
    use(addr);
    co_await until([&] { return log_.text().find("连不上") != std::string::npos; });
    // Backing off: queued datagrams are taken out and dropped, so the queue never fills.
    int queued = 0;
    co_await until([&] {
      for (int i = 0; i < 100; ++i) queued += links->link_send(addr, Bytes{1}) ? 1 : 0;
      return queued > 2 * 256;
    });
    co_await until([&] { return log_.text().find("debug 外置中继 TCP") != std::string::npos; });
  }());
  std::string text = log_.text();
  std::string first = "info 外置中继 TCP " + closed_port + " 连不上：Connection refused";
  EXPECT_NE(text.find(first), std::string::npos) << text;
  EXPECT_NE(text.find("（1 秒后再试）\n"), std::string::npos) << text;
  EXPECT_NE(text.find("debug 外置中继 TCP " + closed_port + " 连不上：Connection refused"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("info 外置中继 TCP", text.find(first) + 1), std::string::npos) << text;
}

TEST_F(RelayLinksTest, QueueHoldsAtMost256WhileConnecting) {
  auto links = make_links();
  run([&]() -> asio::awaitable<void> {
    // The proxy accepts and never answers: the link stays in its CONNECT exchange.
    udp::endpoint addr = links->link_for(LinkKey{endpoint(), "relay.test"});
    use(addr);
    tcp::socket s = co_await accept();
    co_await read_head(s);
    for (int i = 0; i < 256; ++i) EXPECT_TRUE(links->link_send(addr, Bytes{1})) << i;
    EXPECT_FALSE(links->link_send(addr, Bytes{1}));
  }());
}

TEST_F(RelayLinksTest, SlowProxyFailsTheAttempt) {
  vq::net::RelayLinkTimings timings;
  timings.connect_reply_limit = 20ms;
  timings.first_backoff = 10s;
  auto links = make_links(timings);
  run([&]() -> asio::awaitable<void> {
    udp::endpoint addr = links->link_for(LinkKey{endpoint(), "relay.test"});
    use(addr);
    tcp::socket s = co_await accept();
    co_await read_head(s);
    Bytes unfinished = text_bytes("HTTP/1.1 200 OK\r\n");  // never finishes the head
    co_await write(s, unfinished);
    co_await until([&] { return log_.text().find("连不上") != std::string::npos; });
  }());
  EXPECT_TRUE(log_.has("info 外置中继 TCP " + endpoint() +
                       "/relay.test 连不上：CONNECT 5 秒没回200（10 秒后再试）"))
      << log_.text();
}

TEST_F(RelayLinksTest, RefusingProxyFailsWithItsStatusLine) {
  vq::net::RelayLinkTimings timings;
  timings.first_backoff = 10s;
  auto links = make_links(timings);
  run([&]() -> asio::awaitable<void> {
    udp::endpoint addr = links->link_for(LinkKey{endpoint(), "relay.test"});
    use(addr);
    tcp::socket s = co_await accept();
    co_await read_head(s);
    Bytes refusal = text_bytes("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
    co_await write(s, refusal);
    co_await until([&] { return log_.text().find("连不上") != std::string::npos; });
  }());
  EXPECT_TRUE(log_.has("info 外置中继 TCP " + endpoint() +
                       "/relay.test 连不上：CONNECT relay.test 不让进：HTTP/1.0 407 Proxy "
                       "Authentication Required（10 秒后再试）"))
      << log_.text();
}

TEST_F(RelayLinksTest, UnusedLinkClosesAfterSixtySecondsIdle) {
  vq::net::RelayLinkTimings timings;
  timings.first_backoff = 1ms;
  timings.max_backoff = 1ms;
  std::string closed_port = endpoint();
  acceptor_.close();
  auto links = make_links(timings);
  LinkKey key{closed_port, std::nullopt};
  udp::endpoint addr = links->link_for(key);  // no route lists it
  run([&]() -> asio::awaitable<void> {
    co_await until([&] { return log_.text().find("连不上") != std::string::npos; });
    EXPECT_TRUE(links->link_send(addr, Bytes{1}));  // still open within the 60 s
    skew_ = 61;
    co_await until([&] { return !links->link_send(addr, Bytes{1}); });
  }());
  EXPECT_TRUE(log_.has("debug 外置中继 TCP " + closed_port + " 没人用了，关掉")) << log_.text();
  EXPECT_EQ(links->link_for(key), vq::net::relay_link_addr(1));
}

TEST_F(RelayLinksTest, UsedLinkStaysOpen) {
  vq::net::RelayLinkTimings timings;
  timings.first_backoff = 1ms;
  timings.max_backoff = 1ms;
  std::string closed_port = endpoint();
  acceptor_.close();
  auto links = make_links(timings);
  udp::endpoint addr = links->link_for(LinkKey{closed_port, std::nullopt});
  use(addr);
  skew_ = 3600;
  run([&]() -> asio::awaitable<void> {
    co_await until([&] {
      return log_.text().find("debug 外置中继 TCP " + closed_port + " 连不上") != std::string::npos;
    });
  }());
  EXPECT_TRUE(links->link_send(addr, Bytes{1})) << log_.text();
  EXPECT_EQ(log_.text().find("没人用了"), std::string::npos);
}

}  // namespace
