// The rendezvous session against a small in-process server: hello, welcome, answers to dial
// requests, the end of a session, and the messages of a welcomed session.
#include "vq-net/node_rendezvous.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;

using vq::test::must;

void must_ok(vq::Result<void> r) {
  if (!r) throw std::runtime_error(r.error().text());
}

TEST(RendezvousPause, DoublesToTenSeconds) {
  std::vector<long> pauses;
  std::chrono::milliseconds p(1000);
  for (int i = 0; i < 6; ++i) {
    pauses.push_back(static_cast<long>(p.count()));
    p = next_pause(p);
  }
  EXPECT_EQ(pauses, (std::vector<long>{1000, 2000, 4000, 8000, 10000, 10000}));
}

TEST(RendezvousHello, AdvertisedFirstNoDuplicatesAtMostSixteen) {
  const auto ep = [](const char* ip, std::uint16_t port) {
    return udp::endpoint(asio::ip::make_address(ip), port);
  };
  std::vector<udp::endpoint> local;
  for (int i = 0; i < 20; ++i) local.push_back(ep(("10.0.0." + std::to_string(i)).c_str(), 7));
  const auto addrs = hello_addrs({ep("::ffff:198.51.100.7", 9), ep("10.0.0.3", 7)}, local);
  ASSERT_EQ(addrs.size(), 16u);
  EXPECT_EQ(addrs[0], "198.51.100.7:9");
  EXPECT_EQ(addrs[1], "10.0.0.3:7");
  EXPECT_EQ(addrs[2], "10.0.0.0:7");
  EXPECT_EQ(std::count(addrs.begin(), addrs.end(), "10.0.0.3:7"), 1);
}

class RendezvousTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_id_ = must(generate_identity());
    auto sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0))));
    server_ = must(Endpoint::make(
        sock, must(server_config(server_id_, "tolva-dir/1", server_transport_config()))));
    dir_ = vq::test::fresh_test_dir("rdv-");
    auto node_sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0))));
    auto endpoint = must(Endpoint::make(node_sock, std::nullopt));
    NodeSettings settings;
    settings.data_dir = dir_;
    settings.name = "tester";
    settings.server_fp = fingerprint(server_id_.cert_der);
    settings.server_addr =
        udp::endpoint(asio::ip::make_address("127.0.0.1"), must(server_.local_address()).port());
    settings.server_link_tick = link_tick_;
    node_ = Node::make(settings, must(generate_identity()), endpoint, node_sock->state());
    node_->set_server_dialer(rendezvous_dialer());
    endpoints_ = {server_, endpoint};
  }

  void run(std::function<asio::awaitable<void>()> body) {
    asio::co_spawn(io_, server_session(node_), asio::detached);
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  // Polls until the condition holds (at most 5 s).
  asio::awaitable<bool> until(std::function<bool()> cond) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
      if (cond()) co_return true;
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return cond();
  }

  std::chrono::milliseconds link_tick_{2000};
  asio::io_context io_;
  Identity server_id_;
  Endpoint server_;
  std::filesystem::path dir_;
  std::shared_ptr<Node> node_;
  std::vector<Endpoint> endpoints_;
};

