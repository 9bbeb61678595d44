// The authentication exchange between two endpoints over loopback QUIC: the accepting side with
// its own state and data directory, the proving side with another.
#include "tolva/auth/auth_exchange.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_accept.hpp"
#include "tolva/auth/auth_lockout.hpp"
#include "tolva/auth/auth_otp.hpp"
#include "tolva/auth/auth_prove.hpp"
#include "tolva/auth/auth_pw.hpp"
#include "tolva/core/authkeys.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/tests/node_fixture.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolva;
using vq::Result;
using vq::net::Connection;
using vq::net::Endpoint;
using vq::net::PeerConn;
using vq::net::Stream;
using vq::net::udp;
using vq::test::must;

void must(Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

constexpr std::string_view kExchangePassword = "correct horse";

std::string error_text(const Result<void>& r) { return r ? std::string("ok") : r.error().text(); }

void exchange_write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A tolva.json with a fixed password made the way the settings command makes it.
void write_host_config(const std::filesystem::path& dir, bool accept_otp, bool with_password) {
  nlohmann::json config = {{"server", "127.0.0.1:9"},
                           {"server_fp", std::string(64, '0')},
                           {"name", "书房"},
                           {"auth", "password"},
                           {"accept_otp", accept_otp}};
  if (with_password) {
    const Bytes salt(16, 0x5a);
    const Key32 key = derive_password_key(kExchangePassword, salt, kPasswordIters);
    config["password"] = {{"salt", to_hex(salt)}, {"iters", kPasswordIters}, {"key", to_hex(key)}};
  }
  exchange_write_text(dir / "tolva.json", config.dump());
}

class AuthExchangeTest : public ::testing::Test {
 protected:
  struct Device {
    vq::net::Identity id;
    std::string fp;
    Endpoint ep;
    udp::endpoint addr;
  };

  // Both ends of one connection, each with the handle its own daemon would hold.
  struct Link {
    std::shared_ptr<PeerConn> at_client;  // the client's handle of the host
    std::shared_ptr<PeerConn> at_host;    // the host's handle of the client
  };

  Device make_device() {
    Device d;
    d.id = must(vq::net::generate_identity());
    d.fp = vq::net::fingerprint(d.id.cert_der);
    auto sock = must(vq::net::VqSocket::make(must(vq::net::bind_udp_v6(io_.get_executor(), 0)),
                                             vq::net::VqSocket::Parts{}));
    auto server = must(vq::net::server_config(d.id, vq::net::kPeerAlpn, transport_));
    d.ep = must(Endpoint::make(sock, server));
    d.addr = udp::endpoint(asio::ip::make_address("127.0.0.1"), must(d.ep.local_address()).port());
    endpoints_.push_back(d.ep);
    return d;
  }

  void SetUp() override {
    host_ = make_device();
    client_ = make_device();
    write_host_config(host_dir_.path(), /*accept_otp=*/true, /*with_password=*/true);
    host_state_ = make_auth_state(host_dir_.path(), tolva::Config{});
    host_state_->now = [this] { return now_; };
    client_state_ = make_auth_state(client_dir_.path(), tolva::Config{});
  }

  void TearDown() override {
    endpoints_.clear();
    io_.restart();
    io_.poll();
  }

  // A new connection from the client to the host; the host serves every `auth` stream on it.
  asio::awaitable<Link> connect() { co_return co_await connect_from(client_); }

  asio::awaitable<Link> connect_from(Device& from) {
    auto config = must(vq::net::client_config(from.id, host_.fp, vq::net::kPeerAlpn, transport_));
    Connection out = must(co_await from.ep.connect(host_.addr, config));
    Connection in = must(co_await host_.ep.accept());
    Link link;
    link.at_client = std::make_shared<PeerConn>(
        vq::msg::PeerInfo{"100000001", "书房", host_.fp, {}}, std::nullopt, out, 0, true);
    link.at_host = std::make_shared<PeerConn>(vq::msg::PeerInfo{"200000002", "笔记本", from.fp, {}},
                                              std::nullopt, in, 0, false);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, serve(host_state_, link.at_host), asio::detached);
    co_return link;
  }

  static asio::awaitable<void> serve(std::shared_ptr<AuthState> state,
                                     std::shared_ptr<PeerConn> peer) {
    for (;;) {
      Result<Stream> s = co_await peer->main().accept_bi();
      if (!s) co_return;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [state, peer, st = std::move(*s)]() mutable -> asio::awaitable<void> {
            auto req = co_await vq::msg::read_msg<vq::msg::Req>(st);
            if (!req || !*req || !std::holds_alternative<vq::msg::req::Auth>(**req)) co_return;
            Result<void> r = co_await authenticate_incoming(state, st, peer);
            static_cast<void>(r);
          },
          asio::detached);
    }
  }

  asio::awaitable<Result<void>> prove(const Link& link, std::optional<std::string> password) {
    co_return co_await prove_password(client_state_, client_.fp, link.at_client,
                                      std::move(password));
  }

  void run(std::function<asio::awaitable<void>()> body) {
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  asio::io_context io_;
  vq::net::TransportConfig transport_ = vq::net::peer_transport_config(std::nullopt, std::nullopt);
  std::vector<Endpoint> endpoints_;
  Device host_;
  Device client_;
  vq::test::TempDir host_dir_;
  vq::test::TempDir client_dir_;
  std::shared_ptr<AuthState> host_state_;
  std::shared_ptr<AuthState> client_state_;
  AuthClock::time_point now_ = AuthClock::now();
};

