// The WebSocket client to the voice gateway, over the forwarded peer stream: the checks of what
// goes into the opening request, the handshake with the bearer token and the link's reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tolva/assistant/voice_session.hpp"
#include "vq-net/error.hpp"
#include "vq-net/quic.hpp"

namespace tolva::assistant {

inline constexpr std::size_t kGatewayQueue = 16;

struct GatewayRequest {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
  std::string token;
  std::string device_id;  // the peer as the user interface named it
  std::string client_id;  // this node's own device ID, empty while it has none
};

// The request target ("/" for an empty path), or "invalid URL: ws://{host}:{port}{path}" for a
// host or path that the request line cannot carry.
vq::Result<std::string> ws_target(std::string_view host, std::uint16_t port, std::string_view path);
// "failed to parse header value" for a byte below 0x20 other than tab, or 0x7F.
vq::Result<void> check_header_value(std::string_view value);

// Checks the request, then runs the opening handshake on the stream: "语音网关的令牌不对" for
// status 401, any other failure the client's text under "跟语音网关握手". The link's reader runs
// from then on, on the caller's executor.
boost::asio::awaitable<vq::Result<std::shared_ptr<GatewayLink>>> open_gateway_ws(
    vq::net::Stream stream, GatewayRequest request);

}  // namespace tolva::assistant
