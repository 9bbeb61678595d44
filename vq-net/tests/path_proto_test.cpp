// Tests of the path protocol: probe datagrams and their keys, how the socket object sorts them,
// and the path records.
#include "vq-net/path_proto.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vq-net/ident.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/tests/node_fixture.hpp"
#include "vq-net/tests/record_checks.hpp"

namespace {

namespace asio = boost::asio;
using vq::msg::PathMsg;
using vq::net::ConnTag;
using vq::net::kProbeLen;
using vq::net::Probe;
using vq::net::ProbeCheck;
using vq::net::ProbeKeys;
using vq::net::ProbeKind;
using vq::net::udp;
namespace path = vq::msg::path;

using Bytes = std::vector<std::uint8_t>;

using vq::test::must;

// Reads two digits at a time, so "f492" gives the bytes f4 and 92. The condition i + 1 < size
// ignores an odd last digit instead of reading past the end, and stoi throws if a pair does not
// begin with a hex digit.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Consecutive bytes make a secret that is easy to rebuild elsewhere: secret_from(0) is 00 to 1f,
// secret_from(100) is 100 to 131. The two share no byte, and the cast would wrap a sum above 255.
Bytes secret_from(std::uint8_t first) {
  Bytes s(vq::net::kPathSecretLen);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(first + i);
  return s;
}

// Both ends of one connection, and one side of another connection.
struct KeyRing {
  // The flag tells which side derives. The same secret with true and with false must give crossed
  // keys, which is why these two members differ in nothing else.
  ProbeKeys dialler = must(vq::net::derive_probe_keys(secret_from(0), true));
  ProbeKeys acceptor = must(vq::net::derive_probe_keys(secret_from(0), false));
  // Derived with false like the acceptor, so a comparison with the acceptor's keys differs by the
  // secret alone and not by the side.
  ProbeKeys other = must(vq::net::derive_probe_keys(secret_from(100), false));
};

// Copies the encoded probe into a vector, because the tests go on to resize it, flip its bits and
// compare it with other byte strings.
Bytes encode(const Probe& p, const ProbeKeys& k) {
  auto a = vq::net::encode_probe(p, k);
  return Bytes(a.begin(), a.end());
}

// No two bytes within a number are equal, and seq and echo differ, so a reversed byte order or
// exchanged fields would show in the encoded bytes.
const Probe kSample{ProbeKind::probe, 0x0102030405060708u, 0x1122334455667788u};

// ---- keys ---------------------------------------------------------------------------------

TEST(ProbeKeysTest, MatchAnIndependentHmacSha256) {
  // Computed with Python's hmac module from the secret 00 01 .. 1f.
  KeyRing k;
  // Fixed expected values catch a mistake that both sides would make alike. A round trip cannot,
  // since it only proves that the two sides agree with each other.
  EXPECT_EQ(Bytes(k.dialler.tag.begin(), k.dialler.tag.end()), hex("f492d528c63390ab"));
  EXPECT_EQ(Bytes(k.dialler.send.begin(), k.dialler.send.end()),
            hex("0f74fe070419fadfc5da2e46f4d74c538329a132b562e152ae699de5bf305694"));
  EXPECT_EQ(Bytes(k.dialler.recv.begin(), k.dialler.recv.end()),
            hex("b3b40f0980b2d2c98a39dc05c6529d9eecf0d0962152f7da303cf89edfb5a269"));
  // The tag depends on the secret alone: derive_conn_tag takes no side and still gives what the
  // dialler holds.
  EXPECT_EQ(vq::net::derive_conn_tag(secret_from(0)), k.dialler.tag);
  // The wire form of one probe, byte for byte.
  EXPECT_EQ(encode(kSample, k.dialler),
            hex("a501f492d528c63390ab0102030405060708112233445566778871d3502e23eecf660b91ab4e50"
                "1a57f2"));
}

TEST(ProbeKeysTest, SidesShareTheTagAndCrossTheirKeys) {
  KeyRing k;
  EXPECT_EQ(k.dialler.tag, k.acceptor.tag);
  EXPECT_EQ(k.dialler.send, k.acceptor.recv);
  EXPECT_EQ(k.dialler.recv, k.acceptor.send);
  // The two directions need different keys. With equal ones a probe sent back to its sender would
  // carry a valid MAC there, and the reflection case below would pass as ok.
  EXPECT_NE(k.dialler.send, k.dialler.recv);
  EXPECT_NE(k.other.tag, k.acceptor.tag);
  EXPECT_NE(k.other.recv, k.acceptor.recv);
}

TEST(ProbeKeysTest, SecretOfAnotherLengthIsRefused) {
  // The lengths just beside the accepted 32 are here, along with empty, half and double, so
  // neither a minimum nor a maximum check alone would pass.
  for (std::size_t n : {0u, 16u, 31u, 33u, 64u}) {
    auto keys = vq::net::derive_probe_keys(Bytes(n, 7), true);
    ASSERT_FALSE(keys) << n;
    EXPECT_EQ(keys.error().text(), "路径密钥材料长度 " + std::to_string(n) + " 不对");
  }
}

// ---- codec ------------------------------------------------------------------------------

TEST(ProbeCodecTest, RoundTripsBothWaysWithFixedLayout) {
  KeyRing k;
  // The numbers run from zero to all 64 bits set, so a field that was narrowed or treated as
  // signed on the way would come back changed.
  const Probe cases[] = {
      {ProbeKind::probe, 0, 0},
      {ProbeKind::probe, 1, 1234567},
      {ProbeKind::reply, 0xffffffffffffffffu, 0xffffffffffffffffu},
      vq::net::reply_to(kSample),
  };
  for (const Probe& p : cases) {
    // Each probe is encoded with one side's send key and decoded with the other side's recv key,
    // first from dialler to acceptor and then the other way round.
    for (auto [from, to] :
         {std::pair{&k.dialler, &k.acceptor}, std::pair{&k.acceptor, &k.dialler}}) {
      Bytes d = encode(p, *from);
      ASSERT_EQ(d.size(), kProbeLen);
      EXPECT_EQ(d[0], vq::net::kProbeMarker);
      EXPECT_EQ(d[1], static_cast<std::uint8_t>(p.kind));
      EXPECT_TRUE(vq::net::is_probe_datagram(d));
      // probe_conn_tag needs no keys. The tag can thus be read before it is known which
      // connection's keys should check the MAC.
      EXPECT_EQ(vq::net::probe_conn_tag(d), from->tag);
      auto read = vq::net::decode_probe(d, *to);
      ASSERT_EQ(read.check, ProbeCheck::ok) << vq::net::probe_check_text(read.check);
      EXPECT_EQ(read.probe, p);
    }
  }
  // A reply differs from its probe in the kind only; seq and echo return unchanged, so the sender
  // can match the two.
  EXPECT_EQ(vq::net::reply_to(kSample), (Probe{ProbeKind::reply, kSample.seq, kSample.echo}));
}

TEST(ProbeCodecTest, EveryOtherLengthIsRefused) {
  KeyRing k;
  Bytes good = encode(kSample, k.dialler);
  // Runs from the empty datagram to 16 bytes too many. The one valid length is skipped, as it
  // would decode as ok.
  for (std::size_t n = 0; n <= kProbeLen + 16; ++n) {
    if (n == kProbeLen) continue;
    Bytes d = good;
    // The padded form still starts with a whole probe whose MAC is right, so only a check for the
    // exact length can refuse it.
    d.resize(n, 0);  // cut short, or padded with zeros after a valid probe
    EXPECT_EQ(vq::net::decode_probe(d, k.acceptor).check, ProbeCheck::bad_length) << n;
    EXPECT_EQ(vq::net::probe_conn_tag(d), std::nullopt) << n;
  }
}

TEST(ProbeCodecTest, AnyFlippedBitIsRefused) {
  KeyRing k;
  // Both kinds are tried because their bytes differ by more than one bit: flipping one bit of 1
  // gives 0, 3, 5 and so on but not 2, and flipping one bit of 2 does not give 1. Byte 1 therefore
  // ends as bad_kind in each case.
  for (ProbeKind kind : {ProbeKind::probe, ProbeKind::reply}) {
    Bytes good = encode(Probe{kind, kSample.seq, kSample.echo}, k.dialler);
    for (std::size_t i = 0; i < kProbeLen; ++i) {
      // Which check catches a change depends only on where it is.
      ProbeCheck want = i == 0                         ? ProbeCheck::not_probe
                        : i == 1                       ? ProbeCheck::bad_kind
                        : i < 2 + vq::net::kConnTagLen ? ProbeCheck::other_conn
                                                       : ProbeCheck::bad_mac;
      for (int bit = 0; bit < 8; ++bit) {
        Bytes d = good;
        d[i] ^= static_cast<std::uint8_t>(1u << bit);
        EXPECT_EQ(vq::net::decode_probe(d, k.acceptor).check, want)
            << "byte " << i << " bit " << bit;
      }
    }
  }
}

TEST(ProbeCodecTest, OnlyTheOtherEndOfTheSameConnectionAccepts) {
  KeyRing k;
  Bytes d = encode(kSample, k.dialler);
  // The same tag with other keys: a forged or mixed-up probe.
  ProbeKeys same_tag = k.other;
  // With the acceptor's tag in place the comparison of tags succeeds, and the refusal has to come
  // from the MAC.
  same_tag.tag = k.acceptor.tag;
  struct Case {
    const char* what;
    ProbeKeys keys;
    ProbeCheck want;
  };
  // The dialler's own tag matches in the reflected case, but it checks with its recv key what was
  // signed with its send key, hence bad_mac and not other_conn.
  const Case cases[] = {
      {"the peer", k.acceptor, ProbeCheck::ok},
      {"another connection", k.other, ProbeCheck::other_conn},
      {"another key under this tag", same_tag, ProbeCheck::bad_mac},
      {"reflected to its sender", k.dialler, ProbeCheck::bad_mac},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::net::decode_probe(d, c.keys).check, c.want) << c.what;
  }
  // A probe signed under another connection's key but carrying this tag.
  ProbeKeys forger = k.other;
  // The mirror of same_tag: here the sender holds the wrong keys and the receiver the right ones.
  // Knowing the tag, which travels in the open, is not enough to be accepted.
  forger.tag = k.dialler.tag;
  EXPECT_EQ(vq::net::decode_probe(encode(kSample, forger), k.acceptor).check, ProbeCheck::bad_mac);
}

