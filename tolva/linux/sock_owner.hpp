// Which local process holds the other end of a loopback TCP connection.
#pragma once

#include <cstdint>
#include <optional>

namespace tolva {

struct TcpSocketDiag {
  unsigned uid = 0;
  std::uint64_t inode = 0;
};
// What the kernel's socket diagnostics say of the IPv4 TCP socket bound to `from_addr`:`from_port`
// and connected to `to_addr`:`to_port` (host order); nothing when there is none or no answer.
std::optional<TcpSocketDiag> tcp_socket_diag(std::uint32_t from_addr, std::uint16_t from_port,
                                             std::uint32_t to_addr, std::uint16_t to_port);

// The inode of the TCP socket bound to 127.0.0.1:`local_port` and connected to
// 127.0.0.1:`remote_port`, asked of the kernel's socket diagnostics; nothing when there is none.
std::optional<std::uint64_t> loopback_socket_inode(std::uint16_t local_port,
                                                   std::uint16_t remote_port);
// Whether process `pid` has that socket among its open files.
bool process_holds_socket(int pid, std::uint64_t inode);

}  // namespace tolva
