// Tests of the socket object: batched sends and their fallbacks, GRO splitting, the receive rules
// (drop filter, STUN, relay routes, path manager hooks) and the IPv4-only socket.
#include "vq-net/sock.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using vq::net::SendOutcome;
using vq::net::udp;
using vq::net::VqSocket;

using vq::test::must;

using Bytes = std::vector<std::uint8_t>;

// Fills n bytes counting up from `first` and wrapping at 256, so bytes_of(300, 1) holds 0 at index
// 255. The pattern makes lost, repeated or reordered pieces show up in comparisons, and `first`
// decides how the receive rules class a datagram: 0x40 and above is outside the STUN range.
Bytes bytes_of(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// A plain UDP socket on 127.0.0.1 standing for a peer or a relay.
class PlainPeer {
 public:
  // Port 0 lets the kernel pick a free port, so several peers can live in one test; addr() reports
  // the one chosen.
  explicit PlainPeer(asio::io_context& io)
      : sock_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    // The 200 ms time-out ends the blocking recv() in drain(); without it, the read after the last
    // datagram would hang the test.
    timeval tv{0, 200 * 1000};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  udp::endpoint addr() const { return sock_.local_endpoint(); }
  // The datagrams that arrive within the receive time-out of each read.
  std::vector<Bytes> drain() {
    // Reads until a recv() fails, normally by the time-out. Each read has its own 200 ms, so even
    // an empty result costs that long. A datagram without payload gives n == 0 and is kept as an
    // empty entry.
    std::vector<Bytes> out;
    for (;;) {
      // Larger than any UDP payload, so a datagram is not truncated and its size can be compared
      // exactly.
      Bytes buf(70000);
      ssize_t n = ::recv(sock_.native_handle(), buf.data(), buf.size(), 0);
      if (n < 0) break;
      buf.resize(static_cast<std::size_t>(n));
      out.push_back(std::move(buf));
    }
    return out;
  }
  void send_to(const Bytes& b, const udp::endpoint& to) { sock_.send_to(asio::buffer(b), to); }

 private:
  udp::socket sock_;
};

// The socket is bound to the wildcard address, which is no destination to send to, so only its
// port is taken and joined to 127.0.0.1.
udp::endpoint loopback(const std::shared_ptr<VqSocket>& s) {
  return {asio::ip::make_address("127.0.0.1"), must(s->local_address()).port()};
}

// System calls that fail on demand.
class FaultySys : public vq::net::UdpSys {
 public:
  // Counts attempts, the ones made to fail included.
  int gso_calls = 0;
  // Counts down with each failure it causes; at 0 GSO sends get through again.
  int eio_on_gso = 0;       // this many GSO sends fail with EIO
  int eagain_at_call = -1;  // this send call (0-based) fails with EAGAIN
  // GSO sends of larger segments fail with EINVAL, as the kernel refuses segments larger than
  // the route's MTU; 0: no limit.
  std::size_t max_gso_segment = 0;
  // Index of the next send, GSO and single sends counted together; eagain_at_call is compared with
  // it.
  int calls = 0;
  // Recvmsg answers: one scripted GRO buffer, then EAGAIN.
  std::optional<std::pair<Bytes, int>> gro_buffer;
  udp::endpoint gro_from;

  // Counts the call first, then applies the scripted failures in a fixed order, EAGAIN before EIO
  // before EINVAL. A call that fails with EAGAIN therefore uses up none of eio_on_gso. Failures
  // follow the system call's convention of errno plus -1; other calls really send.
  ssize_t sendmsg(int fd, const msghdr* msg, int flags) override {
    int call = calls++;
    // A send counts as GSO as soon as it carries control data; only the size check below looks at
    // what that data is.
    bool gso = msg->msg_controllen > 0;
    if (gso) ++gso_calls;
    if (call == eagain_at_call) {
      errno = EAGAIN;
      return -1;
    }
    if (gso && eio_on_gso > 0) {
      --eio_on_gso;
      errno = EIO;
      return -1;
    }
    if (gso && max_gso_segment > 0 && segment_of(*msg) > max_gso_segment) {
      errno = EINVAL;
      return -1;
    }
    return UdpSys::sendmsg(fd, msg, flags);
  }

  // Walks the control messages for the UDP_SEGMENT value. Returns 0 when there is none, which the
  // check against max_gso_segment then lets through.
  static std::size_t segment_of(const msghdr& m) {
    // CMSG_NXTHDR wants a non-const msghdr, hence the cast; nothing is written through it.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_SEGMENT) continue;
      std::uint16_t seg = 0;
      // Copied bytewise because CMSG_DATA gives a plain byte pointer with no promise of alignment
      // for the value's type.
      std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
      return seg;
    }
    return 0;
  }

  // Answers one call from gro_buffer by filling in what the kernel would: data, source address and
  // a UDP_GRO control message with the segment size. The caller's msghdr must offer a first
  // buffer, a name buffer and a control buffer large enough for them.
  ssize_t recvmsg(int fd, msghdr* msg, int flags) override {
    if (!gro_buffer) return UdpSys::recvmsg(fd, msg, flags);
    auto [data, segment] = std::move(*gro_buffer);
    // Emptied before returning, so the next call reaches the real socket, which has nothing
    // queued, and the receive loop can end.
    gro_buffer.reset();
    std::memcpy(msg->msg_iov[0].iov_base, data.data(), data.size());
    std::memcpy(msg->msg_name, gro_from.data(), gro_from.size());
    msg->msg_namelen = static_cast<socklen_t>(gro_from.size());
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_GRO;
    // The message length leaves out the trailing alignment padding, while msg_controllen below
    // includes it; CMSG_LEN and CMSG_SPACE are not interchangeable here.
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    msg->msg_controllen = CMSG_SPACE(sizeof(int));
    return static_cast<ssize_t>(data.size());
  }
};