TEST_F(RendezvousTest, WelcomeAnswersAndTheEndOfTheSession) {
  run([&]() -> asio::awaitable<void> {
    Connection conn = must(co_await server_.accept());
    Stream stream = must(co_await conn.accept_bi());
    auto hello = must(co_await vq::msg::read_msg<vq::msg::Up>(stream));
    EXPECT_TRUE(hello);
    if (!hello) co_return;
    const auto& h = std::get<vq::msg::up::Hello>(*hello);
    EXPECT_FALSE(h.want_id);
    EXPECT_EQ(h.name, "tester");
    EXPECT_EQ(h.ver, "1.0.28");
    EXPECT_EQ(h.caps, (std::vector<std::string>{"relay2", "latest"}));

    vq::msg::Down welcome = vq::msg::down::Welcome{"123456789", "198.51.100.7:4000"};
    must_ok(co_await vq::msg::write_msg(stream, welcome));
    EXPECT_TRUE(co_await until([&] { return node_->server_tx() != nullptr; }));
    EXPECT_EQ(node_->my_id(), "123456789");
    std::ifstream id_file(dir_ / "id");
    std::string saved;
    std::getline(id_file, saved);
    EXPECT_EQ(saved, "123456789");
    EXPECT_EQ(node_->status_snapshot().server.seen, "198.51.100.7:4000");

    // A dial request goes up the channel; its answer comes back into its slot.
    auto slot = std::make_shared<DialSlot>(co_await asio::this_coro::executor);
    node_->add_pending_dial(7, slot);
    vq::msg::Up dial = vq::msg::up::Dial{"42", 7};
    EXPECT_TRUE(co_await node_->server_tx()->send(dial));
    auto up = must(co_await vq::msg::read_msg<vq::msg::Up>(stream));
    EXPECT_TRUE(up && std::holds_alternative<vq::msg::up::Dial>(*up));
    vq::msg::Down refused = vq::msg::down::DialErr{7, "不在线"};
    must_ok(co_await vq::msg::write_msg(stream, refused));
    auto answer = co_await slot->wait();
    EXPECT_EQ(std::get<std::string>(answer), "不在线");

    // The connect routine's dial through the server: a refusal names the target.
    auto ex = co_await asio::this_coro::executor;
    std::optional<vq::Result<std::shared_ptr<PeerConn>>> dialled;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> { dialled = co_await connect_peer(*node_, "987654321"); },
        asio::detached);
    auto asked = must(co_await vq::msg::read_msg<vq::msg::Up>(stream));
    const auto* ask = asked ? std::get_if<vq::msg::up::Dial>(&*asked) : nullptr;
    EXPECT_TRUE(ask && ask->to == "987654321");
    if (ask) {
      vq::msg::Down no = vq::msg::down::DialErr{ask->req, "不在线"};
      must_ok(co_await vq::msg::write_msg(stream, no));
    }
    EXPECT_TRUE(co_await until([&] { return dialled.has_value(); }));
    if (dialled) {
      EXPECT_FALSE(*dialled);
      if (!*dialled) {
        EXPECT_EQ(dialled->error().text(), "连不上 987654321：不在线");
      }
    }

    // Messages of the session: latest reaches the subscribers once per new text, incoming is
    // announced for 30 s.
    LatestVersionRx latest = node_->subscribe_latest_version();
    vq::msg::Down newest = vq::msg::down::Latest{"1.0.29"};
    must_ok(co_await vq::msg::write_msg(stream, newest));
    must_ok(co_await vq::msg::write_msg(stream, newest));
    EXPECT_TRUE(co_await latest.changed());
    EXPECT_EQ(latest.read(), "1.0.29");
    vq::msg::down::Incoming incoming;
    incoming.from = vq::msg::PeerInfo{"555", "caller", std::string(64, 'e'), {}};
    incoming.session = 9;
    vq::msg::Down announce = incoming;
    must_ok(co_await vq::msg::write_msg(stream, announce));
    EXPECT_TRUE(co_await until([&] { return node_->incoming(9).has_value(); }));
    EXPECT_TRUE(node_->socket_state()->routes().contains_route(9));
    EXPECT_EQ(node_->memory().known("555")->name, "caller");
    EXPECT_EQ(take_incoming(*node_, 9)->from.id, "555");
    EXPECT_FALSE(take_incoming(*node_, 9));
    {
      // Both Latest messages came before Incoming: the repeated text woke nobody.
      using namespace vq::aio::race_operators;
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      auto first = co_await (latest.changed() || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(first.index(), 1u);
    }

    // Past the session's 2 s link tick, a message queued without waiting still goes up.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(2300));
    co_await pause.async_wait(asio::use_awaitable);
    vq::msg::Up addrs = vq::msg::up::Addrs{{"192.0.2.1:5"}};
    EXPECT_TRUE(node_->server_tx()->try_send(addrs));
    auto queued = must(co_await vq::msg::read_msg<vq::msg::Up>(stream));
    EXPECT_TRUE(queued && std::holds_alternative<vq::msg::up::Addrs>(*queued));

    // A clean end of the stream ends the session without an error; waiting dials fail.
    auto waiting = std::make_shared<DialSlot>(co_await asio::this_coro::executor);
    node_->add_pending_dial(8, waiting);
    stream.finish();
    EXPECT_EQ(std::get<std::string>(co_await waiting->wait()), "服务器连接断了");
    EXPECT_TRUE(co_await until([&] { return !node_->status_snapshot().server.connected; }));
    EXPECT_FALSE(node_->status_snapshot().server.error);
    EXPECT_EQ(node_->server_tx(), nullptr);
    EXPECT_EQ(node_->my_id(), "123456789");  // kept until the next welcome
  });
}

