// Outgoing requests between two nodes over loopback QUIC: the host admits against its own state,
// the client proves and retries against another; and the control requests that go with them.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_accept.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/auth/auth_exchange.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/daemon/ctl_relay.hpp"
#include "tolva/daemon/ctl_requests.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolva;
using namespace tolva::test;
using vq::net::Node;
using vq::net::PeerConn;

constexpr std::string_view kConnectPassword = "correct horse";
constexpr std::string_view kPingDetails = R"({"kind":"daemon","os":"linux"})";

AuthPolicy password_policy() {
  const Bytes salt(16, 0x5a);
  const Key32 key = derive_password_key(kConnectPassword, salt, kPasswordIters);
  AuthPolicy p;
  p.name = "书房";
  p.password = PwHash{HexBytes{salt}, kPasswordIters, HexBytes{Bytes(key.begin(), key.end())}};
  return p;
}

class AdmitConnectTest : public LoopbackPair {
 protected:
  void SetUp() override {
    client_ = make_node("a");
    host_ = make_node("b");
    host_state_ = make_auth_state(host_dir_.path(), tolva::Config{});
    set_auth_policy(*host_state_, password_policy());
    client_state_ = make_auth_state(client_dir_.path(), tolva::Config{});
    client_ctx_ = std::make_unique<DaemonContext>(client_state_);
    target_ = "127.0.0.1:" + std::to_string(must(host_->endpoint().local_address()).port());
  }

  void TearDown() override { LoopbackPair::TearDown(); }

