// Tests of moving a blocking call onto the pool: what comes back (a value, nothing, a move-only
// value, an exception), and on which threads the job runs, its captures die and the caller
// resumes.
#include "vq-asio/blocking.hpp"

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using vq::aio::run_blocking;

// Notes the thread it is destroyed on.
struct Witness {
  std::shared_ptr<std::thread::id> died_on = std::make_shared<std::thread::id>();
  Witness() = default;
  Witness(Witness&& o) noexcept : died_on(std::move(o.died_on)) {}
  ~Witness() {
    if (died_on) *died_on = std::this_thread::get_id();
  }
};

TEST(RunBlocking, ResultsAndThreads) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::thread::id resumed_on;
  std::thread::id captures_died_on;
  auto body = [&]() -> asio::awaitable<void> {
    Witness w;
    auto died_on = w.died_on;
    // A named job: GCC 12 destroyed the moved captures of a lambda temporary in a
    // co_await with that temporary, on the caller.
    auto job = [&ran_on, w = std::move(w)] {
      ran_on = std::this_thread::get_id();
      return std::string("好");
    };
    std::string got = co_await run_blocking(pool.get_executor(), std::move(job));
    resumed_on = std::this_thread::get_id();
    captures_died_on = *died_on;
    EXPECT_EQ(got, "好");

    bool called = false;
    co_await run_blocking(pool.get_executor(), [&called] { called = true; });
    EXPECT_TRUE(called);

    auto owned =
        co_await run_blocking(pool.get_executor(), [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*owned, 7);

    EXPECT_THROW(co_await run_blocking(pool.get_executor(),
                                       []() -> int { throw std::runtime_error("坏了"); }),
                 std::runtime_error);
  };
  auto done = asio::co_spawn(io, body(), asio::use_future);
  io.run();
  done.get();
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(resumed_on, caller);
  EXPECT_EQ(captures_died_on, ran_on);
}

}  // namespace