TEST_F(AuthExchangeTest, FixedPasswordLockOutAndRememberedKey) {
  run([&]() -> asio::awaitable<void> {
    Link link = co_await connect();
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))), "ok");
    EXPECT_EQ(conn_admit_bits(*host_state_, link.at_host->main()), kAdmitPassword);
    EXPECT_TRUE(is_watched_conn(*client_state_, link.at_client->main()));
    EXPECT_EQ(admission_methods(*host_state_, *link.at_host), std::vector<std::string>{"password"});

    for (int i = 0; i < 5; ++i) {
      if (i > 0) now_ += std::chrono::seconds(1);
      EXPECT_EQ(error_text(co_await prove(link, std::string("wrong"))), "密码不对") << i;
    }
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))),
              "密码错的次数太多，过一分钟再试");
    // Another connection of the same device is the same identity.
    Link second = co_await connect();
    EXPECT_EQ(error_text(co_await prove(second, std::string(kExchangePassword))),
              "密码错的次数太多，过一分钟再试");

    now_ += std::chrono::seconds(59);
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))),
              "密码错的次数太多，过一分钟再试")
        << "59 s after the fifth failure";
    now_ += std::chrono::seconds(1);
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))), "ok");

    std::optional<ClientKey> kept = remembered_key_for(client_state_.get(), "100000001");
    CO_ASSERT(kept.has_value());
    EXPECT_EQ(kept->iters, 100000u);
    EXPECT_EQ(to_hex(kept->key).size(), 64u);
    EXPECT_EQ(load_client_keys(client_dir_.path()).at("100000001"), *kept);

    // Later proofs need no typed password.
    Link third = co_await connect();
    EXPECT_EQ(error_text(co_await prove(third, std::nullopt)), "ok");
    EXPECT_EQ(conn_admit_bits(*host_state_, third.at_host->main()), kAdmitPassword);
  });
}

TEST_F(AuthExchangeTest, TemporaryPasswordProvesOnceAndIsNotRemembered) {
  run([&]() -> asio::awaitable<void> {
    Link link = co_await connect();
    const std::string otp = current_otp(*host_state_);
    CO_ASSERT(otp.size() == 6);
    EXPECT_EQ(error_text(co_await prove(link, otp)), "ok");
    EXPECT_EQ(conn_admit_bits(*host_state_, link.at_host->main()), kAdmitOtp);
    EXPECT_NE(current_otp(*host_state_), otp);
    EXPECT_FALSE(remembered_key_for(client_state_.get(), "100000001").has_value());
    EXPECT_EQ(error_text(co_await prove(link, otp)), "密码不对");
    // Methods add up on one connection.
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))), "ok");
    EXPECT_EQ(conn_admit_bits(*host_state_, link.at_host->main()), kAdmitOtp | kAdmitPassword);
    EXPECT_EQ(admission_methods(*host_state_, *link.at_host),
              (std::vector<std::string>{"password", "otp"}));
  });
}

TEST_F(AuthExchangeTest, KeyPairListedInAuthorizedKeysProves) {
  must(generate_device_key(client_dir_.path(), "笔记本", "200000002"));
  const KeyPair own = *load_private_key(client_dir_.path());
  vq::test::TempDir stranger_dir;
  must(generate_device_key(stranger_dir.path(), "外人", ""));
  auto stranger = make_auth_state(stranger_dir.path(), tolva::Config{});
  exchange_write_text(host_dir_.path() / "authorized_keys",
                      "# trusted\n" + key_pair_line(own, "笔记本", "200000002") + "\n");
  run([&]() -> asio::awaitable<void> {
    Link link = co_await connect();
    EXPECT_EQ(error_text(co_await prove_key(client_state_, client_.fp, link.at_client)), "ok");
    EXPECT_EQ(conn_admit_bits(*host_state_, link.at_host->main()), kAdmitKey);
    EXPECT_EQ(admission_methods(*host_state_, *link.at_host), std::vector<std::string>{"key"});
    EXPECT_TRUE(conn_key_authorized(*host_state_, *link.at_host));
    EXPECT_EQ(error_text(co_await prove_key(client_state_, client_.fp, link.at_client)),
              "这条连接上试过了");

    Link other = co_await connect();
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(error_text(co_await prove_key(stranger, client_.fp, other.at_client)),
                "这把密钥本机不认（不在 authorized_keys 里）");
      std::lock_guard lock(stranger->key_tried_mutex);
      stranger->key_tried.clear();
    }
    // Refused keys count no failures: the password still works.
    EXPECT_EQ(error_text(co_await prove(other, std::string(kExchangePassword))), "ok");
  });
}

