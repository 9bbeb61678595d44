// Moving the node to a fresh UDP port without dropping its connections: after a handshake
// time-out with the rendezvous server, and when hole punching keeps failing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "vq-net/error.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

class Node;

// Punch facts of one live connection.
struct PunchSummary {
  bool outgoing = false;
  bool direct_up = false;
  std::uint32_t failed_rounds = 0;

  bool operator==(const PunchSummary&) const = default;
};

// Rounds without success after which a dialling side may move.
inline constexpr std::uint32_t kRebindRounds = 3;

std::vector<PunchSummary> punch_summary(const Node& node);
// Whether to move now: no fixed port, no move in the last 600 s, no connection with a path
// around the relay, and an outgoing connection with at least three failed rounds.
bool rebind_wanted(const std::vector<PunchSummary>& summary, std::uint16_t fixed_port,
                   std::optional<Instant> last_change, Instant now);
// The housekeeping duty: decides, notes the attempt and moves.
void maybe_rebind(Node& node, Instant now = Clock::now());
// Binds a port the system picks, hands it to the endpoint and refreshes what depends on the
// port; the new local address.
Result<udp::endpoint> rebind_socket(Node& node);

}  // namespace vq::net
