// The socket object's tables: fake route addresses, relay messages, the route table with its
// change signal, the traffic table and the test drop filter.
#include "vq-net/sock_tables.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vq::net {

namespace asio = boost::asio;

namespace {

using Bytes16 = asio::ip::address_v6::bytes_type;

// The kind byte keeps the two id spaces apart: route 5 and relay link 5 get different addresses,
// and each lookup rejects the other's.
constexpr std::uint8_t kRouteKind = 0x01;
constexpr std::uint8_t kRelayLinkKind = 0x03;

// Id 0x01020304 puts 01 02 03 04 in bytes 12 to 15, most significant first. The initializer fills
// twelve bytes and the language zeroes the rest.
udp::endpoint fake_addr(std::uint8_t kind, std::uint32_t id) {
  Bytes16 b{0xfd, 't', 'o', 'l', 'v', 'a', 0x00, kind, 0, 0, 0, 0};
  b[12] = static_cast<std::uint8_t>(id >> 24);
  b[13] = static_cast<std::uint8_t>(id >> 16);
  b[14] = static_cast<std::uint8_t>(id >> 8);
  b[15] = static_cast<std::uint8_t>(id);
  return {asio::ip::address_v6(b), 1};
}

// Inverse of fake_addr, and none for an ordinary address. Since to_bytes leaves out the scope and
// the port is not looked at, neither affects the result.
std::optional<std::uint32_t> fake_id_of(std::uint8_t kind, const udp::endpoint& addr) {
  if (!addr.address().is_v6()) return std::nullopt;
  const Bytes16 b = addr.address().to_v6().to_bytes();
  // Must stay identical to the first twelve bytes written by fake_addr; if the two differ, no fake
  // address is recognised any more.
  const std::array<std::uint8_t, 12> prefix{0xfd, 't', 'o', 'l', 'v', 'a', 0x00, kind, 0, 0, 0, 0};
  if (!std::equal(prefix.begin(), prefix.end(), b.begin())) return std::nullopt;
  // Each byte is widened before the shift: a plain uint8_t would promote to signed int, and a top
  // byte of 0x80 or more would reach the sign bit.
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) |
         std::uint32_t{b[15]};
}

std::vector<std::uint8_t> relay_msg(std::uint8_t type, std::uint8_t role, std::uint8_t reachable,
                                    std::uint32_t route_id, std::span<const std::uint8_t> body) {
  // The vector starts zeroed, which is what makes byte 3 zero, as it is not written below.
  std::vector<std::uint8_t> out(kRelayHeaderLen + body.size());
  out[0] = type;
  out[1] = role;
  out[2] = reachable;
  out[4] = static_cast<std::uint8_t>(route_id >> 24);
  out[5] = static_cast<std::uint8_t>(route_id >> 16);
  out[6] = static_cast<std::uint8_t>(route_id >> 8);
  out[7] = static_cast<std::uint8_t>(route_id);
  std::copy(body.begin(), body.end(), out.begin() + kRelayHeaderLen);
  return out;
}

// Follow mode: the dialled side follows the relay on which the dialling side's data arrives.
bool follows(const RouteEntry& route) {
  // Only the first entry's role is read, so the entries of one route are expected to share a role.
  // With an empty list the answer has no effect, because nothing can be selected then.
  return route.relays.empty() || route.relays.front().role == kRoleResponder;
}

// The result is a view into the argument and lives no longer than it does; DropFilter::drops
// copies it before reading the next line into the same buffer.
std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(space);
  return s.substr(first, last - first + 1);
}

}  // namespace

// ---- Addresses ---------------------------------------------------------------------------------

udp::endpoint route_addr(std::uint32_t id) { return fake_addr(kRouteKind, id); }

udp::endpoint relay_link_addr(std::uint32_t id) { return fake_addr(kRelayLinkKind, id); }

std::optional<std::uint32_t> route_id_of(const udp::endpoint& addr) {
  return fake_id_of(kRouteKind, addr);
}

std::optional<std::uint32_t> relay_link_id_of(const udp::endpoint& addr) {
  return fake_id_of(kRelayLinkKind, addr);
}

udp::endpoint canonical_addr(const udp::endpoint& addr) {
  const auto ip = addr.address();
  if (ip.is_v4()) return addr;
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, v6), addr.port()};
  }
  return {asio::ip::address_v6(v6.to_bytes()), addr.port()};
}

udp::endpoint to_v6(const udp::endpoint& addr) {
  const auto ip = addr.address();
  if (ip.is_v6()) return addr;
  return {asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()), addr.port()};
}

