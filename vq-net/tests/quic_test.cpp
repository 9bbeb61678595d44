// Tests of the QUIC endpoint and connections: two endpoints in one process over loopback.
#include "vq-net/quic.hpp"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_lan.hpp"

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using vq::Result;
using vq::net::CloseInfo;
using vq::net::CloseKind;
using vq::net::Connection;
using vq::net::Endpoint;
using vq::net::Identity;
using vq::net::Stream;
using vq::net::StreamBlock;
using vq::net::udp;

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

template <class T>
T quic_must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

void quic_must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Writes everything, then FIN.
asio::awaitable<void> write_all(Stream& s, const std::vector<std::uint8_t>& data,
                                std::size_t chunk = 256 * 1024) {
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min(chunk, data.size() - off);
    off += co_await s.async_write_some(asio::buffer(data.data() + off, n), asio::use_awaitable);
  }
  s.finish();
}

// Reads until the end of the stream.
asio::awaitable<std::vector<std::uint8_t>> read_all(Stream& s) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> buf(128 * 1024);
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  co_return out;
}

// Writes everything as handed-over blocks of `chunk` bytes, every third one of a few bytes only
// (those share the last block's room), then FIN; `mixed` takes every other piece as a copying
// write instead.
asio::awaitable<void> write_all_blocks(Stream& s, const std::vector<std::uint8_t>& data,
                                       std::size_t chunk, bool mixed) {
  std::size_t off = 0;
  StreamBlock block;
  for (int i = 0; off < data.size(); ++i) {
    const std::size_t n = std::min<std::size_t>(i % 3 == 2 ? 100 : chunk, data.size() - off);
    if (mixed && i % 2 == 1) {
      off += co_await s.async_write_some(asio::buffer(data.data() + off, n), asio::use_awaitable);
      continue;
    }
    if (block.room().size() < n) block = StreamBlock(n);
    std::memcpy(block.room().data(), data.data() + off, n);
    block.grow(n);
    const std::size_t taken = co_await s.async_write_block(block, asio::use_awaitable);
    EXPECT_EQ(taken, n);
    EXPECT_TRUE(block.empty()) << "the storage given back holds old bytes";
    off += n;
  }
  s.finish();
}

// Reads until the end of the stream with lending reads, the vector of one read given back by the
// next; `mixed` takes every other read as a copying one into a buffer of `buffer` bytes.
asio::awaitable<std::vector<std::uint8_t>> read_all_blocks(Stream& s, std::size_t buffer,
                                                           bool mixed) {
  std::vector<std::uint8_t> out;
  std::vector<StreamBlock> blocks;
  std::vector<std::uint8_t> buf(std::max<std::size_t>(buffer, 1));
  for (int i = 0;; ++i) {
    error_code ec;
    if (mixed && i % 2 == 1) {
      auto [rec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      ec = rec;
    } else {
      auto [bec, n] = co_await s.async_read_blocks(blocks, asio::as_tuple(asio::use_awaitable));
      std::size_t lent = 0;
      for (const StreamBlock& b : blocks) {
        out.insert(out.end(), b.data(), b.data() + b.size());
        lent += b.size();
      }
      EXPECT_EQ(lent, n);
      ec = bec;
    }
    if (ec == asio::error::eof) break;
    if (ec) throw boost::system::system_error(ec);
  }
  co_return out;
}

// Echoes every bidirectional stream of the connection until it closes.
asio::awaitable<void> echo_streams(Connection conn) {
  for (;;) {
    Result<Stream> s = co_await conn.accept_bi();
    if (!s) co_return;
    // Named first: GCC 12 destroys temporaries in a co_await expression twice.
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [st = std::move(*s)]() mutable -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(64 * 1024);
          for (;;) {
            auto [ec, n] =
                co_await st.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (n > 0) {
              co_await asio::async_write(st, asio::buffer(buf.data(), n), asio::use_awaitable);
            }
            if (ec) break;
          }
          st.finish();
        },
        asio::detached);
  }
}

// Two endpoints on one io_context, both accepting.
class QuicTest : public ::testing::Test {
 protected:
  struct Peer {
    Identity id;
    std::string fp;
    Endpoint ep;
    udp::endpoint addr;  // where to dial it
    std::optional<vq::net::EndpointKeys> keys;
  };

  Peer make_peer(std::shared_ptr<vq::net::UdpSys> sys = nullptr,
                 std::optional<vq::net::EndpointKeys> keys = std::nullopt) {
    Peer p;
    p.id = quic_must(vq::net::generate_identity());
    p.fp = vq::net::fingerprint(p.id.cert_der);
    p.keys = keys;
    open(p, 0, std::move(sys));
    return p;
  }

  // What a restarted daemon is: the old endpoint gone without a word, a new one on the same port
  // with the same identity and the given keys.
  Peer restart(Peer& old, std::optional<vq::net::EndpointKeys> keys) {
    old.ep.stop();
    Peer p = old;
    p.keys = keys;
    open(p, old.addr.port(), nullptr);
    return p;
  }

  void open(Peer& p, std::uint16_t port, std::shared_ptr<vq::net::UdpSys> sys) {
    vq::net::VqSocket::Parts parts;
    parts.sys = std::move(sys);
    auto sock = quic_must(
        vq::net::VqSocket::make(quic_must(vq::net::bind_udp_v6(io_.get_executor(), port)), parts));
    auto server = quic_must(vq::net::server_config(p.id, vq::net::kPeerAlpn, transport_));
    p.ep = quic_must(Endpoint::make(sock, server, p.keys));
    p.addr =
        udp::endpoint(asio::ip::make_address("127.0.0.1"), quic_must(p.ep.local_address()).port());
    endpoints_.push_back(p.ep);
  }

  vq::net::ClientConfig pinned(const Peer& from, const Peer& to) {
    return quic_must(vq::net::client_config(from.id, to.fp, vq::net::kPeerAlpn, transport_));
  }

  // Runs the test body to its end (or a hang guard of 60 s), then stops everything.
  // A connection from a to b pinned to b's certificate: (a's end, b's end).
  asio::awaitable<std::pair<Connection, Connection>> connect_pair(Peer& a, Peer& b) {
    auto config = pinned(a, b);
    Connection out = quic_must(co_await a.ep.connect(b.addr, config));
    Connection in = quic_must(co_await b.ep.accept());
    co_return std::pair{out, in};
  }

  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      for (auto& ep : endpoints_) ep.stop();
      io_.stop();
    });
    io_.run_for(std::chrono::seconds(60));
    ASSERT_TRUE(done) << "the test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  void TearDown() override {
    endpoints_.clear();
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  vq::net::TransportConfig transport_ = vq::net::peer_transport_config(std::nullopt, std::nullopt);
  std::vector<Endpoint> endpoints_;
};

