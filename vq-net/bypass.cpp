// The TUN bypass: the process-wide state, its decision from the adapter list and the default
// routes, and the per-socket binding. System access is in bypass_linux.cpp.
#include "vq-net/bypass.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "vq-asio/cloexec.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/sock.hpp"

namespace vq::net {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;

namespace {

std::shared_mutex g_state_mutex;
std::optional<BypassState> g_state;
std::atomic<std::uint64_t> g_changes{0};

// Sockets and the generation whose binding they carry; the binding itself is the adapter index
// and source that sends use (0: none, or the binding failed).
struct Applied {
  int fd = -1;
  std::uint64_t generation = 0;
  std::uint32_t ifindex = 0;
};
std::mutex g_applied_mutex;
std::vector<Applied> g_applied;

bool in_net(std::uint32_t ip, std::uint32_t net, int bits) {
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ip & mask) == net;
}

bool loopback_or_link_local(std::uint32_t ip) {
  return in_net(ip, 0x7f000000, 8) || in_net(ip, 0xa9fe0000, 16);
}

std::optional<address_v4> as_v4(const address& a) {
  if (a.is_v4()) return a.to_v4();
  if (a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// ---- Decision
// ------------------------------------------------------------------------------------

bool in_proxy_range(const address_v4& addr) {
  std::uint32_t ip = addr.to_uint();
  return in_net(ip, 0xac130000, 30) || in_net(ip, 0xc6120000, 15);
}

bool overlay_name(std::string_view name) {
  static constexpr std::array<std::string_view, 10> prefixes = {
      "tailscale", "wg",       "zt",        "nebula",    "tun",
      "utun",      "zerotier", "wireguard", "headscale", "netbird"};
  static constexpr std::array<std::string_view, 3> parts = {"tailscale", "wireguard", "zerotier"};
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  std::string_view l = lower;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return l.starts_with(p); }) ||
         std::any_of(parts.begin(), parts.end(),
                     [&](std::string_view p) { return l.find(p) != std::string_view::npos; });
}

std::vector<BypassSubnet> bypass_subnets(const std::vector<AdapterAddr>& adapters) {
  std::vector<BypassSubnet> out;
  for (const auto& a : adapters) {
    if (!a.addr.is_v4()) continue;
    std::uint32_t ip = a.addr.to_v4().to_uint();
    if (loopback_or_link_local(ip) || in_proxy_range(a.addr.to_v4())) continue;
    out.push_back({ip & a.mask, a.mask});
  }
  return out;
}

std::optional<BypassState> decide_bypass(const std::optional<address>& probe,
                                         const std::vector<AdapterAddr>& adapters,
                                         const std::vector<DefaultRoute>& routes) {
  if (!probe || !probe->is_v4() || !in_proxy_range(probe->to_v4())) return std::nullopt;
  const AdapterAddr* best = nullptr;
  std::uint32_t best_metric = 0;
  for (const auto& route : routes) {
    auto candidate = std::find_if(adapters.begin(), adapters.end(), [&](const AdapterAddr& a) {
      return a.ifindex == route.ifindex && a.up && a.addr.is_v4() &&
             !loopback_or_link_local(a.addr.to_v4().to_uint()) && !in_proxy_range(a.addr.to_v4());
    });
    if (candidate == adapters.end()) continue;
    if (best == nullptr || route.metric < best_metric) {
      best = &*candidate;
      best_metric = route.metric;
    }
  }
  if (best == nullptr) return std::nullopt;
  return BypassState{best->name, bypass_subnets(adapters), best->addr.to_v4(), best->ifindex};
}

bool bypass_public(const BypassState& state, const address& to) {
  std::optional<address_v4> v4 = as_v4(to);
  if (!v4) return false;
  std::uint32_t ip = v4->to_uint();
  if (in_net(ip, 0x7f000000, 8) || ip == 0xffffffff || in_net(ip, 0xe0000000, 4) ||
      in_proxy_range(*v4)) {
    return false;
  }
  return std::none_of(state.subnets.begin(), state.subnets.end(),
                      [&](const BypassSubnet& s) { return (ip & s.mask) == s.network; });
}

std::optional<std::string> overlay_for_local(const address& local,
                                             const std::vector<AdapterAddr>& adapters) {
  std::optional<address_v4> v4 = as_v4(local);
  if (v4 && in_proxy_range(*v4)) return std::nullopt;  // a proxy, not an overlay
  address plain = v4 ? address(*v4) : local;
  for (const auto& a : adapters) {
    if (a.addr != plain) continue;
    if (overlay_name(a.name)) return a.name;
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- State
// ---------------------------------------------------------------------------------------

std::uint64_t bypass_generation() {
  // Both counters only grow, so their sum changes whenever either does.
  return g_changes.load() + bind_generation();
}

bool store_bypass(std::optional<BypassState> desired) {
  std::unique_lock lock(g_state_mutex);
  if (desired == g_state) return false;
  if (!desired) {
    spdlog::info("不用再绕开 TUN 了");
  } else {
    spdlog::info(
        "本机有代理软件的 TUN 接管没绑源地址的包：去公网的 UDP 从 {} {} 发出去（不然打洞不通）",
        desired->adapter, desired->source.to_string());
  }
  g_state = std::move(desired);
  g_changes.fetch_add(1);
  return true;
}

void refresh_tun_bypass() {
  std::optional<BypassState> desired;
  const char* env = std::getenv("TOLVA_TUN_BYPASS");
  if (env == nullptr || std::string_view(env) != "0") {
    std::optional<address> probe =
        bypass_os::probe_source(asio::ip::udp::endpoint(address_v4({1, 1, 1, 1}), 53));
    // The adapter list and routes are only read when a proxy owns the default route.
    if (probe && probe->is_v4() && in_proxy_range(probe->to_v4())) {
      desired = decide_bypass(probe, bypass_os::adapter_addrs(), bypass_os::default_routes());
    }
  }
  store_bypass(std::move(desired));
}

std::optional<BypassState> bypass_status() {
  std::shared_lock lock(g_state_mutex);
  return g_state;
}

std::optional<address_v4> bypass_source(const address& to) {
  std::shared_lock lock(g_state_mutex);
  if (!g_state || !bypass_public(*g_state, to)) return std::nullopt;
  return g_state->source;
}

Result<void> apply_bypass(int fd) {
  std::uint32_t ifindex = 0;
  {
    std::shared_lock lock(g_state_mutex);
    if (!g_state) return {};
    ifindex = g_state->ifindex;
  }
  return bypass_os::apply_adapter(fd, ifindex);
}

Result<asio::ip::udp::socket> open_bypassed_udp(const asio::any_io_executor& ex,
                                                const asio::ip::udp::endpoint& to,
                                                const std::optional<BypassState>& state) {
  const bool v4 = to.address().is_v4();
  const bool bypass = v4 && state && bypass_public(*state, to.address());
  const asio::ip::udp protocol = v4 ? asio::ip::udp::v4() : asio::ip::udp::v6();
  asio::ip::udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(protocol, ec);
  vq::aio::close_on_exec(sock);
  if (!ec) {
    sock.bind(
        bypass ? asio::ip::udp::endpoint(state->source, 0) : asio::ip::udp::endpoint(protocol, 0),
        ec);
  }
  if (ec) return msg::io_error(ec);
  // The source alone is not enough: the proxy's routes would still take the datagram.
  if (bypass) (void)bypass_os::apply_adapter(sock.native_handle(), state->ifindex);
  return sock;
}

// ---- Per-socket binding
// --------------------------------------------------------------------------

namespace {

// The binding in force for the socket after the per-generation check.
std::uint32_t bound_index(int fd, bool ipv4_only) {
  std::uint64_t generation = bypass_generation();
  std::lock_guard lock(g_applied_mutex);
  for (const auto& a : g_applied) {
    if (a.fd == fd && a.generation == generation) return a.ifindex;
  }
  std::uint32_t ifindex = 0;
  {
    std::shared_lock state_lock(g_state_mutex);
    if (g_state) ifindex = g_state->ifindex;
  }
  Result<void> bound = bypass_os::bind_socket(fd, ifindex, ipv4_only);
  if (!bound) {
    spdlog::warn("UDP 口绑网卡（{}）失败：{}", ifindex, bound.error().text());
  } else if (ifindex != 0) {
    spdlog::debug("UDP 口（描述符 {}）绑到网卡 {}", fd, ifindex);
  }
  std::erase_if(g_applied, [&](const Applied& a) { return a.fd == fd; });
  // A failed binding is recorded as none: the sends go on unbound until the next change.
  g_applied.push_back({fd, generation, bound ? ifindex : 0});
  return bound ? ifindex : 0;
}

}  // namespace

void bind_to_bypass_adapter(int fd, bool ipv4_only) { (void)bound_index(fd, ipv4_only); }

std::optional<BypassVia> bypass_via(int fd, bool ipv4_only, const asio::ip::udp::endpoint& to) {
  std::uint32_t ifindex = bound_index(fd, ipv4_only);
  if (ifindex == 0) return std::nullopt;
  std::shared_lock lock(g_state_mutex);
  // The state may have moved on since the check; the next send catches up.
  if (!g_state || g_state->ifindex != ifindex || !bypass_public(*g_state, to.address())) {
    return std::nullopt;
  }
  return BypassVia{ifindex, g_state->source};
}

std::size_t bypass_control(const BypassVia& via, char* control) {
  auto* c = reinterpret_cast<cmsghdr*>(control);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_ifindex = static_cast<int>(via.ifindex);
  info.ipi_spec_dst.s_addr = htonl(via.source.to_uint());
  std::memcpy(CMSG_DATA(c), &info, sizeof info);
  return CMSG_SPACE(sizeof(in_pktinfo));
}

// ---- Overlays
// ------------------------------------------------------------------------------------

std::optional<std::string> overlay_adapter(const address& to) {
  std::optional<address> local = bypass_os::probe_source(asio::ip::udp::endpoint(to, 9));
  if (!local) return std::nullopt;
  if (std::optional<address_v4> v4 = as_v4(*local); v4 && in_proxy_range(*v4)) return std::nullopt;
  return overlay_for_local(*local, bypass_os::adapter_addrs());
}

}  // namespace vq::net