TEST(ProbeCodecTest, FormChecksBeforeTheKey) {
  KeyRing k;
  Bytes d = encode(kSample, k.dialler);
  struct Case {
    const char* what;
    std::size_t at;
    std::uint8_t value;
    ProbeCheck want;
    bool probe_datagram;  // what the socket takes out of the QUIC stream
  };
  // One byte of a valid probe is replaced per row, so its MAC no longer fits either; getting
  // bad_kind or not_probe shows that the form is judged first. Kinds 3 and 255 still count as
  // probe datagrams and are kept from QUIC although decoding refuses them, whereas a zero kind is
  // left to QUIC.
  const Case cases[] = {
      {"kind 0", 1, 0, ProbeCheck::bad_kind, false},
      {"kind 3", 1, 3, ProbeCheck::bad_kind, true},
      {"kind 255", 1, 255, ProbeCheck::bad_kind, true},
      {"QUIC long header", 0, 0xc0, ProbeCheck::not_probe, false},
      {"QUIC short header", 0, 0x40, ProbeCheck::not_probe, false},
      {"STUN", 0, 0x00, ProbeCheck::not_probe, false},
      {"relay data", 0, 0x01, ProbeCheck::not_probe, false},
  };
  for (const Case& c : cases) {
    Bytes bad = d;
    bad[c.at] = c.value;
    EXPECT_EQ(vq::net::decode_probe(bad, k.acceptor).check, c.want) << c.what;
    EXPECT_EQ(vq::net::is_probe_datagram(bad), c.probe_datagram) << c.what;
    // A tag is given out only when marker and kind are valid too, even though the tag bytes
    // themselves are intact in each of these rows.
    EXPECT_EQ(vq::net::probe_conn_tag(bad), std::nullopt) << c.what;
  }
  // An empty datagram and a lone marker have no kind byte, so the length must be looked at before
  // byte 1 is read.
  EXPECT_FALSE(vq::net::is_probe_datagram(Bytes{}));
  EXPECT_FALSE(vq::net::is_probe_datagram(Bytes{vq::net::kProbeMarker}));
  for (ProbeCheck c : {ProbeCheck::bad_length, ProbeCheck::not_probe, ProbeCheck::bad_kind,
                       ProbeCheck::other_conn, ProbeCheck::bad_mac}) {
    EXPECT_FALSE(vq::net::probe_check_text(c).empty());
  }
}

