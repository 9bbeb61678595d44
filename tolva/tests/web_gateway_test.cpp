// The browser viewer gateway: its rules as tables, the page it serves, and whole gateways on
// loopback answering raw HTTP clients and a WebSocket client against a scripted peer stream.
#include "tolva/web/web_gateway.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/web/socket_owner.hpp"
#include "tolva/web/web_request.hpp"
#include "vq-asio/channel.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/record.hpp"
#include "vq-net/tests/memory_stream.hpp"
#include "vq-net/text.hpp"

namespace tolva::web {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

TEST(WebRequest, Routes) {
  struct Case {
    const char* head;
    Route route;
  };
  const Case cases[] = {
      {"GET /0123456789abcdef0123456789abcdef/?ws=ws://x/ws HTTP/1.1\r\nHost: "
       "127.0.0.1:8080\r\n\r\n",
       Route::page},
      {"GET /0123456789abcdef0123456789abcdef/a/b.js HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       Route::page},
      {"GET /0123456789abcdef0123456789abcdef HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       Route::not_found},
      {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", Route::not_found},
      {"GET\t  /0123456789abcdef0123456789abcdef/  HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       Route::page},
      {"GET", Route::forbidden},
      {"", Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: "
       "websocket\r\n\r\n",
       Route::websocket},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUPGRADE: "
       "WebSocket\r\n\r\n",
       Route::websocket},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nupgrade:  "
       "h2c, websocket\r\n\r\n",
       Route::websocket},
      // Without the upgrade the WebSocket path is only a page path.
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       Route::page},
      {"GET /0123456789abcdef0123456789abcdef/ws?x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: "
       "websocket\r\n\r\n",
       Route::not_found},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: "
       "websocket\r\n\r\n",
       Route::not_found},
      // The header must begin the line.
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Upgrade: "
       "websocket\r\n\r\n",
       Route::page},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUpgrade: "
       "h2c\r\n\r\n",
       Route::page},
      {"GET /fedcba9876543210fedcba9876543210/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n",
       Route::not_found},
      // Only the gateway's own page: one Host naming it, no Origin but its own.
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHOST:localhost:8080 \r\n\r\n",
       Route::page},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\n\r\n", Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: evil.example\r\n\r\n",
       Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: 127.0.0.1:8081\r\n\r\n",
       Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Host: evil.example\r\n\r\n",
       Route::forbidden},
      {"GET /favicon.ico HTTP/1.1\r\nHost: evil.example\r\n\r\n", Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Upgrade: websocket\r\nOrigin: http://127.0.0.1:8080\r\n\r\n",
       Route::websocket},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Upgrade: websocket\r\nOrigin: http://localhost:8080\r\n\r\n",
       Route::websocket},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Upgrade: websocket\r\nOrigin: http://evil.example\r\n\r\n",
       Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ws HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Upgrade: websocket\r\nOrigin: null\r\n\r\n",
       Route::forbidden},
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n"
       "Origin: https://127.0.0.1:8080\r\n\r\n",
       Route::forbidden},
      // Lines after the head are not headers.
      {"GET /0123456789abcdef0123456789abcdef/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
       "Origin: http://evil.example\r\n",
       Route::page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(route_request(parse_request_head(c.head), kToken, 8080), c.route);
  }
}

TEST(WebRequest, HeadCompleteness) {
  struct Case {
    std::string peeked;
    bool complete;
    std::size_t length;
  };
  const std::string full(kHeadPeekBytes, 'a');
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n", false, 25},
      {"GET / HTTP/1.1\r\n\r\n", true, 18},
      {"GET / HTTP/1.1\r\n\r\nbody after", true, 18},
      {"GET / HTTP/1.1\n\n", false, 16},
      {full, true, kHeadPeekBytes},
      {full.substr(1), false, kHeadPeekBytes - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peeked.substr(0, 40));
    EXPECT_EQ(head_complete(c.peeked), c.complete);
    EXPECT_EQ(head_length(c.peeked), c.length);
  }
}