std::string ip_text(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_v4().to_string();
  const auto v6 = ip.to_v6();
  // Asio would name the scope's interface; the number is what the other tools print.
  std::string out = asio::ip::address_v6(v6.to_bytes()).to_string();
  if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
  return out;
}

bool endpoint_order(const udp::endpoint& a, const udp::endpoint& b) {
  const auto& x = a.address();
  const auto& y = b.address();
  if (x.is_v4() != y.is_v4()) return x.is_v4();
  if (x.is_v4()) {
    if (x.to_v4() != y.to_v4()) return x.to_v4().to_bytes() < y.to_v4().to_bytes();
  } else if (x.to_v6().to_bytes() != y.to_v6().to_bytes()) {
    return x.to_v6().to_bytes() < y.to_v6().to_bytes();
  }
  return a.port() < b.port();
}

std::string addr_text(const udp::endpoint& addr) {
  const auto ip = addr.address();
  const std::string port = std::to_string(addr.port());
  if (ip.is_v4()) return ip_text(ip) + ":" + port;
  return "[" + ip_text(ip) + "]:" + port;
}

// ---- Relay messages ----------------------------------------------------------------------------

std::optional<RelayHeader> parse_relay_header(std::span<const std::uint8_t> msg) {
  // This check is what allows the fixed indexing below. Byte 3 is ignored, whatever its value.
  if (msg.size() < kRelayHeaderLen) return std::nullopt;
  RelayHeader h;
  h.type = msg[0];
  h.role = msg[1];
  h.reachable = msg[2];
  // Big-endian, mirroring relay_msg: bytes 00 00 01 02 give route 258.
  h.route_id = (std::uint32_t{msg[4]} << 24) | (std::uint32_t{msg[5]} << 16) |
               (std::uint32_t{msg[6]} << 8) | std::uint32_t{msg[7]};
  return h;
}

std::vector<std::uint8_t> relay_data_msg(std::uint32_t route_id,
                                         std::span<const std::uint8_t> payload) {
  return relay_msg(kRelayData, 0, 0, route_id, payload);
}

std::vector<std::uint8_t> relay_registration_msg(std::uint32_t route_id, std::uint8_t role,
                                                 std::span<const std::uint8_t> token) {
  return relay_msg(kRelayRegistration, role, 0, route_id, token);
}

std::vector<std::uint8_t> relay_reply_msg(std::uint32_t route_id, std::uint8_t role,
                                          bool reachable) {
  // The empty body keeps the reply at exactly the header length, the only size at which demux
  // accepts a reply.
  return relay_msg(kRelayReply, role, reachable ? 1 : 0, route_id, {});
}

// ---- Route table -------------------------------------------------------------------------------

void RouteTable::add_route(std::uint32_t id, const udp::endpoint& addr) {
  // Built before the lock is taken, so the mutex covers just the map update. Replacing an existing
  // id also discards its relays, selection and try counters.
  RouteEntry entry;
  entry.id = id;
  entry.addr = to_v6(addr);
  std::lock_guard lock(mutex_);
  routes_.insert_or_assign(id, std::move(entry));
}

void RouteTable::remove_route(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  routes_.erase(id);
}

bool RouteTable::contains_route(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  return routes_.contains(id);
}

void RouteTable::set_route_relays(std::uint32_t id, std::vector<RelayEntry> relays,
                                  std::uint32_t main_rank) {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return;
  it->second.relays = std::move(relays);
  // The old index refers to the replaced list and could point at an unrelated relay. The own
  // address's try counter and instants are left as they were.
  it->second.selected.reset();
  it->second.main_rank = main_rank;
}

std::optional<CurrentRelay> RouteTable::current_relay(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return std::nullopt;
  const RouteEntry& route = it->second;
  // The address and label are returned as copies, so the caller can use them after the lock is
  // released, even if the relay list is replaced meanwhile.
  if (route.selected && *route.selected < route.relays.size()) {
    const RelayEntry& relay = route.relays[*route.selected];
    return CurrentRelay{relay.addr, relay.label};
  }
  return CurrentRelay{route.addr, std::nullopt};
}

