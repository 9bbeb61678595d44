// Tests of the channel: overflow rules, the ends of either side, cancellable waits that lose
// nothing, and hand-overs between plain threads and coroutines.
#include "vq-asio/channel.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using namespace std::chrono_literals;
using vq::aio::make_channel;
using vq::aio::Overflow;
using vq::aio::Sent;

// Runs one coroutine to its end; fails the test when it throws.
void run(asio::io_context& io, asio::awaitable<void> body) {
  bool done = false;
  asio::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
}

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Goes on in a later turn of the loop.
asio::awaitable<void> turn() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

std::vector<int> drain_all(vq::aio::Receiver<int>& rx) {
  std::vector<int> out;
  while (auto item = rx.try_receive().item) out.push_back(*item);
  return out;
}

TEST(Channel, OverflowRules) {
  struct Case {
    Overflow overflow;
    std::vector<Sent> sent;
    std::vector<int> kept;
    std::uint64_t dropped;
  };
  const Case cases[] = {
      {Overflow::reject, {Sent::placed, Sent::placed, Sent::full, Sent::full}, {1, 2}, 0},
      {Overflow::drop_oldest, {Sent::placed, Sent::placed, Sent::placed, Sent::placed}, {3, 4}, 2},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = make_channel<int>(2, c.overflow);
    std::vector<Sent> sent;
    for (int i = 1; i <= 4; ++i) sent.push_back(tx.try_send(i));
    EXPECT_EQ(sent, c.sent);
    EXPECT_FALSE(tx.has_room());
    EXPECT_EQ(drain_all(rx), c.kept);
    EXPECT_EQ(rx.dropped(), c.dropped);
    EXPECT_TRUE(tx.has_room());
  }
}

TEST(Channel, EndsOfEitherSide) {
  {
    // Every sender gone: what is queued still comes, then the close.
    auto [tx, rx] = make_channel<int>(4);
    vq::aio::Sender<int> copy = tx;
    tx.try_send(1);
    tx.reset();
    EXPECT_EQ(tx.try_send(9), Sent::closed);
    EXPECT_EQ(copy.try_send(2), Sent::placed) << "a copy still sends";
    copy.reset();
    EXPECT_FALSE(rx.ended());
    EXPECT_EQ(rx.receive_for(0ms), 1);
    EXPECT_EQ(rx.blocking_receive(), 2);
    EXPECT_TRUE(rx.ended());
    EXPECT_TRUE(rx.try_receive().closed);
    EXPECT_EQ(rx.blocking_receive(), std::nullopt);
  }
  {
    // The receiver gone: the queue is dropped and every send fails.
    auto [tx, rx] = make_channel<std::string>(4);
    tx.try_send("a");
    rx.close();
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(tx.try_send("b"), Sent::closed);
    EXPECT_FALSE(tx.blocking_send("c"));
  }
}

TEST(Channel, ClosingWakesBlockedThreads) {
  {
    auto [tx, rx] = make_channel<int>(1);
    std::optional<int> got = 7;
    std::thread waiter([&, r = std::move(rx)]() mutable { got = r.blocking_receive(); });
    tx.reset();
    waiter.join();
    EXPECT_EQ(got, std::nullopt);
  }
  {
    auto [tx, rx] = make_channel<int>(1);
    tx.try_send(1);
    bool placed = true;
    std::thread waiter([&, t = tx]() { placed = t.blocking_send(2); });
    rx.close();
    waiter.join();
    EXPECT_FALSE(placed);
  }
}

TEST(Channel, ReceiveForGivesUpWhileSendersLive) {
  auto [tx, rx] = make_channel<int>(1);
  EXPECT_EQ(rx.receive_for(20ms), std::nullopt);
  EXPECT_FALSE(rx.ended());
}

