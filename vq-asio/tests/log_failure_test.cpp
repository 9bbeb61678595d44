// Tests of the failure-logging handler: failures are logged by name with their first cause,
// cancellations and clean ends are not.
#include "vq-asio/log_failure.hpp"

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "vq-asio/race.hpp"

namespace {

namespace asio = boost::asio;

// The tests run small coroutines that end in different ways, each with LogFailure as its
// completion handler, and compare what a logger wrote with the expected text. Captured points a
// logger at a string stream with the pattern "level message", so one line reads "warning ..." and
// a newline. The sink refers to the stream inside the object, so a Captured has to stay where it
// was made and outlive the tasks logging to it.
struct Captured {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  Captured() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(out);
    sink->set_pattern("%l %v");
    logger = std::make_shared<spdlog::logger>("capture", sink);
  }
};

enum class End { returns, throws, throws_unknown, cancelled, throws_beside_a_wait };

asio::awaitable<int> body(End end) {
  switch (end) {
    case End::returns:
      co_return 1;
    case End::throws:
      throw std::runtime_error("磁盘满了");
    // An int carries no message, so the log line has the name alone.
    case End::throws_unknown:
      throw 42;
    case End::cancelled: {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return 2;
    }
    case End::throws_beside_a_wait: {
      // The failure cancels the wait, and the operator throws both.
      using namespace vq::aio::race_operators;
      co_await (body(End::throws) && body(End::cancelled));
      co_return 3;
    }
  }
  co_return 0;
}

TEST(LogFailure, LogsFailuresByNameOnly) {
  struct Case {
    End end;
    std::string logged;
  };
  const Case cases[] = {
      {End::returns, ""},
      {End::throws, "warning 转发任务出错：磁盘满了\n"},
      {End::throws_unknown, "warning 转发任务出错\n"},
      {End::cancelled, ""},
      {End::throws_beside_a_wait, "warning 转发任务出错：磁盘满了\n"},
  };
  for (const Case& c : cases) {
    Captured log;
    asio::io_context io;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io, body(c.end),
        asio::bind_cancellation_slot(cancel.slot(), vq::aio::LogFailure("转发任务", log.logger)));
    // This runs the body up to its one-hour timer, so the signal below meets a pending wait. That
    // wait then throws operation_aborted, which must log nothing; without the signal, run would
    // last the hour.
    io.poll();
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(log.out.str(), c.logged) << static_cast<int>(c.end);
  }
}

}  // namespace
