// The VPN tunnel pump: IP packets between a TUN device and the peer connection's datagrams for
// as long as the tunnel's stream lives; the asking host's table of running tunnels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/vpn/tun_device.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Datagram channel of the tunnel's packets: each payload is one whole IP packet.
inline constexpr std::uint8_t kVpnDatagramKind = 1;
// The one read buffer of a pump; a longer packet from the device is cut to it.
inline constexpr std::size_t kVpnReadBuffer = 2048;
// Packets from the peer above this (or empty) are dropped.
inline constexpr std::size_t kVpnMaxPacket = 65535;
// The tunnel's stream carries no data: more than this ends the tunnel.
inline constexpr std::size_t kStreamEndLimit = 4096;
inline constexpr std::chrono::seconds kJoinLimit{10};

// Runs the tunnel until the stream ends (see watch_stream_end), the device fails, the
// connection closes or another subscriber takes the connection's packet datagrams. Packets
// that cannot be sent or delivered are dropped. The device is closed when it returns.
boost::asio::awaitable<void> vpn_tunnel_pump(vq::net::Stream& rx, std::unique_ptr<TunDevice> device,
                                             std::shared_ptr<vq::net::PeerConn> conn);

// Completes when the peer finishes or resets its side of the stream, the stream fails, or more
// than `limit` bytes have arrived; what arrives is thrown away.
boost::asio::awaitable<void> watch_stream_end(vq::net::Stream& rx,
                                              std::size_t limit = kStreamEndLimit);

// Cancels the task and waits for its end at most kJoinLimit.
boost::asio::awaitable<void> join_task_timeout(const vq::aio::Task<>& task);

// The asking host's running tunnels of one run: peer text → (generation, task).
class VpnTunnelTable {
 public:
  struct Entry {
    std::uint64_t generation = 0;
    std::shared_ptr<vq::aio::Task<>> task;
  };

  // The entry it replaces, if any.
  std::optional<Entry> insert(const std::string& peer, Entry entry);
  std::optional<Entry> remove(const std::string& peer);
  // Removes the peer's entry only while it is still of this generation.
  bool remove_if_current(const std::string& peer, std::uint64_t generation);
  std::optional<std::uint64_t> generation_of(const std::string& peer) const;
  // The first is 1.
  std::uint64_t next_generation() { return generations_.fetch_add(1) + 1; }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::atomic<std::uint64_t> generations_{0};
};

// The body of an asking host's tunnel task: the pump, then "VPN 到 {} 拆了" and the removal of
// its own table entry (never a newer tunnel's). A cancelled task does neither. The table is
// held weakly: its entry holds the task.
boost::asio::awaitable<void> run_outgoing_tunnel(std::weak_ptr<VpnTunnelTable> table,
                                                 vq::net::Stream rx,
                                                 std::unique_ptr<TunDevice> device,
                                                 std::shared_ptr<vq::net::PeerConn> conn,
                                                 std::string peer, std::uint64_t generation);

// Starts a tunnel task under the next generation and enters it in the table; the task of an
// entry it replaces is cancelled, not waited for. Gives the generation.
std::uint64_t start_outgoing_tunnel(const std::shared_ptr<VpnTunnelTable>& table,
                                    const boost::asio::any_io_executor& ex, vq::net::Stream rx,
                                    std::unique_ptr<TunDevice> device,
                                    std::shared_ptr<vq::net::PeerConn> conn,
                                    const std::string& peer);
// Takes the peer's entry out, cancels its task and waits for it (see join_task_timeout). False
// when there was none.
boost::asio::awaitable<bool> stop_outgoing_tunnel(VpnTunnelTable& table, const std::string& peer);

}  // namespace tolva