// Counting and selecting are independent: with target main, select true and index 1 of two relays,
// main_tries goes up by one and relay 1 becomes the selection.
void RouteTable::note_route_activity(std::uint32_t id, bool select, std::size_t index,
                                     ActivityTarget target, Instant now) {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return;
  RouteEntry& route = it->second;
  switch (target.kind) {
    case ActivityTarget::Kind::none:
      break;
    case ActivityTarget::Kind::main:
      route.main_try = now;
      route.main_tries += 1;
      break;
    case ActivityTarget::Kind::entry:
      if (target.index < route.relays.size()) {
        route.relays[target.index].tried = now;
        route.relays[target.index].tries += 1;
      }
      break;
  }
  // An index out of range is treated like select being false, so it sends the route back to its
  // own address instead of leaving the selection alone.
  if (select && index < route.relays.size()) {
    if (route.selected == index) return;
    route.relays[index].selected_at = now;
    route.selected = index;
  } else if (route.selected) {
    // Stamped only when a relay was selected until now, so repeated calls on the own address do
    // not move main_back.
    route.main_back = now;
    route.selected.reset();
  }
}

// Clearing the instant along with the count matters: with no instant, retry_due answers true at
// once.
void RouteTable::reset_route_tries(std::uint32_t id, bool on_relay, std::size_t index) {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return;
  RouteEntry& route = it->second;
  if (!on_relay) {
    route.main_tries = 0;
    route.main_try.reset();
  } else if (index < route.relays.size()) {
    route.relays[index].tries = 0;
    route.relays[index].tried.reset();
  }
}

void RouteTable::reset_all_route_tries() {
  std::lock_guard lock(mutex_);
  for (auto& [id, route] : routes_) {
    route.main_tries = 0;
    route.main_try.reset();
    for (RelayEntry& relay : route.relays) {
      relay.tries = 0;
      relay.tried.reset();
    }
  }
}

std::optional<RouteEntry> RouteTable::route_entry(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

// The stamp is set when the datagram is built, not when it is sent. demux measures the round trip
// from it and relay_alive uses it to spot an unanswered registration, so call this just before
// sending.
std::vector<RelayRegistration> RouteTable::route_registrations(std::uint32_t id,
                                                               std::optional<std::size_t> index,
                                                               Instant now) {
  std::vector<RelayRegistration> out;
  std::lock_guard lock(mutex_);
  const auto it = routes_.find(id);
  if (it == routes_.end()) return out;
  auto& relays = it->second.relays;
  std::size_t first = 0;
  std::size_t last = relays.size();
  // Narrows the half-open range to one entry: index 2 gives 2 to 3. The range check comes first,
  // so adding one cannot overflow.
  if (index) {
    if (*index >= relays.size()) return out;
    first = *index;
    last = *index + 1;
  }
  for (std::size_t i = first; i < last; ++i) {
    RelayEntry& relay = relays[i];
    relay.reg_sent = now;
    out.push_back({relay_registration_msg(id, relay.role, relay.token), relay.addr});
  }
  return out;
}

bool RouteTable::is_external_relay_addr(const udp::endpoint& addr) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, route] : routes_) {
    for (const RelayEntry& relay : route.relays) {
      if (relay.addr == addr) return true;
    }
  }
  return false;
}

std::vector<udp::endpoint> RouteTable::route_addrs() const {
  std::vector<udp::endpoint> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, route] : routes_) {
      for (const RelayEntry& relay : route.relays) {
        if (relay.transport != kTransportLink) out.push_back(relay.addr);
      }
    }
  }
  // Runs on the copy after the lock is released. The sort has to come first because unique removes
  // only adjacent duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Tests size and type first, then looks up the route, then matches the source. Datagrams shaped
