// The STUN client: Binding requests from the node's own UDP socket, the answers that the socket
// hands over before QUIC sees them, and the node's NAT state that keeps both.
#include "vq-net/stun.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

namespace vq::net {

namespace asio = boost::asio;
using asio::ip::address_v4;
using asio::ip::address_v6;

// ---- Codec -------------------------------------------------------------------------------------

namespace {

std::uint16_t get16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

std::uint32_t get32(std::span<const std::uint8_t> d, std::size_t at) {
  return std::uint32_t{d[at]} << 24 | std::uint32_t{d[at + 1]} << 16 |
         std::uint32_t{d[at + 2]} << 8 | std::uint32_t{d[at + 3]};
}

void put16(std::uint8_t* out, std::uint16_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 8);
  out[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out + 2, static_cast<std::uint16_t>(v));
}

// The header checks both message kinds share; the message length when they pass.
std::optional<std::size_t> checked_header(std::span<const std::uint8_t> d, std::uint16_t type) {
  if (d.size() < kStunHeaderLen) return std::nullopt;
  if (d[0] > 63) return std::nullopt;
  if (get32(d, 4) != kStunMagicCookie) return std::nullopt;
  const std::size_t length = get16(d, 2);
  if (length % 4 != 0 || length + kStunHeaderLen > d.size()) return std::nullopt;
  if (get16(d, 0) != type) return std::nullopt;
  return length;
}

TransactionId transaction_of(std::span<const std::uint8_t> d) {
  TransactionId id;
  std::copy_n(d.begin() + 8, id.size(), id.begin());
  return id;
}

// Family 1 needs 8 bytes of value, family 2 needs 20; anything else is no address.
bool address_value_ok(std::span<const std::uint8_t> value) {
  if (value.size() < 8) return false;
  return value[1] == 1 || (value[1] == 2 && value.size() >= 20);
}

// Decodes a checked address value; `xor_with` is the cookie followed by the transaction id for
// XOR-MAPPED-ADDRESS, null for MAPPED-ADDRESS.
udp::endpoint decode_address(std::span<const std::uint8_t> value, const std::uint8_t* xor_with) {
  std::uint16_t port = get16(value, 2);
  if (xor_with != nullptr) port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
  if (value[1] == 1) {
    address_v4::bytes_type bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = value[4 + i] ^ (xor_with != nullptr ? xor_with[i] : 0);
    }
    return {address_v4(bytes), port};
  }
  address_v6::bytes_type bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = value[4 + i] ^ (xor_with != nullptr ? xor_with[i] : 0);
  }
  return {address_v6(bytes), port};
}

bool is_v4_mapped(const udp::endpoint& addr) {
  return addr.address().is_v6() && addr.address().to_v6().is_v4_mapped();
}

}  // namespace

std::optional<BindingSuccess> parse_binding_success(std::span<const std::uint8_t> datagram) {
  const auto length = checked_header(datagram, kStunBindingSuccess);
  if (!length || *length < 4) return std::nullopt;
  // The cookie and the transaction id, as they stand in the header, are the XOR key.
  const std::uint8_t* key = datagram.data() + 4;
  const std::size_t end = *length + kStunHeaderLen;
  std::optional<udp::endpoint> mapped;
  std::size_t at = kStunHeaderLen;
  while (at + 4 <= end) {
    const std::uint16_t type = get16(datagram, at);
    const std::size_t value_len = get16(datagram, at + 2);
    if (at + 4 + value_len > datagram.size()) return std::nullopt;
    const auto value = datagram.subspan(at + 4, value_len);
    if (type == kStunXorMappedAddress || type == kStunXorMappedAddressOld) {
      if (!address_value_ok(value)) return std::nullopt;
      return BindingSuccess{transaction_of(datagram), decode_address(value, key)};
    }
    if (type == kStunMappedAddress) {
      mapped =
          address_value_ok(value) ? std::optional(decode_address(value, nullptr)) : std::nullopt;
    }
    at += 4 + (value_len + 3) / 4 * 4;
  }
  if (!mapped) return std::nullopt;
  return BindingSuccess{transaction_of(datagram), *mapped};
}

std::optional<TransactionId> parse_binding_request(std::span<const std::uint8_t> datagram) {
  if (!checked_header(datagram, kStunBindingRequest)) return std::nullopt;
  return transaction_of(datagram);
}

BindingRequest binding_request_header(const TransactionId& id) {
  BindingRequest out{};
  put16(out.data(), kStunBindingRequest);
  put16(out.data() + 2, 0);
  put32(out.data() + 4, kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);
  return out;
}

std::vector<std::uint8_t> binding_success_bytes(const TransactionId& id,
                                                const udp::endpoint& addr) {
  const bool v4 = addr.address().is_v4() || is_v4_mapped(addr);
  const std::size_t value_len = v4 ? 8 : 20;
  std::vector<std::uint8_t> out(kStunHeaderLen + 4 + value_len, 0);
  put16(out.data(), kStunBindingSuccess);
  put16(out.data() + 2, static_cast<std::uint16_t>(4 + value_len));
  put32(out.data() + 4, kStunMagicCookie);
  std::copy(id.begin(), id.end(), out.begin() + 8);

  std::uint8_t* attr = out.data() + kStunHeaderLen;
  put16(attr, kStunXorMappedAddress);
  put16(attr + 2, static_cast<std::uint16_t>(value_len));
  attr[5] = v4 ? 1 : 2;
  put16(attr + 6, addr.port() ^ static_cast<std::uint16_t>(kStunMagicCookie >> 16));
  const std::uint8_t* key = out.data() + 4;
  if (v4) {
    const auto bytes = canonical_addr(addr).address().to_v4().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) attr[8 + i] = bytes[i] ^ key[i];
  } else {
    const auto bytes = addr.address().to_v6().to_bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) attr[8 + i] = bytes[i] ^ key[i];
  }
  return out;
}

