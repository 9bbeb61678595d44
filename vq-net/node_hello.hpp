// The Hello exchange right after a peer connection comes up, and how the peer is identified from
// its certificate fingerprint and its Hello.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "vq-net/msg_lan.hpp"
#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/quic.hpp"

namespace vq::net {

class Node;
class SockPaths;

// Writes the node's Hello on a unidirectional stream of its own, in a detached task that keeps
// the connection alive until it is written. Failures are dropped.
void send_hello(Node& node, const Connection& conn);

// What a peer may claim as its name and ID (in its Hello, a LAN beacon, the server's record of
// it), in code points; the rest is cut.
inline constexpr std::size_t kHelloNameMax = 120;
inline constexpr std::size_t kHelloIdMax = 64;

// The claimed ID and name cleaned and cut (clean_claimed_text): they reach log lines, the
// prompts of the interfaces and the peer memory files.
void clean_hello(msg::Hello& hello);

// The Hello on the peer's first unidirectional stream, cleaned, within `limit`; none for anything
// that is not one. A path records stream before it goes to `paths` (dropped without one).
boost::asio::awaitable<std::optional<msg::Hello>> await_hello(
    Connection conn, std::chrono::milliseconds limit, std::shared_ptr<SockPaths> paths = nullptr);

struct Identified {
  msg::PeerInfo peer;
  std::optional<std::string> claimed;  // a device ID the peer claimed, not vouched for
};

// Known fingerprints win; an unknown one is taken under "fp:" when the peer introduced itself,
// unless it claims the ID of a known device.
Result<Identified> identify_peer(Node& node, std::string_view fp,
                                 const std::optional<msg::Hello>& hello);

// Records the Hello's MAC addresses (and the peer's IP) for waking it later.
void note_peer_macs(Node& node, std::string_view peer_id, const msg::Hello& hello,
                    const udp::endpoint& addr);

// "，自称 {}、没经服务器核实", or empty.
std::string claims_suffix(const std::optional<std::string>& claimed);

// A duration as log lines show it: "1.5s", "153.2093ms", "12µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

}  // namespace vq::net
