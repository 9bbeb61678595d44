// The plain reply of a local control request, written by the control requests and by the
// services that answer a local client on its connection.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// Writes the plain reply {ok, why} as one frame; `why` is left out when there is none.
boost::asio::awaitable<vq::Result<void>> write_resp(CtlStream& stream, bool ok,
                                                    std::optional<std::string> why = std::nullopt);

}  // namespace tolva
