// The control request `clip_history`: acts on this machine's clipboard history or, through the
// peer history service, on a peer's, with display names added to listed entries.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/ipc.hpp"
#include "vq-net/node.hpp"

namespace tolva {

struct DaemonContext;
struct PeerParts;

// Never fails: every problem is {"ok":false,"why"}.
boost::asio::awaitable<nlohmann::json> history_list(DaemonContext& ctx,
                                                    std::shared_ptr<vq::net::Node> node,
                                                    const ipc::ClipHistory& request);

// The peer's reply to one history request and, when it went through, the stream behind it.
struct PeerHistoryCall {
  nlohmann::json reply;
  std::optional<PeerStream> stream;
};
boost::asio::awaitable<PeerHistoryCall> peer_history_call(PeerParts& peers,
                                                          std::shared_ptr<vq::net::Node> node,
                                                          std::string peer, nlohmann::json request);

using PeerNames = std::map<std::string, std::string>;
// Peer ID → name of the known peers, with this device's own ID when it has one.
PeerNames history_names(const vq::net::Node* node, bool english);
std::string peer_name(const PeerNames& names, const std::string& id);
// Adds "from_name" and "sent_to_names" to the reply's entries.
void add_history_names(nlohmann::json& reply, const PeerNames& names);

}  // namespace tolva