TEST(WebRequest, AudioRequestsGetTheSessionIdOnlyForDatagramSound) {
  struct Case {
    const char* text;
    bool datagrams;
    const char* sent;
  };
  const Case cases[] = {
      {R"({"t":"audio","on":true})", true, R"({"on":true,"sid":12345,"t":"audio"})"},
      {R"({"t":"audio","on":true,"via":"dgram"})", true,
       R"({"on":true,"sid":12345,"t":"audio","via":"dgram"})"},
      {R"({"t":"audio","on":true,"via":null})", true,
       R"({"on":true,"sid":12345,"t":"audio","via":null})"},
      {R"({"t":"audio","on":true,"sid":7})", true, R"({"on":true,"sid":12345,"t":"audio"})"},
      {R"({"t":"audio","on":true,"via":"stream"})", true,
       R"({"t":"audio","on":true,"via":"stream"})"},
      {R"({"t":"audio","on":false})", true, R"({"t":"audio","on":false})"},
      {R"({"t":"audio","on":1})", true, R"({"t":"audio","on":1})"},
      {R"({"t":"audio"})", true, R"({"t":"audio"})"},
      {R"({"t":"key"})", true, R"({"t":"key"})"},
      {R"([{"t":"audio","on":true}])", true, R"([{"t":"audio","on":true}])"},
      {"not json {", true, "not json {"},
      {"", true, ""},
      {R"({"t":"audio","on":true})", false, R"({"t":"audio","on":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(with_audio_sid(c.text, 12345, c.datagrams), c.sent);
  }
  // A sound request nested 100,000 deep goes on as it came, as any text that is no record.
  const std::string deep =
      R"({"t":"audio","on":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(with_audio_sid(deep, 12345, true), deep);
}

TEST(WebRequest, CloseReasonIsCutAtACharacterWithin123Bytes) {
  struct Case {
    std::string error;
    std::string reason;
  };
  const std::string han = "对";  // 3 bytes
  std::string forty_one_han;
  for (int i = 0; i < 41; ++i) forty_one_han += han;
  std::string hundred_ten_ascii(110, 'x');
  const Case cases[] = {
      {"对方没回", "对方没回"},
      {"", ""},
      // 42 characters of 3 bytes: 41 fill the 123 bytes, the 42nd does not fit.
      {forty_one_han + han, forty_one_han},
      // 100 characters at most, even when they would fit.
      {hundred_ten_ascii, std::string(100, 'x')},
      {std::string(121, 'x') + han, std::string(100, 'x')},
      {std::string(22, 'a') + forty_one_han, std::string(22, 'a') + forty_one_han.substr(0, 99)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string got = close_reason(c.error);
    EXPECT_EQ(got, c.reason);
    EXPECT_LE(got.size(), kCloseReasonBytes);
    EXPECT_TRUE(vq::valid_utf8(got));
  }
  // Bytes that are not UTF-8 are replaced, and the cut still holds.
  const std::string bad = close_reason(std::string(200, '\xff'));
  EXPECT_TRUE(vq::valid_utf8(bad));
  EXPECT_EQ(bad.size(), 123u);
}

TEST(WebRequest, IdleRule) {
  const Clock::time_point t0{};
  struct Case {
    const char* what;
    std::uint32_t sessions;
    bool seen_before;
    std::chrono::seconds since_change;
    bool stop;
    bool seen_after;
  };
  const Case cases[] = {
      {"never opened, young", 0, false, 295s, false, false},
      {"never opened, at 300 s", 0, false, 300s, false, false},
      {"never opened, past 300 s", 0, false, 301s, true, false},
      {"after a session, 60 s", 0, true, 60s, false, true},
      {"after a session, past 60 s", 0, true, 61s, true, true},
      {"open now, long idle", 1, false, 10000s, false, true},
      {"open now, seen before", 3, true, 10000s, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const IdleVerdict v =
        idle_verdict(Activity{c.sessions, t0}, c.seen_before, t0 + c.since_change);
    EXPECT_EQ(v.stop, c.stop);
    EXPECT_EQ(v.seen_open, c.seen_after);
  }
}

TEST(WebRequest, AddressAndHead) {
  EXPECT_EQ(page_address(8123, kToken),
            "http://127.0.0.1:8123/0123456789abcdef0123456789abcdef/"
            "?ws=ws://127.0.0.1:8123/0123456789abcdef0123456789abcdef/ws");
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex_token(bytes, 4), "000fa5ff");
  EXPECT_EQ(answer_head("404 Not Found", 12),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Length: 12\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(kNotFoundBody.size(), 12u);
}

TEST(SocketOwner, ProcTable) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
      "1 1 0 100 0 0 10 0\n"
      "   1: 0100007F:C350 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "2 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:1F90 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 "
      "3 1 0 20 4 30 10 -1\n";
  const tcp::endpoint gateway(asio::ip::make_address_v4("127.0.0.1"), 8080);
  const tcp::endpoint client(asio::ip::make_address_v4("127.0.0.1"), 50000);
  EXPECT_EQ(uid_in_proc_tcp(table, client, gateway), std::optional<unsigned>(1000));
  EXPECT_EQ(uid_in_proc_tcp(table, gateway, client), std::optional<unsigned>(0));
  const tcp::endpoint other(asio::ip::make_address_v4("127.0.0.1"), 50001);
  EXPECT_EQ(uid_in_proc_tcp(table, other, gateway), std::nullopt);
  EXPECT_EQ(uid_in_proc_tcp("garbage\n\n1 2", client, gateway), std::nullopt);
}

TEST(SocketOwner, FindsTheOwnerOfALiveLoopbackConnection) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket client(io);
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  EXPECT_EQ(tcp_socket_uid(served.remote_endpoint(), served.local_endpoint()),
            std::optional<unsigned>(::geteuid()));
}

TEST(ViewerPage, IsTheSourceFileByteForByte) {
  std::ifstream in(TOLVA_VIEWER_PAGE_SOURCE, std::ios::binary);
  ASSERT_TRUE(in) << TOLVA_VIEWER_PAGE_SOURCE;
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(viewer_page().size(), 27266u);
  EXPECT_EQ(viewer_page(), source);
  EXPECT_TRUE(vq::valid_utf8(viewer_page()));
}

// What the reader of the peer's stream delivers for a stream that ends or breaks at each place.
// A typed frame's header: kind, then the 32-bit big-endian payload length.
std::string frame_head(std::uint8_t kind, std::uint32_t length) {
  std::string out(1, static_cast<char>(kind));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(length >> shift));
  return out;
}