// A stream without state (closed, released or moved from) fails each operation as a closed
// socket does, instead of reaching for a connection it no longer has.
TEST(QuicStream, OperationsOnAStreamWithoutStateFail) {
  asio::io_context io;
  std::vector<error_code> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        vq::net::Stream s;
        char buf[8] = {};
        auto [rec, rn] =
            co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.push_back(rec);
        auto [wec, wn] =
            co_await s.async_write_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.push_back(wec);
        std::vector<vq::net::StreamBlock> blocks;
        auto [bec, bn] = co_await s.async_read_blocks(blocks, asio::as_tuple(asio::use_awaitable));
        got.push_back(bec);
        EXPECT_EQ(rn + wn + bn, 0u);
      },
      asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 3u);
  for (const error_code& ec : got) EXPECT_EQ(ec, asio::error::bad_descriptor);
}

TEST_F(QuicTest, HandshakeBothWaysWithMutualCertificates) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      auto config = pinned(*from, *to);
      Connection out = quic_must(co_await from->ep.connect(to->addr, config));
      Connection in = quic_must(co_await to->ep.accept());
      EXPECT_EQ(out.peer_fingerprint(), to->fp);
      EXPECT_EQ(in.peer_fingerprint(), from->fp);
      EXPECT_EQ(out.alpn(), "tolva/1");
      EXPECT_EQ(in.alpn(), "tolva/1");
      EXPECT_TRUE(out.is_client());
      EXPECT_FALSE(in.is_client());
      EXPECT_NE(out.id(), in.id());
      EXPECT_EQ(out.remote_address().port(), to->addr.port());
    }
  });
}

TEST_F(QuicTest, WrongPinFailsWithTheSeenFingerprint) {
  Peer a = make_peer();
  Peer b = make_peer();
  Peer c = make_peer();
  run([&]() -> asio::awaitable<void> {
    // Pinned to c, but b answers.
    auto config = quic_must(vq::net::client_config(a.id, c.fp, vq::net::kPeerAlpn, transport_));
    Result<Connection> got = co_await a.ep.connect(b.addr, config);
    CO_ASSERT(!got);
    EXPECT_EQ(got.error().text(), "对方证书指纹不对：" + b.fp);
  });
}

TEST_F(QuicTest, AnyServerCertificateThenFingerprintAfterHandshake) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto config = quic_must(vq::net::client_config_any(a.id, vq::net::kPeerAlpn, transport_));
    Connection out = quic_must(co_await a.ep.connect(b.addr, config));
    EXPECT_EQ(out.peer_fingerprint(), b.fp);
  });
}

TEST_F(QuicTest, OtherApplicationProtocolFails) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto config = quic_must(vq::net::client_config(a.id, b.fp, "other/1", transport_));
    Result<Connection> got = co_await a.ep.connect(b.addr, config);
    CO_ASSERT(!got);
    // The server refuses with a TLS alert (its wording is the TLS library's).
    EXPECT_EQ(got.error().text().rfind("对方拒绝了握手（TLS 警报：", 0), 0u) << got.error().text();
  });
}

TEST_F(QuicTest, SixteenMebibyteEchoIsBitExact) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(in), asio::detached);
    Stream s = quic_must(co_await out.open_bi());
    const auto data = pattern(16 * 1024 * 1024, 1);
    asio::co_spawn(ex, write_all(s, data), asio::detached);
    std::vector<std::uint8_t> back = co_await read_all(s);
    EXPECT_EQ(back.size(), data.size());
    EXPECT_TRUE(back == data);
  });
}

TEST_F(QuicTest, ConcurrentStreamsEachEchoTheirOwnBytes) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(in), asio::detached);
    constexpr int kStreams = 8;
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(
          ex,
          [&, i]() -> asio::awaitable<void> {
            Stream s = quic_must(co_await out.open_bi());
            const auto data = pattern(300 * 1024 + static_cast<std::size_t>(i) * 777, i + 10);
            asio::co_spawn(ex, write_all(s, data, 10000), asio::detached);
            std::vector<std::uint8_t> back = co_await read_all(s);
            EXPECT_TRUE(back == data) << "stream " << i;
            ++finished;
          },
          asio::detached);
    }
    while (finished < kStreams) co_await sleep_for(std::chrono::milliseconds(5));
  });
}

// Receives every bidirectional stream of `in`, counting bytes per stream id and noting the
// order in which the streams end.
struct StreamTally {
  std::map<std::int64_t, std::size_t> got;
  std::vector<std::int64_t> ended;
  bool has_ended(std::int64_t id) const {
    return std::find(ended.begin(), ended.end(), id) != ended.end();
  }
};

void tally_streams(const asio::any_io_executor& ex, Connection in, StreamTally& tally) {
  asio::co_spawn(
      ex,
      [&tally, in, ex]() mutable -> asio::awaitable<void> {
        for (;;) {
          Result<Stream> s = co_await in.accept_bi();
          if (!s) co_return;
          asio::co_spawn(
              ex,
              [&tally, st = std::make_shared<Stream>(std::move(*s))]() -> asio::awaitable<void> {
                std::vector<std::uint8_t> buf(64 * 1024);
                for (;;) {
                  auto [ec, n] = co_await st->async_read_some(asio::buffer(buf),
                                                              asio::as_tuple(asio::use_awaitable));
                  tally.got[st->id()] += n;
                  if (ec) break;
                }
                tally.ended.push_back(st->id());
              },
              asio::detached);
        }
      },
      asio::detached);
}

// Ordered levels: with three streams holding megabytes each, the higher level is through before
// the next lower one is half-way, at every step.
TEST_F(QuicTest, HigherPriorityLevelsAreSentFirst) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    StreamTally tally;
    tally_streams(ex, in, tally);
    constexpr std::size_t kBytes = 6 * 1024 * 1024;
    const auto data = pattern(kBytes, 3);
    Stream low = quic_must(co_await out.open_bi());
    low.set_priority(-1);
    Stream normal = quic_must(co_await out.open_bi());
    Stream high = quic_must(co_await out.open_bi());
    high.set_priority(1);
    // Each whole in one write, the lowest first: its bytes wait in its buffer until sent.
    asio::co_spawn(ex, write_all(low, data, kBytes), asio::detached);
    asio::co_spawn(ex, write_all(normal, data, kBytes), asio::detached);
    asio::co_spawn(ex, write_all(high, data, kBytes), asio::detached);
    while (!tally.has_ended(high.id())) co_await sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tally.got[high.id()], kBytes);
    EXPECT_LT(tally.got[normal.id()], kBytes / 2);
    EXPECT_LT(tally.got[low.id()], kBytes / 2);
    while (!tally.has_ended(normal.id())) co_await sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tally.got[normal.id()], kBytes);
    EXPECT_LT(tally.got[low.id()], kBytes / 2);
    while (!tally.has_ended(low.id())) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tally.got[low.id()], kBytes);
  });
}