// All sockets of one test share state_ and traffic_. A test can therefore add routes after the
// socket exists and read the counters directly, and a sender and a receiver made here count into
// the same table.
class SockTest : public ::testing::Test {
 protected:
  // The tests keep their own pointer to `sys`, so they can script failures after the socket has
  // been made.
  std::shared_ptr<VqSocket> make_socket(std::shared_ptr<vq::net::UdpSys> sys = nullptr,
                                        std::shared_ptr<vq::net::DropFilter> drop = nullptr) {
    VqSocket::Parts parts;
    parts.state = state_;
    parts.traffic = traffic_;
    parts.sys = std::move(sys);
    parts.drop = std::move(drop);
    return must(VqSocket::make(must(vq::net::bind_udp_v6(io_.get_executor(), 0)), parts));
  }

  // Everything the socket object hands to QUIC now.
  std::vector<std::pair<Bytes, udp::endpoint>> receive(const std::shared_ptr<VqSocket>& s) {
    // Tries up to 20 times with 10 ms pauses and stops after the first round that yields anything.
    // The result may thus be only part of a batch, and callers expecting several datagrams loop.
    // An expected empty result takes the full 200 ms.
    std::vector<std::pair<Bytes, udp::endpoint>> out;
    // Loopback delivery is immediate, but give the kernel a moment to queue.
    for (int i = 0; i < 20 && out.empty(); ++i) {
      must(s->receive(
          [&](std::span<std::uint8_t> d, const udp::endpoint& from) {
            // Copies the span, so the result stays usable after the callback has returned.
            out.emplace_back(Bytes(d.begin(), d.end()), from);
          },
          64));
      if (out.empty()) ::usleep(10000);
    }
    return out;
  }

  // Only supplies the executor the sockets are created with; no test of this fixture runs it.
  // Declared first, it is destroyed after the other members.
  asio::io_context io_;
  std::shared_ptr<vq::net::SocketState> state_ = std::make_shared<vq::net::SocketState>();
  std::shared_ptr<vq::net::TrafficTable> traffic_ = std::make_shared<vq::net::TrafficTable>();
};

