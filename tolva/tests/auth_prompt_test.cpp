// Tests of a prompt's answer cell: waiters before and after the answer, closing, and the waiting
// coroutine's executor copies, counted on a strand-like executor that owns state.
#include "tolva/auth/auth_prompt.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace tolva {
namespace {

namespace asio = boost::asio;

// The io_context's executor, counting its live copies: a copy destroyed twice shows as a count
// below zero, where a strand's shared state would be released twice.
class CountedExecutor {
 public:
  CountedExecutor(asio::io_context::executor_type inner, std::atomic<long>* live) noexcept
      : inner_(inner), live_(live) {
    ++*live_;
  }
  CountedExecutor(const CountedExecutor& o) noexcept : inner_(o.inner_), live_(o.live_) {
    ++*live_;
  }
  CountedExecutor& operator=(const CountedExecutor& o) noexcept = default;
  ~CountedExecutor() { --*live_; }

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountedExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F f) const {
    asio::require(inner_, asio::execution::blocking.never).execute(std::move(f));
  }
  bool operator==(const CountedExecutor& o) const noexcept { return inner_ == o.inner_; }
  bool operator!=(const CountedExecutor& o) const noexcept { return !(*this == o); }

 private:
  asio::io_context::executor_type inner_;
  std::atomic<long>* live_;
};

TEST(AnswerCell, WaitersBeforeAndAfterTheAnswerAndClosing) {
  std::atomic<long> live = 0;
  {
    asio::io_context io;
    const asio::any_io_executor ex(CountedExecutor(io.get_executor(), &live));
    AnswerCell answered;
    AnswerCell closed;
    std::vector<PromptAnswer> got;
    auto waiter = [&](AnswerCell& cell) -> asio::awaitable<void> {
      got.push_back(co_await cell.wait());
    };
    asio::co_spawn(ex, waiter(answered), asio::detached);
    asio::co_spawn(ex, waiter(closed), asio::detached);
    io.poll();
    answered.set(PromptAnswer::approved);
    closed.close();
    io.run();
    io.restart();
    asio::co_spawn(ex, waiter(answered), asio::detached);
    io.run();
    EXPECT_EQ(got,
              (std::vector{PromptAnswer::approved, PromptAnswer::none, PromptAnswer::approved}));
  }
  EXPECT_EQ(live.load(), 0) << "an executor copy was destroyed twice, or never";
}

}  // namespace
}  // namespace tolva
