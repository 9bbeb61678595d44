// Address discovery: the DNS messages, resolving configured STUN servers
// against resolvers on loopback, and whole discovery rounds of a node against
// STUN servers on loopback.
#include "vq-net/node_discovery.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-net/node.hpp"
#include "vq-net/stun.hpp"
#include "vq-net/tests/log_capture.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using vq::test::LogCapture;
using vq::test::must;

// Takes IPv4 or IPv6 text. make_address throws on text that is not an address, so a typing error
// in a table fails the test at once.
udp::endpoint found_ep(const std::string& ip, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}

// Port 0 lets the system choose a free port for each socket bound to this, so several fakes can
// run side by side. Their real port is read back with local_endpoint.
const udp::endpoint kLoopback = found_ep("127.0.0.1", 0);

// ---- DNS messages
// ------------------------------------------------------------------------------

Bytes name_bytes(const std::vector<std::string>& labels) {
  // The DNS form of a name: each label after a length byte, then a zero for the root. {"stun",
  // "test"} gives 4 stun 4 test 0, 11 bytes. Label lengths are not checked here, so the caller
  // keeps them to 63 or less.
  Bytes out;
  for (const auto& l : labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return out;
}

TEST(DnsQuery, EncodesTheNameOrRefusesIt) {
  const std::string l63(63, 'a');
  struct Case {
    std::string host;
    std::optional<std::vector<std::string>> labels;  // none: not encodable
  };
  // Trailing dots are dropped, but an empty label at the start or in the middle makes the name
  // unencodable, and so does a name of dots alone. 63 bytes is the longest label DNS allows: `l63`
  // passes, and one more letter is refused.
  const Case cases[] = {
      {"stun.example.com", std::vector<std::string>{"stun", "example", "com"}},
      {"stun.example.com..", std::vector<std::string>{"stun", "example", "com"}},
      {"localhost", std::vector<std::string>{"localhost"}},
      {l63 + ".x", std::vector<std::string>{l63, "x"}},
      {l63 + "a.x", std::nullopt},
      {"a..b", std::nullopt},
      {".a", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& c : cases) {
    auto query = build_dns_query(0xBEEF, c.host);
    // ASSERT ends the test on a mismatch, so below this line query and labels are either both
    // present or both absent and can be dereferenced together.
    ASSERT_EQ(query.has_value(), c.labels.has_value()) << c.host;
    if (!query) continue;
    // The 12-byte header: the ID with its high byte first, flags 0x0100 (recursion desired), one
    // question and three zero counts. After the name come type 1 (A) and class 1 (IN).
    Bytes want{0xBE, 0xEF, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
    const Bytes name = name_bytes(*c.labels);
    want.insert(want.end(), name.begin(), name.end());
    want.insert(want.end(), {0x00, 0x01, 0x00, 0x01});
    EXPECT_EQ(*query, want) << c.host;
  }
}

// A DNS answer: header, one question, then the records given as (type, data).
Bytes dns_answer(std::uint16_t id, std::uint8_t flags_hi, std::uint8_t flags_lo,
                 const std::vector<std::pair<std::uint16_t, Bytes>>& records,
                 bool pointer_question = false) {
  // Byte 7 is the low half of the answer count, and the high half is fixed at 0, so up to 255
  // records can be given.
  Bytes out{static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            flags_hi,
            flags_lo,
            0,
            1,
            0,
            static_cast<std::uint8_t>(records.size()),
            0,
            0,
            0,
            0};
  // 0xC0 0x0C is a compression pointer to offset 12, just past the header. Used as the question's
  // name, it points at itself, so a parser that follows it instead of stepping over its two bytes
  // would loop.
  const Bytes name = pointer_question ? Bytes{0xC0, 0x0C} : name_bytes({"stun", "test"});
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), {0, 1, 0, 1});
  for (const auto& [type, data] : records) {
    // Twelve bytes come before the data: name pointer, type, class IN, a TTL of 60 and the data
    // length. The length's high byte is fixed at 0, which limits the data to 255 bytes.
    out.insert(out.end(),
               {0xC0, 0x0C, static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
                0, 1, 0, 0, 0, 60, 0, static_cast<std::uint8_t>(data.size())});
    out.insert(out.end(), data.begin(), data.end());
  }
  return out;
}

TEST(DnsAnswer, FindsTheFirstARecord) {
  const Bytes a1{203, 0, 113, 9};
  const Bytes a2{192, 0, 2, 1};
  const Bytes cname = name_bytes({"edge", "cdn", "example"});
  // This datagram is 43 bytes: 12 of header, 11 of name, 4 of type and class, 12 of record header
  // and 4 of address. The cut cases below are taken from it.
  const Bytes ok = dns_answer(7, 0x81, 0x80, {{1, a1}});
  struct Case {
    std::string what;
    Bytes datagram;
    std::uint16_t id;
    std::optional<std::string> want;
  };
  // In the high flag byte 0x80 marks a response and 0x02 a truncated one; the low four bits of the
  // other byte are the result code, so 0x83 is a name error. Cutting 1 byte leaves three of the
  // address's four, cutting 8 leaves 35 and ends inside the record's TTL, and 11 bytes are one
  // short of a header. An A record whose data is not 4 bytes long is passed over, not taken as an
  // end.
  const Case cases[] = {
      {"plain A record", ok, 7, "203.0.113.9"},
      {"CNAME first", dns_answer(7, 0x81, 0x80, {{5, cname}, {1, a2}}), 7, "192.0.2.1"},
      {"two A records", dns_answer(7, 0x81, 0x80, {{1, a2}, {1, a1}}), 7, "192.0.2.1"},
      {"A with 16 data bytes", dns_answer(7, 0x81, 0x80, {{1, Bytes(16, 1)}, {1, a1}}), 7,
       "203.0.113.9"},
      {"AAAA only", dns_answer(7, 0x81, 0x80, {{28, Bytes(16, 1)}}), 7, std::nullopt},
      {"question by pointer", dns_answer(7, 0x81, 0x80, {{1, a1}}, true), 7, "203.0.113.9"},
      {"other id", ok, 8, std::nullopt},
      {"no response bit", dns_answer(7, 0x01, 0x80, {{1, a1}}), 7, std::nullopt},
      {"name error", dns_answer(7, 0x81, 0x83, {{1, a1}}), 7, std::nullopt},
      {"truncated flag ignored", dns_answer(7, 0x83, 0x80, {{1, a1}}), 7, "203.0.113.9"},
      {"cut in the address", Bytes(ok.begin(), ok.end() - 1), 7, std::nullopt},
      {"cut in the record", Bytes(ok.begin(), ok.end() - 8), 7, std::nullopt},
      {"header only", Bytes(ok.begin(), ok.begin() + 11), 7, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_dns_answer(c.datagram, c.id);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->to_string(), *c.want) << c.what;
    }
  }
}

