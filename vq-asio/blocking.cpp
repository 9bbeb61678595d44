#include "vq-asio/blocking.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq::aio::detail {

namespace asio = boost::asio;

// A plain handler chain rather than a coroutine on the pool: GCC 12 destroys the captures of a
// coroutine lambda handed to co_spawn twice.
asio::awaitable<void> run_on_pool(asio::any_io_executor pool, std::unique_ptr<PoolJob> job) {
  auto initiate = [](auto handler, asio::any_io_executor on, std::unique_ptr<PoolJob> work) {
    auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(on, [handler = std::move(handler), work = std::move(work),
                    guard = std::move(guard)]() mutable {
      work->run();
      work.reset();
      auto back = guard.get_executor();
      asio::post(back, std::move(handler));
      guard.reset();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      initiate, asio::use_awaitable, std::move(pool), std::move(job));
}

}  // namespace vq::aio::detail
