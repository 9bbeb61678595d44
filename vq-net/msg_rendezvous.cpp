// Rendezvous session records, the node's hello and PeerInfo as a generic JSON value.
#include "vq-net/msg_rendezvous.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "vq-net/record_impl.hpp"
#include "vq-net/version.hpp"

VQ_RECORD_INSTANTIATE(vq::msg::PeerInfo);
VQ_RECORD_INSTANTIATE(vq::msg::RelayGrant);
VQ_RECORD_INSTANTIATE(vq::msg::Up);
VQ_RECORD_INSTANTIATE(vq::msg::Down);

namespace vq::msg {

Up make_hello(std::optional<std::string> saved_id, std::optional<std::string> configured_id,
              std::string name, std::vector<std::string> addrs) {
  up::Hello hello;
  hello.want_id = saved_id ? std::move(saved_id) : std::move(configured_id);
  hello.name = std::move(name);
  hello.addrs = std::move(addrs);
  hello.ver = std::string(kVersion);
  hello.caps.assign(kHelloCaps.begin(), kHelloCaps.end());
  return hello;
}

nlohmann::json peer_info_json(const PeerInfo& peer) {
  // nlohmann::json keeps object members in a std::map, so they come out sorted.
  return nlohmann::json::object(
      {{"id", peer.id}, {"name", peer.name}, {"fp", peer.fp}, {"addrs", peer.addrs}});
}

}  // namespace vq::msg
