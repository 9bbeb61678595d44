// testdir-probe: checks a running tolva-testdir from the outside the way two nodes use it:
// welcome and IDs, dial answers, a QUIC connection through the main relay and through a granted
// relay, the relay's TCP link form and STUN. Prints one line per check; exit 0 when all pass.
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "vq-asio/race.hpp"
#include "vq-net/ident.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_rendezvous.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/sock_tables.hpp"

namespace {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using vq::net::Connection;
using vq::net::Endpoint;
using vq::net::Stream;

// Runs end-to-end checks against a live directory server and stops at the first that fails. Each
// node joins with its own identity and socket, then the directory pairs two of them by a dial and
// QUIC traffic is sent over the resulting session, first through the server and then through a
// granted relay. The order matters: routes must exist on both sockets before a connection, and
// both nodes must register before the relay is used. Failures travel as exceptions up to main,
// which prints them and sets the exit code.
constexpr std::string_view kDirAlpn = "tolva-dir/1";
constexpr std::string_view kWantedId = "123456789";

// Not derived from std::exception, so main needs a separate handler for it.
struct Failure {
  std::string text;
};

// Races the operation against a timer; index 1 means the timer finished first. The result is moved
// out, so T may be a move-only type.
template <class T>
asio::awaitable<T> within(asio::awaitable<T> op, std::chrono::seconds limit, std::string what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) throw Failure{what + "：超时"};
  co_return std::move(std::get<0>(r));
}

// Needed beside the template, which returns the value at index 0 and so cannot serve void.
asio::awaitable<void> within(asio::awaitable<void> op, std::chrono::seconds limit,
                             std::string what) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) throw Failure{what + "：超时"};
}

// Throws on failure, so an ok line also means that the checks before it passed. std::endl flushes,
// so finished checks stay visible if a later one hangs.
void check(bool ok, const std::string& what) {
  if (!ok) throw Failure{what};
  std::cout << "ok " << what << std::endl;
}

// Turns an error result into a Failure, so the coroutines can be written as straight sequences.
// Success prints nothing, unlike check.
template <class T>
T value_or_fail(vq::Result<T> r, const std::string& what) {
  if (!r) throw Failure{what + "：" + r.error().text()};
  return std::move(*r);
}

void value_or_fail(vq::Result<void> r, const std::string& what) {
  if (!r) throw Failure{what + "：" + r.error().text()};
}

// A server started with --reject answers the hello with `rejected`.
struct Rejected {
  // Compared word for word with the WHY argument in --rejected mode.
  std::string why;
};

// One node as the directory sees it: its own socket and endpoint and its rendezvous stream.
struct Side {
  vq::net::Identity identity;
  std::string fp;
  // Kept here as well as given to the endpoint, because the probe adds routes and sends
  // registrations through it.
  std::shared_ptr<vq::net::VqSocket> sock;
  Endpoint ep;
  Connection dir;
  std::shared_ptr<Stream> stream;
  std::string id;
  // This node's address as the server reported it in the welcome.
  std::string seen;
  // Stays empty unless next_down meets a version announcement.
  std::optional<std::string> latest;
};