// like neither a reply nor relay data go to QUIC as plain; those shaped like one but matching no
// route are consumed.
Demux RouteTable::demux(std::span<const std::uint8_t> datagram, const udp::endpoint& src,
                        Instant now) {
  const auto header = parse_relay_header(datagram);
  if (!header) return {DemuxKind::plain, 0};
  const std::size_t n = datagram.size();
  // Relay addresses are stored in IPv6 form; an IPv4-only socket reports plain IPv4 sources.
  const udp::endpoint from = to_v6(src);

  // The size must match exactly: a longer datagram whose first byte is 3 is not a reply and ends
  // up plain.
  if (n == kRelayHeaderLen && header->type == kRelayReply) {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(header->route_id);
    if (it == routes_.end()) return {DemuxKind::consumed, 0};
    for (RelayEntry& relay : it->second.relays) {
      // The loop does not stop at a match, so entries sharing both address and role are all
      // updated.
      if (relay.addr != from || relay.role != header->role) continue;
      relay.reg_reply = now;
      relay.reachable = header->reachable != 0;
      if (relay.reg_sent) {
        // A registration stamped at 10.00 s and answered at 10.04 s gives 40 ms. Without a stamp,
        // any older value is cleared.
        relay.rtt = now - *relay.reg_sent;
      } else {
        relay.rtt.reset();
      }
    }
    return {DemuxKind::consumed, 0};
  }

  // At least one payload byte is required; a bare 8-byte data header falls through to plain.
  if (n > kRelayHeaderLen && header->type == kRelayData) {
    std::lock_guard lock(mutex_);
    const auto it = routes_.find(header->route_id);
    if (it == routes_.end()) return {DemuxKind::consumed, 0};
    RouteEntry& route = it->second;
    const bool follow = follows(route);
    // Checked before the relay list, so the own address wins if an entry happens to have the same
    // one.
    if (from == route.addr) {
      route.main_heard = now;
      // Only the following side moves its selection on received data. The dialling side just
      // records main_heard, and its choice stays with note_route_activity.
      if (follow && route.selected) {
        route.main_back = now;
        route.selected.reset();
      }
      return {DemuxKind::route, route.id};
    }
    for (std::size_t i = 0; i < route.relays.size(); ++i) {
      RelayEntry& relay = route.relays[i];
      // The first entry with this address takes the datagram. The role is not compared, since data
      // messages carry 0 there.
      if (relay.addr != from) continue;
      relay.heard = now;
      // Skipped while data keeps arriving on the selected relay, so selected_at marks the switch
      // and not the latest datagram.
      if (follow && route.selected != i) {
        relay.selected_at = now;
        route.selected = i;
      }
      return {DemuxKind::route, route.id};
    }
    // The route exists but the source is none of its relays: the data is dropped, and selection
    // and instants stay untouched.
    return {DemuxKind::consumed, 0};
  }

  return {DemuxKind::plain, 0};
}

// With a reply at 100 s and no later registration, the entry is alive at 114 s and not at 115 s.
// If a registration goes out at 110 s unanswered, it stops being alive just after 111 s.
bool relay_alive(const RelayEntry& entry, Instant now) {
  using namespace std::chrono_literals;
  if (!entry.reg_reply) return false;
  if (now - *entry.reg_reply >= 15s || !entry.reachable) return false;
  const bool outstanding = entry.reg_sent && *entry.reg_sent > *entry.reg_reply;
  // The dereference is guarded: outstanding can be true only when reg_sent is set.
  return !outstanding || now - *entry.reg_sent <= 1s;
}

bool retry_due(std::optional<Instant> tried, std::uint32_t tries, Instant now) {
  using namespace std::chrono_literals;
  if (!tried) return true;
  // 60 s for the first try (or none), doubling up to 32 times that, then capped at 30 min.
  const std::uint32_t doublings = std::min<std::uint32_t>(std::max(tries, 1u) - 1, 5);
  const auto wait = std::min<Clock::duration>(60s * (1u << doublings), 1800s);
  return now - *tried >= wait;
}

bool relay_retry_due(const RelayEntry& entry, Instant now) {
  return retry_due(entry.tried, entry.tries, now);
}

// ---- Route-change signal -----------------------------------------------------------------------

// One task waiting on the signal. Its mutex serialises every use of the timer, which the raising
// thread and the waiter's executor both touch.
SocketState::SocketState() = default;
SocketState::~SocketState() = default;

// Swapping the list out under the lock fixes who is woken; a task that registers afterwards waits
// for the next raise. The wake calls run with the mutex released, so they do not hold up tasks
// that register or clean up.
void SocketState::raise_route_change() {
  std::vector<std::shared_ptr<WakeTimer>> woken;
  {
    std::lock_guard lock(signal_mutex_);
    woken.swap(waiters_);
  }
  for (const auto& waiter : woken) waiter->wake();
}

// The signal keeps no memory: a raise before the waiter is in the list is not seen by it. The
// deadline counts from when the coroutine starts running, not from when the awaitable is made.
asio::awaitable<bool> SocketState::wait_route_change(Clock::duration timeout) {
  auto waiter =
      std::make_shared<WakeTimer>(co_await asio::this_coro::executor, Clock::now() + timeout);
  {
    // The lock's scope ends before the co_await. Held across the suspension, it would block
    // raise_route_change and might be unlocked on another thread.
    std::lock_guard lock(signal_mutex_);
    waiters_.push_back(waiter);
  }
  const bool raised = co_await WakeTimer::wait(waiter);
  {
    // After a timeout the waiter is still listed and must be removed. After a raise the swap has
    // already taken it out, and the erase finds nothing.
    std::lock_guard lock(signal_mutex_);
    std::erase(waiters_, waiter);
  }
  co_return raised;
}

// ---- Traffic table -----------------------------------------------------------------------------