TEST_F(AuthExchangeTest, ProofsAreBoundToTheirConnection) {
  run([&]() -> asio::awaitable<void> {
    Link a = co_await connect();
    Link b = co_await connect();
    const Key32 ea = must(auth_exporter(a.at_client->main()));
    EXPECT_EQ(ea, must(auth_exporter(a.at_host->main()))) << "both ends agree";
    EXPECT_NE(ea, must(auth_exporter(b.at_client->main())));

    // A proof made on connection a, with a's challenge, sent on connection b for b's challenge
    // with the same nonce: it still fails, because the exporter differs.
    const Bytes salt(16, 0x5a);
    const Key32 key = derive_password_key(kExchangePassword, salt, kPasswordIters);
    Stream s = must(co_await b.at_client->main().open_bi());
    const vq::msg::Req request = vq::msg::req::Auth{};
    must(co_await vq::msg::write_msg(s, request));
    auto first = must(co_await vq::msg::read_msg<vq::msg::Reply>(s));
    auto challenge = must(co_await vq::msg::read_msg<vq::msg::Challenge>(s));
    CO_ASSERT(first && first->ok && challenge);
    const Bytes nonce = must(decode_hex(challenge->nonce));
    const vq::msg::Proof replayed{to_hex(password_mac(key, client_.fp, nonce, ea)), std::nullopt,
                                  std::nullopt};
    must(co_await vq::msg::write_msg(s, replayed));
    s.finish();
    auto last = must(co_await vq::msg::read_msg<vq::msg::Reply>(s));
    CO_ASSERT(last.has_value());
    EXPECT_FALSE(last->ok);
    EXPECT_EQ(last->why, "密码不对");
    EXPECT_EQ(conn_admit_bits(*host_state_, b.at_host->main()), 0);
  });
}

TEST_F(AuthExchangeTest, RefusalsBeforeTheChallenge) {
  write_host_config(host_dir_.path(), /*accept_otp=*/false, /*with_password=*/false);
  set_auth_policy(*host_state_, parse_auth_settings(read_config_json(host_dir_.path())));
  run([&]() -> asio::awaitable<void> {
    Link link = co_await connect();
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))), "书房 没开密码");
    Result<void> no_key = co_await prove(link, std::nullopt);
    EXPECT_EQ(error_text(no_key), "书房 没开密码");

    // No state on the host at all.
    std::shared_ptr<AuthState> kept = std::exchange(host_state_, nullptr);
    Link bare = co_await connect();
    EXPECT_EQ(error_text(co_await prove(bare, std::string(kExchangePassword))), "后台还没起来");
    host_state_ = kept;
  });
}

