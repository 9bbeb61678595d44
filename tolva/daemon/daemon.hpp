// The daemon: the run routine that brings every part up in its fixed order, and the task chain
// of incoming peer connections and their streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/config.hpp"
#include "tolva/run/app_link.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct DaemonContext;

// The handler that refuses every request.
std::shared_ptr<PeerRequestHandler> make_refusing_handler();

// The refusal text of a request no handler serves; it begins with the host's name.
std::string no_handler_refusal(std::string_view host_name);

// One task for the queue, one per connection and one per stream.
boost::asio::awaitable<void> serve_peer_connections(std::shared_ptr<DaemonContext> ctx,
                                                    std::shared_ptr<vq::net::Node> node,
                                                    SharedConfig config);
boost::asio::awaitable<void> serve_peer_connection(std::shared_ptr<DaemonContext> ctx,
                                                   std::shared_ptr<vq::net::PeerConn> conn,
                                                   SharedConfig config,
                                                   std::shared_ptr<vq::net::Node> node);

// Keep time of detached terminal sessions, from the configured minutes: none counts as 30; not
// a finite number above 0 gives 0 (off); else rounded seconds, at most 7 days.
std::uint64_t term_keep_seconds(std::optional<double> minutes);

// Binds the UDP port; while it is in use (port not 0) tries again every 100 ms for 5 s, with
// one log line. Errors carry the context "绑 UDP 口 {}".
boost::asio::awaitable<vq::Result<vq::net::udp::socket>> bind_udp_waiting(
    std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The daemon from the loaded configuration and the data directory; returns only with an
// error (the console program ends it from its Ctrl-C task). Everything the run owns lives in
// one context, made here and dropped when the last task of the run has ended. `app_link`, when
// not empty, is the app that this run hands its GUI operations to.
boost::asio::awaitable<vq::Result<void>> run_daemon(Config config, std::filesystem::path dir,
                                                    AppLink app_link = {});

}  // namespace tolva
