// A coroutine's pause: waits out a duration on its own executor; cancellation ends it early.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace vq::aio {

boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace vq::aio
