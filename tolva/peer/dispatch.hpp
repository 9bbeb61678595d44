// Serving one incoming peer stream: reading its request, the standing offers that let some
// requests in without asking, admission, the refusal reply and the connection-log entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth_admit.hpp"
#include "tolva/core/config.hpp"
#include "tolva/files/beneath.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Largest request record.
inline constexpr std::size_t kPeerRequestMax = 65536;

// What the dispatch asks of the rest of the daemon. Empty members mean: nothing offered, no
// application source, screen not shared; `admit` and `fs` must be set.
struct PeerGate {
  std::function<boost::asio::awaitable<AdmissionOutcome>(
      std::shared_ptr<vq::net::PeerConn>, const vq::msg::Req&, vq::net::UnadmittedConns*)>
      admit;
  // Admits, logs and serves an `fs` request itself; calls the last argument once it admitted it.
  std::function<boost::asio::awaitable<vq::Result<void>>(
      vq::net::Stream&, std::shared_ptr<vq::net::PeerConn>, SharedConfig, const vq::msg::req::Fs&,
      std::function<void()>)>
      fs;
  // Standing offers of this host to a peer: "camera", "screen", "dir:<path>".
  std::function<std::vector<std::string>(std::string_view peer)> list_offers;
  // The application offers a source under the peer's name (registered, or announced lately).
  std::function<bool(std::string_view peer)> app_source;
  std::function<bool()> app_screen_shared;
};

// Serves the request on one incoming stream. Refusals and answered service errors end in
// success; a failure is what the request task logs as "[{id}] {error}".
boost::asio::awaitable<vq::Result<void>> serve_peer_request(
    DaemonContext& ctx, vq::net::Stream stream, std::shared_ptr<vq::net::PeerConn> conn,
    SharedConfig config, std::shared_ptr<vq::net::Node> node, const PeerGate& gate);

// The refusal reply: admit_peer's own, else "{device} 没允许 {short id}（{name}）用 {what}".
vq::msg::Reply compose_refusal(const AdmissionOutcome& outcome, const Config& config,
                               const vq::net::PeerConn& conn, std::string_view what);

// A `get` or `list` whose path lies in a directory this host offers the peer ("dir:<path>").
bool offered_dir_covers(const vq::msg::Req& request, const std::vector<std::string>& offers);
// Blocking. A `get` or `list` that an offered directory covers in words and that, opened as the
// service opens it, stays inside that directory (no link or ".." leading out): opened so, for
// the service to serve from; none otherwise.
std::optional<Beneath> open_offered(const vq::msg::Req& request,
                                    const std::vector<std::string>& offers);
// Component-wise: `path` is `dir` or lies below it.
bool path_in_dir(const std::filesystem::path& path, const std::filesystem::path& dir);

// The vehicle-link gateway may forward to its configured tunnels without asking.
bool link_tunnel_allowed(const Config& config, std::string_view peer, std::string_view host,
                         std::uint16_t port);
// One tunnel entry "host:port" ("[v6]:port" too) against a requested target.
bool tunnel_target_matches(std::string_view entry, std::string_view host, std::uint16_t port);

// The `fs` answer of a gate that serves no file system (tests): a refusal.
boost::asio::awaitable<vq::Result<void>> refuse_fs(vq::net::Stream& stream,
                                                   std::shared_ptr<vq::net::PeerConn> conn,
                                                   SharedConfig config,
                                                   const vq::msg::req::Fs& request);

// The handler the daemon installs: serve_peer_request with admit_peer and the gates above.
std::shared_ptr<PeerRequestHandler> make_peer_request_handler(PeerGate gate);
// Installs it in the run's context with the daemon's own gate.
void install_peer_services(DaemonContext& ctx);

}  // namespace tolva
