// Deadlines of an endpoint whose loop fell behind its socket: what the peer sent in time counts.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-net/ident.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_lan.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"

// Named: the unity build puts this file beside others with helpers of the same names.
namespace quic_starved {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq::Result;
using vq::net::Connection;
using vq::net::Endpoint;
using vq::net::Stream;
using vq::net::udp;

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// What the server's side saw, written on its thread and read on the test's.
struct Outcome {
  std::mutex mutex;
  bool done = false;
  std::string text;

  void set(std::string t) {
    std::lock_guard lock(mutex);
    text = std::move(t);
    done = true;
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    if (!done) return std::nullopt;
    return text;
  }
};

// A QUIC variable-length integer at `at`; none past the end.
std::optional<std::uint64_t> varint(const std::uint8_t* p, std::size_t n, std::size_t& at) {
  if (at >= n) return std::nullopt;
  const std::size_t len = std::size_t{1} << (p[at] >> 6);
  if (at + len > n) return std::nullopt;
  std::uint64_t v = p[at] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) v = (v << 8) | p[at + i];
  at += len;
  return v;
}

// Whether a datagram holds a Handshake packet among its coalesced long-header packets.
bool holds_handshake(const std::uint8_t* p, std::size_t n) {
  std::size_t at = 0;
  while (at < n && (p[at] & 0x80) != 0) {
    const std::uint8_t type = (p[at] >> 4) & 0x03;
    if (type == 2) return true;
    at += 5;  // first byte, version
    if (at >= n) return false;
    at += 1 + p[at];  // destination ID
    if (at >= n) return false;
    at += 1 + p[at];  // source ID
    if (type == 0) {  // Initial: token
      auto token = varint(p, n, at);
      if (!token) return false;
      at += *token;
    }
    auto length = varint(p, n, at);
    if (!length) return false;
    at += *length;
  }
  return false;
}

// Drops the datagrams with Handshake packets that reach the server while `dropping` is set: a
// client whose Finished is lost on the way, while its 1-RTT packets (short header) arrive.
class LostFinishedSys : public vq::net::UdpSys {
 public:
  std::atomic<bool> dropping{true};
  std::atomic<int> dropped{0};

  ssize_t recvmsg(int fd, msghdr* msg, int flags) override {
    const socklen_t namelen = msg->msg_namelen;
    const std::size_t controllen = msg->msg_controllen;
    for (;;) {
      ssize_t n = UdpSys::recvmsg(fd, msg, flags);
      if (n <= 0 || !dropping) return n;
      const auto* data = static_cast<const std::uint8_t*>(msg->msg_iov[0].iov_base);
      if (!holds_handshake(data, static_cast<std::size_t>(n))) return n;
      ++dropped;
      msg->msg_namelen = namelen;
      msg->msg_controllen = controllen;
    }
  }
};