// The vehicle link's shape: a priority -1 stream kept saturated with video, and small control
// records written one by one on a priority 1 stream; every record is through while the video
// stream still has most of its bytes waiting.
TEST_F(QuicTest, ControlRecordsOvertakeASaturatedLowPriorityStream) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    StreamTally tally;
    tally_streams(ex, in, tally);
    constexpr std::size_t kVideo = 24 * 1024 * 1024;
    const auto video_bytes = pattern(kVideo, 5);
    Stream video = quic_must(co_await out.open_bi());
    video.set_priority(-1);
    Stream control = quic_must(co_await out.open_bi());
    control.set_priority(1);
    // One write: the whole video waits in its send buffer, as a saturated track would.
    asio::co_spawn(ex, write_all(video, video_bytes, kVideo), asio::detached);
    // The video stream is sending before the first record is written.
    while (tally.got[video.id()] < 256 * 1024) co_await sleep_for(std::chrono::milliseconds(1));
    constexpr int kRecords = 20;
    const auto record = pattern(120, 9);
    for (int i = 0; i < kRecords; ++i) {
      co_await asio::async_write(control, asio::buffer(record), asio::use_awaitable);
    }
    control.finish();
    while (!tally.has_ended(control.id())) co_await sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(tally.got[control.id()], kRecords * record.size());
    EXPECT_LT(tally.got[video.id()], kVideo / 2) << "the records waited behind the video";
    EXPECT_FALSE(tally.has_ended(video.id()));
    while (!tally.has_ended(video.id())) co_await sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(tally.got[video.id()], kVideo);
  });
}

TEST_F(QuicTest, UnadmittedPeerOpensFewStreamsUntilAdmitted) {
  // The accepting side's limits; the dialling side is never limited by its own settings.
  transport_.unadmitted_streams_bidi = 2;
  transport_.unadmitted_streams_uni = 1;
  transport_.unadmitted_conn_window = 64 * 1024;
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    using namespace vq::aio::race_operators;
    auto [out, in] = co_await connect_pair(a, b);
    auto try_open = [](Connection& c) -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
      auto got = co_await (c.open_bi() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
      co_return got.index() == 0 && std::get<0>(got).has_value();
    };
    std::vector<Stream> held;
    for (int i = 0; i < 2; ++i) {
      Stream s = quic_must(co_await out.open_bi());
      co_await write_all(s, pattern(10, i), 10);
      held.push_back(std::move(s));
    }
    EXPECT_FALSE(co_await try_open(out)) << "a third stream before admission";
    // b's side of the connection is the limited one; its own streams to a are not.
    EXPECT_TRUE(co_await try_open(in));
    in.admit();
    Stream third = quic_must(co_await out.open_bi());
    EXPECT_TRUE(third);
    int opened = 0;
    for (int i = 0; i < 20; ++i) opened += co_await try_open(out) ? 1 : 0;
    EXPECT_EQ(opened, 20);
  });
}

TEST_F(QuicTest, UnidirectionalStreamCarriesFramedMessages) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    Stream tx = quic_must(co_await out.open_uni());
    vq::msg::Hello first{"tolva-hello", "123456789", "书房", {"aa:bb:cc:dd:ee:ff"}};
    vq::msg::Hello second{"tolva-hello", "", "x", {}};
    quic_must(co_await vq::msg::write_msg(tx, first));
    quic_must(co_await vq::msg::write_msg(tx, second));
    tx.finish();
    Stream rx = quic_must(co_await in.accept_uni());
    auto got1 = quic_must(co_await vq::msg::read_msg<vq::msg::Hello>(rx));
    auto got2 = quic_must(co_await vq::msg::read_msg<vq::msg::Hello>(rx));
    auto end = quic_must(co_await vq::msg::read_msg<vq::msg::Hello>(rx));
    EXPECT_EQ(got1, first);
    EXPECT_EQ(got2, second);
    EXPECT_FALSE(end) << "a clean end after the last frame";
    // The directions a unidirectional stream does not have.
    std::uint8_t byte = 0;
    auto [rec, rn] =
        co_await tx.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(rec, asio::error::operation_not_supported);
    auto [wec, wn] =
        co_await rx.async_write_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec, asio::error::operation_not_supported);
  });
}

TEST_F(QuicTest, DatagramsGoBothWays) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    EXPECT_GT(out.max_datagram_size(), 1000u);
    const std::vector<std::uint8_t> ping = pattern(900, 7);
    quic_must(out.send_datagram(ping));
    std::vector<std::uint8_t> got = quic_must(co_await in.read_datagram());
    EXPECT_EQ(got, ping);
    const std::vector<std::uint8_t> pong{0x85, 0, 0, 0, 1};
    quic_must(in.send_datagram(pong));
    EXPECT_EQ(quic_must(co_await out.read_datagram()), pong);
    // Too large for one packet: refused up front, nothing sent.
    std::vector<std::uint8_t> huge(out.max_datagram_size() + 1);
    EXPECT_FALSE(out.send_datagram(huge));
  });
}

// The hook an idle connection's path manager waits on: keep-alives do not move it, the first
// data does, and a hook set on a sum that already moved runs at once.
TEST_F(QuicTest, ActivityWakeSkipsKeepAlivesAndTakesData) {
  transport_.keep_alive = std::chrono::milliseconds(50);
  transport_.path_keep_alive.reset();
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    const std::uint64_t seen = in.stats().activity_frames;
    bool woken = false;
    in.wake_on_activity(seen, [&] { woken = true; });
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(400));
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(woken) << "woken by keep-alives";
    EXPECT_EQ(in.stats().activity_frames, seen);
    quic_must(out.send_datagram(pattern(100, 3)));
    for (int i = 0; i < 500 && !woken; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(woken);
    bool stale = false;
    in.wake_on_activity(seen, [&] { stale = true; });
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_TRUE(stale);
  });
}

TEST_F(QuicTest, ApplicationCloseReachesThePeer) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    Stream pending = quic_must(co_await in.open_bi());
    out.close(0, "bye");
    CloseInfo seen = co_await in.closed();
    EXPECT_EQ(seen, (CloseInfo{CloseKind::application, true, 0, "bye"}));
    EXPECT_EQ(seen.text(), "对方关闭了连接（代码 0：bye）");
    CloseInfo own = co_await out.closed();
    EXPECT_EQ(own, (CloseInfo{CloseKind::application, false, 0, "bye"}));
    EXPECT_EQ(in.close_reason(), seen);
    // What was pending fails; nothing new starts.
    std::uint8_t byte = 0;
    auto [ec, n] = co_await pending.async_read_some(asio::buffer(&byte, 1),
                                                    asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_aborted);
    EXPECT_FALSE(co_await in.open_bi());
    EXPECT_FALSE(in.send_datagram(std::vector<std::uint8_t>{1}));
  });
}

