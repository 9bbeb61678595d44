// Two process routines of the session agent: following the service process that started it, and
// reading who runs the process at the other end of a local socket.
#pragma once

#include <vector>

#include "tolva/core/pipe.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// The body of the agent's parent-watch thread: waits without time limit until the service
// process `pid` is gone, logs it and ends the whole agent at once with exit code 0.
[[noreturn]] void watch_parent_process(int pid);

// Who the process at the other end of a local socket runs as.
struct TokenInfo {
  PeerCred cred;
  std::vector<unsigned> groups;  // the primary group first, then the others as /proc lists them

  bool operator==(const TokenInfo&) const = default;
};

// The peer of the connected local socket `fd`: its credentials as the kernel recorded them when
// the socket was connected, and its groups.
vq::Result<TokenInfo> get_token_information(int fd);

}  // namespace tolva
