// The socket object's tables: fake route addresses, relay messages, the route table with its
// change signal, the traffic table and the test drop filter.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vq-net/wake_timer.hpp"

namespace vq::net {

using udp = boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---- Addresses ---------------------------------------------------------------------------------

// Fake IPv6 addresses (port 1) by which QUIC reaches a peer through relays: a route carries one
// relayed connection, a relay link stands for one TCP link to a relay.
udp::endpoint route_addr(std::uint32_t id);
udp::endpoint relay_link_addr(std::uint32_t id);
// The id of a fake address: IPv6 only, bytes 0-7 exact, bytes 8-11 zero; the port is ignored.
std::optional<std::uint32_t> route_id_of(const udp::endpoint& addr);
std::optional<std::uint32_t> relay_link_id_of(const udp::endpoint& addr);

// The one form an address is compared, logged and sent in: IPv4-mapped IPv6 becomes IPv4, other
// IPv6 addresses lose flow information and scope.
udp::endpoint canonical_addr(const udp::endpoint& addr);
// IPv4 as IPv4-mapped IPv6 (scope 0); IPv6 unchanged. The form the dual-stack socket sends to
// and the route table stores.
udp::endpoint to_v6(const udp::endpoint& addr);

// The usual text of an address as it is (no canonical form applied): "1.2.3.4:5",
// "[::1]:5", a non-zero scope as "[fe80::1%7]:5". Callers canonicalise first where they need to.
std::string addr_text(const udp::endpoint& addr);
// The address alone: "1.2.3.4", "::1", "fe80::1%7".
std::string ip_text(const boost::asio::ip::address& ip);

// IPv4 before IPv6, then address bytes, then port.
bool endpoint_order(const udp::endpoint& a, const udp::endpoint& b);

// A numeric socket address: dotted IPv4 or bracketed IPv6, ":" and a decimal port.
std::optional<udp::endpoint> parse_socket_addr(std::string_view text);

// ---- Relay messages ----------------------------------------------------------------------------

inline constexpr std::uint8_t kRelayData = 1;
inline constexpr std::uint8_t kRelayRegistration = 2;
inline constexpr std::uint8_t kRelayReply = 3;
inline constexpr std::size_t kRelayHeaderLen = 8;
inline constexpr std::size_t kRelayTokenLen = 24;

// Relay roles: the dialling side alone chooses and switches relays.
inline constexpr std::uint8_t kRoleInitiator = 0;
inline constexpr std::uint8_t kRoleResponder = 1;

struct RelayHeader {
  std::uint8_t type = 0;
  std::uint8_t role = 0;       // registration and reply; 0 in data
  std::uint8_t reachable = 0;  // reply only
  std::uint32_t route_id = 0;  // the relay session number

  bool operator==(const RelayHeader&) const = default;
};

// The header of a relay message; none when fewer than 8 bytes. The type is not checked.
std::optional<RelayHeader> parse_relay_header(std::span<const std::uint8_t> msg);
// Type 1: the header with bytes 1-3 zero, then the payload (one QUIC datagram).
std::vector<std::uint8_t> relay_data_msg(std::uint32_t route_id,
                                         std::span<const std::uint8_t> payload);
// Type 2: the header with the role, then the token as given (24 bytes on the wire).
std::vector<std::uint8_t> relay_registration_msg(std::uint32_t route_id, std::uint8_t role,
                                                 std::span<const std::uint8_t> token);
// Type 3, exactly 8 bytes; what a relay answers (for tests and local relays).
std::vector<std::uint8_t> relay_reply_msg(std::uint32_t route_id, std::uint8_t role,
                                          bool reachable);

// ---- Route table -------------------------------------------------------------------------------

inline constexpr std::uint8_t kTransportUdp = 0;
inline constexpr std::uint8_t kTransportLink = 1;  // the address is then a relay link address

// One external relay of a route. A default-made entry is a new one: no instants, no rtt, no
// tries, not reachable.
struct RelayEntry {
  std::string name;
  std::string label;  // the path's `via`: "{name}/udp {addr}" or "{name}/tcp {addr}"
  std::vector<std::uint8_t> token;
  std::optional<Instant> reg_sent;
  std::optional<Instant> reg_reply;
  std::optional<Clock::duration> rtt;  // of the last reply that followed a registration
  std::optional<Instant> heard;        // last data datagram received through this relay
  std::optional<Instant> selected_at;
  std::optional<Instant> tried;
  udp::endpoint addr;  // IPv6 form; may be a relay link address
  std::uint32_t rank = 0;
  std::uint32_t tries = 0;
  std::uint8_t transport = kTransportUdp;
  bool reachable = false;
  std::uint8_t role = kRoleInitiator;

