// Runs a coroutine to its end on an io_context of its own: what it returned, or what it threw.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace vq::aio::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace vq::aio::testing