// A plain thread feeds a coroutine through a channel of one: blocking sends wait for room, and
// every item comes in order.
TEST(Channel, ThreadToCoroutine) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  constexpr int n = 200;
  std::thread producer([t = std::move(tx)]() {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(t.blocking_send(i));
  });
  std::vector<int> got;
  run(io, [&]() -> asio::awaitable<void> {
    while (std::optional<int> i = co_await rx.receive()) got.push_back(*i);
  }());
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], i);
}

// A coroutine feeds a plain thread: async sends wait for room.
TEST(Channel, CoroutineToThread) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  constexpr int n = 200;
  std::vector<int> got;
  std::thread consumer([&, r = std::move(rx)]() mutable {
    while (std::optional<int> i = r.blocking_receive()) got.push_back(*i);
  });
  run(io, [&, t = std::move(tx)]() mutable -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) EXPECT_TRUE(co_await t.send(i));
    t.reset();
  }());
  consumer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], i);
}

// Racing a receive or a send against a timer: the loser takes or places nothing.
TEST(Channel, CancelledWaitsLoseNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  run(io, [&]() -> asio::awaitable<void> {
    auto r = co_await (rx.receive() || pause_for(10ms));
    EXPECT_EQ(r.index(), 1u);
    tx.try_send(1);
    auto s = co_await (tx.send(2) || pause_for(10ms));
    EXPECT_EQ(s.index(), 1u);
    EXPECT_EQ(drain_all(rx), std::vector<int>{1});
    // The channel still works after both were cancelled.
    // Named first: GCC 12 mishandles a lambda temporary under co_await.
    auto send_later = [&]() -> asio::awaitable<void> {
      co_await pause_for(5ms);
      tx.try_send(3);
      co_await pause_for(1h);
    };
    auto later = co_await (rx.receive() || send_later());
    EXPECT_EQ(later.index(), 0u);
    if (later.index() == 0) {
      EXPECT_EQ(std::get<0>(later), 3);
    }
  }());
}

// The other branch of a `||` ends in the same turn as the wake-up it caused, 1,000 times: the
// receive or send that lost takes or places nothing, so every item comes exactly once, in order.
TEST(Channel, WaitsThatLoseARaceInTheTurnOfTheirWakeLoseNothing) {
  constexpr int kRounds = 1000;
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(kRounds);
  run(io, [&]() -> asio::awaitable<void> {
    std::vector<int> got;
    for (int i = 0; i < kRounds; ++i) {
      // Named first: GCC 12 mishandles a lambda temporary under co_await. It resumes in a turn
      // of its own, as a timer does, and ends in the turn of the wake-up it causes.
      auto send_and_win = [&, i]() -> asio::awaitable<void> {
        co_await turn();
        tx.try_send(i);
      };
      auto r = co_await (rx.receive() || send_and_win());
      if (r.index() == 0 && std::get<0>(r)) got.push_back(*std::get<0>(r));
    }
    for (int i : drain_all(rx)) got.push_back(i);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kRounds));
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  }());

  io.restart();
  auto [full_tx, full_rx] = make_channel<int>(1);
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      full_tx.try_send(-1);
      auto make_room_and_win = [&]() -> asio::awaitable<void> {
        co_await turn();
        EXPECT_EQ(full_rx.try_receive().item, -1);
      };
      auto s = co_await (full_tx.send(i) || make_room_and_win());
      const bool placed = s.index() == 0 && std::get<0>(s);
      // A send that reported nothing placed must have placed nothing.
      EXPECT_EQ(drain_all(full_rx), placed ? std::vector<int>{i} : std::vector<int>{}) << i;
    }
  }());
}

