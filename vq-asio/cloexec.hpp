// Asio opens and accepts sockets without close-on-exec; each is marked right after.
#pragma once

#include <fcntl.h>

namespace vq::aio {

// A program the process starts must never inherit a socket, even one opened between two of
// its own descriptor sweeps.
template <class Socket>
void close_on_exec(Socket& socket) {
  if (socket.is_open()) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

}  // namespace vq::aio
