// The control requests `open` and `fs`: a stream to a peer service, then the bytes relayed
// unchanged between the control connection and the peer.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/desktop/app_source.hpp"
#include "tolva/run/app_link.hpp"
#include "vq-net/error.hpp"
#include "vq-net/node.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

struct AuthState;

// The app that carries out this machine's GUI operations for `open` to "local", and the pool its
// calls block on. An empty link: no app, and such operations are refused.
struct LocalApp {
  AppLink link;
  boost::asio::any_io_executor pool;
};

// Ends with the failure of the first reply's write only; the relay's own end is a success.
// `auth` proves this device to the peer (null: no proofs). A view of the peer's camera or a
// meeting registers the peer in `sources` (when given) for the relay's life, so that it may call
// back meanwhile.
boost::asio::awaitable<vq::Result<void>> serve_open(std::shared_ptr<vq::net::Node> node,
                                                    std::shared_ptr<AuthState> auth,
                                                    ConnNotes notes, CtlStream& stream,
                                                    const ipc::Open& req,
                                                    const LocalApp& local = {},
                                                    std::shared_ptr<AppSources> sources = nullptr);
boost::asio::awaitable<vq::Result<void>> serve_fs(std::shared_ptr<vq::net::Node> node,
                                                  std::shared_ptr<AuthState> auth, ConnNotes notes,
                                                  CtlStream& stream, const ipc::Fs& req);

// A new stream to the peer on which the `fs` request for `path` has been written; nothing read.
boost::asio::awaitable<vq::Result<vq::net::Stream>> open_fs_stream(
    std::shared_ptr<vq::net::Node> node, std::shared_ptr<AuthState> auth, ConnNotes notes,
    std::string peer, std::string path);

// Copies both ways until both directions ended; an end of stream shuts down the side it feeds, a
// read or write failure stops both at once.
boost::asio::awaitable<void> relay_streams(CtlStream& client, vq::net::Stream& peer);

}  // namespace tolva
