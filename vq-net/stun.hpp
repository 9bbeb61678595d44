// The STUN client: Binding requests from the node's own UDP socket, the answers that the socket
// hands over before QUIC sees them, and the node's NAT state that keeps both.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "vq-net/node_status.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"
#include "vq-net/wake_timer.hpp"

namespace vq::net {

// ---- Codec -------------------------------------------------------------------------------------

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderLen = 20;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunBindingSuccess = 0x0101;
inline constexpr std::uint16_t kStunMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunXorMappedAddress = 0x0020;
// An older code point of XOR-MAPPED-ADDRESS that some servers still send.
inline constexpr std::uint16_t kStunXorMappedAddressOld = 0x8020;

using TransactionId = std::array<std::uint8_t, 12>;
using BindingRequest = std::array<std::uint8_t, kStunHeaderLen>;

struct BindingSuccess {
  TransactionId id{};
  udp::endpoint mapped;  // as the server wrote it (an IPv4-mapped IPv6 address stays so)

  bool operator==(const BindingSuccess&) const = default;
};

// A Binding success response: its transaction id and the mapped address. An XOR-MAPPED-ADDRESS
// wins over a MAPPED-ADDRESS wherever it stands; none for anything malformed or of another type.
// Works on the bytes as they are, without allocating.
std::optional<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> datagram);
// A Binding request's transaction id; its attributes are not looked at.
std::optional<TransactionId> parse_binding_request(std::span<const std::uint8_t> datagram);
// The 20-byte Binding request without attributes.
BindingRequest binding_request_header(const TransactionId& id);
// A Binding success response with one XOR-MAPPED-ADDRESS: 32 bytes for IPv4 (an IPv4-mapped
// IPv6 address counts as IPv4), 44 for IPv6.
std::vector<std::uint8_t> binding_success_bytes(const TransactionId& id, const udp::endpoint& addr);

// ---- Wake-up signal ----------------------------------------------------------------------------

// Notify-one: a notification wakes one waiting task, or, when nobody waits, stays pending for the
// next wait; several notifications before that wait count as one. Any thread.
class WakeSignal {
 public:
  WakeSignal();
  ~WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  void notify();
  // Completes on a notification or when the timeout passes; true when woken by a notification.
  // A wait cancelled (e.g. by `||`) after a notification reached it passes that notification on,
  // so none is lost.
  boost::asio::awaitable<bool> wait(Clock::duration timeout);
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::awaitable<bool> wait_until(std::optional<Instant> deadline);

  std::mutex mutex_;
  bool pending_ = false;
  std::deque<std::shared_ptr<WakeTimer>> waiters_;
};

// ---- NAT state ---------------------------------------------------------------------------------

// Requests unanswered this long are dropped when the next one is sent.
inline constexpr std::chrono::seconds kPendingLifetime = observation_lifetime;

// One Binding request that waits for its answer.
struct PendingProbe {
  std::string label;     // the observer
  udp::endpoint server;  // IPv6 form: IPv4 as IPv4-mapped
  Instant sent_at;
};

// The node's NAT state, shared by the node and its socket object: the STUN client's outstanding
// requests and its latest observation per observer, the signal raised when a mapping changed, and
// the socket's per-address traffic table. The two STUN tables have a mutex each and no operation
// holds both.
class NatState {
 public:
  explicit NatState(std::shared_ptr<TrafficTable> traffic = std::make_shared<TrafficTable>());
  NatState(const NatState&) = delete;
  NatState& operator=(const NatState&) = delete;

  // Raised when an observer reports a mapping it did not report before, and by `stun_reset`.
  WakeSignal& changed() { return changed_; }
  const std::shared_ptr<TrafficTable>& traffic() const { return traffic_; }

 private:
  friend BindingRequest stun_request(NatState&, std::string, const udp::endpoint&, Instant);
  friend bool handle_stun_response(NatState&, const udp::endpoint&, std::span<const std::uint8_t>,
                                   Instant);
  friend std::vector<StunObservation> stun_observations(const NatState&, Instant);
  friend std::vector<udp::endpoint> stun_mapped_addrs(const NatState&, Instant);
  friend void stun_reset(NatState&);

  mutable std::mutex pending_mutex_;
  std::map<TransactionId, PendingProbe> pending_;
  mutable std::mutex observations_mutex_;
  std::map<std::string, Observation> observations_;  // observer label -> latest answer
  WakeSignal changed_;
  std::shared_ptr<TrafficTable> traffic_;
};

// A Binding request with a fresh random transaction id, recorded as pending for `label`. Send it
// to `server`; the answer must come back from that address. Drops requests older than
// kPendingLifetime. Any thread.
BindingRequest stun_request(NatState& state, std::string label, const udp::endpoint& server,
                            Instant now = Clock::now());
// The socket's receive path offers datagrams here before QUIC; true when the datagram answered a
// pending request from the address it was sent to (it is then recorded and consumed). Allocates
// only for a match.
bool handle_stun_response(NatState& state, const udp::endpoint& from,
                          std::span<const std::uint8_t> datagram, Instant now = Clock::now());
// Observations younger than 200 s, sorted by observer label in byte order.
std::vector<StunObservation> stun_observations(const NatState& state, Instant now = Clock::now());
// The distinct mapped addresses of those observations: IPv4 before IPv6, then address, then port.
std::vector<udp::endpoint> stun_mapped_addrs(const NatState& state, Instant now = Clock::now());
// True when two neighbouring entries differ (family, address, port, flow info or scope); on the
// sorted `stun_mapped_addrs` that means the NAT maps the port differently per destination.
bool mapping_varies(const std::vector<udp::endpoint>& addrs);
// Forgets every observation and pending request, then signals a change: the node moved to a new
// UDP port, so nothing learnt about the old one holds.
void stun_reset(NatState& state);

// The socket's STUN hook over this state.
StunHook stun_hook(std::shared_ptr<NatState> state);

}  // namespace vq::net
