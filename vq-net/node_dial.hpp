// How the node reaches a peer: the target parser, the connect routine with its fixed order of
// ways, the direct and LAN dials, and the checks on incoming connections.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "vq-net/node_rendezvous.hpp"
#include "vq-net/peer_conn.hpp"

namespace vq::net {

class Node;
class ServerDialer;

// What a target text names.
struct TargetLabel {
  bool operator==(const TargetLabel&) const = default;
};
struct TargetHostPort {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const TargetHostPort&) const = default;
};
using Target = std::variant<TargetLabel, udp::endpoint, boost::asio::ip::address, TargetHostPort>;

// Device IDs, "fp:" labels and anything unparsable are labels; an IPv4-mapped address becomes
// IPv4. Never fails.
Target parse_target(std::string_view text);

// The socket address an address-like target names; none for a label.
boost::asio::awaitable<Result<std::optional<udp::endpoint>>> resolve_target(Node& node,
                                                                            std::string_view text);

// Dials an address with any server certificate and judges the fingerprint afterwards; reuses a
// fresh connection made earlier for the same text.
boost::asio::awaitable<Result<std::shared_ptr<PeerConn>>> direct_dial(
    Node& node, udp::endpoint addr, std::string target, std::optional<std::string> expected_fp);

// Dials a known device at the address last typed in for it; none when there is nothing to dial.
boost::asio::awaitable<Result<std::shared_ptr<PeerConn>>> redial_saved_address(
    Node& node, std::string device_id);

// Dials a known device where LAN discovery heard it, pinned to its remembered fingerprint;
// none when the LAN path does not apply.
boost::asio::awaitable<Result<std::shared_ptr<PeerConn>>> lan_dial(Node& node,
                                                                   std::string device_id);

// Asks the rendezvous server to bring us together with `target` and dials QUIC over the relay
// route of the session it answers with.
boost::asio::awaitable<Result<std::shared_ptr<PeerConn>>> dial_via_server(
    Node& node, std::string target, std::shared_ptr<UpChannel> requests);

// The node's dial through the rendezvous server, used while a session runs.
std::shared_ptr<ServerDialer> rendezvous_dialer();

// The one way every service obtains a connection to a peer.
boost::asio::awaitable<Result<std::shared_ptr<PeerConn>>> connect_peer(Node& node,
                                                                       std::string target);

// A second connection to the peer of `conn` that goes through the relay only, dialled through
// the rendezvous server and installed as the handle's backup.
boost::asio::awaitable<Result<void>> add_backup_connection(Node& node,
                                                           std::shared_ptr<PeerConn> conn);

// Takes every incoming connection and checks it in a task of its own; ends with the endpoint.
boost::asio::awaitable<void> accept_incoming_conns(std::shared_ptr<Node> node);
// Closes the incoming connections that stayed without an admitted request past their lifetime.
void close_expired_unadmitted(Node& node);

}  // namespace vq::net