  std::shared_ptr<Node> make_node(const std::string& name) {
    auto identity = must(vq::net::generate_identity());
    auto sock = must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io_.get_executor(), 0))));
    auto server = must(vq::net::server_config(identity, vq::net::kPeerAlpn, transport_));
    auto endpoint = must(vq::net::Endpoint::make(sock, server));
    endpoints_.push_back(endpoint);
    vq::net::NodeSettings settings;
    settings.name = name;
    settings.data_dir = (name == "a" ? client_dir_ : host_dir_).path() / "node";
    return Node::make(settings, identity, endpoint, sock->state());
  }

  // The host: every connection's streams are admitted; an admitted request gets an echo.
  asio::awaitable<void> serve_host() {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, vq::net::accept_incoming_conns(host_), asio::detached);
    for (;;) {
      std::shared_ptr<PeerConn> conn = co_await host_->conn_queue().pop();
      if (!conn) co_return;
      asio::co_spawn(ex, serve_conn(host_state_, conn), asio::detached);
    }
  }

  static asio::awaitable<void> serve_conn(std::shared_ptr<AuthState> state,
                                          std::shared_ptr<PeerConn> conn) {
    for (;;) {
      vq::Result<vq::net::Stream> s = co_await conn->main().accept_bi();
      if (!s) co_return;
      asio::co_spawn(co_await asio::this_coro::executor, serve_stream(state, conn, std::move(*s)),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve_stream(std::shared_ptr<AuthState> state,
                                            std::shared_ptr<PeerConn> conn,
                                            vq::net::Stream stream) {
    auto req = co_await vq::msg::read_msg<vq::msg::Req>(stream);
    if (!req || !*req) co_return;
    if (std::holds_alternative<vq::msg::req::Auth>(**req)) {
      static_cast<void>(co_await authenticate_incoming(state, stream, conn));
      co_return;
    }
    if (std::holds_alternative<vq::msg::req::Ping>(**req)) {
      const vq::msg::Reply pong{true, std::string(kPingDetails), std::nullopt};
      static_cast<void>(co_await vq::msg::write_msg(stream, pong));
      stream.finish();
      co_return;
    }
    const AdmissionOutcome outcome = co_await admit_peer(state, conn, **req);
    if (const auto* refused = std::get_if<AdmitRefused>(&outcome)) {
      const vq::msg::Reply no{false, refused->why, refused->auth};
      static_cast<void>(co_await vq::msg::write_msg(stream, no));
      stream.finish();
      co_return;
    }
    const vq::msg::Reply yes{true, std::string("回声"), std::string("ignored")};
    static_cast<void>(co_await vq::msg::write_msg(stream, yes));
    std::array<std::uint8_t, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (n > 0) {
        auto [wec, written] = co_await asio::async_write(stream, asio::buffer(buf.data(), n),
                                                         asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
      }
      if (ec || n == 0) break;
    }
    stream.finish();
  }

  // Everything the peer sends until it ends the stream.
  template <class Stream>
  static asio::awaitable<std::string> read_rest(Stream& s) {
    std::string out;
    std::array<char, 4096> buf;
    for (;;) {
      auto [ec, n] =
          co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.append(buf.data(), n);
      if (ec || n == 0) co_return out;
    }
  }

  asio::awaitable<PeerStreamResult> open() {
    co_return co_await open_peer_stream(client_, target_, list_, client_state_,
                                        client_ctx_->peers.conn_notes());
  }

  asio::awaitable<nlohmann::json> answer(ipc::Answer req) {
    co_return co_await answer_request(client_ctx_->peers, req);
  }
  asio::awaitable<nlohmann::json> auth(std::string password) {
    const ipc::Auth req{target_, std::move(password)};
    co_return co_await auth_request(client_ctx_->peers, req, client_);
  }
  asio::awaitable<nlohmann::json> probe(std::string peer) {
    const ipc::Probe req{std::move(peer)};
    co_return co_await probe_request(client_ctx_->peers, req, client_);
  }

  void host_forgets(const std::shared_ptr<PeerConn>& at_client) {
    // The host's entry is the one whose peer is the client; there is only that connection.
    std::lock_guard lock(host_state_->admissions_mutex);
    host_state_->admissions.clear();
    static_cast<void>(at_client);
  }

  vq::test::TempDir client_dir_;
  vq::test::TempDir host_dir_;
  std::shared_ptr<Node> client_;
  std::shared_ptr<Node> host_;
  std::shared_ptr<AuthState> host_state_;
  std::shared_ptr<AuthState> client_state_;
  std::unique_ptr<DaemonContext> client_ctx_;
  std::string target_;
  const vq::msg::Req list_ = vq::msg::Req{vq::msg::req::List{"~"}};
};

TEST_F(AdmitConnectTest, RefusalThenTypedPasswordThenRememberedPasswordRetry) {
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, serve_host(), asio::detached);

    PeerStreamResult first = co_await open();
    const auto* refusal = std::get_if<PeerRefusal>(&first);
    CO_ASSERT(refusal != nullptr);
    EXPECT_EQ(refusal->why, "书房 要密码");
    EXPECT_EQ(refusal->auth, std::optional<std::string>("password"));
    EXPECT_TRUE(refusal->answered);

    const nlohmann::json wrong = {{"ok", false}, {"why", "密码不对"}};
    EXPECT_EQ((co_await auth("wrong")), wrong);
    EXPECT_EQ((co_await auth("中文"))["ok"], false);
    // Full-width forms prove the same password.
    const nlohmann::json proved = {{"ok", true}, {"why", nullptr}};
    EXPECT_EQ((co_await auth("ｃｏｒｒｅｃｔ　ｈｏｒｓｅ")), proved);
    EXPECT_EQ((co_await auth(std::string(kConnectPassword))), proved);

    PeerStreamResult second = co_await open();
    auto* accepted = std::get_if<PeerStream>(&second);
    CO_ASSERT(accepted != nullptr);
    EXPECT_EQ(accepted->note, std::optional<std::string>("回声"));
    std::string payload(20000, 'x');
    auto [payload_ec, payload_n] = co_await asio::async_write(
        accepted->stream, asio::buffer(payload), asio::as_tuple(asio::use_awaitable));
    CO_ASSERT(!payload_ec);
    accepted->stream.finish();
    EXPECT_EQ(co_await read_rest(accepted->stream), payload);

    // The host forgets the connection's admission: the refusal is followed by a proof with the
    // remembered key and the request is sent again on the same connection.
    std::shared_ptr<PeerConn> conn = vq::net::peer_conn(*client_, target_);
    CO_ASSERT(conn != nullptr);
    host_forgets(conn);
    PeerStreamResult third = co_await open();
    EXPECT_TRUE(std::holds_alternative<PeerStream>(third));
    EXPECT_EQ(vq::net::peer_conn(*client_, target_), conn);
    {
      std::lock_guard lock(host_state_->admissions_mutex);
      CO_ASSERT(host_state_->admissions.size() == 1u);
      EXPECT_EQ(host_state_->admissions.begin()->second.bits, kAdmitPassword);
    }

    // A new connection is proved before its first request.
    conn->main().close(0, "again");
    co_await conn->main().closed();
    co_await sleep_for(std::chrono::milliseconds(50));
    PeerStreamResult fourth = co_await open();
    EXPECT_TRUE(std::holds_alternative<PeerStream>(fourth));
    EXPECT_NE(vq::net::peer_conn(*client_, target_), conn);
  });
}

TEST_F(AdmitConnectTest, ProbeReportsDetailsAndClosesItsOwnConnection) {
  run([&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, serve_host(), asio::detached);
    nlohmann::json reply = (co_await probe(target_));
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["online"], true);
    EXPECT_EQ(reply["os"], "linux");
    EXPECT_EQ(reply["kind"], "daemon");
    EXPECT_TRUE(reply["ms"].is_number_unsigned());
    EXPECT_TRUE(reply.contains("name"));
    std::shared_ptr<PeerConn> conn = vq::net::peer_conn(*client_, target_);
    CO_ASSERT(conn != nullptr);
    vq::net::CloseInfo info = co_await conn->main().closed();
    EXPECT_EQ(info.reason, "探测完");

    nlohmann::json off = (co_await probe("127.0.0.1:1"));
    EXPECT_EQ(off["ok"], true);
    EXPECT_EQ(off["online"], false);
    EXPECT_TRUE(off["why"].is_string());
    EXPECT_FALSE(off.contains("ms"));

    const nlohmann::json no_such = {{"ok", false}, {"why", std::string(kNoSuchAsk)}};
    EXPECT_EQ(co_await answer(ipc::Answer{12345, true, false}), no_such);
  });
}