TEST(SplitGroTest, SplitsBySegmentSize) {
  struct Case {
    std::size_t size;
    std::size_t segment;
    std::vector<std::size_t> expected;
  };
  // Segment size 0, or one larger than the buffer, gives a single piece; an empty buffer gives
  // none. Otherwise the last piece takes the remainder: 10 bytes by 3 split into 3, 3, 3 and 1.
  const Case cases[] = {
      {10, 0, {10}},     {10, 3, {3, 3, 3, 1}},
      {9, 3, {3, 3, 3}}, {10, 20, {10}},
      {0, 3, {}},        {1452 * 3 + 100, 1452, {1452, 1452, 1452, 100}},
  };
  for (const Case& c : cases) {
    Bytes buf = bytes_of(c.size, 0);
    std::vector<std::size_t> sizes;
    std::size_t offset = 0;
    for (auto piece : vq::net::split_gro(buf, c.segment)) {
      // Comparing addresses, not contents, proves the pieces are views into the buffer that follow
      // each other without gaps.
      EXPECT_EQ(piece.data(), buf.data() + offset);
      offset += piece.size();
      sizes.push_back(piece.size());
    }
    EXPECT_EQ(sizes, c.expected) << c.size << "/" << c.segment;
  }
}

TEST_F(SockTest, BatchArrivesAsSeparateDatagrams) {
  PlainPeer peer(io_);
  auto s = make_socket();
  // 1320 bytes in segments of 300 make four full datagrams and a last one of 120.
  Bytes batch = bytes_of(4 * 300 + 120, 1);
  auto r = s->send_packets(batch, 300, peer.addr());
  EXPECT_EQ(r.outcome, SendOutcome::done);
  // `done` counts bytes, not datagrams.
  EXPECT_EQ(r.done, batch.size());
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 5u);
  Bytes joined;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].size(), i < 4 ? 300u : 120u);
    joined.insert(joined.end(), got[i].begin(), got[i].end());
  }
  EXPECT_EQ(joined, batch);
  // The traffic table counts every datagram of the batch.
  auto t = traffic_->traffic_of(peer.addr());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->sent, 5u);
}

TEST_F(SockTest, GsoFailureWithEioFallsBackToSingleSendsForGood) {
  PlainPeer peer(io_);
  auto sys = std::make_shared<FaultySys>();
  // Just the first GSO send fails. The same send_packets call must then deliver the batch as three
  // single datagrams and still report done.
  sys->eio_on_gso = 1;
  auto s = make_socket(sys);
  if (!s->gso_enabled()) GTEST_SKIP() << "the kernel offers no UDP_SEGMENT";
  Bytes batch = bytes_of(3 * 200, 9);
  EXPECT_EQ(s->send_packets(batch, 200, peer.addr()).outcome, SendOutcome::done);
  EXPECT_FALSE(s->gso_enabled());
  // Besides checking the count, this empties the peer's queue, so the count after the second batch
  // covers that batch alone.
  EXPECT_EQ(peer.drain().size(), 3u);
  // No GSO attempt any more.
  EXPECT_EQ(s->send_packets(batch, 200, peer.addr()).outcome, SendOutcome::done);
  EXPECT_EQ(sys->gso_calls, 1);
  EXPECT_EQ(peer.drain().size(), 3u);
}

TEST_F(SockTest, GsoRunTheRouteRefusesGoesOutSinglyAndGsoStays) {
  PlainPeer peer(io_);
  auto sys = std::make_shared<FaultySys>();
  // Segments of 1452 bytes are refused with EINVAL, segments of 1000 pass. Unlike EIO, this error
  // says something about the segment size on this route and not about GSO as such.
  sys->max_gso_segment = 1280;
  auto s = make_socket(sys);
  if (!s->gso_enabled()) GTEST_SKIP() << "the kernel offers no UDP_SEGMENT";
  Bytes large = bytes_of(3 * 1452 + 100, 5);
  EXPECT_EQ(s->send_packets(large, 1452, peer.addr()).outcome, SendOutcome::done);
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 4u);
  Bytes joined;
  for (const Bytes& d : got) joined.insert(joined.end(), d.begin(), d.end());
  EXPECT_EQ(joined, large);
  // Segments the route carries still go out in one GSO send.
  EXPECT_TRUE(s->gso_enabled());
  // Taken as a baseline, since the test does not fix how many GSO attempts the large batch made.
  const int gso_before = sys->gso_calls;
  Bytes small = bytes_of(3 * 1000, 7);
  EXPECT_EQ(s->send_packets(small, 1000, peer.addr()).outcome, SendOutcome::done);
  EXPECT_EQ(sys->gso_calls, gso_before + 1);
  EXPECT_EQ(peer.drain().size(), 3u);
}