TEST(ProbeCodecTest, MarkerIsFreeOfEveryOtherUserOfThePort) {
  const std::uint8_t m = vq::net::kProbeMarker;
  // The marker is a5, or 165: above the STUN range, with bit 0x80 set and bit 0x40 clear. Changing
  // it means checking each of these conditions again.
  EXPECT_GE(m, 64) << "STUN takes first bytes below 64";
  EXPECT_NE(m, vq::net::kRelayData);
  EXPECT_NE(m, vq::net::kRelayRegistration);
  EXPECT_NE(m, vq::net::kRelayReply);
  EXPECT_EQ(m & 0x40, 0) << "every QUIC packet but version negotiation has the fixed bit";
  EXPECT_EQ(m & 0x80, 0x80);
  // Our endpoint's version negotiation may start with the marker by chance; version 0 in
  // bytes 1 to 4 tells it apart.
  Bytes vn{m, 0, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 1};
  EXPECT_FALSE(vq::net::is_probe_datagram(vn));
}

// ---- the socket object's receive rules ---------------------------------------------------

// Hands the socket object scripted datagrams instead of reading the kernel's.
class ScriptedSys : public vq::net::UdpSys {
 public:
  std::vector<std::pair<Bytes, udp::endpoint>> queue;

  ssize_t recvmsg(int, msghdr* msg, int) override {
    // An empty queue looks like a drained nonblocking socket. The receive loop relies on -1 with
    // EAGAIN to end without an error.
    if (queue.empty()) {
      errno = EAGAIN;
      return -1;
    }
    // The pair is moved into a local of its own first, so erasing the queue's front does not touch
    // the bytes still to be copied.
    auto [data, from] = std::move(queue.front());
    queue.erase(queue.begin());
    // Fills in what the kernel would: data, sender address and the address length. Nothing is cut
    // to fit, so a scripted datagram must be no longer than the caller's buffer.
    std::memcpy(msg->msg_iov[0].iov_base, data.data(), data.size());
    std::memcpy(msg->msg_name, from.data(), from.size());
    msg->msg_namelen = static_cast<socklen_t>(from.size());
    // No control messages come with the datagram, so the caller finds no segment size and has to
    // take the data as one datagram.
    msg->msg_controllen = 0;
    return static_cast<ssize_t>(data.size());
  }
};

