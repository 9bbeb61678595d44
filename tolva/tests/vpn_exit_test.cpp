// Route texts, the adapter identity, the exit node's destination policy, its DNS answers and the
// address translation in front of its stack.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolva/vpn/exit_nat.hpp"
#include "tolva/vpn/exit_node.hpp"
#include "tolva/vpn/tun_linux.hpp"
#include "tolva/vpn/vpn_session.hpp"

namespace tolva {
namespace {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::make_address_v4;

// ---- route texts and the adapter ---------------------------------------------------------------

TEST(VpnRoutes, ParseCidr) {
  // A row with a network reads prefix and leaves error null; a row without one reads only error,
  // so its prefix of 0 means nothing.
  struct Case {
    const char* text;
    const char* network;  // null: an error
    int prefix;
    const char* error;
  };
  const Case cases[] = {
      {"10.9.8.7/0", "0.0.0.0", 0, nullptr},
      {"10.1.2.3/24", "10.1.2.0", 24, nullptr},
      {"10.1.2.3/8", "10.0.0.0", 8, nullptr},
      {"10.0.0.0/+8", "10.0.0.0", 8, nullptr},
      {"192.168.1.77/32", "192.168.1.77", 32, nullptr},
      {"10.0.0.0", nullptr, 0, "网段要写成 a.b.c.d/位数"},
      {"10.0.0/8", nullptr, 0, "网段地址不对"},
      {"10.0.0.0/33", nullptr, 0, "掩码位数不对：33"},
      {"10.0.0.0/255", nullptr, 0, "掩码位数不对：255"},
      {"10.0.0.0/x", nullptr, 0, "掩码位数不对"},
      {"10.0.0.0/", nullptr, 0, "掩码位数不对"},
      {"10.0.0.0/999", nullptr, 0, "掩码位数不对"},
      {"10.0.0.0/-8", nullptr, 0, "掩码位数不对"},
      {"10.0.0.0/ 8", nullptr, 0, "掩码位数不对"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    vq::Result<Cidr> got = parse_cidr(c.text);
    // Both branches open with an ASSERT because the next lines read the value or the error, and
    // only one of them is there. A failing ASSERT also ends the whole test, so the rows after it
    // are not run.
    if (c.network) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->network.to_string(), c.network);
      EXPECT_EQ(got->prefix, c.prefix);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The identifiers are compared as literals, so any change to how they are derived shows up here.
// Swapping the two addresses must give a different identifier, which keeps the two ends of one
// tunnel apart.
TEST(VpnRoutes, AdapterGuidOfEachSide) {
  const auto client = make_address_v4(kVpnClientIp);
  const auto server = make_address_v4(kVpnServerIp);
  EXPECT_EQ(adapter_guid(client, server), "{93e00ad7-fa80-55ff-9558-562c7dde5582}");
  EXPECT_EQ(adapter_guid(server, client), "{49328382-0a66-5ba2-8222-31a5ee6f1e1f}");
}

TEST(VpnRoutes, UnderlayAddressesAndMessage) {
  // Each path shows a different source of the address. The first gives its own, the second has a
  // text that is no address and so yields the one in via, and the third is an IPv4-mapped IPv6
  // address that must come out as plain 203.0.113.5.
  std::vector<vq::net::PathInfo> paths(3);
  paths[0].addr = "192.0.2.7:4000";
  paths[1].addr = "中继";
  paths[1].via = "198.51.100.9:3478";
  paths[2].addr = "[::ffff:203.0.113.5]:9";
  // Results from the paths come first, then those from the extra texts, both in their given order.
  // Ports and brackets are stripped, and "bogus" is dropped without failing the call.
  const std::vector<address> got =
      underlay_addresses(paths, {"bogus", "[2001:db8::1]:5", "10.0.0.3:1"});
  std::vector<std::string> texts;
  for (const address& a : got) texts.push_back(a.to_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.7", "198.51.100.9", "203.0.113.5",
                                             "2001:db8::1", "10.0.0.3"}));
  // The two tunnel addresses are not passed in, yet they appear in the text. With the last
  // argument false the routes are listed; with true the text speaks of the default route and DNS
  // instead.
  EXPECT_EQ(vpn_up_message("tolva", "乙机", {"10.1.0.0/16", "10.2.0.0/16"}, false),
            "本机 tolva 10.77.0.2 ↔ 对方 乙机 10.77.0.1，路由 10.1.0.0/16 10.2.0.0/16");
  EXPECT_EQ(
      vpn_up_message("tolva", "乙机（出口）", {}, true),
      "本机 tolva 10.77.0.2 ↔ 对方 乙机（出口） 10.77.0.1；经对方上网（默认路由指到隧道上，DNS "
      "用 10.77.0.1）");
}

// ---- destination policy ------------------------------------------------------------------------

TEST(ExitPolicy, ReasonsInOrder) {
  const auto own = make_address_v4("10.77.0.1");
  struct Case {
    const char* dest;
    std::uint16_t port;
    ExitVerdict verdict;
    const char* reason;
  };
  const Case cases[] = {
      {"2001:db8::1", 443, ExitVerdict::refuse, "隧道只有 IPv4"},
      {"10.77.0.1", 22, ExitVerdict::refuse, "本机这头只答 DNS"},
      {"10.77.0.1", 53, ExitVerdict::dns, ""},
      {"127.0.0.1", 53, ExitVerdict::refuse, "不让连本机的 127.x（只给本机自己用的服务）"},
      {"224.0.0.251", 5353, ExitVerdict::refuse, "不转组播、广播"},
      {"255.255.255.255", 67, ExitVerdict::refuse, "不转组播、广播"},
      {"0.0.0.0", 80, ExitVerdict::refuse, "不转组播、广播"},
      {"10.77.0.5", 80, ExitVerdict::refuse, "隧道里的地址"},
      {"93.184.216.34", 0, ExitVerdict::refuse, "端口 0"},
      {"93.184.216.34", 443, ExitVerdict::forward, ""},
      // The exit host's LAN is reachable, the host itself and link-local addresses are not.
      {"192.168.1.1", 80, ExitVerdict::forward, ""},
      {"10.10.3.1", 8083, ExitVerdict::refuse, "不让连出口机自己的地址（只转到别的机器）"},
      {"::ffff:10.10.3.1", 22, ExitVerdict::refuse, "不让连出口机自己的地址（只转到别的机器）"},
      {"10.10.3.1", 0, ExitVerdict::refuse, "端口 0"},
      {"169.254.169.254", 80, ExitVerdict::refuse, "不转链路本地地址 169.254.x"},
      {"169.253.255.255", 80, ExitVerdict::forward, ""},
      {"169.255.0.1", 80, ExitVerdict::forward, ""},
      {"::ffff:127.0.0.1", 80, ExitVerdict::refuse, "不让连本机的 127.x（只给本机自己用的服务）"},
  };
  // The exit host's own addresses, as the interfaces would list them.
  const HostAddressCheck is_host = [](const asio::ip::address_v4& a) {
    return a == make_address_v4("10.10.3.1") || a == make_address_v4("10.77.0.1");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dest);
    const ExitDecision d = exit_policy(asio::ip::make_address(c.dest), c.port, own, is_host);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(ExitPolicy, HostAddressesAreReadFromTheInterfaces) {
  // This reads the real interfaces of the machine running the test, so it needs a loopback
  // interface that carries 127.0.0.1.
  EXPECT_TRUE(host_has_address(make_address_v4("127.0.0.1")));
  EXPECT_FALSE(host_has_address(make_address_v4("192.0.2.213")));  // documentation range
}

// ---- DNS ---------------------------------------------------------------------------------------

std::vector<std::uint8_t> query_of(std::uint16_t id, const std::string& name, std::uint16_t qtype,
                                   std::uint8_t flags2 = 0x01, std::uint16_t qdcount = 1) {
  // The 12-byte DNS header, high byte first. flags2 is its third byte, with QR on top, the opcode
  // below it and RD as the lowest bit. qdcount changes only the count in the header: one question
  // is written whatever it says.
  std::vector<std::uint8_t> q = {static_cast<std::uint8_t>(id >> 8),
                                 static_cast<std::uint8_t>(id),
                                 flags2,
                                 0,
                                 static_cast<std::uint8_t>(qdcount >> 8),
                                 static_cast<std::uint8_t>(qdcount),
                                 0,
                                 0,
                                 0,
                                 0,
                                 0,
                                 0};
  std::size_t start = 0;
  // Each label goes out as a length byte and its characters, so "web.test" becomes 3 web 4 test.
  // On the last label dot equals the size, which moves start past the end and stops the loop. The
  // check for an empty name prevents a second zero byte, and a name with a trailing dot would get
  // one, so pass names without it.
  while (start <= name.size() && !name.empty()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<std::uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  // The zero-length root label ends the name. QTYPE and then QCLASS 1 (Internet) follow, two bytes
  // each, so the last byte of the query belongs to QCLASS.
  q.push_back(0);
  q.push_back(static_cast<std::uint8_t>(qtype >> 8));
  q.push_back(static_cast<std::uint8_t>(qtype));
  q.push_back(0);
  q.push_back(1);
  return q;
}

// Stands in for the system lookup. An empty result means that the name was not found, unless
// time_out is set, which reports the same empty result as a timeout. calls lets a test prove that
// no lookup took place.
struct FakeResolver {
  std::optional<std::vector<address>> result;
  bool time_out = false;
  int calls = 0;
};

DnsBackends fake_backends(FakeResolver& fake, std::filesystem::path resolv) {
  DnsBackends b;
  // The lambda holds a reference to fake, so the resolver must outlive the returned backends. In
  // return, a test can change result or time_out between queries without building the backends
  // again.
  b.resolve = [&fake](std::string,
                      bool& timed_out) -> asio::awaitable<std::optional<std::vector<address>>> {
    ++fake.calls;
    timed_out = fake.time_out;
    co_return fake.result;
  };
  b.resolv_conf = std::move(resolv);
  return b;
}

std::optional<std::vector<std::uint8_t>> answer(std::vector<std::uint8_t> query,
                                                const DnsBackends& backends) {
  // Runs the coroutine to its end on a private context, so that tests can call it like a plain
  // function.
  asio::io_context io;
  std::optional<std::vector<std::uint8_t>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out = co_await answer_dns_query(std::move(query), backends);
      },
      asio::detached);
  // run returns once the coroutine has finished, so out is settled before it is returned. The
  // lambda refers to query, backends and out by reference, which holds because they all live until
  // then.
  io.run();
  return out;
}

TEST(ExitDns, QueriesNotAcceptedGetNoReply) {
  FakeResolver fake;
  const DnsBackends b = fake_backends(fake, "/nonexistent/resolv.conf");
  std::vector<std::uint8_t> pointer = query_of(7, "", 1);
  // With an empty name the question starts at offset 12 with the root byte. The two bytes put
  // before it form a compression pointer to offset 12, which is the pointer itself, so following
  // it would not end.
  pointer.insert(pointer.begin() + 12, {0xC0, 0x0C});
  std::vector<std::uint8_t> cut = query_of(7, "a.test", 1);
  cut.pop_back();
  const std::vector<std::vector<std::uint8_t>> bad = {
      query_of(7, "a.test", 1, 0x81),     // QR = 1
      query_of(7, "a.test", 1, 0x10),     // Opcode 2
      query_of(7, "a.test", 1, 0x01, 2),  // QDCOUNT 2
      pointer,                            // a compression pointer in the name
      std::vector<std::uint8_t>(11, 0),   // shorter than a header
      cut,                                // QCLASS cut short
  };
  // The three functions must agree on what counts as a valid query. If the truncated reply were
  // laxer than the parser, a packet that gets no normal answer could still draw a reply.
  for (const auto& q : bad) {
    EXPECT_FALSE(parse_dns_question(q));
    EXPECT_FALSE(answer(q, b));
    EXPECT_FALSE(dns_truncated_reply(q));
  }
  // Rejection has to come before the lookup, so none of the six queries may reach the resolver.
  EXPECT_EQ(fake.calls, 0);
}

TEST(ExitDns, AnswersByType) {
  FakeResolver fake;
  // The list holds an IPv6 address and a repeated IPv4 one. An A query must drop both, which
  // leaves two records from four addresses.
  fake.result = std::vector<address>{
      asio::ip::make_address("192.0.2.1"), asio::ip::make_address("2001:db8::5"),
      asio::ip::make_address("192.0.2.2"), asio::ip::make_address("192.0.2.1")};
  const DnsBackends b = fake_backends(fake, "/nonexistent/resolv.conf");
  const std::vector<std::uint8_t> q = query_of(0xBEEF, "web.test", 1, 0x01);
  const std::optional<std::vector<std::uint8_t>> a = answer(q, b);
  ASSERT_TRUE(a);
  // The reply repeats the header and question at the same length, so the records start at
  // q.size(). Here that is 12 + 10 + 4 = 26 bytes, and two records of 16 bytes make 58.
  const std::size_t qend = q.size();
  ASSERT_EQ(a->size(), qend + 2 * 16);
  EXPECT_EQ((*a)[0], 0xBE);
  EXPECT_EQ((*a)[1], 0xEF);
  EXPECT_EQ((*a)[2], 0x81);  // QR and the RD bit copied
  EXPECT_EQ((*a)[3], 0x80);  // RA, rcode 0
  EXPECT_EQ((*a)[7], 2);     // ANCOUNT
  EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), a->begin() + 12));
  // One A record: a pointer to the name at offset 12, type 1, class 1, a TTL of 60 seconds, data
  // length 4 and the address.
  const std::vector<std::uint8_t> first(a->begin() + static_cast<std::ptrdiff_t>(qend),
                                        a->begin() + static_cast<std::ptrdiff_t>(qend) + 16);
  EXPECT_EQ(first,
            (std::vector<std::uint8_t>{0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, 1}));
  // The last byte of the second record, from 192.0.2.2. It shows that the order of the resolver's
  // list is kept.
  EXPECT_EQ((*a)[qend + 31], 2);

  // AAAA, SVCB, HTTPS: empty without asking the resolver.
  fake.calls = 0;
  // The fake still holds an IPv6 address, so the empty AAAA reply is a choice and not a lack of
  // data. The code stays 0, which tells the client that the name exists but has no such record.
  // These queries leave RD clear, hence 0x80 in the third byte.
  for (std::uint16_t t : {28, 64, 65}) {
    const std::optional<std::vector<std::uint8_t>> e = answer(query_of(1, "web.test", t, 0), b);
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)[2], 0x80);
    EXPECT_EQ((*e)[3], 0x80);
    EXPECT_EQ((*e)[7], 0);
  }
  EXPECT_EQ(fake.calls, 0);

  // An unknown name: 3; the lookup's limit: 2; MX without resolv.conf: 2.
  fake.result.reset();
  // The fourth byte joins the RA bit, 0x80, with the response code, so 0x83 is code 3 (no such
  // name) and 0x82 is code 2 (server failure).
  EXPECT_EQ((*answer(query_of(1, "nothing.invalid", 1), b))[3], 0x83);
  fake.time_out = true;
  EXPECT_EQ((*answer(query_of(1, "slow.test", 1), b))[3], 0x82);
  EXPECT_EQ((*answer(query_of(1, "web.test", 15), b))[3], 0x82);
}

