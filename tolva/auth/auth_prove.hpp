// The connecting side of authentication: proving a password or this device's key pair to a peer
// on an established connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"

namespace tolva {

// Proves `password`, or without one the key remembered for the peer. `state` may be null (no
// bookkeeping then); `self_fp` is this device's fingerprint.
boost::asio::awaitable<vq::Result<void>> prove_password(std::shared_ptr<AuthState> state,
                                                        std::string self_fp,
                                                        std::shared_ptr<vq::net::PeerConn> peer,
                                                        std::optional<std::string> password);

// Proves the key pair of id_tolva; at most once per connection.
boost::asio::awaitable<vq::Result<void>> prove_key(std::shared_ptr<AuthState> state,
                                                   std::string self_fp,
                                                   std::shared_ptr<vq::net::PeerConn> peer);

// connect_peer, then prove_password on the new connection.
boost::asio::awaitable<vq::Result<void>> connect_and_prove_password(
    vq::net::Node& node, std::shared_ptr<AuthState> state, std::string peer_id,
    std::string password);

}  // namespace tolva
