// Tests of the stoppable task: how it ends (returns, fails, cancelled from another thread, its
// handle dropped), joining, and a task that ignores its cancellation.
#include "vq-asio/task.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using vq::aio::Task;

// The tests start tasks from small coroutines and check what their handles report after a return,
// an exception, a cancellation or a dropped handle. A task gets a name, a logger and a Notify; the
// tests wait on the Notify or on join, and read the result once the task has ended. Some run the
// io_context on the test's own thread, another runs it on a second thread to cancel from outside.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<std::string> answer(bool fails) {
  co_await sleep_for(1ms);
  if (fails) throw std::runtime_error("坏了");
  co_return "好";
}

// Lets nothing stop it.
asio::awaitable<void> stubborn(std::chrono::milliseconds d) {
  // The filter turns each cancellation request into none, so the timer below runs its full time.
  co_await asio::this_coro::reset_cancellation_state(
      [](asio::cancellation_type) { return asio::cancellation_type::none; });
  // By default a co_await throws once the coroutine's state is cancelled; this turns that check
  // off as well.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await sleep_for(d);
}

struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  CapturedLog() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("capture", sink);
  }
};

TEST(Task, ValueOrFailureOnceEnded) {
  for (bool fails : {false, true}) {
    asio::io_context io;
    CapturedLog log;
    auto ended = std::make_shared<vq::aio::Notify>(io.get_executor());
    Task<std::string> task =
        Task<std::string>::spawn(io.get_executor(), answer(fails), {"问答", log.logger, ended});
    // Nothing has run the io_context yet, so the task cannot have ended.
    EXPECT_FALSE(task.finished());
    bool joined = false;
    bool poked = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await ended->wait();
          // Set only after the task has signalled its Notify, so the two flags check the signal
          // and the join separately.
          poked = true;
          co_await task.join();
          joined = true;
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(poked);
    EXPECT_TRUE(joined);
    ASSERT_TRUE(task.finished());
    if (fails) {
      EXPECT_NE(task.failure(), nullptr);
      EXPECT_EQ(log.out.str(), "warning 问答出错：坏了\n");
    } else {
      EXPECT_EQ(task.failure(), nullptr);
      EXPECT_EQ(task.value(), "好");
      EXPECT_EQ(log.out.str(), "");
    }
  }
}

// The runtime runs on its own thread; the test thread cancels, drops and replaces handles.
TEST(Task, CancelFromAnotherThread) {
  asio::io_context io;
  // The thread may call run before any task is spawned; without the guard, run would find no work
  // and return at once.
  auto work = asio::make_work_guard(io);
  std::thread runtime([&] { io.run(); });
  CapturedLog log;
  Task<> cancelled = Task<>::spawn(io.get_executor(), sleep_for(1h), {"睡觉", log.logger, nullptr});
  cancelled.cancel();
  std::promise<bool> joined;
  asio::co_spawn(io, cancelled.join_for(1h),
                 [&](std::exception_ptr, bool ended) { joined.set_value(ended); });
  // Blocks the test thread until join_for completes on the runtime thread; true means that the
  // task ended within the time.
  EXPECT_TRUE(joined.get_future().get());
  EXPECT_TRUE(cancelled.finished());
  EXPECT_TRUE(vq::aio::is_cancellation(cancelled.failure()));

  // Dropping or replacing the handle cancels the task.
  for (bool replace : {false, true}) {
    auto ended = std::make_shared<vq::aio::Notify>(io.get_executor());
    std::promise<void> seen;
    asio::co_spawn(io, ended->wait(), [&](std::exception_ptr) { seen.set_value(); });
    {
      Task<> owner = Task<>::spawn(io.get_executor(), sleep_for(1h), {"", nullptr, ended});
      // Moving hands the task over, so it is moved that cancels it: by the assignment below, or at
      // the end of the block.
      Task<> moved = std::move(owner);
      if (replace) moved = Task<>();
    }
    // The task sleeps for an hour, so this returns promptly only if losing the handle cancelled
    // it.
    seen.get_future().get();
  }
  // The guard has to go first, or run would not return and the join would hang. The log is read
  // after the join, when the other thread can no longer write to it.
  work.reset();
  runtime.join();
  EXPECT_EQ(log.out.str(), "") << "a cancellation is no failure";
}

TEST(Task, JoinGivesUpOnATaskThatDoesNotEnd) {
  asio::io_context io;
  bool checked = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        Task<> quick = Task<>::spawn(ex, sleep_for(1h));
        quick.cancel();
        EXPECT_TRUE(co_await quick.join_for(1h));

        Task<> stuck = Task<>::spawn(ex, stubborn(200ms));
        stuck.cancel();
        // The task ignores the cancellation and needs 200 ms, so a 20 ms join gives up and leaves
        // it running. The plain join then waits for the rest, and the task ends without a failure.
        EXPECT_FALSE(co_await stuck.join_for(20ms));
        EXPECT_FALSE(stuck.finished());
        co_await stuck.join();
        EXPECT_TRUE(stuck.finished());
        EXPECT_EQ(stuck.failure(), nullptr);
        checked = true;
      },
      asio::detached);
  io.run();
  // A detached coroutine drops its exceptions, so this flag shows that the body got to its last
  // line.
  EXPECT_TRUE(checked);
}

}  // namespace
