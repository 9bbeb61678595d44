// The daemon's name for the one helper that moves a blocking call off the runtime's threads.
#pragma once

#include "vq-asio/blocking.hpp"

namespace tolva {

using vq::aio::run_blocking;

}  // namespace tolva
