// LAN discovery: adapter lists from getifaddrs, the LAN table and the beacon task.
#include "vq-net/lan.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "vq-asio/race.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/record.hpp"
#include "vq-net/text.hpp"

namespace vq::net {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::address_v6;

address_v4 lan_group() { return address_v4({239, 255, 77, 77}); }

// ---- System adapters ---------------------------------------------------------------------------

namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

address_v4 v4_of(const sockaddr* sa) {
  const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
  return address_v4(ntohl(in->sin_addr.s_addr));
}

}  // namespace

Result<SystemInterfaces> read_system_interfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    const int err = errno;
    return Error::os(err, std::system_category().message(err)).context("读网卡列表");
  }
  std::unique_ptr<ifaddrs, IfaddrsFree> list(raw);
  SystemInterfaces out;
  for (const ifaddrs* it = list.get(); it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr || it->ifa_addr == nullptr) continue;
    const std::string name = it->ifa_name;
    switch (it->ifa_addr->sa_family) {
      case AF_INET: {
        InterfaceAddr entry{name, v4_of(it->ifa_addr), std::nullopt};
        if ((it->ifa_flags & IFF_BROADCAST) != 0 && it->ifa_broadaddr != nullptr &&
            it->ifa_broadaddr->sa_family == AF_INET) {
          entry.broadcast = v4_of(it->ifa_broadaddr);
        }
        out.addrs.push_back(std::move(entry));
        break;
      }
      case AF_INET6: {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
        address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
        out.addrs.push_back({name, address_v6(bytes, in6->sin6_scope_id), std::nullopt});
        break;
      }
      case AF_PACKET: {
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(it->ifa_addr);
        if (ll->sll_halen != 6) break;
        AdapterMac entry{name, {}};
        std::memcpy(entry.mac.data(), ll->sll_addr, entry.mac.size());
        out.macs.push_back(std::move(entry));
        break;
      }
      default:
        break;
    }
  }
  return out;
}

bool is_virtual_adapter(std::string_view name) {
  static constexpr std::array<std::string_view, 10> prefixes{
      "docker", "br-", "veth", "virbr", "lxc", "cni", "Mihomo", "clash", "utun", "tolva"};
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return name.starts_with(p); });
}

namespace {

bool in_v4_net(const address_v4& ip, std::uint32_t net, int prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (ip.to_uint() & mask) == net;
}

bool usable_lan_v4(const address_v4& ip) {
  return !in_v4_net(ip, 0x7f000000, 8) && !in_v4_net(ip, 0xa9fe0000, 16);
}

bool usable_local(const address& ip) {
  if (ip.is_v4()) {
    const address_v4 v4 = ip.to_v4();
    return !v4.is_unspecified() && usable_lan_v4(v4) && !in_v4_net(v4, 0xc6120000, 15);
  }
  const address_v6 v6 = ip.to_v6();
  const auto bytes = v6.to_bytes();
  const bool link_local = bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
  return !v6.is_unspecified() && !v6.is_loopback() && !link_local;
}

}  // namespace

std::vector<LanInterface> lan_interfaces(const SystemInterfaces& system) {
  std::vector<LanInterface> out;
  for (const InterfaceAddr& entry : system.addrs) {
    if (!entry.ip.is_v4() || is_virtual_adapter(entry.name)) continue;
    if (!usable_lan_v4(entry.ip.to_v4())) continue;
    out.push_back({entry.name, entry.ip.to_v4(), entry.broadcast});
  }
  return out;
}

std::vector<LanInterface> lan_interfaces() {
  auto system = read_system_interfaces();
  return system ? lan_interfaces(*system) : std::vector<LanInterface>{};
}