TEST(ExitDns, TruncatedReplyAndResolvConf) {
  const std::vector<std::uint8_t> q = query_of(0x1234, "big.test", 1);
  const std::optional<std::vector<std::uint8_t>> tc = dns_truncated_reply(q);
  ASSERT_TRUE(tc);
  EXPECT_EQ((*tc)[0], 0x12);
  EXPECT_EQ((*tc)[1], 0x34);
  EXPECT_EQ((*tc)[2], 0x83);  // QR, TC, RD
  EXPECT_EQ((*tc)[3], 0x80);
  EXPECT_EQ((*tc)[7], 0);
  // Nothing follows the question. The TC bit is what tells a client to ask again over TCP.
  EXPECT_EQ(tc->size(), q.size());
  EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), tc->begin() + 12));

  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("vpn_exit_resolv_" + std::to_string(::getpid()));
  {
    // The inner scope closes the stream, so the text is on disk before the parser opens the file.
    std::ofstream out(file);
    out << "# comment\r\nsearch lan\nnameserver bogus\nnameserver\t2001:db8::53 \nnameserver "
           "192.0.2.53\n";
  }
  const std::optional<asio::ip::udp::endpoint> ns = resolv_conf_nameserver(file);
  std::filesystem::remove(file);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->address().to_string(), "2001:db8::53");
  // The file names no port, so the parser has to supply the standard DNS port.
  EXPECT_EQ(ns->port(), 53);
  EXPECT_FALSE(resolv_conf_nameserver("/nonexistent/resolv.conf"));
}

