// The `settings` control command: reads the settings and applies a `set` object to tolva.json,
// the device key pair and the live holders of the changed values.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_policy.hpp"
#include "tolva/core/config.hpp"
#include "tolva/run/daemon_context.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"

namespace tolva {

struct AuthState;
struct DaemonContext;

// The port of a status `local` text ("1.2.3.4:5" or "[::]:5"); 0 when it does not parse.
std::uint16_t local_port_of(std::string_view local);
// The UDP port the node is bound to; 0 when unknown.
std::uint16_t node_local_port(const vq::net::Node& node);

// The settings reply ({"ok":true,...}, keys sorted) or the error whose text is the reply's
// "why". `set` is parsed once; its checks run in a fixed order and a refusal leaves the earlier
// steps done. tolva.json is read once: by its one locked rewrite, or without `set` for the reply.
// Without a node the running name and device ID are empty and the local port is 0. The changed
// values go to their holders in `ctx`; without an authorisation state there the daemon is not up.
boost::asio::awaitable<vq::Result<nlohmann::json>> apply_settings(
    DaemonContext& ctx, std::optional<nlohmann::json> set,
    std::shared_ptr<vq::net::Node> node = nullptr);

}  // namespace tolva
