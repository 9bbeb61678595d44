// The serving side of the clipboard history: the listing both the local user and peers get, the
// peer service behind `clip` "history", and putting an entry back on this machine's clipboard.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "tolva/clip/history_parse.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-net/error.hpp"

namespace tolva {

class ClipHistory;

// {"ok","on","total","entries"}; blocking.
nlohmann::json history_listing(ClipHistory* h, std::uint64_t limit, bool full,
                               const std::vector<std::uint64_t>& ids, bool thumbs);

// One request of a peer on the stream, already answered by the service.
boost::asio::awaitable<vq::Result<void>> clip_history_serve(PeerRequest& request,
                                                            const std::string& peer);

// The entry onto this machine's clipboard.
boost::asio::awaitable<vq::Result<void>> history_restore(std::shared_ptr<ClipHistory> history,
                                                         boost::asio::any_io_executor blocking,
                                                         std::uint64_t id);

}  // namespace tolva
