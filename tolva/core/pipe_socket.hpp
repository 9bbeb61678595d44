// The Unix socket form of a control stream, shared by the daemon's and the client's side.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "tolva/core/pipe.hpp"

namespace tolva {

std::optional<PeerCred> socket_peer_cred(int fd);
// The process's primary group, then its groups as /proc lists them.
vq::Result<std::vector<unsigned>> process_groups(const PeerCred& cred);
CtlStream socket_stream(boost::asio::local::stream_protocol::socket socket);

}  // namespace tolva