TEST(DnsAnswer, PlaceholderRanges) {
  const std::pair<const char*, bool> cases[] = {
      {"198.18.0.9", true},  {"198.19.255.255", true}, {"198.17.255.255", false},
      {"198.20.0.1", false}, {"172.19.0.0", true},     {"172.19.0.3", true},
      {"172.19.0.4", false}, {"172.18.0.2", false},    {"8.8.8.8", false},
  };
  for (const auto& [ip, fake] : cases) {
    EXPECT_EQ(fake_address(asio::ip::make_address_v4(ip)), fake) << ip;
  }
}

TEST(StunName, SplitsHostAndPort) {
  using Split = std::optional<std::pair<std::string, std::uint16_t>>;
  // The port is what follows the last colon, so "a:b:19302" has the host "a:b". One plus sign is
  // accepted, and 0 to 65535 is the range. A port that is missing, signed twice, negative, too
  // large or followed by other characters refuses the whole name.
  const std::pair<const char*, Split> cases[] = {
      {"stun.example:3478", Split{{"stun.example", 3478}}},
      {"stun.example:+3478", Split{{"stun.example", 3478}}},
      {"stun.example:0", Split{{"stun.example", 0}}},
      {"stun.example:65535", Split{{"stun.example", 65535}}},
      {"a:b:19302", Split{{"a:b", 19302}}},
      {"stun.example:65536", std::nullopt},
      {"stun.example:99999999999", std::nullopt},
      {"stun.example", std::nullopt},
      {"stun.example:", std::nullopt},
      {"stun.example:+", std::nullopt},
      {"stun.example:++1", std::nullopt},
      {"stun.example:-1", std::nullopt},
      {"stun.example:34 78", std::nullopt},
      {"stun.example:3478x", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(split_host_port(name), want) << name;
}

// ---- Resolving against resolvers on loopback
// ----------------------------------------------------

// A resolver on 127.0.0.1 that answers every A query with `answer`, stays
// silent, or answers from another port.
class FakeResolver {
 public:
  enum class Mode { answer, silent, other_source };

  explicit FakeResolver(asio::io_context& io, Mode mode = Mode::answer, std::string answer = "")
      : sock_(io, kLoopback), other_(io, kLoopback), mode_(mode), answer_(std::move(answer)) {
    // The coroutine works on this object's members, so the object must stay at its address while
    // it serves. Closing the sockets makes the pending receive fail, and the coroutine then
    // returns without using a member.
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeResolver() { stop(); }

  udp::endpoint addr() const { return sock_.local_endpoint(); }
  int queries() const { return queries_; }
  // The answer is read anew for each query, so a change applies from the next one on.
  void set_answer(std::string answer) { answer_ = std::move(answer); }
  // May be called more than once: errors from closing are ignored, and the destructor calls it
  // again after a test has done so. addr() needs the open socket and must be read before this.
  void stop() {
    boost::system::error_code ignored;
    sock_.close(ignored);
    other_.close(ignored);
  }

 private:
  asio::awaitable<void> serve() {
    Bytes buf(1500);
    udp::endpoint from;
    for (;;) {
      // as_tuple hands the error back as a value instead of throwing, so closing the socket ends
      // the loop quietly.
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Counted before the mode is looked at, so a silent resolver still shows that it was asked.
      // Datagrams too short for a DNS header count as well.
      ++queries_;
      if (mode_ == Mode::silent || n < 12) continue;
      // The query as it came, turned into a response with one A record pointing
      // at its name.
      Bytes reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      // 0x81 0x80 marks a response without an error, and byte 7 sets the answer count to 1. The ID
      // and question stay as sent, so the reply matches its query.
      reply[2] = 0x81;
      reply[3] = 0x80;
      reply[7] = 1;
      const auto ip = asio::ip::make_address_v4(answer_).to_bytes();
      // The name is a pointer to offset 12, where the copied question starts. Type A, class IN, a
      // TTL of 60 and a length of 4 follow, then the address.
      reply.insert(reply.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4});
      reply.insert(reply.end(), ip.begin(), ip.end());
      boost::system::error_code ignored;
      (mode_ == Mode::other_source ? other_ : sock_).send_to(asio::buffer(reply), from, 0, ignored);
    }
  }

  udp::socket sock_;
  // Used to send replies in the other_source mode. It has a port of its own, so such a reply does
  // not come from the address that was asked.
  udp::socket other_;
  Mode mode_;
  std::string answer_;
  int queries_ = 0;
};

// For tests without nodes: hands the shared runner an empty endpoint list.
void run_body(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  std::vector<Endpoint> none;
  vq::test::run_test_body(io, none, std::move(body));
}

TEST(ResolveStunName, AsksTheResolversInTurn) {
  using Mode = FakeResolver::Mode;
  struct Resolver {
    Mode mode;
    std::string answer;
  };
  struct Case {
    std::string what;
    std::string name;
    std::vector<Resolver> resolvers;
    std::optional<udp::endpoint> want;
    // {1, 0} means the first answer was enough and the second resolver was left alone; {1, 1}
    // means the first was asked and passed over. Zeros throughout mean the name was settled or
    // refused without DNS.
    std::vector<int> queries;  // per resolver
  };
  // Literal addresses, names without a valid port and names that cannot be encoded reach no
  // resolver. A placeholder answer, a reply from the wrong source and silence each move on to the
  // next resolver, and if none is left there is no result.
  const Case cases[] = {
      {"first answers",
       "stun.test:3478",
       {{Mode::answer, "203.0.113.9"}, {Mode::answer, "192.0.2.1"}},
       found_ep("203.0.113.9", 3478),
       {1, 0}},
      {"placeholder 198.18/15 passed over",
       "stun.test:3478",
       {{Mode::answer, "198.18.0.9"}, {Mode::answer, "172.19.0.4"}},
       found_ep("172.19.0.4", 3478),
       {1, 1}},
      {"placeholder 172.19.0.0/30 passed over",
       "stun.test:+3478",
       {{Mode::answer, "172.19.0.2"}, {Mode::answer, "192.0.2.1"}},
       found_ep("192.0.2.1", 3478),
       {1, 1}},
      {"reply from another address",
       "stun.test:3478",
       {{Mode::other_source, "203.0.113.9"}, {Mode::answer, "192.0.2.1"}},
       found_ep("192.0.2.1", 3478),
       {1, 1}},
      {"silent resolver",
       "stun.test:3478",
       {{Mode::silent, ""}, {Mode::answer, "192.0.2.1"}},
       found_ep("192.0.2.1", 3478),
       {1, 1}},
      {"nothing usable",
       "stun.test:3478",
       {{Mode::answer, "198.19.1.1"}, {Mode::silent, ""}},
       std::nullopt,
       {1, 1}},
      {"no port", "stun.test", {{Mode::answer, "192.0.2.1"}}, std::nullopt, {0}},
      {"port too large", "stun.test:70000", {{Mode::answer, "192.0.2.1"}}, std::nullopt, {0}},
      {"unencodable name",
       "a..b:3478",
       {{Mode::answer, "192.0.2.1"}, {Mode::answer, "192.0.2.1"}},
       std::nullopt,
       {0, 0}},
      {"IPv4 literal",
       "192.0.2.7:3478",
       {{Mode::answer, "192.0.2.1"}},
       found_ep("192.0.2.7", 3478),
       {0}},
      {"IPv6 literal",
       "[2001:db8::7]:3478",
       {{Mode::answer, "192.0.2.1"}},
       found_ep("2001:db8::7", 3478),
       {0}},
  };
  DiscoveryTimings timings;
  // A silent resolver costs this whole wait before the next is asked, so it is kept short.
  timings.dns_wait = 150ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    // Held by pointer because the serving coroutines keep the fakes' addresses, which must not
    // change as the vector grows. Declared after `io`, so the fakes and their sockets go first.
    std::vector<std::unique_ptr<FakeResolver>> fakes;
    std::vector<udp::endpoint> addrs;
    for (const auto& r : c.resolvers) {
      fakes.push_back(std::make_unique<FakeResolver>(io, r.mode, r.answer));
      addrs.push_back(fakes.back()->addr());
    }
    StunNameCache cache;
    std::optional<udp::endpoint> got;
    LogCapture log;
    run_body(io, [&]() -> asio::awaitable<void> {
      got = co_await resolve_stun_name(cache, c.name, addrs, timings);
      // Ends the pending receives so that the serving coroutines finish with the body.
      for (auto& f : fakes) f->stop();
    });
    EXPECT_EQ(got, c.want);
    std::vector<int> queries;
    for (const auto& f : fakes) queries.push_back(f->queries());
    EXPECT_EQ(queries, c.queries);
    // The failure line must appear exactly when there is no result, so a success must not log it
    // either.
    EXPECT_EQ(log.has("debug STUN 服务器 " + c.name + " 解析不了"), !c.want) << log.text();
    // Results alone are remembered, under the full name with its port. That includes literal
    // addresses, while a failed name stays out of the cache and can be tried afresh.
    EXPECT_EQ(cache.contains(c.name), c.want.has_value());
  }
}

TEST(ResolveStunName, KeepsAnAnswerForTenMinutes) {
  asio::io_context io;
  FakeResolver dns(io, FakeResolver::Mode::answer, "203.0.113.9");
  const std::vector<udp::endpoint> resolvers{dns.addr()};
  DiscoveryTimings timings;
  StunNameCache cache;
  // The current time is passed in, so ten minutes go by without waiting.
  const Instant t0 = Clock::now();
  std::vector<std::optional<udp::endpoint>> got;
  run_body(io, [&]() -> asio::awaitable<void> {
    got.push_back(co_await resolve_stun_name(cache, "stun.test:3478", resolvers, timings, t0));
    // The changed answer shows where a result comes from. After 599 s the old address still comes
    // from the cache; at 600 s the entry has run out and the new one is fetched. That makes two
    // queries for three calls.
    dns.set_answer("192.0.2.1");  // the DNS entry changes
    got.push_back(
        co_await resolve_stun_name(cache, "stun.test:3478", resolvers, timings, t0 + 599s));
    got.push_back(
        co_await resolve_stun_name(cache, "stun.test:3478", resolvers, timings, t0 + 600s));
    dns.stop();
  });
  EXPECT_EQ(got, (std::vector<std::optional<udp::endpoint>>{found_ep("203.0.113.9", 3478),
                                                            found_ep("203.0.113.9", 3478),
                                                            found_ep("192.0.2.1", 3478)}));
  EXPECT_EQ(dns.queries(), 2);
}

// ---- Rounds of a node
// --------------------------------------------------------------------------

// A STUN server on 127.0.0.1 that answers each Binding request with the
// sender's address, its port moved by `shift` (a NAT that maps per
// destination).
class FakeStun {
 public:
  explicit FakeStun(asio::io_context& io) : sock_(io, kLoopback) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeStun() { stop(); }

  udp::endpoint addr() const { return sock_.local_endpoint(); }
  std::string text() const { return addr_text(addr()); }
  int requests() const { return requests_; }
  // May be changed while the server runs, since it is read for each request. With 1, a request
  // from port 40000 is told 40001.
  std::uint16_t shift = 0;
  void stop() {
    boost::system::error_code ignored;
    sock_.close(ignored);
  }

 private:
  asio::awaitable<void> serve() {
    Bytes buf(1500);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto id = parse_binding_request(std::span<const std::uint8_t>(buf.data(), n));
      // Datagrams that are not Binding requests get no answer and are not counted, so requests()
      // stands for STUN requests alone.
      if (!id) continue;
      ++requests_;
      const auto reply = binding_success_bytes(
          *id, udp::endpoint(from.address(), static_cast<std::uint16_t>(from.port() + shift)));
      boost::system::error_code ignored;
      sock_.send_to(asio::buffer(reply), from, 0, ignored);
    }
  }

  udp::socket sock_;
  int requests_ = 0;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  // The endpoint gets no server configuration, as these tests do not accept connections. `server`
  // is the address that later shows up under the observer name "server".
  std::shared_ptr<Node> make_node(std::optional<udp::endpoint> server) {
    auto sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0))));
    auto endpoint = must(Endpoint::make(sock, std::nullopt));
    endpoints_.push_back(endpoint);
    NodeSettings settings;
    settings.data_dir = vq::test::fresh_test_dir("discovery-");
    settings.server_addr = server;
    return Node::make(settings, must(generate_identity()), endpoint, sock->state());
  }

  // Gives the node a relay to ask by hanging it on a route. The observer name is built from the
  // relay's address, so "r0" does not show up in the results.
  void add_relay_route(Node& node, const udp::endpoint& relay) {
    auto& routes = node.socket_state()->routes();
    routes.add_route(9, found_ep("127.0.0.1", 9));
    RelayEntry entry;
    entry.name = "r0";
    entry.addr = to_v6(relay);
    routes.set_route_relays(9, {entry}, 2);
  }

  std::uint16_t port_of(const Node& node) { return must(node.endpoint().local_address()).port(); }

  // Runs discovery on `node` while `body` runs; then stops the fakes and the
  // loop.
  void run(std::shared_ptr<Node> node, std::function<asio::awaitable<void>()> body) {
    DiscoveryTimings timings;
    timings.first_round = 10ms;
    timings.period = 1h;  // only address changes start further rounds
    timings.settle = 30ms;
    // Queued before the body, and it starts once the runner drives the io_context. The first round
    // comes 10 ms later, so a test has to set up its routes and servers before calling run.
    asio::co_spawn(io_, discover_addresses(node, timings), asio::detached);
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  // Polls until the condition holds (at most 5 s).
  static asio::awaitable<bool> until(std::function<bool()> cond) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    // 500 waits of 10 ms make the 5 s. The condition is evaluated again at the end, so a change
    // during the last wait is not lost.
    for (int i = 0; i < 500 && !cond(); ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return cond();
  }

  static asio::awaitable<void> sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // The names in the order in which the node lists its observations. Tests compare whole vectors,
  // so that order matters.
  static std::vector<std::string> observers(const Node& node) {
    std::vector<std::string> out;
    for (const auto& o : stun_observations(node.nat())) out.push_back(o.observer);
    return out;
  }

  asio::io_context io_;
  std::vector<Endpoint> endpoints_;
};

