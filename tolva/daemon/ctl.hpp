// The control request `events`; the plain reply {ok, why} of the control requests is in
// tolva/run/ctl_reply.hpp.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/auth/event_bus.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/run/ctl_reply.hpp"
#include "vq-net/error.hpp"

namespace tolva {

struct AuthState;

// Serves the control request `events` on one connection; without a state (before start-up)
// it answers with an error event.
boost::asio::awaitable<vq::Result<void>> serve_events(std::shared_ptr<AuthState> state,
                                                      CtlStream& stream);

}  // namespace tolva