// ---- translation -------------------------------------------------------------------------------

constexpr std::uint32_t kStack = 0xC6120101;   // 198.18.1.1
// Addresses are kept as integers with the first octet on top: 0A is 10, 4D is 77, then 0 and 2.
constexpr std::uint32_t kClient = 0x0A4D0002;  // 10.77.0.2
constexpr std::uint32_t kWeb = 0x5DB8D822;     // 93.184.216.34

// Writes in network order, high byte first. There is no bounds check, so at + 1 must lie inside
// the packet.
void put16(std::vector<std::uint8_t>& p, std::size_t at, std::uint16_t v) {
  p[at] = static_cast<std::uint8_t>(v >> 8);
  p[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& p, std::size_t at, std::uint32_t v) {
  put16(p, at, static_cast<std::uint16_t>(v >> 16));
  put16(p, at + 2, static_cast<std::uint16_t>(v));
}
std::uint16_t get16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// The transport checksum computed whole: pseudo-header, then the segment with its field zeroed.
std::uint16_t full_transport_sum(std::vector<std::uint8_t> p) {
  const std::uint8_t proto = p[9];
  // The checksum field lies at offset 16 of a TCP header and 6 of a UDP header, after a fixed
  // 20-byte IP header, which gives 36 or 26. The packet is taken by value, so zeroing the field
  // does not touch the caller's copy.
  const std::size_t at = 20 + (proto == kProtoTcp ? 16 : 6);
  put16(p, at, 0);
  // The segment length is taken from the vector's size, so the packet must carry no bytes after
  // its payload.
  std::uint32_t pseudo = get16(p, 12) + get16(p, 14) + get16(p, 16) + get16(p, 18) + proto +
                         static_cast<std::uint32_t>(p.size() - 20);
  const std::uint16_t sum = internet_checksum(std::span(p).subspan(20), pseudo);
  // In UDP over IPv4 a checksum of 0 means that none was sent, so a computed 0 is written as
  // 0xFFFF.
  return proto == kProtoUdp && sum == 0 ? 0xFFFF : sum;
}

std::vector<std::uint8_t> packet(std::uint8_t proto, std::uint32_t src, std::uint16_t sport,
                                 std::uint32_t dst, std::uint16_t dport, std::uint8_t tcp_flags,
                                 std::size_t payload) {
  const std::size_t th = proto == kProtoTcp ? 20 : 8;
  std::vector<std::uint8_t> p(20 + th + payload, 0);
  // Version 4 with a header of five 32-bit words, the 20 bytes that the fixed offsets in these
  // helpers rely on.
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(p.size()));
  p[8] = 64;
  p[9] = proto;
  put32(p, 12, src);
  put32(p, 16, dst);
  put16(p, 20, sport);
  put16(p, 22, dport);
  if (proto == kProtoTcp) {
    p[32] = 0x50;
    p[33] = tcp_flags;
  } else {
    put16(p, 24, static_cast<std::uint16_t>(th + payload));
  }
  // The bytes run 3, 10, 17 and so on, so that the payload really adds to the checksum.
  for (std::size_t i = 0; i < payload; ++i) p[20 + th + i] = static_cast<std::uint8_t>(i * 7 + 3);
  // The checksums come last because they cover the fields set above. The IP one also relies on its
  // own field still being zero from the vector's initial fill.
  put16(p, 10, internet_checksum(std::span(p).first(20)));
  put16(p, 20 + (proto == kProtoTcp ? 16 : 6), full_transport_sum(p));
  return p;
}

