// Both ends of a VPN session: the control request `vpn` on the asking host and the peer
// request `vpn` on the serving one.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node.hpp"
#include "vq-net/path_info.hpp"

namespace tolva {

struct DaemonContext;

inline constexpr char kVpnClientIp[] = "10.77.0.2";
inline constexpr char kVpnServerIp[] = "10.77.0.1";

// The control request `vpn` (up or down) for this machine as the client.
boost::asio::awaitable<vq::Result<void>> serve_vpn_control(DaemonContext& ctx,
                                                           std::shared_ptr<vq::net::Node> node,
                                                           CtlStream& stream, const ipc::Vpn& req);

// The peer request `vpn`: a tunnel adapter here, or the peer's way out (exit session).
boost::asio::awaitable<vq::Result<void>> serve_vpn_peer(PeerRequest& request,
                                                        const vq::msg::req::Vpn& vpn);

// The underlay addresses that must stay outside the tunnel: the real addresses of the
// connection's paths (a relay path's relay), then the peer's known addresses; IPv4-mapped
// ones as IPv4, unparsable texts skipped.
std::vector<boost::asio::ip::address> underlay_addresses(
    const std::vector<vq::net::PathInfo>& paths, const std::vector<std::string>& peer_addrs);

// The reply text of a tunnel brought up.
std::string vpn_up_message(std::string_view adapter, std::string_view peer_note,
                           const std::vector<std::string>& routes, bool exit);

}  // namespace tolva
