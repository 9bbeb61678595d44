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

// Never fails: every failure becomes the reply.
boost::asio::awaitable<nlohmann::json> serve_control_client(DaemonContext& ctx, const IpcReq& req,
                                                            std::shared_ptr<vq::net::Node> node);

// The `ping` answer's details: this daemon sends them as JSON text in `why`; a peer that sends
// none gives nothing.
std::optional<nlohmann::json> ping_details(const vq::msg::Reply& reply);

}  // namespace tolva
