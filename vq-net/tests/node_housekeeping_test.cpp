// The housekeeping ticker: its duties on the first tick, and what a change of
// the candidates sends to the rendezvous session and address discovery.
#include "vq-net/node_housekeeping.hpp"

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

#include "vq-net/lan.hpp"
#include "vq-net/node.hpp"
#include "vq-net/stun.hpp"
#include "vq-net/tests/node_fixture.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::net;
namespace msg = vq::msg;
using namespace std::chrono_literals;
using vq::test::must;

udp::endpoint house_ep(const std::string& ip, std::uint16_t port) {
  return udp::endpoint(asio::ip::make_address(ip), port);
}

class HousekeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sock = must(VqSocket::make(must(bind_udp_v6(io_.get_executor(), 0))));
    auto endpoint = must(Endpoint::make(sock, std::nullopt));
    endpoints_ = {endpoint};
    NodeSettings settings;
    settings.data_dir = vq::test::fresh_test_dir("housekeeping-");
    settings.advertise = {house_ep("198.51.100.7", 5000)};
    node_ = Node::make(settings, must(generate_identity()), endpoint, sock->state());
  }

  void run(std::function<asio::awaitable<void>()> body) {
    io_.restart();
    vq::test::run_test_body(io_, endpoints_, std::move(body));
  }

  // A STUN answer that makes 203.0.113.5:`port` a mapped address of the node.
  void observe(std::uint16_t port) {
    const udp::endpoint server = house_ep("192.0.2.1", 3478);
    const auto id = parse_binding_request(stun_request(node_->nat(), "server", server));
    ASSERT_TRUE(id);
    ASSERT_TRUE(handle_stun_response(node_->nat(), server,
                                     binding_success_bytes(*id, house_ep("203.0.113.5", port))));
  }

  // Whether the address-change signal is pending; takes it.
  static asio::awaitable<bool> woken(Node& node) {
    co_return co_await node.address_change().wait(0ms);
  }

  // The messages queued on `tx`: received until the channel stays empty for 50
  // ms, then the channel is closed. (A receive is never cancelled: a cancelled
  // receive leaves Asio 1.81's buffered channel refusing try_send.)
  static asio::awaitable<std::vector<msg::Up>> drain(std::shared_ptr<UpChannel> tx) {
    auto ex = co_await asio::this_coro::executor;
    auto out = std::make_shared<std::vector<msg::Up>>();
    asio::co_spawn(
        ex,
        [tx, out]() -> asio::awaitable<void> {
          while (auto up = co_await tx->receive()) out->push_back(std::move(*up));
        },
        asio::detached);
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    tx->close();
    co_return *out;
  }

  asio::io_context io_;
  std::vector<Endpoint> endpoints_;
  std::shared_ptr<Node> node_;
};

TEST_F(HousekeepingTest, FirstTickRunsEveryDutyAtOnce) {
  const Instant now = Clock::now();
  node_->add_incoming(1, IncomingSession{msg::PeerInfo{"111", "old", "", {}}, now - 31s});
  node_->add_incoming(2, IncomingSession{msg::PeerInfo{"222", "new", "", {}}, now});
  auto lan = std::make_shared<LanTable>();
  lan->note(LanEntry{"333", "lan-peer", std::string(64, 'c'), "aa:bb:cc:dd:ee:ff",
                     house_ep("::ffff:192.168.1.9", 31150), now});
  node_->set_lan(lan);
  bool woke = false;
  run([&]() -> asio::awaitable<void> {
    // A period far longer than the test: only the first tick can run.
    asio::co_spawn(co_await asio::this_coro::executor, node_housekeeping(node_, 1h),
                   asio::detached);
    woke = co_await node_->address_change().wait(5s);
  });
  EXPECT_TRUE(woke);  // the candidates went from nothing to a list
  EXPECT_FALSE(node_->incoming(1));
  EXPECT_TRUE(node_->incoming(2));
  const auto mac = node_->memory().mac_entry("333");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac->macs, std::vector<std::string>{"aa:bb:cc:dd:ee:ff"});
  EXPECT_EQ(mac->ip, "192.168.1.9");
  const auto list = node_->candidates().list();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front(), house_ep("198.51.100.7", 5000));
}

TEST_F(HousekeepingTest, ChangedCandidatesAreReported) {
  enum class Session { none, running, full };
  struct Case {
    std::string what;
    Session session;
    bool change;
    bool want_wake;
    bool want_addrs;
  };
  const Case cases[] = {
      {"change, session up", Session::running, true, true, true},
      {"no change, session up", Session::running, false, false, false},
      {"change, no session", Session::none, true, true, false},
      {"change, channel full", Session::full, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::shared_ptr<UpChannel> tx;
    if (c.session != Session::none) {
      tx = std::make_shared<UpChannel>(io_.get_executor());
      node_->server_welcomed("123456789", "not an address", tx);
    }
    bool woke = false;
    std::vector<msg::Up> sent;
    const auto local = must(node_->endpoint().local_address());
    run([&]() -> asio::awaitable<void> {
      // The first list; with a session up the welcome already published it, so
      // the tick sends nothing.
      housekeeping_tick(*node_);
      co_await woken(*node_);
      if (c.session == Session::full) {
        for (std::size_t i = 0; i < UpChannel::kCapacity; ++i) {
          EXPECT_TRUE(tx->try_send(msg::Up{msg::up::Addrs{{"filler"}}}));
        }
      }
      if (c.change) observe(4000);
      housekeeping_tick(*node_);
      woke = co_await woken(*node_);
      if (tx) sent = co_await drain(tx);
    });
    EXPECT_EQ(woke, c.want_wake);
    const msg::Up want{
        msg::up::Addrs{hello_addrs(node_->settings().advertise, local_addrs(local.port()))}};
    if (c.session == Session::full) {
      EXPECT_EQ(sent.size(), UpChannel::kCapacity);
      EXPECT_TRUE(std::find(sent.begin(), sent.end(), want) == sent.end());
    } else if (c.want_addrs) {
      EXPECT_EQ(sent, std::vector<msg::Up>{want});
      EXPECT_EQ(std::get<msg::up::Addrs>(want).addrs.front(), "198.51.100.7:5000");
    } else {
      EXPECT_TRUE(sent.empty());
    }
    if (c.change) {
      const auto list = node_->candidates().list();
      EXPECT_NE(std::find(list.begin(), list.end(), house_ep("203.0.113.5", 4000)), list.end());
    }
  }
}

}  // namespace