TEST_F(AuthExchangeTest, ClosedConnectionsLeaveNoEntries) {
  run([&]() -> asio::awaitable<void> {
    Link link = co_await connect();
    EXPECT_EQ(error_text(co_await prove(link, std::string(kExchangePassword))), "ok");
    link.at_client->main().close(0, "bye");
    asio::steady_timer t(co_await asio::this_coro::executor);
    // Clean-up runs when each side has seen the close.
    for (int i = 0; i < 200 && (conn_admit_bits(*host_state_, link.at_host->main()) != 0 ||
                                is_watched_conn(*client_state_, link.at_client->main()));
         ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(conn_admit_bits(*host_state_, link.at_host->main()), 0);
    EXPECT_FALSE(is_watched_conn(*client_state_, link.at_client->main()));
    std::lock_guard lock(client_state_->pw_proved_mutex);
    EXPECT_TRUE(client_state_->pw_proved.empty());
  });
}

// A guesser's whole exchange with a made-up proof, without deriving anything: the host's answer.
asio::awaitable<std::string> send_made_up_proof(Connection conn) {
  Stream s = must(co_await conn.open_bi());
  const vq::msg::Req request = vq::msg::req::Auth{};
  must(co_await vq::msg::write_msg(s, request));
  auto first = must(co_await vq::msg::read_msg<vq::msg::Reply>(s));
  if (!first || !first->ok) co_return first ? first->why.value_or("") : "no reply";
  must(co_await vq::msg::read_msg<vq::msg::Challenge>(s));
  const vq::msg::Proof guess{std::string(64, '0'), std::nullopt, std::nullopt};
  must(co_await vq::msg::write_msg(s, guess));
  s.finish();
  auto last = must(co_await vq::msg::read_msg<vq::msg::Reply>(s));
  co_return last ? last->why.value_or("ok") : "no reply";
}

TEST_F(AuthExchangeTest, FortyGuessersWithFreshCertificatesDoNotHoldUpARememberedPassword) {
  write_host_config(host_dir_.path(), /*accept_otp=*/false, /*with_password=*/true);
  set_auth_policy(*host_state_, parse_auth_settings(read_config_json(host_dir_.path())));
  // The host's peer memory holds the client; the guessers are as new as their certificates.
  host_state_->remembered_device = [fp = client_.fp](const std::string& key) { return key == fp; };
  std::vector<Device> guessers;
  for (int i = 0; i < 40; ++i) guessers.push_back(make_device());
  std::size_t answered = 0;
  run([&]() -> asio::awaitable<void> {
    Link first = co_await connect();
    EXPECT_EQ(error_text(co_await prove(first, std::string(kExchangePassword))), "ok");

    // All from this one address, at once; the clock stands still, so no budget frees up.
    auto ex = co_await asio::this_coro::executor;
    for (Device& g : guessers) {
      asio::co_spawn(
          ex,
          [&]() -> asio::awaitable<void> {
            Link l = co_await connect_from(g);
            EXPECT_EQ(co_await send_made_up_proof(l.at_client->main()), "密码不对");
            ++answered;
          },
          asio::detached);
    }
    asio::steady_timer t(ex);
    while (answered < kAddrGuessBudget) {
      t.expires_after(std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    }

    // The remembered password logs in while the guessers wait for their turn.
    Link again = co_await connect();
    EXPECT_EQ(error_text(co_await prove(again, std::nullopt)), "ok");
    EXPECT_EQ(conn_admit_bits(*host_state_, again.at_host->main()), kAdmitPassword);
    // One address had its share only: the rest of the shared budget is left to others.
    EXPECT_EQ(answered, kAddrGuessBudget);
    std::lock_guard lock(host_state_->guesses_mutex);
    EXPECT_EQ(host_state_->guesses.failures.size() + host_state_->guesses.in_flight,
              kAddrGuessBudget);
  });
}

// A host that sends a challenge of its choosing and reports whether a proof came back.
class FakeHostTest : public AuthExchangeTest {};

TEST_F(FakeHostTest, IterationCountOutsideTheBoundsIsRefusedBeforeAnyDerivation) {
  struct Case {
    std::uint32_t iters;
    std::string want;  // the prover's outcome
    bool proof_sent;
  };
  const std::vector<Case> cases = {
      {0, "对方要的迭代次数不对：0", false},
      {5'000'001, "对方要的迭代次数不对：5000001", false},
      // An impostor at a dialled address asking for a cheap derivation gets no proof to test
      // password guesses against offline.
      {1, "对方要的迭代次数不对：1", false},
      {9'999, "对方要的迭代次数不对：9999", false},
      {10'000, "ok", true},
      {5'000'000, "ok", true},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      auto config =
          must(vq::net::client_config(client_.id, host_.fp, vq::net::kPeerAlpn, transport_));
      Connection out = must(co_await client_.ep.connect(host_.addr, config));
      Connection in = must(co_await host_.ep.accept());
      auto at_client = std::make_shared<PeerConn>(
          vq::msg::PeerInfo{"100000001", "书房", host_.fp, {}}, std::nullopt, out, 0, true);
      bool proof_seen = false;
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(
          ex,
          [&, in, iters = c.iters]() -> asio::awaitable<void> {
            Stream s = must(co_await in.accept_bi());
            must(co_await vq::msg::read_msg<vq::msg::Req>(s));
            const vq::msg::Reply ok{true, std::nullopt, std::nullopt};
            must(co_await vq::msg::write_msg(s, ok));
            const vq::msg::Challenge challenge{"00", iters, std::string(64, 'a')};
            must(co_await vq::msg::write_msg(s, challenge));
            auto proof = must(co_await vq::msg::read_msg<vq::msg::Proof>(s));
            proof_seen = proof.has_value();
            must(co_await vq::msg::write_msg(s, ok));
            s.finish();
          },
          asio::detached);
      // The remembered key skips the derivation, so 5,000,000 iterations cost nothing here.
      {
        std::lock_guard lock(client_state_->client_keys_mutex);
        client_state_->client_keys["100000001"] = ClientKey{"00", c.iters, Bytes(32, 7)};
      }
      Result<void> r = co_await prove_password(client_state_, client_.fp, at_client, std::nullopt);
      EXPECT_EQ(error_text(r), c.want) << c.iters;
      asio::steady_timer t(ex, std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
      EXPECT_EQ(proof_seen, c.proof_sent) << c.iters;
      out.close(0, "done");
    }
  });
}

}  // namespace