TEST_F(QuicTest, EndpointCloseClosesEveryConnectionAndGoesIdle) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    b.ep.close(0, "bye");
    CloseInfo seen = co_await out.closed();
    EXPECT_EQ(seen, (CloseInfo{CloseKind::application, true, 0, "bye"}));
    co_await b.ep.wait_idle();
    EXPECT_EQ(b.ep.connection_count(), 0u);
    // A closed endpoint dials and accepts no more.
    auto back = pinned(b, a);
    EXPECT_FALSE(co_await b.ep.connect(a.addr, back));
    EXPECT_FALSE(co_await b.ep.accept());
  });
}

TEST_F(QuicTest, DroppingTheLastHandleClosesWithCodeZero) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    Connection in;
    {
      auto config = pinned(a, b);
      Connection out = quic_must(co_await a.ep.connect(b.addr, config));
      in = quic_must(co_await b.ep.accept());
    }
    CloseInfo seen = co_await in.closed();
    EXPECT_EQ(seen, (CloseInfo{CloseKind::application, true, 0, ""}));
  });
}

TEST_F(QuicTest, WriterWaitsForAReaderThatDoesNotRead) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    Stream s = quic_must(co_await out.open_bi());
    // More than the receive window and the send buffer together can hold.
    const auto data = pattern(48 * 1024 * 1024, 3);
    bool written = false;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          co_await write_all(s, data, 1024 * 1024);
          written = true;
        },
        asio::detached);
    Stream r = quic_must(co_await in.accept_bi());
    co_await sleep_for(std::chrono::milliseconds(300));
    // Flow control holds the writer whatever the timing: 48 MiB cannot be taken in yet.
    EXPECT_FALSE(written);
    std::vector<std::uint8_t> got = co_await read_all(r);
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == data);
  });
}

TEST_F(QuicTest, ResetAndStopSendingReachTheOtherSide) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    std::uint8_t byte = 1;

    // The writer resets: the reader sees the reset.
    Stream s1 = quic_must(co_await out.open_bi());
    co_await asio::async_write(s1, asio::buffer(&byte, 1), asio::use_awaitable);
    Stream r1 = quic_must(co_await in.accept_bi());
    co_await asio::async_read(r1, asio::buffer(&byte, 1), asio::use_awaitable);
    s1.reset(7);
    auto [ec, n] =
        co_await r1.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec, asio::error::connection_reset);
    auto [wec1, wn1] =
        co_await s1.async_write_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(wec1, asio::error::broken_pipe);

    // The reader stops: the writer learns it (after what was already buffered).
    Stream s2 = quic_must(co_await out.open_bi());
    co_await asio::async_write(s2, asio::buffer(&byte, 1), asio::use_awaitable);
    Stream r2 = quic_must(co_await in.accept_bi());
    co_await asio::async_read(r2, asio::buffer(&byte, 1), asio::use_awaitable);
    r2.stop_sending(9);
    std::vector<std::uint8_t> chunk(64 * 1024);
    error_code wec;
    for (int i = 0; i < 2000 && !wec; ++i) {
      auto [e, k] =
          co_await s2.async_write_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      wec = e;
      if (!wec && i % 16 == 0) co_await sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(wec, asio::error::broken_pipe);
    // The connection itself goes on.
    EXPECT_FALSE(out.close_reason());
  });
}

// Lent blocks belong to the reader: a reset, a stop or a close of the connection ends the stream
// but leaves the bytes already lent intact; a block whose write fails keeps its bytes.
TEST_F(QuicTest, LentBlocksOutliveTheEndOfTheirStream) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    // Reads until `want` bytes are lent, keeping every block.
    auto lend = [](Stream& r, std::size_t want) -> asio::awaitable<std::vector<StreamBlock>> {
      std::vector<StreamBlock> held;
      std::size_t got = 0;
      while (got < want) {
        std::vector<StreamBlock> blocks;
        std::size_t n = co_await r.async_read_blocks(blocks, asio::use_awaitable);
        got += n;
        for (StreamBlock& blk : blocks) held.push_back(std::move(blk));
      }
      co_return held;
    };
    auto joined = [](const std::vector<StreamBlock>& held) {
      std::vector<std::uint8_t> all;
      for (const StreamBlock& blk : held)
        all.insert(all.end(), blk.data(), blk.data() + blk.size());
      return all;
    };
    const auto data = pattern(300 * 1024 + 17, 5);

    // The writer resets.
    Stream s1 = quic_must(co_await out.open_bi());
    co_await asio::async_write(s1, asio::buffer(data), asio::use_awaitable);
    Stream r1 = quic_must(co_await in.accept_bi());
    std::vector<StreamBlock> held1 = co_await lend(r1, data.size());
    s1.reset(7);
    std::vector<StreamBlock> spare;
    auto [ec1, n1] = co_await r1.async_read_blocks(spare, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec1, asio::error::connection_reset);
    EXPECT_EQ(n1, 0u);
    EXPECT_TRUE(joined(held1) == data);

    // The reader stops: a block write then fails and keeps its bytes.
    Stream s2 = quic_must(co_await out.open_bi());
    std::uint8_t byte = 1;
    co_await asio::async_write(s2, asio::buffer(&byte, 1), asio::use_awaitable);
    Stream r2 = quic_must(co_await in.accept_bi());
    co_await asio::async_read(r2, asio::buffer(&byte, 1), asio::use_awaitable);
    r2.stop_sending(9);
    error_code wec;
    StreamBlock block;
    for (int i = 0; i < 2000 && !wec; ++i) {
      if (block.room().size() < 64 * 1024) block = StreamBlock(64 * 1024);
      std::memcpy(block.room().data(), data.data(), 64 * 1024);
      block.grow(64 * 1024);
      auto [e, k] = co_await s2.async_write_block(block, asio::as_tuple(asio::use_awaitable));
      wec = e;
      if (!wec && i % 16 == 0) co_await sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(wec, asio::error::broken_pipe);
    EXPECT_EQ(block.size(), 64u * 1024);
    EXPECT_TRUE(std::equal(block.data(), block.data() + block.size(), data.data()));

    // The connection closes while bytes are lent.
    Stream s3 = quic_must(co_await out.open_bi());
    co_await asio::async_write(s3, asio::buffer(data), asio::use_awaitable);
    Stream r3 = quic_must(co_await in.accept_bi());
    std::vector<StreamBlock> held3 = co_await lend(r3, data.size());
    out.close(5, "bye");
    auto [ec3, n3] = co_await r3.async_read_blocks(spare, asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(ec3, asio::error::connection_aborted);
    EXPECT_TRUE(joined(held3) == data);
  });
}

TEST_F(QuicTest, RebindKeepsTheConnection) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(in), asio::detached);
    auto old_port = quic_must(a.ep.local_address()).port();
    auto sock = quic_must(vq::net::VqSocket::make(quic_must(vq::net::bind_udp_v6(ex, 0))));
    a.ep.rebind(sock);
    EXPECT_NE(quic_must(a.ep.local_address()).port(), old_port);
    Stream s = quic_must(co_await out.open_bi());
    const auto data = pattern(2 * 1024 * 1024, 5);
    asio::co_spawn(ex, write_all(s, data), asio::detached);
    std::vector<std::uint8_t> back = co_await read_all(s);
    EXPECT_TRUE(back == data);
    EXPECT_EQ(in.remote_address().port(), quic_must(a.ep.local_address()).port());
    EXPECT_FALSE(out.close_reason());
  });
}