TEST_F(DiscoveryTest, ARoundAsksEveryObserver) {
  struct Case {
    std::string what;
    bool relay;
    bool configured;
  };
  const Case cases[] = {{"server only", false, false},
                        {"server, relay and configured", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New servers for each pass, so their request counts start at 0.
    FakeStun server(io_), relay(io_), configured(io_);
    auto node = make_node(server.addr());
    if (c.relay) add_relay_route(*node, relay.addr());
    std::vector<std::string> want{"server"};
    if (c.configured) {
      // The first entry has no port and cannot be resolved. It must cost one log line and must not
      // keep the valid entry behind it from being asked.
      node->set_stun_servers({"stun-without-port", configured.text()});
      // Listed in text order: the configured server's name begins with a digit, then come "relay"
      // and "server".
      want = {configured.text(), "relay " + relay.text(), "server"};
    }
    const std::string mine = "127.0.0.1:" + std::to_string(port_of(*node));
    LogCapture log;
    // After the previous pass the io_context has run to its end, and it will not run handlers
    // again until it is restarted. On the first pass this has no effect.
    io_.restart();
    run(node, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await until([&] { return observers(*node) == want; }));
      co_await sleep(100ms);  // room for requests that should not come
      server.stop();
      relay.stop();
      configured.stop();
    });
    EXPECT_EQ(observers(*node), want);
    // Exactly one request per server: the next periodic round is an hour away, so a second request
    // would be a repeat within the round.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(relay.requests(), c.relay ? 1 : 0);
    EXPECT_EQ(configured.requests(), c.configured ? 1 : 0);
    EXPECT_EQ(log.has("debug STUN 服务器 stun-without-port 解析不了"), c.configured) << log.text();
    // What the servers saw is the node's own port.
    for (const auto& o : stun_observations(node->nat())) {
      EXPECT_EQ(o.mapped, mine);
    }
  }
}

