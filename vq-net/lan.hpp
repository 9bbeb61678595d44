// LAN discovery: the adapter lists that wake-on-LAN and the own-address list share, the table of
// devices heard by multicast beacons, and the task that sends and hears those beacons.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "vq-net/error.hpp"
#include "vq-net/msg_lan.hpp"
#include "vq-net/node_status.hpp"
#include "vq-net/sock_tables.hpp"

namespace vq::net {

// The multicast group 239.255.77.77.
boost::asio::ip::address_v4 lan_group();
inline constexpr std::uint16_t lan_port = 31161;
inline constexpr std::chrono::seconds lan_beacon_interval{3};
// Entries heard this long ago or longer are no longer shown or dialled.
inline constexpr std::chrono::seconds lan_fresh_for{10};
// Interfaces that appeared since the last join are picked up this often.
inline constexpr std::chrono::seconds lan_membership_refresh{30};
inline constexpr std::size_t lan_datagram_max = 2048;
// A flood of forged device IDs must not grow the table without bound.
inline constexpr std::size_t lan_table_cap = 256;

// ---- System adapters ---------------------------------------------------------------------------

// One address of one system interface, as the system lists it.
struct InterfaceAddr {
  std::string name;
  boost::asio::ip::address ip;
  std::optional<boost::asio::ip::address_v4> broadcast;

  bool operator==(const InterfaceAddr&) const = default;
};

// The hardware address of one adapter.
struct AdapterMac {
  std::string name;
  msg::MacAddress mac{};

  bool operator==(const AdapterMac&) const = default;
};

// One reading of the system's interface list; everything below is computed from it, so tests
// feed their own.
struct SystemInterfaces {
  std::vector<InterfaceAddr> addrs;
  std::vector<AdapterMac> macs;  // every adapter with a hardware address, zero ones included
};

// Reads the system list (getifaddrs: IPv4/IPv6 addresses and packet-level hardware addresses).
Result<SystemInterfaces> read_system_interfaces();

// An IPv4 interface that beacons go out on; wake-on-LAN broadcasts on it too.
struct LanInterface {
  std::string name;
  boost::asio::ip::address_v4 addr;
  std::optional<boost::asio::ip::address_v4> broadcast;

  bool operator==(const LanInterface&) const = default;
};

// Container bridges, virtual Ethernet pairs, proxy and VPN tunnels and our own tunnel adapter:
// byte-wise, case-sensitive name prefixes.
bool is_virtual_adapter(std::string_view name);

// The IPv4 addresses of non-virtual interfaces outside 127.0.0.0/8 and 169.254.0.0/16, in the
// system's order. Empty when the system list cannot be read.
std::vector<LanInterface> lan_interfaces(const SystemInterfaces& system);
std::vector<LanInterface> lan_interfaces();

// Adapter name -> hardware address, for adapters whose address is not all zero. Empty when the
// system list cannot be read. The names are those `lan_interfaces` uses.
std::map<std::string, msg::MacAddress> adapter_macs(const SystemInterfaces& system);
std::map<std::string, msg::MacAddress> adapter_macs();

// The node's own reachable addresses: every usable interface address with `port` (0 when the
// endpoint cannot tell its port), IPv4 first, sorted by bytes, duplicates removed, at most 16.
std::vector<udp::endpoint> local_addrs(const SystemInterfaces& system,
                                       std::optional<std::uint16_t> port);
std::vector<udp::endpoint> local_addrs(std::optional<std::uint16_t> port);

// ---- LAN table ---------------------------------------------------------------------------------

// One device heard on the LAN. (The status answer's form of it is `LanPeer`.)
struct LanEntry {
  std::string id;
  std::string name;
  std::string fp;
  std::optional<std::string> mac;  // lower-case ":" form; none when absent or not a MAC
  udp::endpoint addr;              // the datagram's source IP with the beacon's port
  Instant heard_at;

  bool operator==(const LanEntry&) const = default;
};

// Device ID -> the latest beacon of that device. Written by the discovery task only; readers copy
// under the lock.
class LanTable {
 public:
  // `cap` 0: no cap.
  explicit LanTable(std::size_t cap = lan_table_cap) : cap_(cap) {}

  // The fresh entry of the device at `now`, else none.
  std::optional<LanEntry> lookup(std::string_view id, Instant now) const;
  // Every fresh entry at `now`, ordered by device ID.
  std::vector<LanEntry> fresh(Instant now) const;

  // Inserts or replaces the entry of `entry.id`. True when it is news worth a log line: a new
  // device, another address, or its previous beacon is more than 10 s old. When a new device
  // would pass the cap, stale entries go first, then the one heard longest ago.
  bool note(LanEntry entry);

  // Every entry, fresh or not.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, LanEntry, std::less<>> entries_;
  std::size_t cap_;
};

// The fresh entry of that device ID now, else none.
std::optional<LanEntry> lan_lookup(const LanTable& table, std::string_view id);
// Every fresh entry now, ordered by device ID.
std::vector<LanEntry> lan_peers(const LanTable& table);

// The form the status snapshot lists, with the address in canonical text.
LanPeer lan_status_peer(const LanEntry& entry);
// Its JSON form: `id`, `name`, `fp`, `addr`, then `mac` when known.
nlohmann::json serialize_lan_peer(const LanEntry& entry);

// ---- Discovery ---------------------------------------------------------------------------------

// What the node announces on the LAN.
struct LanBeaconInfo {
  std::string id;
  std::string fp;
  std::string name;
  std::uint16_t port = 0;  // the node's QUIC port
};

// The datagram text and outgoing interface of every beacon of one tick: one per LAN interface
// record, each with the hardware address of the adapter of the same name when there is one.
struct OutgoingBeacon {
  boost::asio::ip::address_v4 via;
  std::string json;

  bool operator==(const OutgoingBeacon&) const = default;
};
std::vector<OutgoingBeacon> beacons_for(const LanBeaconInfo& info,
                                        std::span<const LanInterface> interfaces,
                                        const std::map<std::string, msg::MacAddress>& macs);

// Reads one received datagram into the table. `own_id` is the node's device ID when it has one
// (its own beacons are dropped then). Returns the stored entry; none when the datagram was
// malformed, foreign or our own. Logs new devices and moves at debug level.
std::optional<LanEntry> take_beacon(LanTable& table, std::span<const char> datagram,
                                    const boost::asio::ip::address_v4& from,
                                    std::optional<std::string_view> own_id, Instant now);

// What the discovery task needs from the node, kept narrow so that it runs without one.
struct LanDiscoveryHooks {
  // The node's beacon values; none while the node is gone, has no device ID or cannot read its
  // local address (then nothing is sent and the own-beacon check is skipped). Called on the
  // discovery task once per tick and per received datagram; must not block.
  std::function<std::optional<LanBeaconInfo>()> beacon_info;
  // Every stored beacon that carried a MAC address, for the peer memory. Called on the discovery
  // task outside the table lock; may be empty.
  std::function<void(const LanEntry&)> heard_mac;
  // The system interface list; tests replace it.
  std::function<Result<SystemInterfaces>()> read_interfaces = read_system_interfaces;
};

// Starts the discovery task on `ex` (through a strand of its own) and returns its table at once,
// before the socket is set up. The task runs until its executor stops; when its socket cannot be
// set up it logs that once and ends, leaving the table empty.
std::shared_ptr<LanTable> start_lan_discovery(const boost::asio::any_io_executor& ex,
                                              LanDiscoveryHooks hooks);

}  // namespace vq::net
