// The control request `clip`: one exchange of clipboards with a peer ("get", "set") or both kept
// in step until the client goes away ("sync"), reported to the client as records on its own
// connection; the always-sync acts are answered here too.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"

namespace tolva {

struct DaemonContext;

// Answers once, then for an exchange sends its records and last {"ev":"end","ok","why"}. Ends
// with the failure of a write of the first answer only.
boost::asio::awaitable<vq::Result<void>> serve_clip_control(DaemonContext& ctx,
                                                            std::shared_ptr<vq::net::Node> node,
                                                            CtlStream& client,
                                                            const ipc::Clip& request);

}  // namespace tolva
