// The browser viewer gateway: a loopback HTTP server per `desktop` control request that serves the
// viewer page and bridges each of its WebSockets to a desktop session with the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/desktop/desktop_sender.hpp"
#include "tolva/desktop/desktop_sid.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"

namespace tolva::web {

// The desktop stream of one page session, opened and accepted by the peer.
struct DesktopLink {
  std::string why;  // the peer's acceptance text
  FrameRead read;
  FrameWrite write;
  // Registers the session's id for audio datagrams; empty when the connection takes none.
  std::function<SidSubscription(std::uint32_t)> subscribe;
  // Owns the stream and its connection for as long as the session lasts.
  std::shared_ptr<void> keep;
};
// Opens the stream and sends the request; an error carries the text the page is closed with.
using DesktopOpener =
    std::function<boost::asio::awaitable<vq::Result<DesktopLink>>(vq::msg::Req request)>;

// The peer's stream through the daemon's node: the connection with its automatic proofs, then the
// request on it.
DesktopOpener node_desktop_opener(std::shared_ptr<vq::net::Node> node,
                                  std::shared_ptr<AuthState> auth, ConnNotes notes,
                                  std::shared_ptr<SidRouters> routers, std::string peer);

struct GatewayRequest {
  std::string peer;
  std::string display;
  bool view_only = false;
  // Only sockets of this user are served: the one who asked for the gateway.
  unsigned owner_uid = 0;
};

// Binds 127.0.0.1:0, starts the gateway's task and returns the page address.
vq::Result<std::string> start_web_gateway(const boost::asio::any_io_executor& ex,
                                          DesktopOpener open, GatewayRequest request);

// The viewer page, as it is served.
std::string_view viewer_page();

}  // namespace tolva::web
