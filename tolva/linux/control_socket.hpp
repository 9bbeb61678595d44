// The Unix socket side of the control endpoint, for the code on Linux that holds such sockets
// itself: the agent pipes, and tests that stand in for a daemon or a client.
#pragma once

#include <optional>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "tolva/core/pipe.hpp"

namespace tolva {

std::optional<PeerCred> socket_peer_cred(int fd);
// The groups the client of a Unix socket had when it connected (SO_PEERGROUPS), its primary
// group first.
vq::Result<std::vector<unsigned>> socket_peer_groups(int fd, const PeerCred& cred);
// The check of one control client: per-user daemons take only their own user; the service takes
// root and members of sudo or wheel, as their groups were when they connected. None: accepted;
// else the refusal text.
std::optional<std::string> check_control_client(int fd);
// The per-user rule: the client runs as `own_uid`.
std::optional<std::string> check_user_client(const PeerCred& cred, unsigned own_uid);
// The process's primary group, then its groups as /proc lists them.
vq::Result<std::vector<unsigned>> process_groups(const PeerCred& cred);
CtlStream socket_stream(boost::asio::local::stream_protocol::socket socket);

}  // namespace tolva