TEST_F(SockTest, WouldBlockKeepsTheUnsentTail) {
  PlainPeer peer(io_);
  auto sys = std::make_shared<FaultySys>();
  auto s = make_socket(sys);
  // Single sends (a GSO attempt fails first when the kernel has it); the third would block.
  sys->eio_on_gso = 1;
  // Set after gso_enabled() is known, because the call numbers depend on it. With GSO, call 0
  // fails with EIO, calls 1 and 2 send one datagram each and call 3 blocks; without it, calls 0
  // and 1 send and call 2 blocks.
  sys->eagain_at_call = s->gso_enabled() ? 3 : 2;
  Bytes batch = bytes_of(5 * 100, 0);
  auto r = s->send_packets(batch, 100, peer.addr());
  EXPECT_EQ(r.outcome, SendOutcome::would_block);
  // Two datagrams of 100 bytes went out, so `done` is the offset at which the caller resumes.
  EXPECT_EQ(r.done, 200u);
  EXPECT_EQ(peer.drain().size(), 2u);
  auto rest =
      s->send_packets(std::span<const std::uint8_t>(batch).subspan(r.done), 100, peer.addr());
  EXPECT_EQ(rest.outcome, SendOutcome::done);
  auto got = peer.drain();
  ASSERT_EQ(got.size(), 3u);
  // The byte at offset 200 comes first, so nothing was sent twice or skipped. The scripted EAGAIN
  // does not strike again, because the call counter has passed it.
  EXPECT_EQ(got[0][0], batch[200]);
}

TEST_F(SockTest, GroBufferIsSplitOnReceive) {
  auto sys = std::make_shared<FaultySys>();
  auto s = make_socket(sys);
  // An IPv6 socket reports IPv4 senders in this mapped form.
  sys->gro_from = udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), 4000);
  // 250 bytes with segment size 100 must come out as 100, 100 and 50.
  sys->gro_buffer.emplace(bytes_of(250, 0x40), 100);
  auto got = receive(s);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].first, bytes_of(100, 0x40));
  EXPECT_EQ(got[2].first.size(), 50u);
  // QUIC sees the canonical (plain IPv4) source.
  EXPECT_EQ(got[0].second, udp::endpoint(asio::ip::make_address("127.0.0.1"), 4000));
}

TEST_F(SockTest, RealBatchThroughGroArrivesIntact) {
  auto sender = make_socket();
  auto receiver = make_socket();
  // 10007 bytes in segments of 1000 make 11 datagrams, the last with 7 bytes.
  Bytes batch = bytes_of(10 * 1000 + 7, 3);
  ASSERT_EQ(sender->send_packets(batch, 1000, loopback(receiver)).outcome, SendOutcome::done);
  std::vector<std::pair<Bytes, udp::endpoint>> got;
  // receive() returns after its first non-empty round, so the rest of the batch may need further
  // calls.
  for (int i = 0; i < 20 && got.size() < 11; ++i) {
    auto more = receive(receiver);
    got.insert(got.end(), more.begin(), more.end());
  }
  ASSERT_EQ(got.size(), 11u);
  Bytes joined;
  for (auto& [d, from] : got) joined.insert(joined.end(), d.begin(), d.end());
  EXPECT_EQ(joined, batch);
  EXPECT_EQ(got[0].second, loopback(sender));
}

TEST_F(SockTest, ReceivedBatchCountsEveryDatagram) {
  auto sender = make_socket();
  auto receiver = make_socket();
  Bytes batch = bytes_of(10 * 1000 + 7, 3);
  ASSERT_EQ(sender->send_packets(batch, 1000, loopback(receiver)).outcome, SendOutcome::done);
  std::size_t got = 0;
  for (int i = 0; i < 20 && got < 11; ++i) got += receive(receiver).size();
  ASSERT_EQ(got, 11u);
  // Looked up by the sender's address: the shared table holds this batch as received from the
  // sender and, under the receiver's address, as sent.
  auto t = traffic_->traffic_of(loopback(sender));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->received, 11u);
}

