// The daemon's own gate, kept apart so that users of the dispatch with a gate of their own do
// not need the authorisation state.
#include "tolva/dispatch.hpp"
#include "tolva/offers.hpp"

namespace tolva {

void install_peer_services() {
  PeerGate gate;
  gate.admit = [](std::shared_ptr<vq::net::PeerConn> conn, const vq::msg::Req& request) {
    return admit_peer(std::move(conn), request);
  };
  gate.fs = refuse_fs;
  gate.list_offers = [](std::string_view peer) {
    std::vector<std::string> offers;
    for (std::string_view item : {"camera", "screen"}) {
      if (is_offered(peer, item)) offers.emplace_back(item);
    }
    for (const std::string& dir : offered_dirs(peer)) offers.push_back("dir:" + dir);
    return offers;
  };
  set_peer_request_handler(make_peer_request_handler(std::move(gate)));
}

}  // namespace tolva