// ---- Wake-up signal ----------------------------------------------------------------------------

WakeSignal::WakeSignal() = default;
WakeSignal::~WakeSignal() = default;

void WakeSignal::notify() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    pending_ = true;
    return;
  }
  auto waiter = std::move(waiters_.front());
  waiters_.pop_front();
  waiter->wake();
}

asio::awaitable<bool> WakeSignal::wait(Clock::duration timeout) {
  co_return co_await wait_until(Clock::now() + timeout);
}

asio::awaitable<void> WakeSignal::wait() { co_await wait_until(std::nullopt); }

asio::awaitable<bool> WakeSignal::wait_until(std::optional<Instant> deadline) {
  auto waiter = std::make_shared<WakeTimer>(co_await asio::this_coro::executor, deadline);
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    waiters_.push_back(waiter);
  }
  const bool notified = co_await WakeTimer::wait(waiter);
  {
    std::lock_guard lock(mutex_);
    std::erase(waiters_, waiter);
  }
  if (notified && waiter->cancelled()) {
    // Nobody takes this result: hand the notification on.
    notify();
    co_return false;
  }
  co_return notified;
}

// ---- NAT state ---------------------------------------------------------------------------------

namespace {

bool same_mapping(const udp::endpoint& a, const udp::endpoint& b) {
  return a.address() == b.address() && a.port() == b.port();
}

bool fresh(const Observation& o, Instant now) { return now - o.observed_at < observation_lifetime; }

}  // namespace

NatState::NatState(std::shared_ptr<TrafficTable> traffic) : traffic_(std::move(traffic)) {}

BindingRequest stun_request(NatState& state, std::string label, const udp::endpoint& server,
                            Instant now) {
  TransactionId id;
  // Predictable ids would let anyone on the path forge our public address.
  gnutls_rnd(GNUTLS_RND_RANDOM, id.data(), id.size());
  PendingProbe probe{std::move(label), to_v6(canonical_addr(server)), now};
  {
    std::lock_guard lock(state.pending_mutex_);
    // A server that stays silent would otherwise leave one entry per round until the next port
    // change; an answer this late would not count as fresh anyway.
    std::erase_if(state.pending_, [&](const auto& entry) {
      return now - entry.second.sent_at >= kPendingLifetime;
    });
    state.pending_.insert_or_assign(id, std::move(probe));
  }
  return binding_request_header(id);
}

bool handle_stun_response(NatState& state, const udp::endpoint& from,
                          std::span<const std::uint8_t> datagram, Instant now) {
  const auto answer = parse_binding_success(datagram);
  if (!answer) return false;
  PendingProbe probe;
  {
    std::lock_guard lock(state.pending_mutex_);
    auto it = state.pending_.find(answer->id);
    if (it == state.pending_.end()) return false;
    // Someone else answering with our id (a guess or a replay from elsewhere) leaves the request
    // waiting for the real server.
    if (canonical_addr(from) != canonical_addr(it->second.server)) return false;
    probe = std::move(it->second);
    state.pending_.erase(it);
  }
  const Observation observation{probe.server, canonical_addr(answer->mapped), now - probe.sent_at,
                                now};
  bool changed = false;
  {
    std::lock_guard lock(state.observations_mutex_);
    auto it = state.observations_.find(probe.label);
    if (it == state.observations_.end()) {
      changed = true;
      state.observations_.emplace(std::move(probe.label), observation);
    } else {
      changed = !same_mapping(it->second.mapped, observation.mapped);
      it->second = observation;
    }
  }
  if (changed) state.changed_.notify();
  return true;
}

std::vector<StunObservation> stun_observations(const NatState& state, Instant now) {
  std::map<std::string, Observation> copy;
  {
    std::lock_guard lock(state.observations_mutex_);
    for (const auto& [label, o] : state.observations_) {
      if (fresh(o, now)) copy.emplace(label, o);
    }
  }
  return stun_observation_list(copy, now);
}

std::vector<udp::endpoint> stun_mapped_addrs(const NatState& state, Instant now) {
  std::vector<udp::endpoint> out;
  {
    std::lock_guard lock(state.observations_mutex_);
    for (const auto& [label, o] : state.observations_) {
      if (fresh(o, now)) out.push_back(o.mapped);
    }
  }
  std::sort(out.begin(), out.end(), endpoint_order);
  out.erase(std::unique(out.begin(), out.end(), same_mapping), out.end());
  return out;
}

bool mapping_varies(const std::vector<udp::endpoint>& addrs) {
  const auto flow = [](const udp::endpoint& a) -> std::uint32_t {
    if (!a.address().is_v6()) return 0;
    return reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_flowinfo;
  };
  for (std::size_t i = 1; i < addrs.size(); ++i) {
    const auto& a = addrs[i - 1];
    const auto& b = addrs[i];
    // The address comparison covers family and, for IPv6, the scope.
    if (a.address() != b.address() || a.port() != b.port() || flow(a) != flow(b)) return true;
  }
  return false;
}

void stun_reset(NatState& state) {
  {
    std::lock_guard lock(state.observations_mutex_);
    state.observations_.clear();
  }
  {
    std::lock_guard lock(state.pending_mutex_);
    state.pending_.clear();
  }
  state.changed_.notify();
}

StunHook stun_hook(std::shared_ptr<NatState> state) {
  return [state = std::move(state)](std::span<const std::uint8_t> datagram,
                                    const udp::endpoint& from) {
    return handle_stun_response(*state, from, datagram);
  };
}

}  // namespace vq::net