// The packet size QUIC may grow to towards an address: what the kernel's route carries, never
// less than the ordinary size, and the ordinary size through relays.
TEST_F(SockTest, RoutePayloadLimitFollowsTheRoute) {
  // Stays 0 when the file cannot be opened, which the skip below relies on.
  std::size_t lo_mtu = 0;
  std::ifstream("/sys/class/net/lo/mtu") >> lo_mtu;
  if (lo_mtu == 0) GTEST_SKIP() << "no loopback MTU in /sys";
  struct Case {
    const char* name;
    udp::endpoint to;
    std::size_t expected;
  };
  const std::size_t base = vq::net::kBaseUdpPayload;
  // The 28 bytes are the IPv4 header (20) and the UDP header (8). An IPv4 packet holds at most
  // 65535 bytes, so a loopback MTU of 65536 is capped first and gives 65507.
  std::vector<Case> cases = {
      {"loopback IPv4", udp::endpoint(asio::ip::make_address("127.0.0.1"), 9),
       std::max(base, std::min<std::size_t>(lo_mtu, 65535) - 28)},
      {"relay route", vq::net::route_addr(7), base},
      {"relay link", vq::net::relay_link_addr(7), base},
  };
  if (!vq::net::ipv4_only()) {
    // IPv6 has a 40-byte header and does not count it in its 16-bit payload length, so there is no
    // cap here: an MTU of 65536 gives 65488.
    cases.push_back({"loopback IPv6", udp::endpoint(asio::ip::make_address("::1"), 9),
                     std::max(base, lo_mtu - 48)});
  }
  auto s = make_socket();
  for (const Case& c : cases) EXPECT_EQ(s->route_payload_limit(c.to), c.expected) << c.name;
}

TEST_F(SockTest, DropFilterDropsBothWays) {
  PlainPeer peer(io_);
  // The process id keeps test processes running at the same time from sharing the file.
  auto file = std::filesystem::path(::testing::TempDir()) / ("drop_" + std::to_string(::getpid()));
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // filter gets the path. The blanks and the empty line check that they do not spoil the entry.
  std::ofstream(file) << "  127.0.0.1  \n\n";
  auto s = make_socket(nullptr, std::make_shared<vq::net::DropFilter>(file));
  // A dropped send still reports done, so to the caller it looks like a packet lost on the way.
  EXPECT_EQ(s->send_packets(bytes_of(100, 0), 0, peer.addr()).outcome, SendOutcome::done);
  EXPECT_TRUE(peer.drain().empty());
  peer.send_to(bytes_of(100, 0x40), loopback(s));
  EXPECT_TRUE(receive(s).empty());
  std::filesystem::remove(file);
}

TEST_F(SockTest, RouteAddressSendsRelayDataToTheRelay) {
  PlainPeer relay(io_);
  auto s = make_socket();
  // Binds route 7 to the relay's address; packets sent to route_addr(7) then arrive there wrapped
  // with the route's number.
  state_->routes().add_route(7, relay.addr());
  Bytes payload = bytes_of(300, 0x41);
  EXPECT_EQ(s->send_packets(payload, 0, vq::net::route_addr(7)).outcome, SendOutcome::done);
  auto got = relay.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], vq::net::relay_data_msg(7, payload));
  // A batch is wrapped packet by packet.
  Bytes batch = bytes_of(250, 0x41);
  s->send_packets(batch, 100, vq::net::route_addr(7));
  got = relay.drain();
  ASSERT_EQ(got.size(), 3u);
  // The third message wraps only the last 50 bytes, from offset 200, with a header of its own.
  EXPECT_EQ(got[2], vq::net::relay_data_msg(7, std::span<const std::uint8_t>(batch).subspan(200)));
  // An unknown route drops quietly and still reports success.
  EXPECT_EQ(s->send_packets(payload, 0, vq::net::route_addr(8)).outcome, SendOutcome::done);
  EXPECT_TRUE(relay.drain().empty());
}