TEST(PeerFrames, EndInAHeaderIsQuietEndInAPayloadIsDeliveredLast) {
  const std::string one = frame_head(0x11, 2) + "{}";
  struct Case {
    const char* what;
    std::string stream;
    std::vector<std::string> items;  // payloads, or "error: <text>"
  };
  const Case cases[] = {
      {"clean end", one + one, {"{}", "{}"}},
      {"end inside a header", one + frame_head(0x10, 5).substr(0, 3), {"{}"}},
      {"end inside a payload", one + frame_head(0x10, 5) + "abc", {"{}", "error: early eof"}},
      {"empty payload", frame_head(0x42, 0), {""}},
      {"16 MiB is accepted", frame_head(0x10, 0x1000000), {"error: early eof"}},
      {"above 16 MiB", one + frame_head(0x10, 0x1000001), {"{}", "error: 帧太大"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    vq::test::MemoryStream stream(io.get_executor(), c.stream);
    FrameReader reader = spawn_frame_reader(
        io.get_executor(), [&stream] { return vq::msg::read_tagged_frame(stream); }, nullptr);
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          while (auto item = co_await reader.frames.receive()) {
            if (*item) {
              got.emplace_back((*item)->payload.begin(), (*item)->payload.end());
            } else {
              got.push_back("error: " + item->error().text());
            }
          }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, c.items);
  }
}

// ---- whole gateways ------------------------------------------------------------------------

// The peer's side of one page session, scripted by the test.
struct ScriptedPeer {
  vq::aio::Sender<vq::msg::TaggedFrame> frames;             // what the peer sends
  vq::aio::Receiver<std::string> written;                   // what reached the peer
  std::shared_ptr<vq::net::ChannelSubscription> datagrams;  // the connection's channel 3
};

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
  }

  std::string start(DesktopOpener open, unsigned owner = ::geteuid()) {
    vq::Result<std::string> address =
        start_web_gateway(io_.get_executor(), std::move(open), {"peer", ":5", false, owner});
    EXPECT_TRUE(address) << address.error().text();
    const std::string url = *address;
    const std::size_t port_at = url.find(':', 5) + 1;
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(port_at)));
    token_ = url.substr(url.find('/', port_at) + 1, 32);
    return url;
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Everything the gateway answers before it closes.
  std::string http(const std::string& request) {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    asio::write(s, asio::buffer(request));
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
  }

  websocket::stream<tcp::socket> open_ws() {
    websocket::stream<tcp::socket> ws(client_io_);
    ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    ws.handshake(host(), "/" + token_ + "/ws");
    return ws;
  }

  // An opener whose sessions are accepted by a peer the test scripts; `peers` gets one per
  // session.
  DesktopOpener scripted(std::shared_ptr<vq::aio::Sender<ScriptedPeer>> peers, bool datagrams) {
    return [this, peers,
            datagrams](vq::msg::Req request) -> asio::awaitable<vq::Result<DesktopLink>> {
      auto [frames_tx, frames_rx] = vq::aio::make_channel<vq::msg::TaggedFrame>(16);
      auto [written_tx, written_rx] = vq::aio::make_channel<std::string>(64);
      ScriptedPeer peer{std::move(frames_tx), std::move(written_rx), nullptr};
      auto frames = std::make_shared<vq::aio::Receiver<vq::msg::TaggedFrame>>(std::move(frames_rx));
      auto written = std::make_shared<vq::aio::Sender<std::string>>(std::move(written_tx));
      DesktopLink link;
      link.why = "好";
      link.read = [frames]() -> asio::awaitable<vq::Result<std::optional<vq::msg::TaggedFrame>>> {
        co_return co_await frames->receive();
      };
      link.write = [written](
                       std::uint8_t kind,
                       std::span<const std::uint8_t> payload) -> asio::awaitable<vq::Result<void>> {
        co_await written->send(std::to_string(kind) + ":" +
                               std::string(payload.begin(), payload.end()));
        co_return vq::Result<void>{};
      };
      // The request itself is what reaches the peer first.
      co_await written->send(vq::rec::to_json(request).value());
      if (datagrams) {
        // Every session of the gateway is on the same peer connection.
        peer.datagrams = datagrams_;
        link.subscribe = [this](std::uint32_t sid) {
          return subscribe_sid(router_, io_.get_executor(), sid);
        };
      }
      link.keep = std::make_shared<std::pair<decltype(frames), decltype(written)>>(frames, written);
      peers->try_send(std::move(peer));
      co_return link;
    };
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<vq::net::ChannelSubscription> datagrams_ =
      std::make_shared<vq::net::ChannelSubscription>(io_.get_executor());
  std::shared_ptr<SidRouter> router_ = start_sid_router(io_.get_executor(), datagrams_);
  std::thread thread_;
  asio::io_context client_io_;
  std::uint16_t port_ = 0;
  std::string token_;
};