// The IP sum is recomputed on a copy with its field cleared, since the stored value would
// otherwise count itself. A UDP packet sent without a checksum cannot pass here, because the full
// computation never yields 0.
void expect_sums_whole(const std::vector<std::uint8_t>& p) {
  std::vector<std::uint8_t> h(p.begin(), p.begin() + 20);
  put16(h, 10, 0);
  EXPECT_EQ(get16(p, 10), internet_checksum(h));
  EXPECT_EQ(get16(p, 20 + (p[9] == kProtoTcp ? 16 : 6)), full_transport_sum(p));
}

TEST(ExitNatTest, TranslatedChecksumsEqualAFullRecomputation) {
  ExitNat nat(kStack, 4242, 4, kClient);
  const auto now = ExitNat::Clock::now();
  for (std::uint8_t proto : {kProtoTcp, kProtoUdp}) {
    // The odd sizes 1 and 33 leave half a 16-bit word at the end of the checksummed data.
    for (std::size_t payload : {0, 1, 33, 1000}) {
      SCOPED_TRACE(testing::Message() << int(proto) << "/" << payload);
      // A separate source port for each size gives every round its own flow in the shared table.
      // The flag 0x02 passed below is SYN, which a TCP flow needs to open; for UDP packet ignores
      // it.
      const std::uint16_t sport = static_cast<std::uint16_t>(40000 + payload);
      std::vector<std::uint8_t> p = packet(proto, kClient, sport, kWeb, 443, 0x02, payload);
      ASSERT_TRUE(nat.inbound(p, now));
      // inbound rewrites the packet in place: the destination becomes the stack's address and
      // port, and the source becomes a synthetic pair that stands for the flow.
      EXPECT_EQ(get16(p, 16) << 16 | get16(p, 18), kStack);
      EXPECT_EQ(get16(p, 22), 4242);
      expect_sums_whole(p);
      // The stack's answer goes back to the original pair, its sums whole too.
      const std::uint32_t synth = std::uint32_t{get16(p, 12)} << 16 | get16(p, 14);
      std::vector<std::uint8_t> r = packet(proto, kStack, 4242, synth, get16(p, 20), 0x12, payload);
      // outbound finds the flow by the synthetic pair in the destination, then puts the web
      // address back as source and the client as destination. The client thus sees an answer from
      // the address it wrote to.
      ASSERT_TRUE(nat.outbound(r));
      EXPECT_EQ(std::uint32_t{get16(r, 12)} << 16 | get16(r, 14), kWeb);
      EXPECT_EQ(get16(r, 20), 443);
      EXPECT_EQ(std::uint32_t{get16(r, 16)} << 16 | get16(r, 18), kClient);
      EXPECT_EQ(get16(r, 22), sport);
      expect_sums_whole(r);
    }
  }
  // A UDP datagram without a checksum keeps none.
  std::vector<std::uint8_t> bare = packet(kProtoUdp, kClient, 5000, kWeb, 53, 0, 10);
  // Offset 26 is the UDP checksum field. Adjusting a 0 for the new addresses would turn "no
  // checksum" into a wrong one, and the receiver would drop the datagram.
  put16(bare, 26, 0);
  ASSERT_TRUE(nat.inbound(bare, now));
  EXPECT_EQ(get16(bare, 26), 0);
  // A translated UDP sum that comes to 0 goes out as 0xFFFF, as a full computation gives it.
  bool met = false;
  // Trying every value of one 16-bit payload word is a way to reach the sum that comes to 0 after
  // translation, without knowing which synthetic pair the table picks.
  for (std::uint32_t v = 0; v <= 0xFFFF && !met; ++v) {
    ExitNat fresh(kStack, 4242, 1, kClient);
    std::vector<std::uint8_t> p = packet(kProtoUdp, kClient, 5353, kWeb, 53, 0, 2);
    put16(p, 28, static_cast<std::uint16_t>(v));
    put16(p, 26, full_transport_sum(p));
    ASSERT_TRUE(fresh.inbound(p, now));
    // 0xFFFF can only come from a computed 0 here. A true result of 0xFFFF would need all the
    // summed words to be zero, and the addresses are not.
    if (get16(p, 26) != 0xFFFF) continue;
    met = true;
    expect_sums_whole(p);
  }
  // Without this the test would pass even if the loop never met the case.
  EXPECT_TRUE(met);
}

