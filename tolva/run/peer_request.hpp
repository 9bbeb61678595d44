// What every peer service is handed and shares: the handler of a run's incoming streams, the
// admitted request with the run that serves it, the replies on its stream, and the refusal of a
// service this version does not have.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/core/config.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct DaemonContext;
struct Beneath;

// Serves the one request a peer puts on a stream. The daemon hands every incoming stream to
// the handler of its context; the default one refuses.
class PeerRequestHandler {
 public:
  virtual ~PeerRequestHandler() = default;
  virtual boost::asio::awaitable<vq::Result<void>> serve(std::shared_ptr<DaemonContext> ctx,
                                                         std::shared_ptr<vq::net::PeerConn> conn,
                                                         SharedConfig config,
                                                         std::shared_ptr<vq::net::Node> node,
                                                         vq::net::Stream stream) = 0;
};

// One admitted request, as its branch sees it.
struct PeerRequest {
  DaemonContext& ctx;  // the run that serves it
  vq::net::Stream& stream;
  std::shared_ptr<vq::net::PeerConn> conn;
  SharedConfig config;
  std::shared_ptr<vq::net::Node> node;  // may be null (tests)
  bool by_offer = false;                // desktop sessions let in this way are view-only
  // A `get` or `list` let in by a directory offer: what the offer's check opened, which the
  // service serves instead of opening the path again.
  std::shared_ptr<const Beneath> offered;
};

// The pool for the blocking work of peer services (file system, spawn, wake) of the run.
boost::asio::any_io_executor peer_blocking_pool(DaemonContext& ctx);

// Replies shared by the services.

// `Resp` {ok, why}.
boost::asio::awaitable<vq::Result<void>> write_resp(vq::net::Stream& stream, bool ok,
                                                    std::optional<std::string> why);
// A refusal inside a service: `Resp` {false, why}, then the end of the send half.
boost::asio::awaitable<vq::Result<void>> refuse_in_service(vq::net::Stream& stream,
                                                           std::string why);
// Finishes the send half, then waits at most `limit` until the peer ends or stops the stream,
// so the last bytes arrive before the stream is dropped. The outcome is ignored.
boost::asio::awaitable<void> finish_and_wait(vq::net::Stream& stream,
                                             std::chrono::steady_clock::duration limit);

// "这个版本的 tolva 还没有{svc}".
std::string not_in_this_version(std::string_view svc);

}  // namespace tolva