// Claims what is_probe_datagram takes, as the path table will.
class ProbeRouter : public vq::net::PathRouter {
 public:
  std::vector<std::pair<Bytes, udp::endpoint>> claimed;

  // Returning true takes the datagram away from QUIC and false lets it go on. The bytes are copied
  // because the span does not own them.
  bool claim(std::span<const std::uint8_t> d, const udp::endpoint& from) override {
    if (!vq::net::is_probe_datagram(d)) return false;
    claimed.emplace_back(Bytes(d.begin(), d.end()), from);
    return true;
  }
  udp::endpoint route_in(const udp::endpoint& from) override { return from; }
  udp::endpoint route_out(const udp::endpoint& to) override { return to; }
};

TEST(ProbeSocketTest, ProbesPassStunAndRelayRulesToThePathRouter) {
  asio::io_context io;
  auto sys = std::make_shared<ScriptedSys>();
  vq::net::VqSocket::Parts parts;
  parts.state = std::make_shared<vq::net::SocketState>();
  parts.traffic = std::make_shared<vq::net::TrafficTable>();
  parts.sys = sys;
  // The socket is a real one on a port the system picks, but its reads go through sys and so see
  // only the scripted queue.
  auto s = must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io.get_executor(), 0)), parts));
  const udp::endpoint peer(asio::ip::make_address("192.0.2.7"), 4000);
  const udp::endpoint relay(asio::ip::make_address("192.0.2.9"), 3478);
  // Route 7 must be known before the relay's data arrives: it ties the relay's address to the
  // number that the wrapped probes carry.
  parts.state->routes().add_route(7, relay);
  int probes_offered_to_stun = 0;
  s->set_stun_hook([&](std::span<const std::uint8_t> d, const udp::endpoint&) {
    // Relay data (first byte 1) is offered too; a probe offered here would be swallowed.
    if (d[0] != vq::net::kProbeMarker) return false;
    ++probes_offered_to_stun;
    return true;
  });
  auto router = std::make_shared<ProbeRouter>();
  s->set_path_router(router);

  KeyRing k;
  std::vector<std::pair<Bytes, udp::endpoint>> want_claimed;
  for (ProbeKind kind : {ProbeKind::probe, ProbeKind::reply}) {
    for (std::uint64_t seq : {0ull, 0x0102030405060708ull, ~0ull}) {
      Bytes probe = encode(Probe{kind, seq, seq}, k.dialler);
      sys->queue.emplace_back(probe, peer);
      want_claimed.emplace_back(probe, peer);
      // A probe through the relay arrives from the route address.
      sys->queue.emplace_back(vq::net::relay_data_msg(7, probe), relay);
      want_claimed.emplace_back(probe, vq::net::route_addr(7));
    }
  }
  // 0x41 has bit 0x40 set and 0x80 clear, the form of a QUIC short header. It is queued last, so
  // it also shows that the claimed probes before it did not end the reading.
  Bytes quic(60, 0x41);
  sys->queue.emplace_back(quic, peer);
  std::vector<std::pair<Bytes, udp::endpoint>> to_quic;
  must(s->receive(
      [&](std::span<std::uint8_t> d, const udp::endpoint& from) {
        to_quic.emplace_back(Bytes(d.begin(), d.end()), from);
      },
      64));
  EXPECT_EQ(probes_offered_to_stun, 0);
  // Compares the order, the bytes and the sender addresses at once.
  EXPECT_EQ(router->claimed, want_claimed);
  ASSERT_EQ(to_quic.size(), 1u);
  EXPECT_EQ(to_quic[0].first, quic);
}

