/*
 * Spawns both awaitables on the caller's executor as one parallel group, which resumes only after
 * both have ended, then picks the winner from completion order and exceptions.
 */
#include "vq-asio/race.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

namespace vq::aio::detail {

namespace asio = boost::asio;

asio::awaitable<std::size_t> race(asio::awaitable<void> a, asio::awaitable<void> b) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, ex0, ex1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, std::move(a), asio::deferred),
          asio::co_spawn(ex, std::move(b), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  const std::exception_ptr failed[2] = {ex0, ex1};
  const std::size_t first = order[0];
  if (!failed[first]) co_return first;
  // If b throws first and a then succeeds, order is {1, 0}: failed[1] is set, failed[0] is null,
  // so 0 is returned.
  if (!failed[1 - first]) co_return 1 - first;
  throw asio::multiple_exceptions(failed[first]);
}

}  // namespace vq::aio::detail
