// The peer service `clip`: the local clipboard handed to a peer once ("get"), set by it ("set",
// "set_files"), or kept in step with it ("sync").
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva {

boost::asio::awaitable<vq::Result<void>> serve_clip(PeerRequest& request,
                                                    const vq::msg::req::Clip& clip);

}  // namespace tolva