std::map<std::string, msg::MacAddress> adapter_macs(const SystemInterfaces& system) {
  std::map<std::string, msg::MacAddress> out;
  for (const AdapterMac& entry : system.macs) {
    if (entry.name.empty()) continue;
    if (std::all_of(entry.mac.begin(), entry.mac.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    out.emplace(entry.name, entry.mac);
  }
  return out;
}

std::map<std::string, msg::MacAddress> adapter_macs() {
  auto system = read_system_interfaces();
  return system ? adapter_macs(*system) : std::map<std::string, msg::MacAddress>{};
}

std::vector<udp::endpoint> local_addrs(const SystemInterfaces& system,
                                       std::optional<std::uint16_t> port) {
  std::vector<udp::endpoint> out;
  for (const InterfaceAddr& entry : system.addrs) {
    if (is_virtual_adapter(entry.name) || !usable_local(entry.ip)) continue;
    out.push_back(canonical_addr(udp::endpoint(entry.ip, port.value_or(0))));
  }
  std::sort(out.begin(), out.end(), endpoint_order);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > 16) out.resize(16);
  return out;
}

std::vector<udp::endpoint> local_addrs(std::optional<std::uint16_t> port) {
  auto system = read_system_interfaces();
  return local_addrs(system ? *system : SystemInterfaces{}, port);
}

// ---- LAN table ---------------------------------------------------------------------------------

namespace {

bool is_fresh(const LanEntry& entry, Instant now) { return now - entry.heard_at < lan_fresh_for; }

}  // namespace

std::optional<LanEntry> LanTable::lookup(std::string_view id, Instant now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(id);
  if (it == entries_.end() || !is_fresh(it->second, now)) return std::nullopt;
  return it->second;
}

std::vector<LanEntry> LanTable::fresh(Instant now) const {
  std::lock_guard lock(mutex_);
  std::vector<LanEntry> out;
  for (const auto& [id, entry] : entries_) {
    if (is_fresh(entry, now)) out.push_back(entry);
  }
  return out;
}

bool LanTable::note(LanEntry entry) {
  const Instant now = entry.heard_at;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(entry.id);
  if (it != entries_.end()) {
    const bool news = it->second.addr != entry.addr || now - it->second.heard_at > lan_fresh_for;
    it->second = std::move(entry);
    return news;
  }
  if (cap_ != 0 && entries_.size() >= cap_) {
    std::erase_if(entries_, [&](const auto& kv) { return !is_fresh(kv.second, now); });
  }
  while (cap_ != 0 && entries_.size() >= cap_) {
    auto oldest = std::min_element(
        entries_.begin(), entries_.end(),
        [](const auto& a, const auto& b) { return a.second.heard_at < b.second.heard_at; });
    entries_.erase(oldest);
  }
  std::string key = entry.id;
  entries_.emplace(std::move(key), std::move(entry));
  return true;
}

std::size_t LanTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<LanEntry> lan_lookup(const LanTable& table, std::string_view id) {
  return table.lookup(id, Clock::now());
}

std::vector<LanEntry> lan_peers(const LanTable& table) { return table.fresh(Clock::now()); }

LanPeer lan_status_peer(const LanEntry& entry) {
  return LanPeer{entry.id, entry.name, entry.fp, addr_text(canonical_addr(entry.addr)), entry.mac};
}

nlohmann::json serialize_lan_peer(const LanEntry& entry) {
  return to_json_value(lan_status_peer(entry));
}

// ---- Beacons -----------------------------------------------------------------------------------

std::vector<OutgoingBeacon> beacons_for(const LanBeaconInfo& info,
                                        std::span<const LanInterface> interfaces,
                                        const std::map<std::string, msg::MacAddress>& macs) {
  std::vector<OutgoingBeacon> out;
  for (const LanInterface& iface : interfaces) {
    std::optional<msg::MacAddress> mac;
    if (auto it = macs.find(iface.name); it != macs.end()) mac = it->second;
    auto beacon = msg::make_beacon(info.id, info.fp, info.name, info.port, mac);
    if (!beacon) return {};
    auto json = rec::to_json(*beacon);
    if (!json) continue;
    out.push_back({iface.addr, std::move(*json)});
  }
  return out;
}

std::optional<LanEntry> take_beacon(LanTable& table, std::span<const char> datagram,
                                    const address_v4& from, std::optional<std::string_view> own_id,
                                    Instant now) {
  auto beacon = rec::from_json<msg::Beacon>(std::string_view(datagram.data(), datagram.size()));
  if (!beacon || beacon->t != msg::beacon_marker) return std::nullopt;
  if (own_id && beacon->id == *own_id) return std::nullopt;

  LanEntry entry;
  // Anyone on the LAN may send one: what it claims is cut, and escaped wherever it is shown.
  entry.id = cut_chars(beacon->id, kHelloIdMax);
  entry.name = cut_chars(beacon->name, kHelloNameMax);
  entry.fp = std::move(beacon->fp);
  if (beacon->mac) {
    if (auto mac = msg::parse_mac(*beacon->mac)) entry.mac = msg::format_mac(*mac);
  }
  entry.addr = udp::endpoint(from, beacon->port);
  entry.heard_at = now;
  if (table.note(entry)) {
    spdlog::debug("局域网里有 {}（{}）在 {}", entry.id, entry.name, addr_text(entry.addr));
  }
  return entry;
}

// ---- Discovery task ----------------------------------------------------------------------------

namespace {

constexpr auto token = asio::as_tuple(asio::use_awaitable);
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

struct Discovery {
  Discovery(udp::socket s, std::shared_ptr<LanTable> t, LanDiscoveryHooks h)
      : socket(std::move(s)), table(std::move(t)), hooks(std::move(h)) {}

  udp::socket socket;
  std::shared_ptr<LanTable> table;
  LanDiscoveryHooks hooks;
  std::vector<address_v4> joined;
  Instant last_refresh{};
  std::map<std::string, msg::MacAddress> macs;  // of the last tick
  std::vector<LanInterface> interfaces;         // of the last read

  void read_interfaces() {
    interfaces.clear();
    macs.clear();
    auto system = hooks.read_interfaces();
    if (!system) return;
    interfaces = lan_interfaces(*system);
    macs = adapter_macs(*system);
  }

  // Joins the group on interfaces not joined yet; a failure is retried at the next refresh.
  // Groups are never left.
  void refresh_membership() {
    for (const LanInterface& iface : interfaces) {
      if (std::find(joined.begin(), joined.end(), iface.addr) != joined.end()) continue;
      boost::system::error_code ec;
      socket.set_option(asio::ip::multicast::join_group(lan_group(), iface.addr), ec);
      if (!ec) joined.push_back(iface.addr);
    }
  }
};

Result<void> set_up(udp::socket& socket) {
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  // Not handed to programs the daemon starts.
  if (!ec) ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  // Several nodes on one host share the port; each socket still gets every multicast datagram.
  if (!ec) socket.set_option(ReusePort(true), ec);
  if (!ec) socket.bind(udp::endpoint(address_v4::any(), lan_port), ec);
  if (!ec) socket.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) socket.set_option(asio::ip::multicast::hops(1), ec);
  if (ec) return Error::io(IoKind::other, ec.message());
  return {};
}

asio::awaitable<void> tick_loop(Discovery& d) {
  asio::steady_timer timer(d.socket.get_executor());
  auto next = Clock::now();
  for (;;) {
    timer.expires_at(next);
    auto [ec] = co_await timer.async_wait(token);
    if (ec == asio::error::operation_aborted) co_return;
    // After a stall the beacons resume at their pace rather than catching up in a burst.
    next = std::max(next + lan_beacon_interval, Clock::now());

    if (Clock::now() - d.last_refresh > lan_membership_refresh) {
      d.read_interfaces();
      d.refresh_membership();
      d.last_refresh = Clock::now();
    }
    auto info = d.hooks.beacon_info ? d.hooks.beacon_info() : std::nullopt;
    if (!info) continue;
    d.read_interfaces();
    const auto beacons = beacons_for(*info, d.interfaces, d.macs);
    const udp::endpoint group(lan_group(), lan_port);
    for (const OutgoingBeacon& beacon : beacons) {
      boost::system::error_code opt_ec;
      d.socket.set_option(asio::ip::multicast::outbound_interface(beacon.via), opt_ec);
      auto [send_ec, n] = co_await d.socket.async_send_to(asio::buffer(beacon.json), group, token);
      // A failed send only skips this interface until the next tick.
      if (send_ec == asio::error::operation_aborted) co_return;
    }
  }
}

asio::awaitable<void> receive_loop(Discovery& d) {
  std::array<char, lan_datagram_max> buf;
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await d.socket.async_receive_from(asio::buffer(buf), from, token);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec || !from.address().is_v4()) continue;
    auto info = d.hooks.beacon_info ? d.hooks.beacon_info() : std::nullopt;
    std::optional<std::string_view> own_id;
    if (info) own_id = info->id;
    auto entry = take_beacon(*d.table, std::span<const char>(buf.data(), n), from.address().to_v4(),
                             own_id, Clock::now());
    if (entry && entry->mac && d.hooks.heard_mac) d.hooks.heard_mac(*entry);
  }
}

asio::awaitable<void> discovery_task(std::shared_ptr<LanTable> table, LanDiscoveryHooks hooks) {
  Discovery d(udp::socket(co_await asio::this_coro::executor), std::move(table), std::move(hooks));
  if (auto ok = set_up(d.socket); !ok) {
    spdlog::info("局域网发现起不来（UDP {}）：{}", lan_port, ok.error().text());
    co_return;
  }
  d.read_interfaces();
  d.refresh_membership();
  d.last_refresh = Clock::now();
  using namespace vq::aio::race_operators;
  co_await (tick_loop(d) && receive_loop(d));
}

}  // namespace

std::shared_ptr<LanTable> start_lan_discovery(const asio::any_io_executor& ex,
                                              LanDiscoveryHooks hooks) {
  auto table = std::make_shared<LanTable>();
  asio::co_spawn(asio::make_strand(ex), discovery_task(table, std::move(hooks)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     spdlog::warn("局域网发现停了：{}", ex.what());
                   }
                 });
  return table;
}

}  // namespace vq::net
