// The client side of the local control endpoint: how a front end reaches its daemon.
#pragma once

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"
#include "vq-net/msg_reply.hpp"

namespace tolva {

// The daemon of this process when there is one, else the control socket of `dir`; a busy
// socket is tried 50 times, 20 ms apart. Errors carry "连不上本机的
// tolva（<dir>/tolva.sock）：后台没起来？".
boost::asio::awaitable<vq::Result<CtlStream>> connect_control_pipe(std::filesystem::path dir);

// One request, one reply; a peer waiting for its user ("password_or_ask") is asked again every
// 2 s for 30 s. A reply with `ok` false ends as an error with its `why`.
boost::asio::awaitable<vq::Result<vq::msg::Reply>> request_daemon(std::filesystem::path dir,
                                                                  IpcReq request);

}  // namespace tolva
