// Wake-on-LAN: finding a device's MAC addresses from what the user typed, sending the magic
// packets, and the node's own MAC addresses for its hello.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vq-net/error.hpp"
#include "vq-net/lan.hpp"
#include "vq-net/msg_lan.hpp"
#include "vq-net/node_memory.hpp"

namespace vq::net {

// Port 0 in a wake request means the discard port.
inline constexpr std::uint16_t wake_default_port = 9;
inline constexpr std::size_t magic_packet_size = 102;

using MagicPacket = std::array<std::uint8_t, magic_packet_size>;

// Six 0xFF bytes, then the MAC sixteen times.
MagicPacket magic_packet(const msg::MacAddress& mac);

// Where magic packets go: the broadcast address of every LAN interface (each once, in order),
// then the /24 broadcast of `ip` when it is not among them (none for a loopback or unspecified
// `ip`); 255.255.255.255 when that leaves nothing.
std::vector<boost::asio::ip::address_v4> wake_broadcasts(
    std::span<const LanInterface> interfaces, const std::optional<boost::asio::ip::address_v4>& ip);

// Sends one datagram; the seam tests replace to see every packet without a network.
using DatagramSender =
    std::function<Result<void>(const udp::endpoint& to, std::span<const std::uint8_t> bytes)>;

// A UDP socket allowed to broadcast, sending synchronously (a datagram send does not wait).
Result<DatagramSender> open_broadcast_sender();

// Sends the magic packet of every MAC twice to every address of `wake_broadcasts` on `port`.
// Returns the "IP:port" texts that took at least one packet; fails when not one packet went out
// (an empty MAC list included).
Result<std::vector<std::string>> send_wake_packets_via(
    std::span<const msg::MacAddress> macs, std::uint16_t port,
    const std::optional<boost::asio::ip::address_v4>& ip, std::span<const LanInterface> interfaces,
    const DatagramSender& send);

// send_wake_packets_via over the machine's LAN interfaces and a fresh broadcast socket.
Result<std::vector<std::string>> send_wake_packets(
    std::span<const msg::MacAddress> macs, std::uint16_t port,
    const std::optional<boost::asio::ip::address_v4>& ip);

using WakePacketSender = std::function<Result<std::vector<std::string>>(
    std::span<const msg::MacAddress> macs, std::uint16_t port,
    const std::optional<boost::asio::ip::address_v4>& ip)>;

// The peer id whose MACs a (trimmed) wake target stands for: `dialled` (what the node's
// `dialled_addrs` gives for the target), else the first direct peer, else the first known
// device, whose typed address is the target; else the target itself.
std::string resolve_wake_peer(const PeerMemory& memory, std::string_view target,
                              const std::optional<std::string>& dialled);

// Step that picks the peer id of a trimmed target. The node runs resolve_wake_peer inside it
// while it holds its `dialled_addrs` lock, so the look-ups see one state of that table.
using WakePeerResolver = std::function<std::string(std::string_view target)>;

struct WakeResult {
  std::vector<std::string> macs;     // lower-case ":" texts of the MACs woken
  std::vector<std::string> sent_to;  // "IP:port" destinations

  bool operator==(const WakeResult&) const = default;
};

// Wakes a device by MAC text, device ID, "fp:" id or an address typed for it earlier. Port 0
// means 9. Fails with the no-MAC text (naming the target by short label) when nothing is
// remembered for it, and under "发魔术包" when no packet went out. Runs in the caller's task; no
// lock is held while sending.
Result<WakeResult> wake_on_lan(const PeerMemory& memory, std::string_view target,
                               std::uint16_t port, const WakePeerResolver& resolve,
                               const WakePacketSender& send);
Result<WakeResult> wake_on_lan(const PeerMemory& memory, std::string_view target,
                               std::uint16_t port, const WakePeerResolver& resolve);

// The node's own MACs for its hello: for each LAN interface in order, the MAC of the adapter of
// the same name, each text once.
std::vector<std::string> local_macs(std::span<const LanInterface> interfaces,
                                    const std::map<std::string, msg::MacAddress>& adapters);
// The same from one reading of the system's interfaces; empty when it cannot be read.
std::vector<std::string> local_macs();

}  // namespace vq::net