DesktopOpener refusing(std::string why) {
  return [why](vq::msg::Req) -> asio::awaitable<vq::Result<DesktopLink>> {
    co_return vq::Error::msg(why);
  };
}

TEST_F(Gateway, PlainRequests) {
  const std::string url = start(refusing("x"));
  const std::string page_head = answer_head("200 OK", 27266);
  const std::string missing = answer_head("404 Not Found", 12) + std::string(kNotFoundBody);
  const std::string forbidden =
      answer_head("403 Forbidden", kForbiddenBody.size()) + std::string(kForbiddenBody);
  const std::string query = url.substr(url.find('?'));
  const std::string own = "Host: " + host() + "\r\n";
  struct Case {
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"GET /" + token_ + "/" + query + " HTTP/1.1\r\n" + own + "\r\n",
       page_head + std::string(viewer_page())},
      {"GET /" + token_ + "/deeper/still HTTP/1.1\r\n" + own + "\r\n",
       page_head + std::string(viewer_page())},
      {"GET /favicon.ico HTTP/1.1\r\n" + own + "\r\n", missing},
      {"GET /" + token_ + "/ws?x HTTP/1.1\r\n" + own +
           "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       missing},
      {"GET /" + token_ + "/ HTTP/1.1\r\n" + own + "Upgrade: websocket\r\n\r\n", missing},
      // A head that fills the whole look without a blank line counts as complete.
      {"GET /" + token_ + "/ HTTP/1.1\r\n" + own + std::string(kHeadPeekBytes, 'h'),
       page_head + std::string(viewer_page())},
      // With the token but through another name, or from another site's page.
      {"GET /" + token_ + "/ HTTP/1.1\r\nHost: evil.example\r\n\r\n", forbidden},
      {"GET /" + token_ + "/ws HTTP/1.1\r\n" + own +
           "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nOrigin: http://evil.example\r\n\r\n",
       forbidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    EXPECT_EQ(http(c.request), c.answer);
  }
}

// A client that never sends a byte is dropped at the head's deadline like a slow one.
TEST_F(Gateway, SilentClientIsDropped) {
  start(refusing("x"));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  // Far past the 5 s deadline; a gateway that waits for ever never closes.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 60000), 1);
  char byte = 0;
  EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0);
  ::close(fd);
}