  bool operator==(const RelayEntry&) const = default;
};

// One relayed connection. The route's own address is its main relay.
struct RouteEntry {
  std::uint32_t id = 0;
  std::optional<std::size_t> selected;  // index into relays; none = the route's own address
  std::vector<RelayEntry> relays;
  std::optional<Instant> main_heard;
  std::optional<Instant> main_back;  // when the selection last went back to the own address
  std::optional<Instant> main_try;
  std::uint32_t main_rank = 0;
  std::uint32_t main_tries = 0;
  udp::endpoint addr;  // IPv6 form

  bool operator==(const RouteEntry&) const = default;
};

// Where a route's datagrams go now; the label is set only for a selected relay entry.
struct CurrentRelay {
  udp::endpoint addr;
  std::optional<std::string> label;

  bool operator==(const CurrentRelay&) const = default;
};

// Which attempt counter `note_route_activity` advances.
struct ActivityTarget {
  enum class Kind : std::uint8_t { none, main, entry };
  Kind kind = Kind::none;
  std::size_t index = 0;  // entry only

  static ActivityTarget none() { return {}; }
  static ActivityTarget main() { return {Kind::main, 0}; }
  static ActivityTarget entry(std::size_t i) { return {Kind::entry, i}; }
};

// One registration datagram to send and the relay it goes to.
struct RelayRegistration {
  std::vector<std::uint8_t> bytes;
  udp::endpoint addr;

  bool operator==(const RelayRegistration&) const = default;
};

// What the receive path does with one datagram: consumed (a reply, or relay data that matches
// nothing: read the next), route (payload after the 8-byte header, from the route address of
// route_id), plain (hand it to QUIC unchanged from its real source).
enum class DemuxKind : std::uint8_t { consumed, route, plain };

struct Demux {
  DemuxKind kind = DemuxKind::plain;
  std::uint32_t route_id = 0;  // route only

  bool operator==(const Demux&) const = default;
};

// The relays of every route, keyed by route id. Every operation takes the one mutex for its whole
// duration and never waits while holding it; any thread. `now` parameters exist for tests.
class RouteTable {
 public:
  // Inserts a fresh entry (replacing one of that id); addr is stored in IPv6 form.
  void add_route(std::uint32_t id, const udp::endpoint& addr);
  void remove_route(std::uint32_t id);
  bool contains_route(std::uint32_t id) const;
  // Replaces the relay list and clears the selection; an absent id discards the list.
  void set_route_relays(std::uint32_t id, std::vector<RelayEntry> relays, std::uint32_t main_rank);
  // The selected entry's address and label, else the route's own address; none for an absent id.
  std::optional<CurrentRelay> current_relay(std::uint32_t id) const;
  // Counts an attempt on `target`, then selects entry `index` when `select` and it is in range
  // (keeping selected_at when it already was), else goes back to the own address.
  void note_route_activity(std::uint32_t id, bool select, std::size_t index, ActivityTarget target,
                           Instant now = Clock::now());
  // on_relay false: the own address's counter; true: entry `index` (out of range: nothing).
  void reset_route_tries(std::uint32_t id, bool on_relay, std::size_t index);
  void reset_all_route_tries();
  // A copy of the entry (the address included).
  std::optional<RouteEntry> route_entry(std::uint32_t id) const;
  // Registration datagrams of every relay entry (or only entry `index`), stamping reg_sent; empty
  // for an absent id or an index out of range.
  std::vector<RelayRegistration> route_registrations(std::uint32_t id,
                                                     std::optional<std::size_t> index,
                                                     Instant now = Clock::now());
  // Whether any relay entry of any route has exactly this address (stored form, no conversion).
  bool is_external_relay_addr(const udp::endpoint& addr) const;
  // The addresses of the UDP relay entries of all routes, sorted, without duplicates.
  std::vector<udp::endpoint> route_addrs() const;