TEST(ExitNatTest, FlowsPairsAndWhatIsDropped) {
  ExitNat nat(kStack, 4242, 4, kClient);
  // One time point serves the whole test, so no cooling time passes between the steps.
  const auto now = ExitNat::Clock::now();
  // A flow is known by protocol, client port, destination address and destination port. The client
  // address is left out because the table serves a single peer.
  const FlowKey key{kProtoTcp, 50000, kWeb, 80};
  // A segment before any SYN has no flow.
  std::vector<std::uint8_t> ack = packet(kProtoTcp, kClient, 50000, kWeb, 80, 0x10, 0);
  EXPECT_FALSE(nat.inbound(ack, now));
  std::vector<std::uint8_t> syn = packet(kProtoTcp, kClient, 50000, kWeb, 80, 0x02, 0);
  ASSERT_TRUE(nat.inbound(syn, now));
  const std::optional<SyntheticPair> first = nat.pair_of(key);
  ASSERT_TRUE(first);
  // flow_of is the reverse of pair_of, and outbound packets depend on the two agreeing.
  EXPECT_EQ(nat.flow_of(kProtoTcp, *first), key);
  // A retransmitted SYN stays on its flow.
  std::vector<std::uint8_t> again = packet(kProtoTcp, kClient, 50000, kWeb, 80, 0x02, 0);
  ASSERT_TRUE(nat.inbound(again, now));
  EXPECT_EQ(nat.pair_of(key), first);
  EXPECT_EQ(nat.live(), 1u);

  // Closed and opened again at once: another pair; the old one still carries late segments of
  // its connection back and forth until it has cooled down.
  nat.release(kProtoTcp, *first, now);
  EXPECT_EQ(nat.live(), 0u);
  std::vector<std::uint8_t> late = packet(kProtoTcp, kClient, 50000, kWeb, 80, 0x10, 0);
  ASSERT_TRUE(nat.inbound(late, now));
  // The late ACK carries no SYN, so it must go to the cooling flow, and its source port shows the
  // old pair.
  EXPECT_EQ(get16(late, 20), first->port);
  std::vector<std::uint8_t> reopen = packet(kProtoTcp, kClient, 50000, kWeb, 80, 0x02, 0);
  ASSERT_TRUE(nat.inbound(reopen, now));
  const std::optional<SyntheticPair> second = nat.pair_of(key);
  ASSERT_TRUE(second);
  // A fresh pair keeps the stack from mixing the new connection with what it still holds for the
  // old one. Both pairs now lead back to the same key, while pair_of gives the newer.
  EXPECT_NE(*second, *first);
  EXPECT_EQ(nat.flow_of(kProtoTcp, *first), key);
  std::vector<std::uint8_t> old_answer =
      packet(kProtoTcp, kStack, 4242, first->addr, first->port, 0x10, 0);
  EXPECT_TRUE(nat.outbound(old_answer));

  // Not the peer's address, ICMP, a fragment: dropped.
  std::vector<std::uint8_t> spoofed = packet(kProtoUdp, 0x0A4D0009, 1, kWeb, 53, 0, 4);
  EXPECT_FALSE(nat.inbound(spoofed, now));
  std::vector<std::uint8_t> icmp = packet(kProtoUdp, kClient, 1, kWeb, 53, 0, 4);
  icmp[9] = 1;
  EXPECT_FALSE(nat.inbound(icmp, now));
  std::vector<std::uint8_t> fragment = packet(kProtoUdp, kClient, 1, kWeb, 53, 0, 4);
  // The fragment offset is still 0, so the ports are present, and the packet is dropped all the
  // same.
  fragment[6] = 0x20;  // more fragments
  EXPECT_FALSE(nat.inbound(fragment, now));
  // The stack's packets to a pair nobody holds go nowhere.
  std::vector<std::uint8_t> stray = packet(kProtoUdp, kStack, 4242, kStack + 9, 7, 0, 4);
  EXPECT_FALSE(nat.outbound(stray));
}

