// The exit node's destination policy and its DNS responder.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/vpn/exit_node.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/race.hpp"

namespace tolva {

namespace asio = boost::asio;
using asio::ip::address;
using asio::ip::address_v4;
using asio::ip::udp;
// ---- destination policy ------------------------------------------------------------------------

bool host_has_address(const address_v4& address) {
  ifaddrs* list = nullptr;
  // Not knowing the machine's addresses refuses rather than risks reaching them.
  if (::getifaddrs(&list) != 0) return true;
  const std::uint32_t want = htonl(address.to_uint());
  bool found = false;
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want;
  }
  ::freeifaddrs(list);
  return found;
}

ExitDecision exit_policy(const address& dest, std::uint16_t port, const address_v4& own,
                         const HostAddressCheck& is_host) {
  address d = dest;
  if (d.is_v6() && d.to_v6().is_v4_mapped()) {
    d = asio::ip::make_address_v4(asio::ip::v4_mapped, d.to_v6());
  }
  if (!d.is_v4()) return {ExitVerdict::refuse, "隧道只有 IPv4"};
  const std::uint32_t v = d.to_v4().to_uint();
  if (v == own.to_uint()) {
    if (port == 53) return {ExitVerdict::dns, {}};
    return {ExitVerdict::refuse, "本机这头只答 DNS"};
  }
  if ((v >> 24) == 127) return {ExitVerdict::refuse, "不让连本机的 127.x（只给本机自己用的服务）"};
  if ((v >> 16) == 0xA9FE) return {ExitVerdict::refuse, "不转链路本地地址 169.254.x"};
  const std::uint32_t first = v >> 24;
  if ((first >= 224 && first <= 239) || v == 0 || v == 0xFFFFFFFFu) {
    return {ExitVerdict::refuse, "不转组播、广播"};
  }
  if ((v >> 8) == (own.to_uint() >> 8)) return {ExitVerdict::refuse, "隧道里的地址"};
  if (port == 0) return {ExitVerdict::refuse, "端口 0"};
  if (is_host && is_host(d.to_v4())) {
    return {ExitVerdict::refuse, "不让连出口机自己的地址（只转到别的机器）"};
  }
  return {ExitVerdict::forward, {}};
}

// ---- DNS messages ------------------------------------------------------------------------------

namespace {

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Invalid UTF-8 bytes become U+FFFD.
std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t c = bytes[i];
    std::size_t len = c < 0x80         ? 1
                      : (c >> 5) == 6  ? 2
                      : (c >> 4) == 14 ? 3
                      : (c >> 3) == 30 ? 4
                                       : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (bytes[i + k] & 0xC0) == 0x80;
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      const std::uint32_t cp = ((c & 0x0Fu) << 12) | ((bytes[i + 1] & 0x3Fu) << 6);
      ok = cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok && len == 4) {
      const std::uint32_t cp = ((c & 0x07u) << 18) | ((bytes[i + 1] & 0x3Fu) << 12);
      ok = cp >= 0x10000 && cp <= 0x10FFFF;
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
    i += len;
  }
  return out;
}

}  // namespace

std::optional<DnsQuestion> parse_dns_question(std::span<const std::uint8_t> query) {
  if (query.size() < 12) return std::nullopt;
  // QR 0 and Opcode 0.
  if ((query[2] & 0xF8) != 0) return std::nullopt;
  if (be16(query, 4) != 1) return std::nullopt;
  DnsQuestion q;
  std::size_t at = 12;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const std::uint8_t len = query[at];
    if (len == 0) break;
    if (len >= 64) return std::nullopt;  // pointers and reserved label types
    if (at + 1 + len > query.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name += lossy_utf8(query.subspan(at + 1, len));
    at += 1 + len;
  }
  if (at + 5 > query.size()) return std::nullopt;
  q.qtype = be16(query, at + 1);
  q.end = at + 5;
  return q;
}

std::vector<std::uint8_t> dns_reply(std::span<const std::uint8_t> query, const DnsQuestion& q,
                                    std::uint8_t rcode, const std::vector<address_v4>& answers) {
  std::vector<std::uint8_t> out;
  out.reserve(q.end + answers.size() * 16);
  out.push_back(query[0]);
  out.push_back(query[1]);
  out.push_back(static_cast<std::uint8_t>(0x80 | (query[2] & 0x01)));
  out.push_back(static_cast<std::uint8_t>(0x80 | (rcode & 0x0F)));
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(answers.size()));
  put16(out, 0);
  put16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(q.end));
  for (const address_v4& a : answers) {
    put16(out, 0xC00C);
    put16(out, 1);
    put16(out, 1);
    put16(out, static_cast<std::uint16_t>(kDnsTtl >> 16));
    put16(out, static_cast<std::uint16_t>(kDnsTtl));
    put16(out, 4);
    const auto bytes = a.to_bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> dns_truncated_reply(std::span<const std::uint8_t> query) {
  std::optional<DnsQuestion> q = parse_dns_question(query);
  if (!q) return std::nullopt;
  std::vector<std::uint8_t> out = dns_reply(query, *q, 0, {});
  out[2] |= 0x02;
  return out;
}

std::optional<udp::endpoint> resolv_conf_nameserver(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string first;
    std::string second;
    if (!(words >> first >> second) || first != "nameserver") continue;
    boost::system::error_code ec;
    const address a = asio::ip::make_address(second, ec);
    if (!ec) return udp::endpoint(a, 53);
  }
  return std::nullopt;
}

