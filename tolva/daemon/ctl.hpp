// The control request `events` and the plain reply {ok, why} of the control requests.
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
#include "vq-net/error.hpp"

namespace tolva {

struct AuthState;

// Writes the plain reply {ok, why} as one frame; `why` is left out when there is none.
boost::asio::awaitable<vq::Result<void>> write_resp(CtlStream& stream, bool ok,
                                                    std::optional<std::string> why = std::nullopt);

// Serves the control request `events` on one connection; without a state (before start-up)
// it answers with an error event.
boost::asio::awaitable<vq::Result<void>> serve_events(std::shared_ptr<AuthState> state,
                                                      CtlStream& stream);

}  // namespace tolva