TEST(ExitNatTest, LiveFlowsAreLimited) {
  ExitNat nat(kStack, 4242, 4, kClient);
  const auto now = ExitNat::Clock::now();
  for (std::uint32_t i = 0; i < kExitMaxFlows; ++i) {
    // Distinct source ports make each packet a new flow. Port 9999 below must stay outside this
    // range, which holds while kExitMaxFlows is at most 8999.
    std::vector<std::uint8_t> p =
        packet(kProtoUdp, kClient, static_cast<std::uint16_t>(1000 + i), kWeb, 53, 0, 1);
    ASSERT_TRUE(nat.inbound(p, now));
  }
  std::vector<std::uint8_t> more = packet(kProtoUdp, kClient, 9999, kWeb, 53, 0, 1);
  EXPECT_FALSE(nat.inbound(more, now));
  // Releasing one flow makes room at once, although its pair is still cooling: the limit counts
  // live flows, not pairs in use.
  nat.release(kProtoUdp, *nat.pair_of({kProtoUdp, 1000, kWeb, 53}), now);
  std::vector<std::uint8_t> after = packet(kProtoUdp, kClient, 9999, kWeb, 53, 0, 1);
  EXPECT_TRUE(nat.inbound(after, now));
}

// ---- resolv.conf in exit mode ------------------------------------------------------------------

