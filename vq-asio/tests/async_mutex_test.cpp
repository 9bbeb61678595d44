// Tests of the coroutine mutex: the order of turns, hand-over without overtaking, both ways of
// cancelling a wait, and exclusion between coroutines on several threads.
#include "vq-asio/async_mutex.hpp"

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using vq::aio::AsyncMutex;

// Takes the mutex and notes `name` in `order` while holding it.
asio::awaitable<void> take(AsyncMutex& m, std::vector<std::string>& order, std::string name) {
  AsyncMutex::Guard held = co_await m.lock();
  order.push_back(std::move(name));
}

// `body` is an awaitable, or a function making one (co_spawn keeps a lambda's captures alive).
template <class Body>
void spawn_checked(asio::io_context& io, Body&& body) {
  asio::co_spawn(io, std::forward<Body>(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(AsyncMutex, TurnsGoInArrivalOrderAndAreHandedOver) {
  asio::io_context io;
  AsyncMutex m;
  std::vector<std::string> order;
  AsyncMutex::Guard first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock()) << "held";
  for (const char* name : {"b", "c", "d"}) spawn_checked(io, take(m, order, name));
  io.poll();
  EXPECT_TRUE(order.empty()) << "all three wait";

  first = AsyncMutex::Guard();
  // The turn went straight to the longest waiter: a newcomer finds the mutex held although that
  // waiter has not run yet.
  EXPECT_FALSE(m.try_lock());
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_TRUE(m.try_lock()) << "free after the last waiter";
}

TEST(AsyncMutex, CancelledWaiterGivesUpItsPlace) {
  struct Case {
    const char* name;
    bool through_slot;           // else the coroutine's own cancellation
    bool release_before_resume;  // the turn reaches the waiter after it was cancelled
  };
  const Case cases[] = {
      {"slot, still waiting", true, false},
      {"slot, turn came after the cancel", true, true},
      {"coroutine, still waiting", false, false},
      {"coroutine, turn came after the cancel", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    AsyncMutex m;
    std::vector<std::string> order;
    AsyncMutex::Guard first = m.try_lock();
    ASSERT_TRUE(first);

    asio::cancellation_signal cancel;
    std::optional<bool> cancelled_got_it;
    std::exception_ptr cancelled_error;
    if (c.through_slot) {
      spawn_checked(io, [&]() -> asio::awaitable<void> {
        AsyncMutex::Guard held = co_await m.lock(cancel.slot());
        cancelled_got_it = static_cast<bool>(held);
      });
    } else {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            AsyncMutex::Guard held = co_await m.lock();
            cancelled_got_it = static_cast<bool>(held);
          },
          asio::bind_cancellation_slot(cancel.slot(),
                                       [&](std::exception_ptr e) { cancelled_error = e; }));
    }
    spawn_checked(io, take(m, order, "next"));
    io.poll();

    cancel.emit(asio::cancellation_type::all);
    // co_spawn hands the cancellation to the coroutine's executor: one handler delivers it.
    if (!c.through_slot) io.poll_one();
    if (c.release_before_resume) first = AsyncMutex::Guard();
    io.poll();
    if (!c.release_before_resume) {
      EXPECT_TRUE(order.empty()) << "the next waiter still waits for the holder";
      first = AsyncMutex::Guard();
    }
    io.run();

    EXPECT_EQ(order, (std::vector<std::string>{"next"}));
    if (c.through_slot) {
      EXPECT_EQ(cancelled_got_it, std::optional<bool>(false));
    } else {
      EXPECT_FALSE(cancelled_got_it.has_value());
      ASSERT_TRUE(cancelled_error);
      try {
        std::rethrow_exception(cancelled_error);
      } catch (const boost::system::system_error& e) {
        EXPECT_TRUE(e.code().failed()) << "a cancelled wait, not a turn";
      }
    }
    EXPECT_TRUE(m.try_lock()) << "nobody holds it at the end";
  }
}

TEST(AsyncMutex, ExcludesAcrossThreads) {
  constexpr int kTasks = 200;
  constexpr int kThreads = 4;
  asio::io_context io;
  AsyncMutex m;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    spawn_checked(io, [&]() -> asio::awaitable<void> {
      AsyncMutex::Guard held = co_await m.lock();
      if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
      // Give the other threads a chance to run while the mutex is held.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      inside.fetch_sub(1);
      done.fetch_add(1);
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { io.run(); });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(m.try_lock());
}

}  // namespace

namespace {

asio::awaitable<void> hold_one(vq::aio::AsyncSemaphore& s, std::vector<std::string>& order,
                               std::string name, vq::aio::AsyncSemaphore::Guard& kept) {
  kept = co_await s.lock();
  order.push_back(std::move(name));
}

TEST(AsyncSemaphore, PermitsCountAndWaitersGoInArrivalOrder) {
  const struct {
    std::size_t permits;
    std::size_t at_once;
  } cases[] = {{1, 1}, {2, 2}, {4, 4}};
  for (const auto& c : cases) {
    asio::io_context io;
    vq::aio::AsyncSemaphore s(c.permits);
    std::vector<std::string> order;
    std::vector<vq::aio::AsyncSemaphore::Guard> kept(6);
    for (std::size_t i = 0; i < 6; ++i) {
      spawn_checked(io, hold_one(s, order, std::to_string(i), kept[i]));
    }
    io.poll();
    EXPECT_EQ(order.size(), c.at_once) << c.permits;
    EXPECT_EQ(s.available(), 0u);
    EXPECT_FALSE(s.try_lock());
    // Each release hands its permit to the longest waiter.
    for (std::size_t i = 0; i < 6; ++i) {
      kept[i] = vq::aio::AsyncSemaphore::Guard();
      io.poll();
    }
    EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    for (auto& k : kept) k = vq::aio::AsyncSemaphore::Guard();
    EXPECT_EQ(s.available(), c.permits);
  }
}

}  // namespace