void TrafficTable::note_traffic(const udp::endpoint& addr, bool sent, Instant now,
                                std::uint64_t datagrams) {
  const udp::endpoint key = canonical_addr(addr);
  std::lock_guard lock(mutex_);
  // A known address never evicts anything. Only a new one in a full table pays for the scan over
  // all entries.
  if (entries_.size() >= kMaxEntries && !entries_.contains(key)) {
    auto oldest = entries_.end();
    std::optional<Instant> oldest_at;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto& e = it->second;
      // Latest becomes the later of the two instants, so an entry that only receives is as recent
      // as one that only sends.
      std::optional<Instant> latest = e.last_sent;
      if (e.last_received && (!latest || *e.last_received > *latest)) latest = e.last_received;
      // An entry without activity counts as oldest; on a tie the first one met stays chosen.
      if (oldest == entries_.end() || (oldest_at && (!latest || *latest < *oldest_at))) {
        oldest = it;
        oldest_at = latest;
      }
    }
    // Always a valid iterator: the table is full here, and the loop takes the first entry
    // unconditionally.
    entries_.erase(oldest);
  }
  auto [it, inserted] = entries_.try_emplace(key);
  AddrTraffic& entry = it->second;
  if (inserted) entry.addr = key;
  if (sent) {
    entry.sent += datagrams;
    entry.last_sent = now;
  } else {
    entry.received += datagrams;
    entry.last_received = now;
  }
}

// Converts the address as note_traffic does, so either IPv4 form finds the entry. Looking up an
// unknown address does not create one.
std::optional<AddrTraffic> TrafficTable::traffic_of(const udp::endpoint& addr) const {
  const udp::endpoint key = canonical_addr(addr);
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t TrafficTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---- Drop filter -------------------------------------------------------------------------------

DropFilter::DropFilter(std::filesystem::path file) : file_(std::move(file)) {}

std::shared_ptr<DropFilter> DropFilter::from_env() {
  const char* file = std::getenv("TOLVA_TEST_DROP");
  if (file == nullptr) return nullptr;
  return std::make_shared<DropFilter>(file);
}

bool DropFilter::drops(const udp::endpoint& addr, Instant now) {
  using namespace std::chrono_literals;
  // Only the IPv4-mapped form is converted. Unlike canonical_addr this keeps the scope, so a line
  // such as fe80::1%7 can match.
  udp::endpoint shown = addr;
  if (addr.address().is_v6() && addr.address().to_v6().is_v4_mapped()) {
    shown = {asio::ip::make_address_v4(asio::ip::v4_mapped, addr.address().to_v6()), addr.port()};
  }
  const std::string with_port = addr_text(shown);
  const std::string without_port = ip_text(shown.address());

  std::lock_guard lock(mutex_);
  // The first call always reads. The mutex is held during the read, so concurrent callers wait for
  // it and then use the same lines.
  if (!read_at_ || now - *read_at_ > 1s) {
    lines_.clear();
    std::ifstream in(file_, std::ios::binary);
    std::string line;
    // A file that cannot be opened yields no lines, so nothing is dropped.
    while (in && std::getline(in, line)) {
      const std::string_view trimmed = trim_ascii(line);
      if (!trimmed.empty()) lines_.emplace_back(trimmed);
    }
    // A read error discards the partial list. The time is still stamped, so the next attempt waits
    // until more than 1 s has passed.
    if (in.bad()) lines_.clear();
    read_at_ = now;
  }
  // The comparison is on exact text: ::1 in the file matches, the same address written out in full
  // does not.
  return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line == with_port || line == without_port;
  });
}

std::optional<udp::endpoint> parse_socket_addr(std::string_view text) {
  namespace ip = boost::asio::ip;
  // The last colon is the separator because IPv6 text has colons of its own: [::1]:5 splits into
  // [::1] and 5. Unbracketed ::1 leaves a lone colon as host, which the IPv4 parser refuses.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  if (port_text.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value before the next multiplication is at most 65535 and
    // a long digit string cannot overflow. Port 0 and leading zeros are accepted.
    if (port > 65535) return std::nullopt;
  }
  boost::system::error_code ec;
  ip::address addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    // Scope ids are not part of the accepted form.
    if (inner.find('%') != std::string::npos) return std::nullopt;
    addr = ip::make_address_v6(inner, ec);
  } else {
    // inet_pton: exactly four decimal parts, no leading zeros.
    addr = ip::make_address_v4(std::string(host), ec);
  }
  // The parsers report failure through ec instead of throwing, so malformed host text gives none.
  if (ec) return std::nullopt;
  return udp::endpoint(addr, static_cast<std::uint16_t>(port));
}

}  // namespace vq::net