// A sender dropped while its context shuts down (the task holding it is torn down after the
// waiting receive was dropped), and one used and dropped after the context is gone.
TEST(Channel, SendersSurviveTheirContextsTeardown) {
  std::optional<vq::aio::Sender<int>> kept;
  {
    asio::io_context io;
    auto [tx, rx] = make_channel<int>(1);
    auto [late_tx, late_rx] = make_channel<int>(1);
    kept = std::move(late_tx);
    asio::co_spawn(
        io,
        [](vq::aio::Receiver<int> a, vq::aio::Receiver<int> b) -> asio::awaitable<void> {
          auto r = co_await (a.receive() || b.receive());
          (void)r;
        }(std::move(rx), std::move(late_rx)),
        asio::detached);
    asio::co_spawn(
        io,
        [](vq::aio::Sender<int> held) -> asio::awaitable<void> {
          co_await pause_for(1h);
          held.try_send(1);
        }(std::move(tx)),
        asio::detached);
    io.run_for(20ms);
  }
  EXPECT_EQ(kept->try_send(2), Sent::closed);
  kept.reset();
}

TEST(Channel, ClosingWakesWaitingCoroutines) {
  asio::io_context io;
  {
    auto [tx, rx] = make_channel<int>(1);
    run(io, [&]() -> asio::awaitable<void> {
      auto close_later = [&]() -> asio::awaitable<void> {
        co_await pause_for(5ms);
        tx.reset();
        co_await pause_for(1h);
      };
      auto r = co_await (rx.receive() || close_later());
      EXPECT_EQ(r.index(), 0u);
      if (r.index() == 0) {
        EXPECT_EQ(std::get<0>(r), std::nullopt);
      }
    }());
  }
  io.restart();
  {
    auto [tx, rx] = make_channel<int>(1);
    tx.try_send(1);
    run(io, [&]() -> asio::awaitable<void> {
      auto close_later = [&]() -> asio::awaitable<void> {
        co_await pause_for(5ms);
        rx.close();
        co_await pause_for(1h);
      };
      auto s = co_await (tx.send(2) || close_later());
      EXPECT_EQ(s.index(), 0u);
      if (s.index() == 0) {
        EXPECT_FALSE(std::get<0>(s));
      }
    }());
  }
}

// One waiter watches two channels through a shared wake and takes in its own order.
TEST(Channel, SharedWakeForSeveralChannels) {
  asio::io_context io;
  auto wake = std::make_shared<vq::aio::Notify>(io.get_executor());
  auto [urgent_tx, urgent_rx] = make_channel<std::string>(4);
  auto [bulk_tx, bulk_rx] = make_channel<std::string>(4);
  bulk_tx.try_send("b1");  // before the wake was attached: still announced
  urgent_rx.notify_on(wake);
  bulk_rx.notify_on(wake);
  std::thread producer([u = urgent_tx, b = bulk_tx]() {
    b.try_send("b2");
    u.try_send("u1");
  });
  producer.join();
  urgent_tx.reset();
  bulk_tx.reset();
  std::vector<std::string> got;
  run(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto u = urgent_rx.try_receive();
      if (u.item) {
        got.push_back(*u.item);
        continue;
      }
      auto b = bulk_rx.try_receive();
      if (b.item) {
        got.push_back(*b.item);
        continue;
      }
      if (u.closed && b.closed) co_return;
      co_await wake->wait();
    }
  }());
  EXPECT_EQ(got, (std::vector<std::string>{"u1", "b1", "b2"}));
}

TEST(Channel, ReceiveSkippingToTheLastRestart) {
  struct Case {
    std::string queued;  // 'k' restarts, 'd' depends on what came before
    std::size_t skipped;
    char first;
  };
  const Case cases[] = {
      {"dddd", 0, 'd'}, {"kddd", 0, 'k'}, {"ddkd", 2, 'k'}, {"dkdk", 3, 'k'}, {"d", 0, 'd'},
  };
  for (const Case& c : cases) {
    auto [tx, rx] = make_channel<char>(vq::aio::unbounded);
    for (char ch : c.queued) tx.try_send(ch);
    std::size_t skipped = 99;
    std::optional<char> got =
        rx.blocking_receive_skipping([](char ch) { return ch == 'k'; }, skipped);
    EXPECT_EQ(skipped, c.skipped) << c.queued;
    EXPECT_EQ(got, c.first) << c.queued;
  }
}

}  // namespace
