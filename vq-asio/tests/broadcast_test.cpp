// Tests of the broadcast: every consumer gets every item, a lagging one loses its oldest, a
// gone one is forgotten, and the close ends them all after what they hold.
#include "vq-asio/broadcast.hpp"

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;

std::vector<int> drain(vq::aio::Receiver<int>& rx) {
  std::vector<int> out;
  while (auto item = rx.try_receive().item) out.push_back(*item);
  return out;
}

TEST(Broadcast, EachConsumerGetsItsOwnCopyAndLagsAlone) {
  vq::aio::Broadcast<int> items(3);
  vq::aio::Receiver<int> early = items.subscribe();
  EXPECT_EQ(items.send(1), 1u);
  vq::aio::Receiver<int> late = items.subscribe();
  vq::aio::Receiver<int> quick = items.subscribe();
  for (int i = 2; i <= 6; ++i) {
    EXPECT_EQ(items.send(i), 3u);
    // One consumer keeps up; the others lag.
    EXPECT_EQ(quick.try_receive().item, i);
  }
  EXPECT_EQ(drain(early), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(early.dropped(), 3u);
  EXPECT_EQ(drain(late), (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(late.dropped(), 2u);
  EXPECT_EQ(quick.dropped(), 0u);
}

TEST(Broadcast, GoneConsumersAreForgottenAndCloseEndsTheRest) {
  vq::aio::Broadcast<int> items(4);
  vq::aio::Receiver<int> stays = items.subscribe();
  {
    vq::aio::Receiver<int> goes = items.subscribe();
    EXPECT_EQ(items.consumers(), 2u);
  }
  EXPECT_EQ(items.send(1), 1u);
  EXPECT_EQ(items.consumers(), 1u);
  items.send(2);
  items.close();
  EXPECT_EQ(items.send(3), 0u);
  EXPECT_EQ(stays.blocking_receive(), 1);
  EXPECT_EQ(stays.blocking_receive(), 2);
  EXPECT_EQ(stays.blocking_receive(), std::nullopt);
  EXPECT_TRUE(items.subscribe().ended());
}

// A producer thread and two coroutine consumers with room for everything: both get it all, in
// order.
TEST(Broadcast, ThreadToSeveralCoroutines) {
  constexpr int n = 100;
  asio::io_context io;
  vq::aio::Broadcast<int> items(n);
  std::vector<std::vector<int>> got(2);
  for (auto& out : got) {
    asio::co_spawn(
        io,
        [](vq::aio::Receiver<int> rx, std::vector<int>& out) -> asio::awaitable<void> {
          while (std::optional<int> i = co_await rx.receive()) out.push_back(*i);
        }(items.subscribe(), out),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  }
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) items.send(i);
    items.close();
  });
  io.run();
  producer.join();
  std::vector<int> want;
  for (int i = 0; i < n; ++i) want.push_back(i);
  EXPECT_EQ(got[0], want);
  EXPECT_EQ(got[1], want);
}

}  // namespace