// The server endpoint runs on a thread of its own, which a test blocks to starve it while the
// client, on the test's thread, goes on sending; the first thing the blocked thread does is to
// fill the server's socket with junk that a reader must get through before the client's packets.
class StarvedServerTest : public ::testing::Test {
 protected:
  void start(std::shared_ptr<vq::net::UdpSys> sys = nullptr) {
    server_id_ = must(vq::net::generate_identity());
    client_id_ = must(vq::net::generate_identity());
    vq::net::VqSocket::Parts parts;
    parts.sys = std::move(sys);
    auto server_sock = must(
        vq::net::VqSocket::make(must(vq::net::bind_udp_v6(server_io_.get_executor(), 0)), parts));
    // Fixed keys, as the daemon has: IDs it no longer knows are answered with resets.
    vq::net::EndpointKeys keys;
    for (std::size_t i = 0; i < keys.reset_key.size(); ++i) {
      keys.reset_key[i] = static_cast<std::uint8_t>(7 * i + 1);
    }
    keys.cid_key = 0x5eed5eed5eed5eedULL;
    server_ = must(Endpoint::make(
        server_sock, must(vq::net::server_config(server_id_, vq::net::kPeerAlpn, transport_)),
        keys));
    server_addr_ =
        udp::endpoint(asio::ip::make_address("127.0.0.1"), must(server_.local_address()).port());
    auto client_sock =
        must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io_.get_executor(), 0))));
    client_ = must(Endpoint::make(client_sock, std::nullopt));
    server_thread_ = std::thread([this] { server_io_.run(); });
  }

  void TearDown() override {
    if (server_) asio::post(server_io_, [ep = server_] { ep.stop(); });
    work_.reset();
    if (server_thread_.joinable()) server_thread_.join();
    io_.restart();
    io_.poll();
  }

  vq::net::ClientConfig client_config() {
    return must(vq::net::client_config(client_id_, vq::net::fingerprint(server_id_.cert_der),
                                       vq::net::kPeerAlpn, transport_));
  }

  // A coroutine on the server's thread.
  void on_server(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(server_io_, std::move(body), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "the server's side threw";
    });
  }

  // Blocks the server's thread for `d`, right after it queued the junk in its own socket.
  void starve_server(std::chrono::milliseconds d) {
    asio::post(server_io_, [this, d] {
      udp::socket junk(server_io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      for (std::size_t i = 0; i < 300; ++i) {
        // Short header, an ID nobody issued: dropped. Each one longer than the one before, so
        // that the kernel cannot coalesce them (GRO): every one takes a read of its own.
        std::vector<std::uint8_t> packet(100 + i, 0x5a);
        packet[0] = 0x40;
        junk.send_to(asio::buffer(packet), server_addr_);
      }
      junk_sent_ = true;
      std::this_thread::sleep_for(d);
    });
  }

  // Waits on the test's thread until `ready` holds (a deadline guards against a hang).
  asio::awaitable<bool> until(std::function<bool()> ready) {
    for (int i = 0; i < 6000 && !ready(); ++i) co_await sleep_for(10ms);
    co_return ready();
  }

  void run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      failure = e;
      done = true;
      client_.stop();
      io_.stop();
    });
    io_.run_for(std::chrono::seconds(90));
    ASSERT_TRUE(done) << "the test body did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  asio::io_context io_;
  asio::io_context server_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ =
      asio::make_work_guard(server_io_);
  std::thread server_thread_;
  vq::net::TransportConfig transport_ = vq::net::peer_transport_config(std::nullopt, std::nullopt);
  vq::net::Identity server_id_;
  vq::net::Identity client_id_;
  Endpoint server_;
  Endpoint client_;
  udp::endpoint server_addr_;
  std::atomic<bool> junk_sent_{false};
  // The server side's progress and what it saw; members, as its coroutine may outlive a body.
  std::atomic<bool> server_ready_{false};
  Outcome seen_;
};

// The client writes while the server's loop is blocked past the idle timeout; its packets wait in
// the server's socket behind junk. The server judges the silence on what had arrived by the
// deadline, reads the client's message and keeps the connection.
TEST_F(StarvedServerTest, IdleDeadlineCountsWhatArrivedInTime) {
  transport_.idle_timeout = 2s;
  start();
  on_server([this]() -> asio::awaitable<void> {
    Result<Connection> in = co_await server_.accept();
    if (!in) {
      seen_.set("accept: " + in.error().text());
      co_return;
    }
    server_ready_ = true;
    Result<Stream> s = co_await in->accept_bi();
    if (!s) {
      seen_.set("stream: " + s.error().text());
      co_return;
    }
    auto body = co_await vq::msg::read_msg_body(*s, 64);
    seen_.set(!body ? "read: " + body.error().text() : body->value_or("(end)"));
  });
  run([this]() -> asio::awaitable<void> {
    Connection out = must(co_await client_.connect(server_addr_, client_config()));
    EXPECT_TRUE(co_await until([this] { return server_ready_.load(); }));
    starve_server(4s);
    EXPECT_TRUE(co_await until([this] { return junk_sent_.load(); }));
    Stream s = must(co_await out.open_bi());
    must(co_await vq::msg::write_msg_body(s, "sent in time"));
    EXPECT_TRUE(co_await until([this] { return seen_.get().has_value(); }));
    EXPECT_EQ(seen_.get().value_or(""), "sent in time");
  });
}

