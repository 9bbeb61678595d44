// Tests of `a || b` on awaitables: which side's result comes back and as what, a failing side
// losing to the other, both failing, the loser cancelled and waited for, and three sides.
#include "vq-asio/race.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "vq-asio/tests/run_to_end.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace vq::aio::race_operators;
using vq::aio::testing::run_to_end;

// Ends after `d` with `value`, or throws once it is over, or when cancelled.
template <class T>
asio::awaitable<T> after(std::chrono::milliseconds d, T value, bool fails = false) {
  // Cancelling the wait makes it throw operation_aborted, so a cancelled side reaches neither the
  // failure nor the value below.
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
  if (fails) throw std::runtime_error("坏了");
  co_return value;
}

asio::awaitable<void> pause(std::chrono::milliseconds d, bool fails = false) {
  co_await after(d, 0, fails);
}

TEST(Race, TheFirstToSucceedGivesTheResult) {
  auto r = run_to_end(after(1ms, std::string("快")) || after(500ms, 7));
  ASSERT_EQ(r.index(), 0u);
  EXPECT_EQ(std::get<0>(r), "快");

  // A unique_ptr shows that a result which can only be moved comes through the race.
  auto v = run_to_end(pause(500ms) || after(1ms, std::make_unique<int>(3)));
  ASSERT_EQ(v.index(), 1u);
  EXPECT_EQ(*std::get<1>(v), 3);

  auto both_void = run_to_end(pause(1ms) || pause(500ms));
  EXPECT_EQ(both_void.index(), 0u);
  static_assert(std::is_same_v<decltype(both_void), std::variant<std::monostate, std::monostate>>);
}

TEST(Race, AFailingSideLosesAndBothFailingThrowsTheFirst) {
  // The left side is over first, at 1 ms, but by failing, so the race goes on until the right side
  // succeeds at 20 ms.
  auto r = run_to_end(after(1ms, 1, true) || after(20ms, std::string("慢")));
  ASSERT_EQ(r.index(), 1u);
  EXPECT_EQ(std::get<1>(r), "慢");

  auto body = []() -> asio::awaitable<void> {
    try {
      co_await (pause(1ms, true) || pause(20ms, true));
      ADD_FAILURE() << "both failed, yet it returned";
    } catch (const asio::multiple_exceptions& both) {
      EXPECT_THROW(std::rethrow_exception(both.first_exception()), std::runtime_error);
    }
  };
  run_to_end(body());
}

TEST(Race, TheLoserIsCancelledAndWaitedFor) {
  bool loser_ended = false;
  auto loser = [&]() -> asio::awaitable<void> {
    try {
      co_await pause(10s);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
      loser_ended = true;
      // Passed on so that the race sees this side end by its cancellation and not by a normal
      // return.
      throw;
    }
  };
  auto body = [&]() -> asio::awaitable<int> {
    // The loser is on the left, so the winner's 5 sits at index 1 of the variant.
    auto r = co_await (loser() || after(1ms, 5));
    EXPECT_TRUE(loser_ended) << "returned before the loser ended";
    co_return std::get<1>(r);
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_to_end(body()), 5);
  // Far below the loser's 10 s pause, so the test fails if the race sits out the timer instead of
  // cancelling it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Race, ThreeSidesGiveAVariantOfThree) {
  // The operator groups from the left, as (a || b) || c, yet the result is one flat variant and
  // not a variant within a variant, so the third side has index 2.
  auto r = run_to_end(after(500ms, 1) || pause(500ms) || after(1ms, std::string("三")));
  static_assert(std::is_same_v<decltype(r), std::variant<int, std::monostate, std::string>>);
  ASSERT_EQ(r.index(), 2u);
  EXPECT_EQ(std::get<2>(r), "三");

  // The winner is inside the inner race here: its index stays 1, and a side of each race has to be
  // cancelled.
  auto middle = run_to_end(after(500ms, 1) || pause(1ms) || after(500ms, std::string("三")));
  EXPECT_EQ(middle.index(), 1u);
}

}  // namespace
