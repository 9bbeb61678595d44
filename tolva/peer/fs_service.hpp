// The daemon's `fs` service: the file-system gate decides, then the stream carries one exchange
// against the chosen root, or the refusal's error number.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/core/config.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_req.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct AuthState;
class ConnLog;
class LiveExports;

// What the service needs of the daemon run.
struct FsServiceDeps {
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<ConnLog> log;
  std::shared_ptr<const LiveExports> exports;
  boost::asio::any_io_executor pool;  // the blocking pool the operations run on
};

// Serves one incoming `fs` stream positioned after its request: admitted (`admitted` is called
// first), the exchange against the root; refused, "err" 13; a directory that cannot be served,
// the number of its error.
boost::asio::awaitable<vq::Result<void>> serve_fs_request(
    FsServiceDeps deps, vq::net::Stream& stream, std::shared_ptr<vq::net::PeerConn> conn,
    SharedConfig config, const vq::msg::req::Fs& request, std::function<void()> admitted = {});

}  // namespace tolva