TEST_F(Gateway, SocketsOfAnotherUserGetNothing) {
  start(refusing("x"), ::geteuid() + 1);
  EXPECT_EQ(http("GET /" + token_ + "/ HTTP/1.1\r\nHost: " + host() + "\r\n\r\n"), "");
}

TEST_F(Gateway, RefusedSessionGetsOneCloseFrame) {
  std::string why = "对方不让看：";
  for (int i = 0; i < 60; ++i) why += "很长的理由";
  start(refusing(why));
  websocket::stream<tcp::socket> ws = open_ws();
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(ws.reason().code, 4002);
  EXPECT_EQ(std::string(ws.reason().reason.data(), ws.reason().reason.size()), close_reason(why));
}

struct Message {
  bool text;
  std::string bytes;
};

Message read_message(websocket::stream<tcp::socket>& ws) {
  beast::flat_buffer buffer;
  ws.read(buffer);
  return Message{ws.got_text(), beast::buffers_to_string(buffer.data())};
}

vq::msg::TaggedFrame frame(std::uint8_t kind, std::string payload) {
  return vq::msg::TaggedFrame{kind, Bytes(payload.begin(), payload.end())};
}

Bytes datagram(std::uint32_t sid, std::string_view audio) {
  Bytes out(4 + audio.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(sid >> (24 - 8 * i));
  std::copy(audio.begin(), audio.end(), out.begin() + 4);
  return out;
}

// The session's id, from the sound request as it reached the peer.
std::uint32_t turn_sound_on(websocket::stream<tcp::socket>& ws, ScriptedPeer& peer) {
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"t":"audio","on":true})")));
  const std::string sent = *peer.written.blocking_receive();
  EXPECT_TRUE(sent.starts_with("17:")) << sent;
  const nlohmann::json on = nlohmann::json::parse(sent.substr(3));
  EXPECT_EQ(on.size(), 3u) << on;
  return on.at("sid").get<std::uint32_t>();
}

