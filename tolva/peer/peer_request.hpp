// What every peer service is handed: the admitted request with the run that serves it, and the
// refusal of a service this version does not have.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "tolva/core/config.hpp"
#include "vq-net/node.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct DaemonContext;

// One admitted request, as its branch sees it.
struct PeerRequest {
  DaemonContext& ctx;  // the run that serves it
  vq::net::Stream& stream;
  std::shared_ptr<vq::net::PeerConn> conn;
  SharedConfig config;
  std::shared_ptr<vq::net::Node> node;  // may be null (tests)
  bool by_offer = false;                // desktop sessions let in this way are view-only
};

// The pool for the blocking work of peer services (file system, spawn, wake) of the run.
boost::asio::any_io_executor peer_blocking_pool(DaemonContext& ctx);

// "这个版本的 tolva 还没有{svc}".
std::string not_in_this_version(std::string_view svc);

}  // namespace tolva
