// Address discovery: STUN rounds to every known observer, the DNS look-ups of
// configured STUN servers, and the watcher that judges the NAT mapping.
#include "vq-net/node_discovery.hpp"

#include <cstdlib>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/bypass.hpp"
#include "vq-net/node.hpp"
#include "vq-net/stun.hpp"

namespace vq::net {

namespace asio = boost::asio;
using boost::asio::ip::address_v4;

// ---- DNS messages
// ------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8),
                                static_cast<std::uint8_t>(id & 0xFF),
                                0x01,
                                0x00,  // recursion desired
                                0x00,
                                0x01,  // one question
                                0,
                                0,
                                0,
                                0,
                                0,
                                0};
  for (;;) {
    const auto dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  out.insert(out.end(), {0x00, 0x00, 0x01, 0x00, 0x01});  // end of name, type A, class IN
  return out;
}

namespace {

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

// Moves `pos` past a name; a compression pointer ends it and is not followed.
bool skip_name(std::span<const std::uint8_t> d, std::size_t& pos) {
  for (;;) {
    if (pos >= d.size()) return false;
    const std::uint8_t len = d[pos];
    if (len == 0) {
      pos += 1;
      return true;
    }
    if (len >= 192) {
      pos += 2;
      return pos <= d.size();
    }
    pos += 1 + len;
  }
}

}  // namespace

std::optional<address_v4> parse_dns_answer(std::span<const std::uint8_t> d, std::uint16_t id) {
  if (d.size() < 12 || be16(d, 0) != id || (d[2] & 0x80) == 0 || (d[3] & 0x0F) != 0) {
    return std::nullopt;
  }
  const std::uint16_t questions = be16(d, 4);
  const std::uint16_t answers = be16(d, 6);
  std::size_t pos = 12;
  for (std::uint16_t i = 0; i < questions; ++i) {
    if (!skip_name(d, pos)) return std::nullopt;
    pos += 4;
    if (pos > d.size()) return std::nullopt;
  }
  for (std::uint16_t i = 0; i < answers; ++i) {
    if (!skip_name(d, pos) || pos + 10 > d.size()) return std::nullopt;
    const std::uint16_t type = be16(d, pos);
    const std::uint16_t length = be16(d, pos + 8);
    pos += 10;
    if (type == 1 && length == 4 && pos + 4 <= d.size()) {
      return address_v4(address_v4::bytes_type{d[pos], d[pos + 1], d[pos + 2], d[pos + 3]});
    }
    pos += length;
    if (pos > d.size()) return std::nullopt;
  }
  return std::nullopt;
}

bool fake_address(const address_v4& addr) {
  const auto b = addr.to_bytes();
  return (b[0] == 198 && (b[1] == 18 || b[1] == 19)) ||
         (b[0] == 172 && b[1] == 19 && b[2] == 0 && b[3] < 4);
}

// ---- Resolving configured STUN servers
// ---------------------------------------------------------

std::vector<udp::endpoint> stun_resolvers() {
  if (const char* env = std::getenv("TOLVA_TEST_DNS_RESOLVERS")) {
    std::vector<udp::endpoint> out;
    std::string_view rest = env;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      if (auto addr = parse_socket_addr(rest.substr(0, comma))) out.push_back(*addr);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return out;
  }
  std::vector<udp::endpoint> out;
  for (const char* ip : {"223.5.5.5", "119.29.29.29", "1.1.1.1", "8.8.8.8"}) {
    out.emplace_back(asio::ip::make_address(ip), 53);
  }
  return out;
}