TEST_F(AdmitConnectTest, OpenRelaysBothWaysAndRefusesWithTheHint) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve_host(), asio::detached);

    // Refused: one Reply with the hint, then the end.
    {
      DuplexPair pair = make_duplex(ex, ex);
      const ipc::Open req{target_, list_};
      vq::Result<void> served = co_await serve_open(
          client_, client_state_, client_ctx_->peers.conn_notes(), pair.server, req);
      EXPECT_TRUE(served);
      auto reply = co_await vq::msg::read_msg<vq::msg::Reply>(pair.client);
      CO_ASSERT(reply && *reply);
      EXPECT_FALSE((*reply)->ok);
      EXPECT_EQ((*reply)->auth, std::optional<std::string>("password"));
    }
    EXPECT_EQ(((co_await auth(std::string(kConnectPassword))))["ok"], true);

    DuplexPair pair = make_duplex(ex, ex);
    bool done = false;
    const ipc::Open req{target_, list_};
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          EXPECT_TRUE(co_await serve_open(client_, client_state_, client_ctx_->peers.conn_notes(),
                                          pair.server, req));
          done = true;
        },
        asio::detached);
    auto resp = co_await vq::msg::read_msg<vq::msg::Resp>(pair.client);
    CO_ASSERT(resp && *resp);
    EXPECT_TRUE((*resp)->ok);
    EXPECT_EQ((*resp)->why, std::optional<std::string>("回声"));
    const std::string text(30000, 'y');
    auto [text_ec, text_n] = co_await asio::async_write(pair.client, asio::buffer(text),
                                                        asio::as_tuple(asio::use_awaitable));
    CO_ASSERT(!text_ec);
    // The client's end of stream still lets the peer's remaining bytes through.
    pair.client.shutdown_send();
    EXPECT_EQ(co_await read_rest(pair.client), text);
    for (int i = 0; i < 50 && !done; ++i) co_await sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done);

    DuplexPair local = make_duplex(ex, ex);
    const ipc::Open camera{"local", vq::msg::Req{vq::msg::req::List{"~"}}};
    EXPECT_TRUE(co_await serve_open(client_, client_state_, client_ctx_->peers.conn_notes(),
                                    local.server, camera));
    auto refused = co_await vq::msg::read_msg<vq::msg::Resp>(local.client);
    CO_ASSERT(refused && *refused);
    EXPECT_EQ((*refused)->why,
              std::optional<std::string>(
                  "本机（local）只能开自己的摄像头：Req::Desktop，display 是 camera…"));
  });
}

// A view of the peer's camera, or a meeting, registers the peer as a call partner for exactly the
// relay's life; nothing else does.
TEST_F(AdmitConnectTest, OpenRegistersCallPartnersWhileTheRelayLasts) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve_host(), asio::detached);
    EXPECT_EQ(((co_await auth(std::string(kConnectPassword))))["ok"], true);
    auto sources = std::make_shared<AppSources>();
    auto desktop = [](std::string display) {
      vq::msg::req::Desktop d;
      d.display = std::move(display);
      return vq::msg::Req{std::move(d)};
    };
    const std::pair<vq::msg::Req, bool> cases[] = {
        {desktop("camera"), true},
        {vq::msg::Req{vq::msg::req::Meet{"房间"}}, true},
        {desktop("camera1"), false},
        {desktop(""), false},
        {list_, false},
    };
    for (const auto& [request, registers] : cases) {
      DuplexPair pair = make_duplex(ex, ex);
      bool done = false;
      const ipc::Open req{target_, request};
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            EXPECT_TRUE(co_await serve_open(client_, client_state_, client_ctx_->peers.conn_notes(),
                                            pair.server, req, LocalApp{}, sources));
            done = true;
          },
          asio::detached);
      auto resp = co_await vq::msg::read_msg<vq::msg::Resp>(pair.client);
      CO_ASSERT(resp && *resp && (*resp)->ok);
      EXPECT_EQ(app_source_registered(*sources, target_), registers);
      pair.client.shutdown_send();
      static_cast<void>(co_await read_rest(pair.client));
      for (int i = 0; i < 50 && !done; ++i) co_await sleep_for(std::chrono::milliseconds(20));
      EXPECT_TRUE(done);
      EXPECT_FALSE(app_source_registered(*sources, target_));
    }
  });
}

}  // namespace
