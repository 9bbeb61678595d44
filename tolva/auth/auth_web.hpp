// Connections whose peer announced itself as a web page client, with the name it claims.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

inline constexpr std::size_t kClaimedNameMax = 120;

// The table of one run: connection → the name its web client claims. Any thread.
struct ClaimedNames;
std::shared_ptr<ClaimedNames> make_claimed_names();

// Control characters and bidirectional marks removed, then cut to 120 characters.
std::string clean_claimed_name(std::string_view text);
// Logs and records the cleaned name; the entry goes when the connection closes.
void set_claimed_name(const std::shared_ptr<ClaimedNames>& names, const vq::net::PeerConn& peer,
                      std::string_view client);
std::optional<std::string> claimed_name(ClaimedNames& names, const vq::net::Connection& conn);
bool is_registered_conn(ClaimedNames& names, const vq::net::PeerConn& peer);

}  // namespace tolva
