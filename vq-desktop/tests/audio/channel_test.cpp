// Tests of the audio packet channel: its bound, its end and a receive from another thread.
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vq-desktop/audio/audio.hpp"

namespace vq::audio {
namespace {

AudioPacket numbered(std::uint32_t seq) {
  AudioPacket p;
  p.seq = seq;
  p.data = {1, 2, 3};
  return p;
}

TEST(AudioPackets, HoldsFiftyThenDropsAndEndsAfterTheQueue) {
  auto [tx, ch] = make_packet_channel();
  for (std::uint32_t i = 1; i <= 50; ++i)
    EXPECT_EQ(tx.try_send(numbered(i)), vq::aio::Sent::placed);
  EXPECT_EQ(tx.try_send(numbered(51)), vq::aio::Sent::full);
  tx.reset();
  EXPECT_FALSE(ch.ended());
  for (std::uint32_t i = 1; i <= 50; ++i) {
    auto p = ch.receive_for(std::chrono::milliseconds(0));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->seq, i);
  }
  EXPECT_TRUE(ch.ended());
  EXPECT_FALSE(ch.receive_for(std::chrono::seconds(5)));  // returns at once: sender gone

  auto [gone, gone_rx] = make_packet_channel();
  gone_rx.close();
  EXPECT_EQ(gone.try_send(numbered(1)), vq::aio::Sent::closed);
}

TEST(AudioPackets, AsyncReceiveFromAnotherThread) {
  auto [tx, ch] = make_packet_channel();
  boost::asio::io_context io;
  std::vector<std::uint32_t> got;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto p = co_await ch.receive()) got.push_back(p->seq);
        ended = true;
      },
      boost::asio::detached);
  std::thread sender([&] {
    for (std::uint32_t i = 1; i <= 5; ++i) {
      while (tx.try_send(numbered(i)) == vq::aio::Sent::full) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    tx.reset();
  });
  io.run();
  sender.join();
  EXPECT_EQ(got, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(ended);
}

}  // namespace
}  // namespace vq::audio
