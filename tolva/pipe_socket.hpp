// The Unix socket form of a control stream, shared by the daemon's and the client's side.
#pragma once

#include <optional>

#include <boost/asio/local/stream_protocol.hpp>

#include "tolva/pipe.hpp"

namespace tolva {

std::optional<PeerCred> socket_peer_cred(int fd);
CtlStream socket_stream(boost::asio::local::stream_protocol::socket socket);

}  // namespace tolva