// Brings one node online: identity, socket, endpoint, connection to the directory, then the hello
// and its answer. Returns only after a welcome, so the ID in the result was assigned by the
// server.
asio::awaitable<Side> join(udp::endpoint server, std::string server_fp,
                           std::optional<std::string> want_id, std::string name) {
  auto ex = co_await asio::this_coro::executor;
  Side s;
  s.identity = value_or_fail(vq::net::generate_identity(), "证书");
  s.fp = vq::net::fingerprint(s.identity.cert_der);
  // Port 0 lets the system pick a free port, so several nodes can run in one process.
  udp::socket bound = value_or_fail(vq::net::bind_udp_v6(ex, 0), "绑定");
  s.sock = value_or_fail(vq::net::VqSocket::make(std::move(bound)), "socket");
  // The endpoint gets a server configuration too, because the same socket that dials the directory
  // later accepts connections from the other node.
  auto peer_server = value_or_fail(
      vq::net::server_config(s.identity, vq::net::kPeerAlpn, vq::net::transport_config()), "配置");
  s.ep = value_or_fail(Endpoint::make(s.sock, peer_server), "endpoint");
  auto config = value_or_fail(
      vq::net::client_config(s.identity, server_fp, kDirAlpn, vq::net::server_transport_config()),
      "客户端配置");
  s.dir = value_or_fail(co_await within(s.ep.connect(server, config), 5s, name + " 连服务器"),
                        name + " 连服务器");
  s.stream = std::make_shared<Stream>(value_or_fail(co_await s.dir.open_bi(), "开流"));
  vq::msg::Up hello = vq::msg::make_hello(std::nullopt, want_id, name, {});
  value_or_fail(co_await vq::msg::write_msg(*s.stream, hello), "写 hello");
  auto first = value_or_fail(
      co_await within(vq::msg::read_msg<vq::msg::Down>(*s.stream), 5s, name + " 等欢迎"),
      name + " 等欢迎");
  // Thrown as its own type so that probe_rejected can tell a refusal from other failures.
  if (first && std::holds_alternative<vq::msg::down::Rejected>(*first)) {
    throw Rejected{std::get<vq::msg::down::Rejected>(*first).why};
  }
  // An empty result means the stream was closed before a message came; a message of another kind
  // fails as well and is printed in the text.
  if (!first || !std::holds_alternative<vq::msg::down::Welcome>(*first)) {
    const std::string got = first ? vq::rec::debug_text(*first) : "关了";
    throw Failure{name + " 第一条不是欢迎：" + got};
  }
  const auto& welcome = std::get<vq::msg::down::Welcome>(*first);
  s.id = welcome.id;
  s.seen = welcome.seen;
  co_return s;
}

// The next answer; version announcements are noted on the way.
asio::awaitable<vq::msg::Down> next_down(Side& s, std::string what) {
  // Each pass has its own 5 s limit, so an announcement restarts the wait.
  for (;;) {
    auto down =
        value_or_fail(co_await within(vq::msg::read_msg<vq::msg::Down>(*s.stream), 5s, what), what);
    if (!down) throw Failure{what + "：服务器关了流"};
    if (const auto* latest = std::get_if<vq::msg::down::Latest>(&*down)) {
      s.latest = latest->version;
      continue;
    }
    co_return std::move(*down);
  }
}

// Returns a copy, since callers pass the temporary from next_down and a reference into it would
// dangle.
template <class V>
V expect_variant(const vq::msg::Down& down, const std::string& what) {
  if (!std::holds_alternative<V>(down)) {
    throw Failure{what + "：收到 " + vq::rec::debug_text(down)};
  }
  return std::get<V>(down);
}

// Dials side b from side a through the directory; returns (dial_ok, incoming).
asio::awaitable<std::pair<vq::msg::down::DialOk, vq::msg::down::Incoming>> dial(Side& a, Side& b,
                                                                                std::uint64_t req) {
  vq::msg::Up up = vq::msg::up::Dial{b.id, req, false};
  value_or_fail(co_await vq::msg::write_msg(*a.stream, up), "写 dial");
  // The two answers arrive on separate streams, so reading b's first works whichever the server
  // sends first.
  auto incoming =
      expect_variant<vq::msg::down::Incoming>(co_await next_down(b, "等 incoming"), "等 incoming");
  auto ok =
      expect_variant<vq::msg::down::DialOk>(co_await next_down(a, "等 dial_ok"), "等 dial_ok");
  co_return std::make_pair(ok, incoming);
}

