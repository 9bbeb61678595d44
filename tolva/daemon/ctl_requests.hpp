// The control requests `answer`, `auth`, `probe` and `settings`: one JSON reply each.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/core/ipc.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node.hpp"

namespace tolva {

inline constexpr std::string_view kNoSuchAsk = "没有这个请求（超时了，或者别的界面答过了）";

struct DaemonContext;
struct PeerParts;

// The reply object of each request; none of them fails: every failure becomes the reply.

// Settles an approval prompt: {"ok":true}, or kNoSuchAsk.
boost::asio::awaitable<nlohmann::json> answer_request(PeerParts& peers, const ipc::Answer& req);
// Proves a typed password to a peer (again only when this connection has not proved it yet).
boost::asio::awaitable<nlohmann::json> auth_request(PeerParts& peers, const ipc::Auth& req,
                                                    std::shared_ptr<vq::net::Node> node);
// Whether the peer answers now, how fast, and what it runs.
boost::asio::awaitable<nlohmann::json> probe_request(PeerParts& peers, const ipc::Probe& req,
                                                     std::shared_ptr<vq::net::Node> node);
// The settings reply, or {"ok":false,"why":…} when the change is refused.
boost::asio::awaitable<nlohmann::json> settings_request(DaemonContext& ctx,
                                                        const ipc::Settings& req,
                                                        std::shared_ptr<vq::net::Node> node);

// The `ping` answer's details: this daemon sends them as JSON text in `why`; a peer that sends
// none gives nothing.
std::optional<nlohmann::json> ping_details(const vq::msg::Reply& reply);

}  // namespace tolva