// ---- keys of a real connection -----------------------------------------------------------

TEST(ProbeKeysTest, BothEndsOfAConnectionDeriveMatchingKeys) {
  asio::io_context io;
  auto transport = vq::net::peer_transport_config(std::nullopt, std::nullopt);
  auto make = [&](const vq::net::Identity& id) {
    auto sock = must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io.get_executor(), 0))));
    return must(vq::net::Endpoint::make(
        sock, must(vq::net::server_config(id, vq::net::kPeerAlpn, transport))));
  };
  vq::net::Identity ida = must(vq::net::generate_identity());
  vq::net::Identity idb = must(vq::net::generate_identity());
  vq::net::Endpoint a = make(ida);
  vq::net::Endpoint b = make(idb);
  // Port 0 was asked for, so the port to dial has to be read back from the bound socket.
  const udp::endpoint b_addr(asio::ip::make_address("127.0.0.1"), must(b.local_address()).port());
  auto config = must(vq::net::client_config(ida, vq::net::fingerprint(idb.cert_der),
                                            vq::net::kPeerAlpn, transport));
  std::optional<ProbeKeys> out_keys;
  std::optional<ProbeKeys> in_keys;
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Both ends share one loop, so they run in turn: connect completes while b's side of the
        // handshake is served by the same loop, and accept then hands over that connection.
        vq::net::Connection out = must(co_await a.connect(b_addr, config));
        vq::net::Connection in = must(co_await b.accept());
        // Neither call is told the side or a secret; both come from the connection itself, so this
        // also checks that each end knows its role.
        out_keys = must(vq::net::probe_keys(out));
        in_keys = must(vq::net::probe_keys(in));
      },
      [&](std::exception_ptr e) {
        // Runs on success and on failure alike. Stopping both endpoints and the loop lets run_for
        // return at once instead of using up its 30 seconds.
        failure = e;
        done = true;
        a.stop();
        b.stop();
        io.stop();
      });
  io.run_for(std::chrono::seconds(30));
  // The order matters: a timeout is reported first, then an exception from the coroutine, and only
  // then are the optional keys read.
  ASSERT_TRUE(done);
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(out_keys && in_keys);
  EXPECT_EQ(out_keys->tag, in_keys->tag);
  EXPECT_EQ(out_keys->send, in_keys->recv);
  EXPECT_EQ(out_keys->recv, in_keys->send);
  Bytes d = encode(kSample, *out_keys);
  EXPECT_EQ(vq::net::decode_probe(d, *in_keys).check, ProbeCheck::ok);
  EXPECT_EQ(vq::net::decode_probe(d, *out_keys).check, ProbeCheck::bad_mac);
}