// A QUIC connection from a to b over route `session`, one echoed stream message across it.
asio::awaitable<void> connect_over_route(Side& a, Side& b, std::uint32_t session,
                                         const std::string& what) {
  // Captures nothing and takes the endpoint by value, so the coroutine does not depend on the
  // lambda object or the caller's variables.
  auto accept_echo = [](Endpoint ep) -> asio::awaitable<void> {
    Connection conn = value_or_fail(co_await ep.accept(), "对方接受");
    Stream st = value_or_fail(co_await conn.accept_bi(), "对方收流");
    std::uint8_t buf[4];
    auto [ec, n] =
        co_await asio::async_read(st, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) throw Failure{"对方读流：" + ec.message()};
    co_await asio::async_write(st, asio::buffer(buf), asio::use_awaitable);
    st.finish();
    // Holds the connection until the dialer closes it, which gives the echo time to arrive.
    co_await conn.closed();
  };
  auto dial_echo = [](Endpoint ep, udp::endpoint to,
                      vq::net::ClientConfig config) -> asio::awaitable<void> {
    Connection conn = value_or_fail(co_await ep.connect(to, config), "经中继握手");
    Stream st = value_or_fail(co_await conn.open_bi(), "开流");
    co_await asio::async_write(st, asio::buffer("ping", 4), asio::use_awaitable);
    std::uint8_t buf[4];
    // async_read completes with all four bytes or with an error, so the comparison never sees a
    // partly filled buffer without one.
    auto [ec, n] =
        co_await asio::async_read(st, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || std::string_view(reinterpret_cast<char*>(buf), 4) != "ping") {
      throw Failure{"回声不对：" + ec.message()};
    }
    // Also ends the other half, which waits for the connection to close.
    conn.close(0, "done");
  };
  auto config = value_or_fail(
      vq::net::client_config(a.identity, b.fp, vq::net::kPeerAlpn, vq::net::transport_config()),
      "客户端配置");
  // Dials the address made from the session number instead of b's own, so both sockets must
  // already have a route for that session. Both halves share one 10 s limit.
  auto both = dial_echo(a.ep, vq::net::route_addr(session), config) && accept_echo(b.ep);
  co_await within(std::move(both), 10s, what);
  // Arriving here without an exception is the proof; this call only prints the line.
  check(true, what);
}

// Reads two digits at a time: "0a1f" gives 0x0a and 0x1f. A pair that does not start with a number
// makes std::stoi throw, which main reports.
std::vector<std::uint8_t> unhex(const std::string& text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Gives the route one UDP relay entry, registers, and waits for a reply that sees both sides.
asio::awaitable<void> register_relay(Side& s, std::uint32_t session, const udp::endpoint& server,
                                     const vq::msg::RelayGrant& grant, std::uint8_t role) {
  auto& routes = s.sock->state()->routes();
  routes.add_route(session, server);
  vq::net::RelayEntry entry;
  entry.name = grant.name;
  // The grant must have a UDP address. probe tests this on a's grant and checks that b's list is
  // equal before calling.
  entry.addr = vq::net::to_v6(*vq::net::parse_socket_addr(*grant.udp));
  entry.token = unhex(grant.token);
  entry.role = role;
  routes.set_route_relays(session, {entry}, 1);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Sends again every 100 ms for about 5 s, because a datagram may be lost and the other node may
  // register later.
  for (int i = 0; i < 50; ++i) {
    for (const auto& reg : routes.route_registrations(session, std::nullopt)) {
      s.sock->socket_send(reg.bytes, reg.addr);
    }
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::use_awaitable);
    auto route = routes.route_entry(session);
    // Index 0 is the single entry set above. A reply alone is not enough: reachable must be set
    // too, which needs the other side's registration.
    if (route && route->relays[0].reg_reply && route->relays[0].reachable) co_return;
  }
  throw Failure{"中继登记没回执"};
}

asio::awaitable<void> check_link(const tcp::endpoint& relay, std::uint32_t session,
                                 const vq::msg::RelayGrant& grant) {
  tcp::socket sock(co_await asio::this_coro::executor);
  co_await sock.async_connect(relay, asio::use_awaitable);
  // Four opening bytes, then a two-byte big-endian length: 32 is the 8-byte header plus the
  // 24-byte token.
  std::vector<std::uint8_t> out{'V', 'Q', 'R', '2', 0, 32};
  auto reg = vq::net::relay_registration_msg(session, 1, unhex(grant.token));
  out.insert(out.end(), reg.begin(), reg.end());
  co_await asio::async_write(sock, asio::buffer(out), asio::use_awaitable);
  std::uint8_t frame[2 + 8];
  co_await within(asio::async_read(sock, asio::buffer(frame), asio::use_awaitable), 5s,
                  "TCP 链路回执");
  // Expects the other side to be reachable, so this must run soon after a registered as role 0;
  // the link takes role 1.
  auto expected = vq::net::relay_reply_msg(session, 1, true);
  check(frame[0] == 0 && frame[1] == 8 && std::equal(expected.begin(), expected.end(), frame + 2),
        "TCP 链路上的登记得到回执（对方在线）");
}