  // Relay demultiplexing of one received datagram from `src` (as the socket reports it, IPv4 or
  // IPv6, or a relay link address): updates reply and heard instants and, in follow mode, the
  // selection.
  Demux demux(std::span<const std::uint8_t> datagram, const udp::endpoint& src,
              Instant now = Clock::now());

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::uint32_t, RouteEntry> routes_;
};

// A relay entry that answered lately, serves both sides and has no registration outstanding
// for more than 1 s.
bool relay_alive(const RelayEntry& entry, Instant now);
// Whether enough time has passed since the last counted attempt: 60 s doubling per try, at most
// 1800 s; always when never tried.
bool retry_due(std::optional<Instant> tried, std::uint32_t tries, Instant now);
bool relay_retry_due(const RelayEntry& entry, Instant now);

// The node's shared socket state: the route table and the route-change signal. Held through a
// shared_ptr by the node, the socket object, the connect routine, relay upkeep and relay links.
class SocketState {
 public:
  SocketState();
  ~SocketState();
  SocketState(const SocketState&) = delete;
  SocketState& operator=(const SocketState&) = delete;

  RouteTable& routes() { return routes_; }
  const RouteTable& routes() const { return routes_; }

  // Wakes every task waiting on the signal now; later waiters are not affected. Any thread.
  void raise_route_change();
  // Completes on a raise or when the timeout passes; true when woken by a raise. The waiter's
  // own executor runs the completion; cancellation (e.g. by `||`) ends it early with false.
  boost::asio::awaitable<bool> wait_route_change(Clock::duration timeout);

 private:
  std::mutex signal_mutex_;
  std::vector<std::shared_ptr<WakeTimer>> waiters_;
  RouteTable routes_;
};

// ---- Traffic table -----------------------------------------------------------------------------

struct AddrTraffic {
  udp::endpoint addr;  // canonical form
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::optional<Instant> last_sent;
  std::optional<Instant> last_received;

  bool operator==(const AddrTraffic&) const = default;
};

// Datagram counts per remote address, at most 512 entries. Own mutex; any thread.
class TrafficTable {
 public:
  static constexpr std::size_t kMaxEntries = 512;

  // Counts one datagram sent to (sent) or received from addr; a new address in a full table
  // first evicts the entry whose latest activity is oldest.
  // `datagrams`: a batch sent in one call (GSO) counts every datagram in it.
  void note_traffic(const udp::endpoint& addr, bool sent, Instant now = Clock::now(),
                    std::uint64_t datagrams = 1);
  std::optional<AddrTraffic> traffic_of(const udp::endpoint& addr) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<udp::endpoint, AddrTraffic> entries_;  // key: canonical address
};

// ---- Drop filter -------------------------------------------------------------------------------

// Test hook: drops every datagram to or from an address listed in the file that TOLVA_TEST_DROP
// names, one address per line, with port ("1.2.3.4:5", "[::1]:5") or without (any port). The
// file is read again when the last read is more than 1 s old. Own mutex; any thread.
class DropFilter {
 public:
  explicit DropFilter(std::filesystem::path file);

  // The filter of TOLVA_TEST_DROP; null when the variable is unset.
  static std::shared_ptr<DropFilter> from_env();

  bool drops(const udp::endpoint& addr, Instant now = Clock::now());

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::vector<std::string> lines_;
  std::optional<Instant> read_at_;
};

}  // namespace vq::net