TEST_F(RendezvousTest, AFirstAnswerOtherThanWelcomeEndsTheAttempt) {
  run([&]() -> asio::awaitable<void> {
    Connection conn = must(co_await server_.accept());
    Stream stream = must(co_await conn.accept_bi());
    must(co_await vq::msg::read_msg<vq::msg::Up>(stream));
    vq::msg::Down seen = vq::msg::down::Seen{"1.2.3.4:5"};
    must_ok(co_await vq::msg::write_msg(stream, seen));
    EXPECT_TRUE(co_await until([&] { return node_->status_snapshot().server.error.has_value(); }));
    EXPECT_EQ(node_->status_snapshot().server.error, R"(服务器先回了 Seen { seen: "1.2.3.4:5" })");
    EXPECT_FALSE(node_->status_snapshot().server.connected);
  });
}

class RendezvousTickTest : public RendezvousTest {
 protected:
  void SetUp() override {
    link_tick_ = std::chrono::milliseconds(1);
    RendezvousTest::SetUp();
  }
};

// The server answers a dial at every tick of the session's link timer, 1,000 times: a frame
// that arrives in the turn of the tick is handled all the same, so every dial gets its answer.
TEST_F(RendezvousTickTest, FramesThatComeWithTheTickAreNotLost) {
  constexpr std::uint64_t kFrames = 1000;
  run([&]() -> asio::awaitable<void> {
    Connection conn = must(co_await server_.accept());
    Stream stream = must(co_await conn.accept_bi());
    must(co_await vq::msg::read_msg<vq::msg::Up>(stream));
    vq::msg::Down welcome = vq::msg::down::Welcome{"123456789", "198.51.100.7:4000"};
    must_ok(co_await vq::msg::write_msg(stream, welcome));
    EXPECT_TRUE(co_await until([&] { return node_->server_tx() != nullptr; }));
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<DialSlot> last;
    for (std::uint64_t req = 0; req <= kFrames; ++req) {
      auto slot = std::make_shared<DialSlot>(ex);
      node_->add_pending_dial(req, slot);
      last = slot;
    }
    asio::steady_timer tick(ex);
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t req = 0; req < kFrames; ++req) {
      next += link_tick_;
      tick.expires_at(next);
      co_await tick.async_wait(asio::use_awaitable);
      vq::msg::Down answer = vq::msg::down::DialErr{req, "不在线"};
      must_ok(co_await vq::msg::write_msg(stream, answer));
    }
    // Frames are handled in order: once the last one is, every earlier one was or never will be.
    vq::msg::Down end = vq::msg::down::DialErr{kFrames, "完"};
    must_ok(co_await vq::msg::write_msg(stream, end));
    EXPECT_EQ(std::get<std::string>(co_await last->wait()), "完");
    std::vector<std::uint64_t> lost;
    for (std::uint64_t req = 0; req < kFrames; ++req) {
      if (node_->take_pending_dial(req)) lost.push_back(req);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << kFrames << " answers lost";
  });
}

}  // namespace
