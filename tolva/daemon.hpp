// The daemon: the run routine that brings every part up in its fixed order, and the task chain
// of incoming peer connections and their streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tolva/config.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// The configuration as loaded at start, shared read-only by the peer side.
using SharedConfig = std::shared_ptr<const Config>;

// Serves the one request a peer puts on a stream. The daemon hands every incoming stream to
// the installed handler; the default one refuses.
class PeerRequestHandler {
 public:
  virtual ~PeerRequestHandler() = default;
  virtual boost::asio::awaitable<vq::Result<void>> serve(std::shared_ptr<vq::net::PeerConn> conn,
                                                         SharedConfig config,
                                                         std::shared_ptr<vq::net::Node> node,
                                                         vq::net::Stream stream) = 0;
};

// Replaces the process-wide handler (null: the refusing one).
void set_peer_request_handler(std::shared_ptr<PeerRequestHandler> handler);
std::shared_ptr<PeerRequestHandler> peer_request_handler();

// The refusal text of a request no handler serves; it begins with the host's name.
std::string no_handler_refusal(std::string_view host_name);

// One task for the queue, one per connection and one per stream.
boost::asio::awaitable<void> serve_peer_connections(std::shared_ptr<vq::net::Node> node,
                                                    SharedConfig config);
boost::asio::awaitable<void> serve_peer_connection(std::shared_ptr<vq::net::PeerConn> conn,
                                                   SharedConfig config,
                                                   std::shared_ptr<vq::net::Node> node);

// Keep time of detached terminal sessions, from the configured minutes: none counts as 30; not
// a finite number above 0 gives 0 (off); else rounded seconds, at most 7 days.
std::uint64_t term_keep_seconds(std::optional<double> minutes);
void set_term_keep(std::optional<double> minutes);
double term_keep_minutes();

// Binds the UDP port; while it is in use (port not 0) tries again every 100 ms for 5 s, with
// one log line. Errors carry the context "绑 UDP 口 {}".
boost::asio::awaitable<vq::Result<vq::net::udp::socket>> bind_udp_waiting(
    std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The daemon from the loaded configuration and the data directory; returns only with an
// error (the console program ends it from its Ctrl-C task).
boost::asio::awaitable<vq::Result<void>> run_daemon(Config config, std::filesystem::path dir);

}  // namespace tolva