asio::awaitable<void> check_stun(const udp::endpoint& server) {
  // An IPv4 loopback socket makes the answer carry an IPv4 address, on which the offsets below
  // depend.
  udp::socket sock(co_await asio::this_coro::executor,
                   udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Type 0x0001, length 0 and the STUN cookie; the loop adds a 12-byte transaction ID to complete
  // the 20-byte header.
  std::vector<std::uint8_t> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  for (std::uint8_t i = 0; i < 12; ++i) req.push_back(i);
  co_await sock.async_send_to(asio::buffer(req), server, asio::use_awaitable);
  std::vector<std::uint8_t> buf(512);
  udp::endpoint from;
  std::size_t n = co_await within(
      sock.async_receive_from(asio::buffer(buf), from, asio::use_awaitable), 5s, "STUN 回答");
  const udp::endpoint local = sock.local_endpoint();
  // The answer carries the port XORed with the cookie's upper half: 40000 (0x9C40) appears as
  // 0xBD52.
  const auto port = static_cast<std::uint16_t>(local.port() ^ 0x2112);
  // 32 bytes are the 20-byte header, a 4-byte attribute header and 8 bytes of value; byte 25 is
  // the family and bytes 26 and 27 the port.
  check(n == 32 && buf[0] == 0x01 && buf[1] == 0x01 && buf[20] == 0 && buf[21] == 0x20 &&
            buf[25] == 0x01 && buf[26] == (port >> 8) && buf[27] == (port & 0xff),
        "STUN 绑定请求得到本机地址");
}

// Passes only on a refusal with the expected reason. A join that succeeds falls through to the
// Failure at the end.
asio::awaitable<void> probe_rejected(udp::endpoint server, std::string fp, std::string why) {
  try {
    co_await join(server, fp, std::nullopt, "甲");
  } catch (const Rejected& r) {
    check(r.why == why, "服务器拒绝：" + r.why);
    co_return;
  }
  throw Failure{"服务器没拒绝"};
}

// Takes its arguments by value because main starts the coroutine after the expression that built
// them; a reference to the string made from argv would dangle.
asio::awaitable<void> probe(udp::endpoint server, std::string fp,
                            std::optional<tcp::endpoint> link) {
  // b joins first, while the wanted ID should still be free; the check below fails if another node
  // holds it.
  Side b = co_await join(server, fp, std::string(kWantedId), "乙");
  Side a = co_await join(server, fp, std::nullopt, "甲");
  check(b.id == kWantedId, "want_id 空闲时照给：" + b.id);
  check(
      a.id.size() == 9 && a.id.find_first_not_of("0123456789") == std::string::npos && a.id != b.id,
      "新设备拿到 9 位 ID：" + a.id);
  // Asks for b's ID while b is still connected, so the server has to give a different one.
  Side c = co_await join(server, fp, b.id, "丙");
  check(c.id != b.id && c.id.size() == 9, "别人占着的 want_id 不给：" + c.id);
  c.dir.close(0, "bye");
  // Expects a loopback address, so the probe has to run on the same machine as the server.
  const std::string own = "127.0.0.1:" + std::to_string(a.ep.local_address()->port());
  check(a.seen == own, "welcome 的 seen 是本机 UDP 地址：" + a.seen);

  // Request numbers 7, 8 and 9 differ, so an answer can be tied to its dial.
  vq::msg::Up unknown = vq::msg::up::Dial{"000000001", 7, false};
  value_or_fail(co_await vq::msg::write_msg(*a.stream, unknown), "写 dial");
  auto err =
      expect_variant<vq::msg::down::DialErr>(co_await next_down(a, "等 dial_err"), "dial_err");
  check(err.req == 7 && !err.why.empty(), "连不在线的设备得到 dial_err：" + err.why);

  auto [ok, incoming] = co_await dial(a, b, 8);
  check(ok.req == 8 && ok.session == incoming.session && ok.peer.id == b.id && ok.peer.fp == b.fp &&
            incoming.from.id == a.id && incoming.from.fp == a.fp,
        "dial_ok 和 incoming 配成同一个中继会话 " + std::to_string(ok.session));
  // Both sockets need the route before the connection starts, as packets go both ways.
  a.sock->state()->routes().add_route(ok.session, server);
  b.sock->state()->routes().add_route(ok.session, server);
  co_await connect_over_route(a, b, ok.session, "经服务器主中继连上并回声");

  // Runs only if the server grants a relay with a UDP address; otherwise the relay and link checks
  // are skipped without failing.
  if (!ok.relays.empty() && ok.relays[0].udp) {
    // Dials again to get a session for the relay test instead of reusing the route that already
    // worked.
    auto [ok2, incoming2] = co_await dial(a, b, 9);
    const vq::msg::RelayGrant& grant = ok2.relays[0];
    check(incoming2.relays == ok2.relays, "两边拿到同样的中继授权 " + grant.name);
    // Each side hears "reachable" only once the other has registered too.
    co_await (register_relay(b, ok2.session, server, incoming2.relays[0], 1) &&
              register_relay(a, ok2.session, server, grant, 0));
    check(true, "两边在外置中继登记上了");
    a.sock->state()->routes().note_route_activity(ok2.session, true, 0,
                                                  vq::net::ActivityTarget::none());
    co_await connect_over_route(a, b, ok2.session, "经外置中继连上并回声");
    // The route also knows the server's address, so a working echo alone does not show that the
    // relay was used; heard is the evidence for the way back.
    auto route = a.sock->state()->routes().route_entry(ok2.session);
    check(route && route->relays[0].heard.has_value(), "回程数据也经过外置中继");
    if (link) co_await check_link(*link, ok2.session, grant);
  }
  // The announcement is optional, but if a got one, b must have got the same version.
  if (a.latest) check(a.latest == b.latest, "服务器报了最新版本 " + *a.latest);
  co_await check_stun(server);

  // A new local port: the server tells the node its new public address.
  udp::socket fresh = value_or_fail(vq::net::bind_udp_v6(a.ep.get_executor(), 0), "绑定");
  // Swaps the socket under the endpoint while the directory stream stays in use below.
  a.ep.rebind(value_or_fail(vq::net::VqSocket::make(std::move(fresh)), "socket"));
  // The empty message makes a send from the new port, so the server can notice the changed
  // address.
  vq::msg::Up addrs = vq::msg::up::Addrs{};
  value_or_fail(co_await vq::msg::write_msg(*a.stream, addrs), "写 addrs");
  auto seen = expect_variant<vq::msg::down::Seen>(co_await next_down(a, "等 seen"), "等 seen");
  const std::string moved = "127.0.0.1:" + std::to_string(a.ep.local_address()->port());
  check(seen.seen == moved, "换了本机端口后服务器发来 seen：" + seen.seen);
  a.dir.close(0, "bye");
  b.dir.close(0, "bye");
}

}  // namespace

