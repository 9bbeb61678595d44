// The Unix socket side of the control endpoint, for the code on Linux that holds such sockets
// itself: the agent pipes, and tests that stand in for a daemon or a client.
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
