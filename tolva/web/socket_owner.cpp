// Owner lookup of loopback TCP sockets: an exact sock_diag query, with the procfs table as the
// fallback for kernels without it.
#include "tolva/web/socket_owner.hpp"

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tolva/linux/sock_owner.hpp"

namespace tolva::web {

namespace {

using boost::asio::ip::tcp;

std::optional<unsigned> ask_sock_diag(const tcp::endpoint& from, const tcp::endpoint& to) {
  if (!from.address().is_v4() || !to.address().is_v4()) return std::nullopt;
  std::optional<TcpSocketDiag> diag = tcp_socket_diag(from.address().to_v4().to_uint(), from.port(),
                                                      to.address().to_v4().to_uint(), to.port());
  if (!diag) return std::nullopt;
  return diag->uid;
}

// The kernel writes the address as the hexadecimal of its 32 bits in memory order, the port in
// host order.
std::string proc_endpoint(const tcp::endpoint& ep) {
  const std::uint32_t raw = htonl(ep.address().to_v4().to_uint());
  return fmt::format("{:08X}:{:04X}", raw, ep.port());
}

}  // namespace

std::optional<unsigned> uid_in_proc_tcp(std::string_view table, const tcp::endpoint& from,
                                        const tcp::endpoint& to) {
  if (!from.address().is_v4() || !to.address().is_v4()) return std::nullopt;
  const std::string local = proc_endpoint(from);
  const std::string remote = proc_endpoint(to);
  std::istringstream lines{std::string(table)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    // sl local rem st queues timer retransmits uid
    std::array<std::string, 8> w;
    bool complete = true;
    for (std::string& word : w) {
      if (!(words >> word)) {
        complete = false;
        break;
      }
    }
    if (!complete || w[1] != local || w[2] != remote) continue;
    std::uint64_t uid = 0;
    bool digits = !w[7].empty();
    for (char c : w[7]) {
      if (c < '0' || c > '9' || uid > 0xffffffffu) {
        digits = false;
        break;
      }
      uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    digits = digits && uid <= 0xffffffffu;
    if (digits) return static_cast<unsigned>(uid);
  }
  return std::nullopt;
}

std::optional<unsigned> tcp_socket_uid(const tcp::endpoint& from, const tcp::endpoint& to) {
  if (std::optional<unsigned> uid = ask_sock_diag(from, to)) return uid;
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  const std::string table((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return uid_in_proc_tcp(table, from, to);
}

}  // namespace tolva::web