int main(int argc, char** argv) {
  // Logs go to stderr, which leaves stdout to the check lines.
  spdlog::set_default_logger(spdlog::stderr_color_mt("probe"));
  spdlog::set_level(spdlog::level::warn);
  // Comes after the default level so that the environment can override it.
  spdlog::cfg::load_env_levels();
  if (argc < 3) {
    std::cerr << "usage: testdir-probe SERVER_IP:PORT FINGERPRINT [RELAY_TCP_IP:PORT]\n"
                 "       testdir-probe SERVER_IP:PORT FINGERPRINT --rejected WHY\n";
    return 2;
  }
  std::optional<udp::endpoint> server = vq::net::parse_socket_addr(argv[1]);
  std::optional<tcp::endpoint> link;
  std::optional<std::string> rejected;
  // Needs the WHY argument as well; without it the flag is parsed as a relay address and the
  // program exits with 2.
  if (argc > 4 && std::string_view(argv[3]) == "--rejected") {
    rejected = argv[4];
  } else if (argc > 3) {
    std::optional<udp::endpoint> l = vq::net::parse_socket_addr(argv[3]);
    if (!l) return 2;
    link = tcp::endpoint(l->address(), l->port());
  }
  if (!server) return 2;
  asio::io_context io(1);
  // Starts as failure, so running into the 60 s limit below also exits with 1.
  int rc = 1;
  auto run = rejected ? probe_rejected(*server, argv[2], *rejected) : probe(*server, argv[2], link);
  asio::co_spawn(io, std::move(run), [&](std::exception_ptr e) {
    if (!e) {
      rc = 0;
      // Without this, sockets and timers still pending could keep run_for busy until its limit.
      io.stop();
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const Rejected& r) {
      std::cout << "FAIL 服务器拒绝：" << r.why << std::endl;
    } catch (const Failure& f) {
      std::cout << "FAIL " << f.text << std::endl;
    } catch (const std::exception& ex) {
      std::cout << "FAIL " << ex.what() << std::endl;
    }
    io.stop();
  });
  io.run_for(60s);
  return rc;
}