TEST_F(SockTest, ReceiveRulesSortDatagrams) {
  PlainPeer relay(io_);
  PlainPeer stranger(io_);
  auto s = make_socket();
  state_->routes().add_route(7, relay.addr());
  std::vector<Bytes> stun_seen;
  // Records every datagram it is offered, then consumes it by returning true; false passes it on
  // to the remaining rules.
  s->set_stun_hook([&](std::span<const std::uint8_t> d, const udp::endpoint&) {
    stun_seen.emplace_back(d.begin(), d.end());
    return d[1] == 0x01;  // only "responses" are consumed
  });
  struct Case {
    std::string what;
    PlainPeer* from;
    Bytes datagram;
    std::optional<std::pair<Bytes, udp::endpoint>> expected;  // none: consumed or dropped
  };
  Bytes quic = bytes_of(60, 0x41);
  Bytes stun_response(20, 0);
  stun_response[1] = 0x01;
  Bytes stun_other(20, 0);
  Bytes relay_data = vq::net::relay_data_msg(7, quic);
  // Relay data is unwrapped only when it comes from the relay of its route; from elsewhere it is
  // dropped. The eight-byte message has a header for route 7 but no payload, so it passes as an
  // ordinary datagram under the relay's own address.
  const Case cases[] = {
      {"plain QUIC from its source", &stranger, quic, std::pair{quic, stranger.addr()}},
      {"relay data from the route's relay", &relay, relay_data,
       std::pair{quic, vq::net::route_addr(7)}},
      {"relay data from a stranger", &stranger, relay_data, std::nullopt},
      {"relay reply", &relay, vq::net::relay_reply_msg(7, 0, true), std::nullopt},
      {"header-only relay data is plain", &relay, Bytes{1, 0, 0, 0, 0, 0, 0, 7},
       std::pair{Bytes{1, 0, 0, 0, 0, 0, 0, 7}, relay.addr()}},
      {"STUN response", &stranger, stun_response, std::nullopt},
      {"STUN-like but not ours", &stranger, stun_other, std::pair{stun_other, stranger.addr()}},
  };
  // Each datagram is received before the next is sent, so a result belongs to its own case.
  for (const Case& c : cases) {
    c.from->send_to(c.datagram, loopback(s));
    auto got = receive(s);
    if (c.expected) {
      ASSERT_EQ(got.size(), 1u) << c.what;
      EXPECT_EQ(got[0], *c.expected) << c.what;
    } else {
      EXPECT_TRUE(got.empty()) << c.what;
    }
  }
  // Everything of at least 20 bytes below 64 is offered first, relay data included.
  EXPECT_EQ(stun_seen.size(), 4u);
  auto t = traffic_->traffic_of(stranger.addr());
  ASSERT_TRUE(t);
  // Two datagrams from the stranger were delivered. Whether the consumed or dropped ones count too
  // is left open, hence the lower bound.
  EXPECT_GE(t->received, 2u);
}

// Maps one stable address onto a real one and claims datagrams starting with 0x90.
class TestRouter : public vq::net::PathRouter {
 public:
  udp::endpoint stable{asio::ip::make_address("10.255.0.1"), 9};
  udp::endpoint real;
  std::vector<Bytes> claimed;

  bool claim(std::span<const std::uint8_t> d, const udp::endpoint&) override {
    if (d.empty() || d[0] != 0x90) return false;
    claimed.emplace_back(d.begin(), d.end());
    return true;
  }
  // Inverse of route_out: QUIC sees `stable` in both directions while the packets travel to and
  // from `real`. Other addresses pass unchanged.
  udp::endpoint route_in(const udp::endpoint& from) override {
    return from == real ? stable : from;
  }
  udp::endpoint route_out(const udp::endpoint& to) override { return to == stable ? real : to; }
};