TEST_F(QuicTest, KeyingMaterialIsTheSameOnBothSides) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    const std::vector<std::uint8_t> context{1, 2, 3};
    auto k1 = quic_must(out.export_keying_material("tolva probe", context, 32));
    auto k2 = quic_must(in.export_keying_material("tolva probe", context, 32));
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_EQ(k1, k2);
    EXPECT_NE(k1, quic_must(out.export_keying_material("other", context, 32)));
    EXPECT_GE(out.last_heard(), std::chrono::steady_clock::now() - std::chrono::seconds(5));
    vq::net::ConnStats st = out.stats();
    EXPECT_TRUE(st.rtt.has_value());
    EXPECT_GT(st.sent_packets, 0u);
    EXPECT_GT(st.rx_bytes, 0u);
    EXPECT_GE(st.mtu, 1200u);
  });
}

// A lone packet of stream data (a key typed) is acknowledged by the answer written a moment
// later (a shell's echo), not by a packet of its own that goes first and wakes the peer; left
// unanswered, it is still acknowledged. An answer written at once comes sooner than the
// transport's own acknowledgement delay, one written a little later after it.
TEST_F(QuicTest, AnAnswerCarriesTheAcknowledgementOfWhatItAnswers) {
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    Stream s = quic_must(co_await out.open_bi());
    std::uint8_t key = 'x';
    co_await asio::async_write(s, asio::buffer(&key, 1), asio::use_awaitable);
    Stream served = quic_must(co_await in.accept_bi());
    std::chrono::microseconds answer_after{0};
    asio::co_spawn(
        ex,
        [st = std::move(served), &answer_after]() mutable -> asio::awaitable<void> {
          std::uint8_t got = 0;
          for (;;) {
            auto [ec, n] = co_await asio::async_read(st, asio::buffer(&got, 1),
                                                     asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            if (answer_after.count() > 0) {
              asio::steady_timer later(st.get_executor(), answer_after);
              co_await later.async_wait(asio::use_awaitable);
            }
            co_await asio::async_write(st, asio::buffer(&got, 1), asio::use_awaitable);
          }
        },
        asio::detached);
    std::uint8_t back = 0;
    co_await asio::async_read(s, asio::buffer(&back, 1), asio::use_awaitable);
    for (std::chrono::microseconds after :
         {std::chrono::microseconds(0), std::chrono::microseconds(200)}) {
      answer_after = after;
      int answered_alone = 0;
      constexpr int kRounds = 5;
      for (int round = 0; round < kRounds; ++round) {
        // Whatever the last exchange still sends has gone out by then.
        co_await sleep_for(std::chrono::milliseconds(30));
        const std::uint64_t before = in.stats().sent_packets;
        co_await asio::async_write(s, asio::buffer(&key, 1), asio::use_awaitable);
        co_await asio::async_read(s, asio::buffer(&back, 1), asio::use_awaitable);
        EXPECT_EQ(back, key);
        co_await sleep_for(std::chrono::milliseconds(30));
        if (in.stats().sent_packets - before == 1) ++answered_alone;
      }
      // A starved loop may miss the moment now and then; sent ahead, it never meets it.
      EXPECT_GE(answered_alone, kRounds - 2) << "answered after " << after.count() << " us";
    }

    // Nothing answers this one: the acknowledgement still comes.
    Stream quiet = quic_must(co_await out.open_uni());
    co_await asio::async_write(quiet, asio::buffer(&key, 1), asio::use_awaitable);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.stats().bytes_in_flight > 0 && std::chrono::steady_clock::now() < deadline) {
      co_await sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(out.stats().bytes_in_flight, 0u);
  });
}

TEST_F(QuicTest, AbandonedDialLeavesNothingBehind) {
  using namespace vq::aio::race_operators;
  Peer a = make_peer();
  Identity silent_id = quic_must(vq::net::generate_identity());
  // A socket that never answers.
  udp::socket silent(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  run([&]() -> asio::awaitable<void> {
    auto config = quic_must(vq::net::client_config(a.id, vq::net::fingerprint(silent_id.cert_der),
                                                   vq::net::kPeerAlpn, transport_));
    auto dial = a.ep.connect(silent.local_endpoint(), config);
    auto limit = sleep_for(std::chrono::milliseconds(200));
    auto got = co_await (std::move(dial) || std::move(limit));
    EXPECT_EQ(got.index(), 1u) << "nobody answers, so the time limit wins";
    co_await a.ep.wait_idle();
    EXPECT_EQ(a.ep.connection_count(), 0u);
  });
}

// Every seventh send finds the socket full.
class CloggedSys : public vq::net::UdpSys {
 public:
  int calls = 0;
  int refused = 0;
  ssize_t sendmsg(int fd, const msghdr* msg, int flags) override {
    if (++calls % 7 == 0) {
      ++refused;
      errno = EAGAIN;
      return -1;
    }
    return UdpSys::sendmsg(fd, msg, flags);
  }
};

TEST_F(QuicTest, FullSocketLosesNothing) {
  auto clogged = std::make_shared<CloggedSys>();
  Peer a = make_peer(clogged);
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(in), asio::detached);
    Stream s = quic_must(co_await out.open_bi());
    const auto data = pattern(4 * 1024 * 1024, 11);
    asio::co_spawn(ex, write_all(s, data), asio::detached);
    std::vector<std::uint8_t> back = co_await read_all(s);
    EXPECT_TRUE(back == data);
    EXPECT_GT(clogged->refused, 10);
  });
}

// A path that narrows, loses and reorders what the sending endpoint gives it: datagrams larger
// than max_datagram are lost as a link of that MTU loses them; once armed, every drop_every-th
// send is lost and every hold_every-th is held back and goes out after the next one.
class LossySys : public vq::net::UdpSys {
 public:
  int drop_every = 0;
  int hold_every = 0;
  std::size_t max_datagram = 0;  // 0: any size passes
  bool armed = false;
  int dropped = 0;
  int held = 0;
  int too_large = 0;

