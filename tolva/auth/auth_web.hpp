// Connections whose peer announced itself as a web page client, with the name it claims.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

inline constexpr std::size_t kClaimedNameMax = 120;

// Control characters removed, then cut to 120 characters.
std::string clean_claimed_name(std::string_view text);
// Logs and records the cleaned name; the entry goes when the connection closes.
void set_claimed_name(const vq::net::PeerConn& peer, std::string_view client);
std::optional<std::string> claimed_name(const vq::net::Connection& conn);
bool is_registered_conn(const vq::net::PeerConn& peer);

}  // namespace tolva
