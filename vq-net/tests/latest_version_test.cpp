// The newest-announced-version watch: what each receiver sees of the publications, wake-ups from
// another thread, and the end when the sender is dropped.
#include "vq-net/latest_version.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vq-asio/race.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq::net::LatestVersionRx;
using vq::net::LatestVersionTx;

// What changed() gives, or none when it still waits 50 ms later (the wait is then cancelled).
std::optional<bool> changed_now(asio::io_context& io, LatestVersionRx& rx) {
  auto race = [&rx]() -> asio::awaitable<std::optional<bool>> {
    using namespace vq::aio::race_operators;
    asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
    auto first = co_await (rx.changed() || t.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(first);
  };
  auto fut = asio::co_spawn(io, race(), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

TEST(LatestVersion, EachReceiverSeesTheChangesAfterItsLastRead) {
  asio::io_context io;
  auto tx = std::make_optional<LatestVersionTx>();
  LatestVersionRx early = tx->subscribe();
  EXPECT_EQ(early.read(), std::nullopt);  // nothing until the first announcement
  EXPECT_EQ(changed_now(io, early), std::nullopt);

  EXPECT_TRUE(tx->publish("1.0.29"));
  EXPECT_FALSE(tx->publish("1.0.29"));  // the same text changes nothing
  EXPECT_EQ(tx->value(), "1.0.29");

  // A receiver made now has seen the current value already.
  LatestVersionRx late = tx->subscribe();
  EXPECT_EQ(changed_now(io, late), std::nullopt);
  EXPECT_EQ(late.read(), "1.0.29");

  EXPECT_EQ(changed_now(io, early), true);
  EXPECT_EQ(changed_now(io, early), true);  // still unread
  EXPECT_EQ(early.read(), "1.0.29");
  EXPECT_EQ(changed_now(io, early), std::nullopt);

  // Two publications before a read: one change, the newer value.
  EXPECT_TRUE(tx->publish("1.0.30"));
  EXPECT_TRUE(tx->publish("1.0.31"));
  for (LatestVersionRx* rx : {&early, &late}) {
    EXPECT_EQ(changed_now(io, *rx), true);
    EXPECT_EQ(rx->read(), "1.0.31");
  }

  // The sender dropped: an unread change is still reported first, then the end.
  EXPECT_TRUE(tx->publish("1.0.32"));
  tx.reset();
  EXPECT_EQ(changed_now(io, early), true);
  EXPECT_EQ(early.read(), "1.0.32");
  EXPECT_EQ(changed_now(io, early), false);
  late.read();
  EXPECT_EQ(changed_now(io, late), false);
}

TEST(LatestVersion, WaitingReceiversWakeFromAnotherThread) {
  auto tx = std::make_optional<LatestVersionTx>();
  LatestVersionRx a = tx->subscribe();
  LatestVersionRx b = tx->subscribe();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto wa = asio::co_spawn(io, a.changed(), asio::use_future);
  auto wb = asio::co_spawn(io, b.changed(), asio::use_future);
  std::thread loop([&io] { io.run_for(10s); });
  std::this_thread::sleep_for(50ms);  // both are waiting
  tx->publish("2.0");
  ASSERT_EQ(wa.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(wb.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(wa.get());
  EXPECT_TRUE(wb.get());

  a.read();
  auto ended = asio::co_spawn(io, a.changed(), asio::use_future);
  std::this_thread::sleep_for(50ms);
  tx.reset();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ended.get());
  io.stop();
  loop.join();
}

}  // namespace