// ---- path records -------------------------------------------------------------------------

TEST(PathMsgTest, RoundTripsThroughTheRecordEngine) {
  struct Case {
    PathMsg value;
    std::string json;
  };
  // The exact text is compared, so the order of the members is fixed as well. 4294967295 is the
  // largest round that 32 bits hold.
  const Case cases[] = {
      {path::Open{}, R"({"t":"path_open","v":1})"},
      {path::Add{"203.0.113.5:31150"}, R"({"t":"path_add","addr":"203.0.113.5:31150"})"},
      {path::Add{"[2001:db8::1]:9"}, R"({"t":"path_add","addr":"[2001:db8::1]:9"})"},
      {path::Del{"10.0.0.2:7000"}, R"({"t":"path_del","addr":"10.0.0.2:7000"})"},
      {path::Punch{0}, R"({"t":"path_punch","round":0})"},
      {path::Punch{4294967295u}, R"({"t":"path_punch","round":4294967295})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::test::write(c.value), c.json);
    EXPECT_EQ(vq::test::read<PathMsg>(c.json), c.value) << c.json;
  }
}

TEST(PathMsgTest, MalformedRecordsAreRefused) {
  // Besides an unknown type and another stream's record, these cover a missing field, a wrong JSON
  // type, a missing "t", and rounds just outside 32 bits: -1 and 4294967296.
  const char* cases[] = {
      R"({"t":"path_nope","addr":"1.2.3.4:5"})",
      R"({"t":"tolva-hello","id":"1"})",  // the Hello on the other unidirectional stream
      R"({"t":"path_add"})",
      R"({"t":"path_add","addr":5})",
      R"({"t":"path_punch","round":-1})",
      R"({"t":"path_punch","round":4294967296})",
      R"({"t":"path_open"})",
      R"({"addr":"1.2.3.4:5"})",
  };
  for (const char* c : cases) EXPECT_FALSE(vq::test::read_error<PathMsg>(c).empty()) << c;
}

TEST(PathMsgTest, AddressesInOneFormAndOnlyUsableOnes) {
  // An IPv4 peer seen on an IPv6 socket has this mapped form. Both builders must write it as plain
  // IPv4, or one address would be announced under two texts.
  const udp::endpoint mapped(asio::ip::make_address("::ffff:198.51.100.4"), 7000);
  EXPECT_EQ(vq::msg::path_add(mapped), PathMsg(path::Add{"198.51.100.4:7000"}));
  EXPECT_EQ(vq::msg::path_del(mapped), PathMsg(path::Del{"198.51.100.4:7000"}));
  struct Case {
    std::string text;
    std::optional<std::string> addr;  // canonical text, none: refused
  };
  // Private addresses are kept, since peers may share a LAN. Refused are port 0, unspecified,
  // multicast and broadcast addresses, the addresses that stand for relay routes and links, host
  // names, and text without a port.
  const Case cases[] = {
      {"198.51.100.4:7000", "198.51.100.4:7000"},
      {"[::ffff:198.51.100.4]:7000", "198.51.100.4:7000"},
      {"[2001:db8::5]:443", "[2001:db8::5]:443"},
      {"192.168.1.20:31150", "192.168.1.20:31150"},
      {"198.51.100.4:0", std::nullopt},
      {"0.0.0.0:7000", std::nullopt},
      {"[::]:7000", std::nullopt},
      {"224.0.0.251:5353", std::nullopt},
      {"255.255.255.255:9", std::nullopt},
      {"[ff02::1]:9", std::nullopt},
      {vq::net::addr_text(vq::net::route_addr(5)), std::nullopt},
      {vq::net::addr_text(vq::net::relay_link_addr(5)), std::nullopt},
      {"example.org:80", std::nullopt},
      {"198.51.100.4", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = vq::msg::path_msg_addr(c.text);
    // The result is turned back into text, so a row checks the canonical form and not only that
    // parsing succeeded.
    EXPECT_EQ(got ? std::optional(vq::net::addr_text(*got)) : std::nullopt, c.addr) << c.text;
  }
}

}  // namespace