// A Hello written while the server's loop is blocked past the Hello's limit counts when it had
// reached the socket in time; without one the wait still ends.
class StarvedHelloTest : public StarvedServerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StarvedHelloTest, HelloThatArrivedInTimeCounts) {
  const bool send = GetParam();
  start();
  on_server([this]() -> asio::awaitable<void> {
    Result<Connection> in = co_await server_.accept();
    if (!in) {
      seen_.set("accept: " + in.error().text());
      co_return;
    }
    server_ready_ = true;
    auto hello = co_await vq::net::await_hello(*in, 2s);
    seen_.set(hello ? hello->name : "(none)");
  });
  run([this, send]() -> asio::awaitable<void> {
    Connection out = must(co_await client_.connect(server_addr_, client_config()));
    EXPECT_TRUE(co_await until([this] { return server_ready_.load(); }));
    starve_server(3s);
    EXPECT_TRUE(co_await until([this] { return junk_sent_.load(); }));
    if (send) {
      vq::msg::Hello hello;
      hello.t = std::string(vq::msg::hello_marker);
      hello.name = "late reader";
      Stream s = must(co_await out.open_uni());
      must(co_await vq::msg::write_msg(s, hello));
      s.finish();
    }
    EXPECT_TRUE(co_await until([this] { return seen_.get().has_value(); }));
    EXPECT_EQ(seen_.get().value_or(""), send ? "late reader" : "(none)");
  });
}

INSTANTIATE_TEST_SUITE_P(Sent, StarvedHelloTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Hello" : "NoHello"; });

// The client's Finished is lost on the way while its 1-RTT packets arrive: it has finished its
// side and believes itself connected. The server waits past its handshake limit for the Finished
// to come again, instead of dropping a client that would then see only resets.
TEST_F(StarvedServerTest, ClientThatFinishedIsWaitedForPastTheLimit) {
  auto sys = std::make_shared<LostFinishedSys>();
  start(sys);
  on_server([this]() -> asio::awaitable<void> {
    Result<vq::net::Incoming> incoming = co_await server_.accept_incoming();
    if (!incoming) {
      seen_.set("incoming: " + incoming.error().text());
      co_return;
    }
    Result<Connection> in = co_await incoming->accept(2s);
    if (!in) {
      seen_.set("accept: " + in.error().text());
      co_return;
    }
    Result<Stream> s = co_await in->accept_bi();
    if (!s) {
      seen_.set("stream: " + s.error().text());
      co_return;
    }
    auto body = co_await vq::msg::read_msg_body(*s, 64);
    if (body && *body) co_await vq::msg::write_msg_body(*s, **body);
    seen_.set(!body ? "read: " + body.error().text() : body->value_or("(end)"));
    // Held until the client is done: the last handle gone would close it under the echo.
    co_await in->closed();
  });
  run([this, sys]() -> asio::awaitable<void> {
    Connection out = must(co_await client_.connect(server_addr_, client_config()));
    // Past the server's limit with the Finished still lost; then it gets through.
    co_await sleep_for(2500ms);
    EXPECT_GT(sys->dropped.load(), 0);
    sys->dropping = false;
    Stream s = must(co_await out.open_bi());
    must(co_await vq::msg::write_msg_body(s, "finished"));
    auto back = co_await vq::msg::read_msg_body(s, 64);
    EXPECT_TRUE(back && *back == std::optional<std::string>("finished"))
        << (back ? std::string("(end)") : back.error().text());
    EXPECT_TRUE(co_await until([this] { return seen_.get().has_value(); }));
    EXPECT_EQ(seen_.get().value_or(""), "finished");
  });
}

}  // namespace
}  // namespace quic_starved
