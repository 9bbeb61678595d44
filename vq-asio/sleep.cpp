/*
 * Waits on a steady timer bound to the awaiting coroutine's executor.
 */
#include "vq-asio/sleep.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq::aio {

namespace asio = boost::asio;

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // With as_tuple a cancelled wait returns its error code instead of throwing.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace vq::aio