// ---- answering ---------------------------------------------------------------------------------

namespace {

constexpr std::chrono::seconds kResolveLimit{8};
constexpr std::chrono::seconds kForwardLimit{4};

using Lookup = std::optional<std::vector<address>>;

// getaddrinfo on the pool; the caller stops waiting after the limit, the lookup runs out alone.
asio::awaitable<Lookup> system_resolve(asio::any_io_executor pool, std::string name,
                                       bool& timed_out) {
  struct Shared {
    explicit Shared(const asio::any_io_executor& ex) : done(ex) {}
    asio::steady_timer done;
    Lookup result;
  };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex);
  shared->done.expires_after(kResolveLimit);
  bool finished = false;
  auto finished_flag = std::make_shared<bool>(false);
  asio::post(pool, [shared, name, ex, finished_flag] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    Lookup found;
    if (::getaddrinfo(name.c_str(), "0", &hints, &list) == 0) {
      found.emplace();
      for (addrinfo* i = list; i; i = i->ai_next) {
        if (i->ai_family == AF_INET) {
          const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ai_addr);
          found->push_back(address_v4(ntohl(sin->sin_addr.s_addr)));
        } else if (i->ai_family == AF_INET6) {
          const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &sin6->sin6_addr, 16);
          found->push_back(asio::ip::address_v6(b));
        }
      }
      ::freeaddrinfo(list);
    }
    asio::post(ex, [shared, found = std::move(found), finished_flag]() mutable {
      shared->result = std::move(found);
      *finished_flag = true;
      shared->done.cancel();
    });
  });
  co_await shared->done.async_wait(asio::as_tuple(asio::use_awaitable));
  finished = *finished_flag;
  timed_out = !finished;
  co_return finished ? shared->result : std::nullopt;
}

// One datagram from the configured server with the query's ID, else nothing.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> forward_query(
    const std::vector<std::uint8_t>& query, const udp::endpoint& server) {
  using namespace vq::aio::race_operators;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(server.address().is_v6() ? udp::v6() : udp::v4(), ec);
  vq::aio::close_on_exec(sock);
  if (!ec) sock.connect(server, ec);
  if (!ec) sock.send(asio::buffer(query), 0, ec);
  if (ec) co_return std::nullopt;
  std::vector<std::uint8_t> buf(4096);
  asio::steady_timer limit(ex, kForwardLimit);
  auto got = co_await (sock.async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() != 0) co_return std::nullopt;
  auto [rec, n] = std::get<0>(got);
  if (rec || n < 12 || buf[0] != query[0] || buf[1] != query[1]) co_return std::nullopt;
  buf.resize(n);
  co_return buf;
}

}  // namespace

DnsBackends system_dns_backends(asio::any_io_executor pool) {
  DnsBackends b;
  b.resolve = [pool](std::string name, bool& timed_out) {
    return system_resolve(pool, std::move(name), timed_out);
  };
  return b;
}

asio::awaitable<std::optional<std::vector<std::uint8_t>>> answer_dns_query(
    std::vector<std::uint8_t> query, const DnsBackends& backends) {
  std::optional<DnsQuestion> q = parse_dns_question(query);
  if (!q) co_return std::nullopt;
  if (q->qtype == 28 || q->qtype == 64 || q->qtype == 65) co_return dns_reply(query, *q, 0, {});
  if (q->qtype == 1) {
    bool timed_out = false;
    Lookup found = co_await backends.resolve(q->name, timed_out);
    if (timed_out) co_return dns_reply(query, *q, 2, {});
    if (!found) co_return dns_reply(query, *q, 3, {});
    std::vector<address_v4> v4;
    for (const address& a : *found) {
      if (!a.is_v4()) continue;
      if (std::find(v4.begin(), v4.end(), a.to_v4()) == v4.end()) v4.push_back(a.to_v4());
    }
    co_return dns_reply(query, *q, 0, v4);
  }
  std::optional<udp::endpoint> server = resolv_conf_nameserver(backends.resolv_conf);
  if (!server) co_return dns_reply(query, *q, 2, {});
  std::optional<std::vector<std::uint8_t>> reply = co_await forward_query(query, *server);
  if (!reply) co_return dns_reply(query, *q, 2, {});
  co_return reply;
}

}  // namespace tolva