  ssize_t sendmsg(int fd, const msghdr* msg, int flags) override {
    std::size_t total = 0;
    for (std::size_t i = 0; i < msg->msg_iovlen; ++i) total += msg->msg_iov[i].iov_len;
    if (max_datagram > 0 && segment_of(*msg, total) > max_datagram) {
      ++too_large;
      return static_cast<ssize_t>(total);
    }
    if (!armed) return UdpSys::sendmsg(fd, msg, flags);
    ++calls_;
    if (drop_every > 0 && calls_ % drop_every == 0) {
      ++dropped;
      return static_cast<ssize_t>(total);
    }
    if (hold_every > 0 && calls_ % hold_every == 0 && !pending_) {
      ++held;
      pending_.emplace(*msg);
      return static_cast<ssize_t>(total);
    }
    ssize_t n = UdpSys::sendmsg(fd, msg, flags);
    if (pending_) {
      Held h = std::move(*pending_);
      pending_.reset();
      msghdr later = h.header();
      UdpSys::sendmsg(fd, &later, flags);
    }
    return n;
  }

 private:
  // A copy of one send: its bytes, destination and control data.
  struct Held {
    explicit Held(const msghdr& m)
        : name(static_cast<const char*>(m.msg_name),
               static_cast<const char*>(m.msg_name) + m.msg_namelen),
          control(static_cast<const char*>(m.msg_control),
                  static_cast<const char*>(m.msg_control) + m.msg_controllen) {
      for (std::size_t i = 0; i < m.msg_iovlen; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(m.msg_iov[i].iov_base);
        bytes.insert(bytes.end(), p, p + m.msg_iov[i].iov_len);
      }
    }
    msghdr header() {
      iov = {bytes.data(), bytes.size()};
      msghdr m{};
      m.msg_name = name.data();
      m.msg_namelen = static_cast<socklen_t>(name.size());
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control.empty() ? nullptr : control.data();
      m.msg_controllen = control.size();
      return m;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<char> name;
    std::vector<char> control;
    iovec iov{};
  };

  // The size of each datagram of a send: its GSO segment, or the whole send.
  static std::size_t segment_of(const msghdr& m, std::size_t total) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) {
        std::uint16_t seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        return std::min<std::size_t>(seg, total);
      }
    }
    return total;
  }

  int calls_ = 0;
  std::optional<Held> pending_;
};

// One stream's bytes from a to b over a path that loses, reorders or narrows them, with writes
// and reads of different sizes: the send chunks recycled after acknowledgement and the reads
// filled across a batch of packets must still give back every byte in order; packets grow past
// the ordinary size only where the path carries them, datagrams never.
struct TransferCase {
  const char* name;
  std::size_t write_chunk;
  std::size_t read_buffer;
  int drop_every;
  int hold_every;
  std::size_t max_datagram;
  std::size_t mtu;  // the connection's packet size at the end; 0: not checked
  // How the bytes are written and read: copies, blocks handed over and lent, or both in turn.
  enum class Io { copy, blocks, mixed } io = Io::copy;
};

void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class QuicTransferTest : public QuicTest, public ::testing::WithParamInterface<TransferCase> {};

TEST_P(QuicTransferTest, EveryByteArrivesInOrder) {
  const TransferCase& c = GetParam();
  auto path = std::make_shared<LossySys>();
  path->drop_every = c.drop_every;
  path->hold_every = c.hold_every;
  path->max_datagram = c.max_datagram;
  Peer a = make_peer(path);
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    path->armed = true;
    auto ex = co_await asio::this_coro::executor;
    const auto data = pattern(6 * 1024 * 1024 + 12345, 21);
    Stream s = quic_must(co_await out.open_bi());
    const bool mixed = c.io == TransferCase::Io::mixed;
    if (c.io == TransferCase::Io::copy) {
      asio::co_spawn(ex, write_all(s, data, c.write_chunk), asio::detached);
    } else {
      asio::co_spawn(ex, write_all_blocks(s, data, c.write_chunk, mixed), asio::detached);
    }
    Stream r = quic_must(co_await in.accept_bi());
    std::vector<std::uint8_t> got;
    if (c.io == TransferCase::Io::copy) {
      std::vector<std::uint8_t> buf(c.read_buffer);
      for (;;) {
        auto [ec, n] =
            co_await r.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec == asio::error::eof) break;
        CO_ASSERT(!ec);
      }
    } else {
      got = co_await read_all_blocks(r, c.read_buffer, mixed);
    }
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    if (c.drop_every > 0) {
      EXPECT_GT(path->dropped, 0);
    }
    if (c.hold_every > 0) {
      EXPECT_GT(path->held, 0);
    }
    if (c.max_datagram > 0) {
      EXPECT_GT(path->too_large, 0) << "no larger packet was tried";
    }
    if (c.mtu > 0) {
      EXPECT_EQ(out.stats().mtu, c.mtu);
    }
    // Datagrams are never sent again: they stay within an ordinary packet on any path.
    EXPECT_GT(out.max_datagram_size(), 1000u);
    EXPECT_LT(out.max_datagram_size(), vq::net::kBaseUdpPayload);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Path, QuicTransferTest,
    ::testing::Values(
        // Loopback carries 64 KiB datagrams: packets grow to the largest size built.
        TransferCase{"clean", 1024 * 1024, 128 * 1024, 0, 0, 0, vq::net::kMaxUdpPayload},
        TransferCase{"lossy_reordered", 256 * 1024 + 3, 7000, 13, 5, 0, 0},
        TransferCase{"small_writes_large_reads", 3000, 1024 * 1024, 11, 7, 0, 0},
        // A link of ordinary MTU somewhere on the path: the larger probes are lost.
        TransferCase{"narrow_path", 1024 * 1024, 64 * 1024, 0, 0, vq::net::kBaseUdpPayload,
                     vq::net::kBaseUdpPayload},
        // Blocks handed over whole and lent out whole, partly filled ones among them.
        TransferCase{"lossy_lent_blocks", 64 * 1024, 0, 13, 5, 0, 0, TransferCase::Io::blocks},
        TransferCase{"copies_and_blocks_in_turn", 3000, 7000, 11, 7, 0, 0,
                     TransferCase::Io::mixed}),
    [](const auto& info) { return std::string(info.param.name); });

// Two readers that stop at once or after a fast start (a stopped client, a full disk) hold their
// streams' whole windows unread; the connection's window leaves room for the other streams.
struct StallCase {
  const char* name;
  int stalled;
  std::size_t warm;  // read at full speed before the reader stops
};