std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view name) {
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(colon + 1);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  return std::pair{std::string(name.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

namespace {

std::uint16_t random_query_id() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

struct Asked {
  std::optional<address_v4> addr;
  bool give_up = false;  // the name cannot be put in a query: no resolver can help
};

// One query to one resolver from a socket of its own; an answer counts only
// when it comes from the resolver and is not a proxy's placeholder.
asio::awaitable<Asked> ask_resolver(const udp::endpoint& resolver, const std::string& host,
                                    std::chrono::milliseconds wait,
                                    const std::optional<BypassState>& bypass) {
  using namespace vq::aio::race_operators;
  auto ex = co_await asio::this_coro::executor;
  Result<udp::socket> opened = open_bypassed_udp(ex, resolver, bypass);
  if (!opened) co_return Asked{};
  udp::socket sock = std::move(*opened);
  boost::system::error_code ec;
  const std::uint16_t id = random_query_id();
  auto query = build_dns_query(id, host);
  if (!query) co_return Asked{std::nullopt, true};
  sock.send_to(asio::buffer(*query), resolver, 0, ec);
  if (ec) co_return Asked{};
  std::vector<std::uint8_t> buf(1500);
  udp::endpoint from;
  asio::steady_timer limit(ex, wait);
  auto got = co_await (
      sock.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable)) ||
      limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() != 0) co_return Asked{};
  auto [rec, n] = std::get<0>(got);
  if (rec || canonical_addr(from) != canonical_addr(resolver)) co_return Asked{};
  auto addr = parse_dns_answer(std::span<const std::uint8_t>(buf.data(), n), id);
  if (!addr || fake_address(*addr)) co_return Asked{};
  co_return Asked{addr};
}

}  // namespace

asio::awaitable<std::optional<address_v4>> ask_public_dns(std::string host,
                                                          std::vector<udp::endpoint> resolvers,
                                                          std::chrono::milliseconds wait) {
  // A proxy's TUN would answer with its own placeholders and carry the query itself.
  refresh_tun_bypass();
  const std::optional<BypassState> bypass = bypass_status();
  for (const auto& resolver : resolvers) {
    const Asked asked = co_await ask_resolver(resolver, host, wait, bypass);
    if (asked.give_up) break;
    if (asked.addr) co_return asked.addr;
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<udp::endpoint>> resolve_stun_name(
    StunNameCache& cache, const std::string& name, const std::vector<udp::endpoint>& resolvers,
    const DiscoveryTimings& timings, Instant now) {
  if (auto it = cache.find(name);
      it != cache.end() && now - it->second.resolved_at < timings.cache_life) {
    co_return it->second.addr;
  }
  if (auto literal = parse_socket_addr(name)) {
    cache.insert_or_assign(name, ResolvedName{*literal, now});
    co_return literal;
  }
  if (auto host_port = split_host_port(name)) {
    if (auto answer = co_await ask_public_dns(host_port->first, resolvers, timings.dns_wait)) {
      const udp::endpoint addr(*answer, host_port->second);
      cache.insert_or_assign(name, ResolvedName{addr, now});
      co_return addr;
    }
  }
  spdlog::debug("STUN 服务器 {} 解析不了", name);
  co_return std::nullopt;
}

// ---- The tasks
// ---------------------------------------------------------------------------------

asio::awaitable<std::vector<StunTarget>> round_targets(const Node& node, StunNameCache& cache,
                                                       const std::vector<udp::endpoint>& resolvers,
                                                       const DiscoveryTimings& timings) {
  std::vector<StunTarget> out;
  if (const auto server = node.server_addr()) out.push_back({"server", *server});
  for (const auto& relay : node.socket_state()->routes().route_addrs()) {
    out.push_back({"relay " + addr_text(canonical_addr(relay)), relay});
  }
  for (const auto& name : node.stun_servers()) {
    if (auto addr = co_await resolve_stun_name(cache, name, resolvers, timings)) {
      out.push_back({name, *addr});
    }
  }
  co_return out;
}

void send_stun_round(Node& node, const std::vector<StunTarget>& targets) {
  const auto sock = node.socket();
  for (const auto& target : targets) {
    const BindingRequest request = stun_request(node.nat(), target.label, target.addr);
    auto sent = sock->send_datagram(request, to_v6(target.addr));
    if (!sent) {
      spdlog::debug("STUN 请求发不出去（{} {}）：{}", target.label,
                    addr_text(canonical_addr(target.addr)), sent.error().text());
    }
  }
}

void set_nat_settings(Node& node, std::vector<std::string> servers) {
  node.set_stun_servers(std::move(servers));
  node.address_change().notify();
}

asio::awaitable<void> discover_addresses(std::shared_ptr<Node> node, DiscoveryTimings timings) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, mapping_watch(node), vq::aio::LogFailure("端口映射"));
  asio::steady_timer pause(ex, timings.first_round);
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  const std::vector<udp::endpoint> resolvers = stun_resolvers();
  StunNameCache cache;
  for (;;) {
    const auto targets = co_await round_targets(*node, cache, resolvers, timings);
    send_stun_round(*node, targets);
    if (co_await node->address_change().wait(timings.period)) {
      // Several changes in a burst make one round.
      pause.expires_after(timings.settle);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

asio::awaitable<void> mapping_watch(std::shared_ptr<Node> node) {
  std::optional<bool> logged;  // the verdict last logged: varies or not
  for (;;) {
    co_await node->nat().changed().wait();
    const auto observations = stun_observations(node->nat());
    const auto mapped = stun_mapped_addrs(node->nat());
    const bool varies = mapping_varies(mapped);
    if (!mapped.empty() && logged != varies) {
      std::string seen;
      for (const auto& o : observations) {
        if (!seen.empty()) seen += "，";
        seen += fmt::format("{} 看到 {}", o.observer, o.mapped);
      }
      if (varies) {
        spdlog::info(
            "本机这个口在不同的服务器那边映射成不同的地址（映射随目的"
            "地变）：{}",
            seen);
      } else {
        spdlog::info("各台服务器看到的本机地址一致：{}", seen);
      }
      logged = varies;
    }
    node->local_candidates();
  }
}

}  // namespace vq::net
