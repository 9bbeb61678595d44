// Moving the node to a fresh UDP port while keeping its connections.
#include "vq-net/node_rebind.hpp"

#include <boost/asio/dispatch.hpp>
#include <spdlog/spdlog.h>

#include "vq-net/node.hpp"
#include "vq-net/relay2.hpp"
#include "vq-net/sock_paths.hpp"

namespace vq::net {

using namespace std::chrono_literals;

std::vector<PunchSummary> punch_summary(const Node& node) {
  std::vector<PunchSummary> out;
  for (const std::shared_ptr<PeerConn>& conn : node.connections()) {
    if (conn->main().close_reason()) continue;
    const PunchState punch = conn->punch();
    out.push_back({conn->outgoing(), punch.direct_up, punch.failed_rounds});
  }
  return out;
}

bool rebind_wanted(const std::vector<PunchSummary>& summary, std::uint16_t fixed_port,
                   std::optional<Instant> last_change, Instant now) {
  const bool recent = last_change && now - *last_change < 600s;
  if (fixed_port != 0 || recent) return false;
  for (const PunchSummary& s : summary) {
    if (s.direct_up) return false;
  }
  for (const PunchSummary& s : summary) {
    if (s.outgoing && s.failed_rounds >= kRebindRounds) return true;
  }
  return false;
}

void maybe_rebind(Node& node, Instant now) {
  const std::vector<PunchSummary> summary = punch_summary(node);
  if (!rebind_wanted(summary, node.settings().fixed_port, node.last_port_change(), now)) return;
  // Set before the move: a failed move waits as long as a successful one.
  node.set_last_port_change(now);
  Result<udp::endpoint> moved = rebind_socket(node);
  if (moved) {
    spdlog::info("打洞连着 {} 轮以上不通、本机也没有不经中继的路：换了本机 UDP 口 {}",
                 kRebindRounds, addr_text(*moved));
  } else {
    spdlog::warn("打洞一直不通，想换 UDP 口没换成：{}", moved.error().text());
  }
}

Result<udp::endpoint> rebind_socket(Node& node) {
  std::shared_ptr<VqSocket> old = node.socket();
  Result<udp::socket> fresh = bind_udp_v6(node.endpoint().get_executor(), 0);
  if (!fresh) return fresh.error();
  Result<std::shared_ptr<VqSocket>> sock = VqSocket::make(
      std::move(*fresh), VqSocket::Parts{old->state(), old->traffic(), nullptr, nullptr});
  if (!sock) return sock.error();
  node.endpoint().rebind(*sock);
  if (std::shared_ptr<SockPaths> paths = node.sock_paths()) {
    boost::asio::dispatch(node.endpoint().get_executor(), [paths] { paths->probe_all_paths(); });
  }
  if (auto links = node.relay_links()) links->deliver_to(*sock);
  node.socket_state()->raise_route_change();
  stun_reset(node.nat());
  node.address_change().notify();
  node.local_candidates();
  return (*sock)->local_address();
}

}  // namespace vq::net