TEST_F(DiscoveryTest, NewServersStartARoundAtOnceAndTheVerdictIsLoggedOnChange) {
  FakeStun server(io_), other(io_);
  other.shift = 1;
  // Kept as text because the last check needs it after the server has stopped, when its socket can
  // no longer give its address.
  const std::string other_text = other.text();
  auto node = make_node(server.addr());
  const std::uint16_t port = port_of(*node);
  const std::string mine = "127.0.0.1:" + std::to_string(port);
  const std::string shifted = "127.0.0.1:" + std::to_string(port + 1);
  const std::string varies_line =
      "info 本机这个口在不同的服务器那边映射成不同的地址（映射随目的地变）：" + other.text() +
      " 看到 " + shifted + "，server 看到 " + mine;
  const std::string same_prefix = "info 各台服务器看到的本机地址一致：";
  LogCapture log;
  run(node, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await until([&] { return server.requests() == 1; }));
    // The first verdict must be in the log before the new list is set. Otherwise the two rounds
    // could run together and the count of two agreeing verdicts below would not hold.
    EXPECT_TRUE(co_await until([&] { return log.text().find(same_prefix) != std::string::npos; }));
    // The period is an hour: only the new list brings the next round.
    set_nat_settings(*node, {other.text()});
    EXPECT_TRUE(co_await until([&] { return observers(*node).size() == 2; }));
    // A new list asks the node's own server again too, not just the added one.
    EXPECT_EQ(server.requests(), 2);
    EXPECT_TRUE(co_await until([&] { return log.has(varies_line); })) << log.text();
    // The shifted address must also become a candidate, so that address is offered although a
    // single server saw it.
    EXPECT_TRUE(co_await until([&] {
      const auto list = node->candidates().list();
      return std::find(list.begin(), list.end(), found_ep("127.0.0.1", port + 1)) != list.end();
    }));
    // The same answers again: no new verdict.
    set_nat_settings(*node, {other.text()});
    // Setting the same list still starts a round, the third for the server and the second for the
    // other.
    EXPECT_TRUE(co_await until([&] { return server.requests() == 3 && other.requests() == 2; }));
    // Time for a repeated verdict to reach the log; without it the count below could pass before
    // the line was written.
    co_await sleep(100ms);
    // The mapping stops varying: the verdict flips back once.
    other.shift = 0;
    set_nat_settings(*node, {other.text()});
    // Once both servers report the same address, the list of mapped addresses holds it once, not
    // twice.
    EXPECT_TRUE(co_await until([&] {
      return stun_mapped_addrs(node->nat()) ==
             std::vector<udp::endpoint>{found_ep("127.0.0.1", port)};
    }));
    co_await sleep(100ms);
    server.stop();
    other.stop();
  });
  const std::string text = log.text();
  // Counts the places where the text occurs, moving on one byte after each find.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Two rounds saw differing mappings, but the verdict changed once. The agreeing verdict appears
  // twice: after the first round, with one server, and after the last, with both.
  EXPECT_EQ(count("映射随目的地变"), 1u) << text;
  EXPECT_EQ(count(same_prefix), 2u) << text;
  EXPECT_TRUE(log.has(same_prefix + "server 看到 " + mine)) << text;
  EXPECT_TRUE(log.has(same_prefix + other_text + " 看到 " + mine + "，server 看到 " + mine))
      << text;
}

TEST_F(DiscoveryTest, FailedSendIsLoggedAndTheOthersStillGo) {
  FakeStun server(io_), other(io_);
  auto node = make_node(server.addr());
  // Port 0 cannot be sent to; the server listed after it is still asked.
  set_nat_settings(*node, {"127.0.0.1:0", other.text()});
  LogCapture log;
  run(node, [&]() -> asio::awaitable<void> {
    // An answer from the server listed after the bad entry shows that the failed send did not end
    // the round.
    EXPECT_TRUE(co_await until([&] { return other.requests() == 1; }));
    server.stop();
    other.stop();
  });
  EXPECT_EQ(server.requests(), 1);
  // The line gives the observer's name and then the address it resolved to. For a literal address
  // the two are the same text, hence the repetition.
  EXPECT_NE(log.text().find("debug STUN 请求发不出去（127.0.0.1:0 127.0.0.1:0）："),
            std::string::npos)
      << log.text();
}

}  // namespace