TEST_F(Gateway, BridgesFramesTextAndDatagramsOfItsOwnSession) {
  auto [peers_tx, peers_rx] = vq::aio::make_channel<ScriptedPeer>(4);
  start(scripted(std::make_shared<vq::aio::Sender<ScriptedPeer>>(std::move(peers_tx)), true));
  websocket::stream<tcp::socket> first = open_ws();
  std::optional<ScriptedPeer> a = peers_rx.blocking_receive();
  websocket::stream<tcp::socket> second = open_ws();
  std::optional<ScriptedPeer> b = peers_rx.blocking_receive();
  ASSERT_TRUE(a && b);
  for (ScriptedPeer* p : {&*a, &*b}) {
    EXPECT_EQ(*p->written.blocking_receive(),
              R"({"svc":"desktop","display":":5","view_only":false,"fps":0,"max_width":0})");
  }
  const std::uint32_t sid_a = turn_sound_on(first, *a);
  const std::uint32_t sid_b = turn_sound_on(second, *b);
  EXPECT_EQ(sid_a % 2, 1u);
  EXPECT_EQ(sid_b % 2, 1u);
  EXPECT_NE(sid_a, sid_b);

  // Binary messages of the page are dropped; text that is not JSON goes as it is.
  first.binary(true);
  first.write(asio::buffer(std::string("ignored")));
  first.text(true);
  first.write(asio::buffer(std::string("{not json")));
  EXPECT_EQ(*a->written.blocking_receive(), "17:{not json");

  a->frames.blocking_send(frame(0x10, std::string("\x01video", 6)));
  a->frames.blocking_send(frame(0x20, "gamepad"));
  a->frames.blocking_send(frame(0x11, "{\"t\":\"config\",\"x\":\"\xff\"}"));
  a->frames.blocking_send(frame(0x12, "Aaudio"));
  const Message video = read_message(first);
  EXPECT_FALSE(video.text);
  EXPECT_EQ(video.bytes, std::string("\x01video", 6));
  const Message config = read_message(first);
  EXPECT_TRUE(config.text);
  EXPECT_EQ(config.bytes, "{\"t\":\"config\",\"x\":\"\xef\xbf\xbd\"}");
  const Message audio = read_message(first);
  EXPECT_FALSE(audio.text);
  EXPECT_EQ(audio.bytes, "Aaudio");

  // Each datagram reaches the session whose id it carries, and only it.
  datagrams_->offer(datagram(sid_b ^ 6, "Astray"));
  datagrams_->offer(datagram(sid_b, "Afor-b"));
  datagrams_->offer(datagram(sid_a, "Afor-a"));
  EXPECT_EQ(read_message(first).bytes, "Afor-a");
  EXPECT_EQ(read_message(second).bytes, "Afor-b");

  // The peer ends its stream: the page's socket drops without a close frame.
  a->frames.reset();
  beast::flat_buffer rest;
  boost::system::error_code ec;
  first.read(rest, ec);
  EXPECT_TRUE(ec);
  EXPECT_NE(ec, websocket::error::closed);

  // The other session still runs.
  b->frames.blocking_send(frame(0x11, "{\"t\":\"pong\"}"));
  EXPECT_EQ(read_message(second).bytes, "{\"t\":\"pong\"}");
}

TEST_F(Gateway, WithoutDatagramsSoundRequestsGoUnchanged) {
  auto [peers_tx, peers_rx] = vq::aio::make_channel<ScriptedPeer>(4);
  start(scripted(std::make_shared<vq::aio::Sender<ScriptedPeer>>(std::move(peers_tx)), false));
  websocket::stream<tcp::socket> ws = open_ws();
  std::optional<ScriptedPeer> peer = peers_rx.blocking_receive();
  ASSERT_TRUE(peer);
  (void)peer->written.blocking_receive();
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"t":"audio","on":true})")));
  EXPECT_EQ(*peer->written.blocking_receive(), R"(17:{"t":"audio","on":true})");
  // The page closes: the peer's side sees its stream end.
  ws.close(websocket::close_code::normal);
  EXPECT_FALSE(peer->written.blocking_receive().has_value());
}

}  // namespace
}  // namespace tolva::web