TEST_F(SockTest, PathRouterMapsAddressesAndClaimsProbes) {
  PlainPeer peer(io_);
  auto s = make_socket();
  auto router = std::make_shared<TestRouter>();
  router->real = peer.addr();
  s->set_path_router(router);
  Bytes payload = bytes_of(80, 0x41);
  s->send_packets(payload, 0, router->stable);
  EXPECT_EQ(peer.drain(), std::vector<Bytes>{payload});
  peer.send_to(payload, loopback(s));
  auto got = receive(s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, router->stable);
  // 0x90 is above the STUN range, so the router gets to decide; having claimed the datagram, it
  // keeps it from QUIC.
  peer.send_to(Bytes{0x90, 1, 2}, loopback(s));
  EXPECT_TRUE(receive(s).empty());
  EXPECT_EQ(router->claimed, std::vector<Bytes>{Bytes({0x90, 1, 2})});
}

class RecordingSink : public vq::net::RelayLinkSink {
 public:
  std::vector<std::pair<std::uint32_t, Bytes>> sent;
  void send_to_link(std::uint32_t id, Bytes message) override {
    sent.emplace_back(id, std::move(message));
  }
};

TEST_F(SockTest, RelayLinksCarryRouteTrafficBothWays) {
  auto s = make_socket();
  auto sink = std::make_shared<RecordingSink>();
  s->set_relay_link_sink(sink);
  // The route's relay is itself a link address, so wrapped packets end in the sink under link id 3
  // and not on the UDP socket.
  state_->routes().add_route(5, vq::net::relay_link_addr(3));
  Bytes payload = bytes_of(40, 0x41);
  s->send_packets(payload, 0, vq::net::route_addr(5));
  // socket_send skips the route wrapping: the sink gets the bare payload under link id 4.
  s->socket_send(payload, vq::net::relay_link_addr(4));
  ASSERT_EQ(sink->sent.size(), 2u);
  EXPECT_EQ(sink->sent[0], std::pair(3u, vq::net::relay_data_msg(5, payload)));
  EXPECT_EQ(sink->sent[1], std::pair(4u, payload));

  int wakes = 0;
  s->set_link_wakeup([&] { ++wakes; });
  s->push_link_datagram(vq::net::relay_data_msg(5, payload), vq::net::relay_link_addr(3));
  s->push_link_datagram(bytes_of(30, 0x41), vq::net::relay_link_addr(3));  // not a route datagram
  // Each push wakes once, even for a datagram that is discarded later. Delivery waits for
  // drain_link_datagrams, which yields only the unwrapped route datagram.
  EXPECT_EQ(wakes, 2);
  std::vector<std::pair<Bytes, udp::endpoint>> got;
  s->drain_link_datagrams([&](std::span<std::uint8_t> d, const udp::endpoint& from) {
    got.emplace_back(Bytes(d.begin(), d.end()), from);
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], std::pair(payload, vq::net::route_addr(5)));
}

TEST_F(SockTest, DebugTextNamesTheLocalAddress) {
  auto s = make_socket();
  EXPECT_EQ(s->debug_text(),
            "VqSocket { local: [::]:" + std::to_string(must(s->local_address()).port()) + " }");
}

// The IPv4-only flag is process-wide and never cleared, so this runs in a child process.
TEST(SockIpv4OnlyTest, FallbackSocketSendsOnlyIpv4) {
  // This style starts the test binary afresh for the child, so it does not inherit a flag or
  // threads from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code carries the verdict: 0 only if all checks held. The variable must be set
  // before the bind. After that, a real IPv6 destination must fail with the given error text,
  // while an IPv4-mapped one must reach the IPv4 peer.
  EXPECT_EXIT(
      {
        ::setenv("TOLVA_TEST_NO_IPV6", "1", 1);
        asio::io_context io;
        auto sock = vq::net::bind_udp_v6(io.get_executor(), 0);
        bool ok = sock && sock->local_endpoint().address().is_v4() && vq::net::ipv4_only();
        auto s = must(VqSocket::make(std::move(*sock)));
        PlainPeer peer(io);
        auto v6 = s->send_datagram(Bytes{1}, udp::endpoint(asio::ip::make_address("::1"), 9));
        ok = ok && !v6 && v6.error().text() == "本机没有 IPv6";
        auto mapped = udp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), peer.addr().port());
        ok = ok && s->send_datagram(Bytes{2}, mapped) && peer.drain() == std::vector<Bytes>{{2}};
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