class QuicStallTest : public QuicTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(QuicStallTest, OtherStreamsKeepFlowing) {
  const StallCase& c = GetParam();
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    const auto data = pattern(64 * 1024 * 1024, 5);
    std::vector<std::size_t> sent(static_cast<std::size_t>(c.stalled));
    std::vector<std::shared_ptr<Stream>> held;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto w = std::make_shared<Stream>(quic_must(co_await out.open_bi()));
      asio::co_spawn(
          ex,
          [&data, &sent, i, w]() -> asio::awaitable<void> {
            while (sent[i] < data.size()) {
              const std::size_t n = std::min<std::size_t>(1024 * 1024, data.size() - sent[i]);
              auto [ec, k] = co_await w->async_write_some(asio::buffer(data.data() + sent[i], n),
                                                          asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
              sent[i] += k;
            }
          },
          asio::detached);
      auto r = std::make_shared<Stream>(quic_must(co_await in.accept_bi()));
      std::vector<std::uint8_t> buf(1024 * 1024);
      for (std::size_t taken = 0; taken < c.warm;) {
        taken += co_await r->async_read_some(asio::buffer(buf), asio::use_awaitable);
      }
      held.push_back(w);
      held.push_back(r);
    }
    // The writers stop once the stalled streams' windows are full.
    for (std::size_t last = 1, now = 0; now != last;) {
      last = now;
      co_await sleep_for(std::chrono::milliseconds(200));
      now = 0;
      for (std::size_t v : sent) now += v;
    }
    Stream small = quic_must(co_await out.open_bi());
    const auto note = pattern(100 * 1024, 6);
    asio::co_spawn(ex, write_all(small, note), asio::detached);
    using namespace vq::aio::race_operators;
    asio::steady_timer limit(ex, std::chrono::seconds(10));
    auto got = co_await (in.accept_bi() || limit.async_wait(asio::use_awaitable));
    CO_ASSERT(got.index() == 0);
    Stream s = quic_must(std::move(std::get<0>(got)));
    limit.expires_after(std::chrono::seconds(10));
    auto back = co_await (read_all(s) || limit.async_wait(asio::use_awaitable));
    CO_ASSERT(back.index() == 0);
    EXPECT_TRUE(std::get<0>(back) == note);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Readers, QuicStallTest,
    ::testing::Values(StallCase{"one_at_once", 1, 0},
                      StallCase{"one_after_a_fast_start", 1, 40 * 1024 * 1024},
                      StallCase{"two_at_once", 2, 0},
                      StallCase{"two_after_a_fast_start", 2, 40 * 1024 * 1024}),
    [](const ::testing::TestParamInfo<StallCase>& i) { return std::string(i.param.name); });

// Keys that outlive a restart, as the daemon derives them from its identity.
vq::net::EndpointKeys fixed_keys(std::uint8_t seed) {
  vq::net::EndpointKeys keys;
  for (std::size_t i = 0; i < keys.reset_key.size(); ++i) {
    keys.reset_key[i] = static_cast<std::uint8_t>(seed + i);
  }
  keys.cid_key = 0x0123456789abcdefULL + seed;
  return keys;
}

// How a connection ends when its peer goes away for good or comes back without its state, and
// what the streams of the connection then say.
struct LostCase {
  const char* name;
  bool restarted;
  std::chrono::milliseconds idle_timeout;
  CloseKind kind;
  std::string text;
  vq::IoKind io_kind;
};

void PrintTo(const LostCase& c, std::ostream* os) { *os << c.name; }

class QuicLostTest : public QuicTest, public ::testing::WithParamInterface<LostCase> {};

TEST_P(QuicLostTest, PendingReadAndLaterWriteSayWhy) {
  const LostCase& c = GetParam();
  transport_.idle_timeout = c.idle_timeout;
  Peer a = make_peer();
  Peer b = make_peer(nullptr, fixed_keys(1));
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(in), asio::detached);
    Stream s = quic_must(co_await out.open_bi());
    quic_must(co_await vq::msg::write_msg_body(s, "ping"));
    CO_ASSERT(quic_must(co_await vq::msg::read_msg_body(s, 64)) ==
              std::optional<std::string>("ping"));

    Peer again;
    if (c.restarted) {
      again = restart(b, b.keys);
    } else {
      b.ep.stop();
    }
    auto read = co_await vq::msg::read_msg_body(s, 64);
    CO_ASSERT(!read);
    EXPECT_EQ(read.error().text(), c.text);
    EXPECT_EQ(read.error().kind(), c.io_kind);
    auto write = co_await vq::msg::write_msg_body(s, "again");
    CO_ASSERT(!write);
    EXPECT_EQ(write.error().text(), c.text);
    CloseInfo seen = co_await out.closed();
    EXPECT_EQ(seen.kind, c.kind);
    Result<Stream> opened = co_await out.open_bi();
    CO_ASSERT(!opened);
    EXPECT_EQ(opened.error().text(), c.text);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Peer, QuicLostTest,
    ::testing::Values(
        // Long enough that only a reset can end it in time.
        LostCase{"restarted", true, std::chrono::seconds(30), CloseKind::stateless_reset,
                 "连接已断开：对方重置了连接（它已不认识这个连接）", vq::IoKind::connection_reset},
        LostCase{"gone", false, std::chrono::seconds(1), CloseKind::timed_out,
                 "连接已断开：连接超时（太久没有收到对方的包）", vq::IoKind::timed_out}),
    [](const auto& info) { return std::string(info.param.name); });

// Notes the destination ID of the first short-header packet sent: an ID the peer issued.
class DcidRecorder : public vq::net::UdpSys {
 public:
  std::vector<std::uint8_t> dcid;
  ssize_t sendmsg(int fd, const msghdr* msg, int flags) override {
    if (dcid.empty() && msg->msg_iovlen > 0 && msg->msg_iov[0].iov_len > 17) {
      const auto* p = static_cast<const std::uint8_t*>(msg->msg_iov[0].iov_base);
      if ((p[0] & 0x80) == 0) dcid.assign(p + 1, p + 17);
    }
    return UdpSys::sendmsg(fd, msg, flags);
  }
};

// A short-header packet of `size` bytes to `dcid`, its protected part random.
std::vector<std::uint8_t> short_packet(const std::vector<std::uint8_t>& dcid, std::size_t size) {
  std::vector<std::uint8_t> p = pattern(size, static_cast<std::uint32_t>(size));
  p[0] = static_cast<std::uint8_t>(0x40 | (p[0] & 0x3f));
  std::copy(dcid.begin(), dcid.end(), p.begin() + 1);
  return p;
}

// A long-header packet of an unknown version: every endpoint answers it with a version
// negotiation, so its answer marks the end of the answers to what was sent before it.
std::vector<std::uint8_t> fence_packet() {
  std::vector<std::uint8_t> p(1200, 0);
  const std::uint8_t head[] = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6,
                               7,    8,    8,    9,    9,    9, 9, 9, 9, 9, 9};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}

struct ResetCase {
  const char* name;
  bool same_keys;   // the restarted endpoint has the keys of the one that issued the ID
  bool foreign_id;  // the packet's ID was never issued (its last byte changed)
  std::size_t size;
  std::size_t count;
  std::size_t resets;      // how many are answered
  std::size_t reset_size;  // of each answer
};

