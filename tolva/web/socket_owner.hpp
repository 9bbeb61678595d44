// Which user opened the other end of a loopback TCP connection, from the kernel's socket tables.
#pragma once

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace tolva::web {

// The uid that owns the socket bound to `from` and connected to `to`, asked through sock_diag
// netlink, else read from /proc/net/tcp; none when neither knows it.
std::optional<unsigned> tcp_socket_uid(const boost::asio::ip::tcp::endpoint& from,
                                       const boost::asio::ip::tcp::endpoint& to);

// The uid of that socket in the text of /proc/net/tcp; none when no line names it.
std::optional<unsigned> uid_in_proc_tcp(std::string_view table,
                                        const boost::asio::ip::tcp::endpoint& from,
                                        const boost::asio::ip::tcp::endpoint& to);

}  // namespace tolva::web
