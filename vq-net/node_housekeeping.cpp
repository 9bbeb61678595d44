// The node's housekeeping ticker.
#include "vq-net/node_housekeeping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vq-net/bypass.hpp"
#include "vq-net/lan.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/node_rebind.hpp"
#include "vq-net/node_rendezvous.hpp"

namespace vq::net {

namespace asio = boost::asio;

void note_lan_macs(Node& node) {
  // The file write runs on the memory's own thread: this is the network thread.
  if (auto table = node.lan()) node.memory().note_lan_macs_later(lan_peers(*table));
}

void housekeeping_tick(Node& node) {
  refresh_tun_bypass();
  prune_connections(node);
  close_expired_unadmitted(node);
  maybe_rebind(node);
  note_lan_macs(node);
  if (!node.local_candidates()) return;
  node.address_change().notify();
  const auto local = node.endpoint().local_address();
  std::vector<std::string> addrs =
      hello_addrs(node.settings().advertise,
                  local_addrs(local ? std::optional<std::uint16_t>(local->port()) : std::nullopt));
  // No session, or a full channel: the next change sends a fresh list, and a
  // new session sends the current one in its hello.
  node.try_send_up(msg::Up{msg::up::Addrs{std::move(addrs)}});
}

asio::awaitable<void> node_housekeeping(std::shared_ptr<Node> node,
                                        std::chrono::milliseconds period) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    housekeeping_tick(*node);
    next += period;
    tick.expires_at(next);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace vq::net