TEST_F(QuicTest, RestartedEndpointAnswersOnlyItsOwnIdsWithSmallerResets) {
  const ResetCase cases[] = {
      {"full-size packet", true, false, 1200, 1, 1, 43},
      {"short packet", true, false, 30, 1, 1, 29},
      {"smallest answered", true, false, 23, 1, 1, 22},
      {"no smaller reset possible", true, false, 22, 1, 0, 0},
      {"ID never issued", true, true, 1200, 1, 0, 0},
      {"other keys", false, false, 1200, 1, 0, 0},
      {"a flood", true, false, 100, 130, 100, 43},
  };
  auto recorder = std::make_shared<DcidRecorder>();
  Peer a = make_peer(recorder);
  Peer b = make_peer(nullptr, fixed_keys(2));
  run([&]() -> asio::awaitable<void> {
    auto [out, in] = co_await connect_pair(a, b);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, echo_streams(in), asio::detached);
    Stream s = quic_must(co_await out.open_bi());
    quic_must(co_await vq::msg::write_msg_body(s, "ping"));
    quic_must(co_await vq::msg::read_msg_body(s, 64));
    a.ep.stop();
    CO_ASSERT(recorder->dcid.size() == 16u);

    udp::socket probe(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Peer current = b;
    for (const ResetCase& c : cases) {
      SCOPED_TRACE(c.name);
      current = restart(current, c.same_keys ? b.keys : fixed_keys(3));
      std::vector<std::uint8_t> dcid = recorder->dcid;
      if (c.foreign_id) dcid.back() ^= 0x55;
      const std::vector<std::uint8_t> packet = short_packet(dcid, c.size);
      for (std::size_t i = 0; i < c.count; ++i) {
        co_await probe.async_send_to(asio::buffer(packet), current.addr, asio::use_awaitable);
      }
      co_await probe.async_send_to(asio::buffer(fence_packet()), current.addr, asio::use_awaitable);
      std::vector<std::vector<std::uint8_t>> resets;
      for (;;) {
        std::vector<std::uint8_t> got(2048);
        udp::endpoint from;
        std::size_t n =
            co_await probe.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
        got.resize(n);
        if (n > 0 && (got[0] & 0x80) != 0) break;  // the fence's answer
        resets.push_back(std::move(got));
      }
      EXPECT_EQ(resets.size(), c.resets);
      for (const auto& r : resets) {
        EXPECT_EQ(r.size(), c.reset_size);
        EXPECT_EQ(r[0] & 0xc0, 0x40) << "looks like a short-header packet";
        // The token of one ID is always the same.
        EXPECT_TRUE(std::equal(r.end() - 16, r.end(), resets.front().end() - 16));
      }
    }
  });
}

// A client's first Initial as its header reads, `token` after the IDs, padded to 1200 bytes; the
// protected part is filler (nothing is decrypted before the token is judged).
std::vector<std::uint8_t> raw_initial(const std::vector<std::uint8_t>& token, std::uint8_t seed) {
  std::vector<std::uint8_t> p = {0xc3, 0, 0, 0, 1, 16};
  for (std::uint8_t i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(seed + i));
  p.push_back(8);
  for (std::uint8_t i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(0xe0 + i));
  p.push_back(static_cast<std::uint8_t>(token.size()));
  p.insert(p.end(), token.begin(), token.end());
  const std::size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<std::uint8_t>(rest & 0xff));
  p.resize(1200, 0x5a);
  return p;
}

// Accepts one incoming connection, notes whether its sender was proven, and echoes its streams.
// `ask`: the first one is answered with a Retry, and the one it comes back as is accepted.
asio::awaitable<void> accept_and_echo(Endpoint ep, bool ask,
                                      std::shared_ptr<std::optional<bool>> proven) {
  vq::net::Incoming incoming = quic_must(co_await ep.accept_incoming());
  if (ask) {
    EXPECT_FALSE(incoming.address_proven());
    incoming.retry();
    incoming = quic_must(co_await ep.accept_incoming());
  }
  *proven = incoming.address_proven();
  Connection in = quic_must(co_await incoming.accept(std::chrono::seconds(30)));
  co_await echo_streams(in);
}

// Under address proof an Initial without a token gets a small Retry and leaves no connection; a
// token that is not ours gets nothing; our own clients answer the Retry, the endpoint's or the
// acceptor's, by themselves and reach the acceptor as proven; without proof asked they come
// unproven.
TEST_F(QuicTest, RetryAsksTheSenderToShowItReceivesAtItsAddress) {
  struct RawCase {
    const char* name;
    std::vector<std::uint8_t> token;
    bool retried;
  };
  std::vector<std::uint8_t> forged(60, 0x77);
  forged[0] = 0xb7;  // the first byte of a Retry token
  const RawCase raw[] = {{"no token", {}, true}, {"a token not of ours", forged, false}};
  Peer a = make_peer();
  Peer b = make_peer();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    b.ep.ask_address_proof([] { return true; });
    udp::socket sender(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::uint8_t seed = 0x10;
    for (const RawCase& c : raw) {
      SCOPED_TRACE(c.name);
      const std::vector<std::uint8_t> initial = raw_initial(c.token, seed += 0x20);
      const std::vector<std::uint8_t> fence = fence_packet();
      co_await sender.async_send_to(asio::buffer(initial), b.addr, asio::use_awaitable);
      co_await sender.async_send_to(asio::buffer(fence), b.addr, asio::use_awaitable);
      std::vector<std::vector<std::uint8_t>> answers;
      for (;;) {
        std::vector<std::uint8_t> got(2048);
        udp::endpoint from;
        std::size_t n =
            co_await sender.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
        got.resize(n);
        // The fence's answer: a version negotiation (version 0).
        if (n >= 5 && std::all_of(got.begin() + 1, got.begin() + 5, [](auto x) { return x == 0; }))
          break;
        answers.push_back(std::move(got));
      }
      EXPECT_EQ(answers.size(), c.retried ? 1u : 0u);
      for (const auto& r : answers) {
        EXPECT_EQ(r[0] & 0xf0, 0xf0) << "a Retry";
        EXPECT_LT(r.size(), initial.size() / 4) << "far smaller than what it answers";
      }
      EXPECT_EQ(b.ep.connection_count(), 0u);
    }
    struct DialCase {
      const char* name;
      bool wanted;  // by the endpoint
      bool ask;     // by the acceptor
    };
    const DialCase dials[] = {{"the endpoint asks", true, false},
                              {"nobody asks", false, false},
                              {"the acceptor asks", false, true}};
    for (const DialCase& d : dials) {
      SCOPED_TRACE(d.name);
      const bool wanted = d.wanted || d.ask;
      b.ep.ask_address_proof([w = d.wanted] { return w; });
      auto proven = std::make_shared<std::optional<bool>>();
      asio::co_spawn(ex, accept_and_echo(b.ep, d.ask, proven), asio::detached);
      const vq::net::ClientConfig config = pinned(a, b);
      Connection conn = quic_must(co_await a.ep.connect(b.addr, config));
      Stream st = quic_must(co_await conn.open_bi());
      quic_must(co_await vq::msg::write_msg_body(st, "ping"));
      EXPECT_EQ(quic_must(co_await vq::msg::read_msg_body(st, 64)), "ping");
      EXPECT_EQ(*proven, wanted);
    }
  });
}

}  // namespace