TEST(ExitModeDns, RewrittenInPlaceAndPutBack) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vpn_exit_dns_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  const std::filesystem::path resolv = dir / "resolv.conf";
  const std::string original = "nameserver 192.0.2.53\nsearch lan\n";
  auto write = [](const std::filesystem::path& p, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the next step reads it.
    std::ofstream(p, std::ios::trunc) << text;
  };
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  write(resolv, original);
  const DnsSetup dns{resolv, dir / "data"};
  {
    vq::Result<std::unique_ptr<ExitModeState>> state =
        enter_exit_mode(0, {asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")},
                        make_address_v4("10.77.0.1"), dns);
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(read(resolv), exit_resolv_text(make_address_v4("10.77.0.1")));
    EXPECT_NE(read(resolv).find("tolva-exit"), std::string::npos);
    // Both addresses passed in are loopback ones, which get no bypass entry.
    EXPECT_TRUE((*state)->bypass.empty());
  }
  // Leaving the block destroyed the state object, and that alone puts the file back.
  EXPECT_EQ(read(resolv), original);

  // A run that ended without undoing: the next start puts the copy back; an unmarked file is
  // left alone.
  {
    vq::Result<std::unique_ptr<ExitModeState>> state =
        enter_exit_mode(0, {}, make_address_v4("10.77.0.1"), dns);
    // Clearing the flag on the next line keeps the destructor from undoing the change.
    ASSERT_TRUE(state);
    (*state)->rule_installed = false;  // as if the process had died
  }
  // Confirms that the file is still the rewritten one, or the check after the cleanup would prove
  // nothing.
  EXPECT_NE(read(resolv), original);
  clean_leftover_exit_mode(dns);
  EXPECT_EQ(read(resolv), original);
  // This text differs from the original, so a cleanup that restored the copy regardless would be
  // noticed.
  write(resolv, "nameserver 198.51.100.1\n");
  clean_leftover_exit_mode(dns);
  EXPECT_EQ(read(resolv), "nameserver 198.51.100.1\n");

  // A file that cannot be written fails exit mode with the rule's message.
  const DnsSetup missing{dir / "no" / "resolv.conf", dir / "data"};
  vq::Result<std::unique_ptr<ExitModeState>> failed =
      enter_exit_mode(0, {}, make_address_v4("10.77.0.1"), missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("让 DNS 走隧道（改 "));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tolva
