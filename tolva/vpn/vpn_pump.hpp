// The VPN tunnel pump: IP packets between a TUN device and the peer connection's datagrams for
// as long as the tunnel's stream lives; the asking host's table of running tunnels; the slot of
// the machine's one tunnel address pair.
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
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "tolva/vpn/tun_device.hpp"
#include "vq-asio/task.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/quic.hpp"

namespace tolva {

// Datagram kind of the tunnel's packets, sent plain: each payload is one whole IP packet.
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

// The machine's one pair of tunnel addresses (10.77.0.2 here as the client, 10.77.0.1 here as
// the serving end): a tunnel with an adapter, at either end, holds it from before its adapter is
// made until the adapter is gone. A second adapter with the same pair would steal the first
// one's routes. Thread-safe.
class VpnPairSlot : public std::enable_shared_from_this<VpnPairSlot> {
 public:
  struct Holder {
    std::string peer;      // the other end of the tunnel, as the log names it
    std::string key;       // the serving end: the peer's fingerprint; the client: empty
    bool serving = false;  // this machine is the tunnel's serving end
  };

  // The pair while it is held; dropping it frees the pair.
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& o) noexcept;
    Claim& operator=(Claim&& o) noexcept;
    ~Claim();
    // Completes once a newer tunnel with the same serving peer asks this one to end.
    boost::asio::awaitable<void> replaced() const;

   private:
    friend class VpnPairSlot;
    struct Entry;
    Claim(std::shared_ptr<VpnPairSlot> slot, std::shared_ptr<Entry> entry);
    void release();
    std::shared_ptr<VpnPairSlot> slot_;
    std::shared_ptr<Entry> entry_;
  };

  // The pair, or who holds it. A serving claim whose peer already holds the pair as the serving
  // end asks that tunnel to end and waits for it at most `limit`: the peer came back for a new
  // tunnel.
  boost::asio::awaitable<std::variant<Claim, Holder>> claim(
      Holder who, std::chrono::steady_clock::duration limit);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<Claim::Entry> held_;
};

// The refusal texts of a held pair: to this machine's user, and to a peer that asked for one.
std::string vpn_pair_busy_text(const VpnPairSlot::Holder& holder);
inline constexpr char kVpnPairBusyForPeer[] =
    "已经有别的设备跟我开着内网穿透：隧道地址固定只有一对（10.77.0.1 / 10.77.0.2），一次只能开一条";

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
// held weakly: its entry holds the task. The address pair is given back at the end.
boost::asio::awaitable<void> run_outgoing_tunnel(std::weak_ptr<VpnTunnelTable> table,
                                                 vq::net::Stream rx,
                                                 std::unique_ptr<TunDevice> device,
                                                 std::shared_ptr<vq::net::PeerConn> conn,
                                                 std::string peer, std::uint64_t generation,
                                                 VpnPairSlot::Claim pair);

// Starts a tunnel task under the next generation and enters it in the table; the task of an
// entry it replaces is cancelled, not waited for. The task holds `pair` until it ends. Gives the
// generation.
std::uint64_t start_outgoing_tunnel(const std::shared_ptr<VpnTunnelTable>& table,
                                    const boost::asio::any_io_executor& ex, vq::net::Stream rx,
                                    std::unique_ptr<TunDevice> device,
                                    std::shared_ptr<vq::net::PeerConn> conn,
                                    const std::string& peer, VpnPairSlot::Claim pair = {});
// Takes the peer's entry out, cancels its task and waits for it (see join_task_timeout). False
// when there was none.
boost::asio::awaitable<bool> stop_outgoing_tunnel(VpnTunnelTable& table, const std::string& peer);

}  // namespace tolva
