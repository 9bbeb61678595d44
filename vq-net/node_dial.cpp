// The connect routine, the direct and LAN dials, and the checks on incoming connections.
#include "vq-net/node_dial.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/lan.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_hello.hpp"
#include "vq-net/node_relay.hpp"

namespace vq::net {

namespace asio = boost::asio;
using PeerResult = Result<std::shared_ptr<PeerConn>>;

namespace {

// The result is a view into the caller's text, so it must not outlive that text. For " ab\n" first
// is 1 and last is 2, which gives a length of 2; a text of whitespace alone gives an empty view.
std::string_view trim_space(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// The bare prefix "fp:" counts as well, since its three characters already pass the length test.
// connect_peer's own test for these labels accepts the same texts.
bool is_fp_label(std::string_view s) { return s.size() > 2 && s.starts_with("fp:"); }

// ::ffff:a.b.c.d becomes a.b.c.d, and every other address passes through. Addresses are compared
// with ==, which treats the mapped and the plain form as different, so both sides of a comparison
// have to go through here.
asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// Both helpers below rely on this to find the work's result whole at index 0 of the race.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> work) {
  co_return co_await std::move(work);
}

// Runs `watcher` beside `work`; the watcher is cancelled as soon as the work ends.
template <class T>
asio::awaitable<T> beside(asio::awaitable<T> work, asio::awaitable<void> watcher) {
  using namespace vq::aio::race_operators;
  // A watcher that ends early would win the race and cancel the work, so after its own end it
  // waits on a timer set to the far end of the clock. as_tuple delivers the cancellation as an
  // error code instead of an exception.
  auto park = [](asio::awaitable<void> w) -> asio::awaitable<void> {
    co_await std::move(w);
    asio::steady_timer forever(co_await asio::this_coro::executor,
                               asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  auto first = co_await (wrapped(std::move(work)) || park(std::move(watcher)));
  // The index is not tested, because the parked side does not finish on its own and the work is
  // what decides the race.
  co_return std::move(*std::get<0>(std::move(first)));
}

// The work's result, or none when the limit passed first. The result is wrapped first: `||`
// flattens an awaitable that yields a std::variant into its own alternatives.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> work, std::chrono::milliseconds limit) {
  using namespace vq::aio::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first =
      co_await (wrapped(std::move(work)) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer ended first. The empty optional says "too late", while an error of the
  // work itself comes back inside a filled one; that is why callers test `dialled` first and
  // `*dialled` second.
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

// A connection this side goes on to use for itself is nobody's flood: that the peer sent no
// admitted request on it must not end it.
std::shared_ptr<PeerConn> reused(Node& node, std::shared_ptr<PeerConn> conn) {
  node.unadmitted().leave(conn->main().id());
  return conn;
}

}  // namespace

// The order of the tests decides the meaning. Labels come first because a later rule would claim
// some of them: "fp:8080" would otherwise split into host "fp" and port 8080. After that come
// address with port, bare address, host with port, and label for whatever is left.
Target parse_target(std::string_view text) {
  text = trim_space(text);
  if (text.empty() || is_fp_label(text)) return TargetLabel{};
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return TargetLabel{};
  }
  if (auto sa = parse_socket_addr(text)) {
    return udp::endpoint(unmapped(sa->address()), sa->port());
  }
  // Brackets are stripped so that a bracketed IPv6 address without a port still parses. Only this
  // copy of the view changes; the host and port split below works on the full text.
  std::string_view bare = text;
  while (bare.starts_with("[")) bare.remove_prefix(1);
  while (bare.ends_with("]")) bare.remove_suffix(1);
  boost::system::error_code ec;
  // The error_code overload is needed because most texts that get here are not addresses, and the
  // other overload throws on them.
  auto ip = asio::ip::make_address(std::string(bare), ec);
  // A scope id is not part of an address a user types for a peer.
  if (!ec && !(ip.is_v6() && ip.to_v6().scope_id() != 0)) return unmapped(ip);
  // The split is at the last colon, so "nas.local:9000" gives host "nas.local" and port 9000,
  // while "nas.local" alone ends as a label. An IPv6 text that was turned down above keeps a colon
  // in its host part, fails the character test and becomes a label too.
  const auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon > 0) {
    const auto host = text.substr(0, colon);
    const auto port = parse_port_text(text.substr(colon + 1));
    const bool host_ok = std::all_of(host.begin(), host.end(), [](char c) {
      // std::isalnum is undefined for negative values, which the bytes of non-ASCII text can be
      // where char is signed; hence the cast.
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
    });
    if (port && host_ok) return TargetHostPort{std::string(host), *port};
  }
  return TargetLabel{};
}

// Three outcomes have to be told apart: an error when no endpoint can be found, an empty optional
// for a label, and an endpoint. The empty optional comes back for labels only, and connect_peer
// depends on that.
asio::awaitable<Result<std::optional<udp::endpoint>>> resolve_target(Node& node,
                                                                     std::string_view text) {
  const std::string target(trim_space(text));
  const Target parsed = parse_target(target);
  if (const auto* sa = std::get_if<udp::endpoint>(&parsed)) co_return *sa;
  if (std::holds_alternative<TargetLabel>(parsed)) co_return std::nullopt;
  if (const auto* ip = std::get_if<asio::ip::address>(&parsed)) {
    // A bare IP lacks a port, so it is borrowed from the first LAN peer heard at that address.
    // Without such a peer the user is asked to type the port; no default is assumed.
    if (const auto lan = node.lan()) {
      for (const auto& peer : lan_peers(*lan)) {
        if (unmapped(peer.addr.address()) == *ip) co_return udp::endpoint(*ip, peer.addr.port());
      }
    }
    co_return Error::msg(
        target + " 没写口：写成「IP:口」（口在对方的设置里看；局域网里看得到它的话只写 IP 也行）");
  }
  const auto& hp = std::get<TargetHostPort>(parsed);
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp.host, std::to_string(hp.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Error::msg(ec.message()).context("解析不了 " + hp.host);
  if (results.empty()) co_return Error::msg("解析不了 " + hp.host);
  // Only the first answer of the resolver is used; a name with several addresses is not tried at
  // the others.
  const auto first = results.begin()->endpoint();
  co_return udp::endpoint(unmapped(first.address()), first.port());
}

// Dials first and decides who answered afterwards: certificate, own fingerprint, expected
// fingerprint, then Hello. Each rejection after the handshake closes the connection before it
// returns, and only a peer that passed all of them is remembered and tracked.
asio::awaitable<PeerResult> direct_dial(Node& node, udp::endpoint addr, std::string target,
                                        std::optional<std::string> expected_fp) {
  target = std::string(trim_space(target));
  // The lookup uses the trimmed text, the same form note_dialled stores below. If the two forms
  // differed, a second dial to the same address would not find the first connection.
  if (auto live = live_conn_for(node, target)) co_return reused(node, std::move(live));
  const auto start = Clock::now();
  auto config = client_config_any(node.identity(), kPeerAlpn, node.transport());
  if (!config) co_return config.error();
  auto dialled = co_await within(node.endpoint().connect(addr, *config), std::chrono::seconds(5));
  if (!dialled) {
    co_return Error::msg("直接连 " + target +
                         "：5 秒没握上手（地址、口对不对？对方开着吗？防火墙放没放这个 UDP 口？）");
  }
  if (!*dialled) co_return Error::msg("直接连 " + target + " 握手失败：" + dialled->error().text());
  Connection conn = **dialled;
  const auto fp = conn.peer_fingerprint();
  if (!fp) {
    conn.close(0, "");
    co_return Error::msg(target + " 没给证书");
  }
  if (*fp == node.fingerprint()) {
    conn.close(1, "连到自己了");
    co_return Error::msg(target + " 是本机自己");
  }
  // An expected fingerprint comes from a saved address or an "fp:" label. For a freshly typed
  // address connect_peer passes none, so whichever device answers there is accepted. The check
  // stands before send_hello, so a different device gets no Hello from us.
  if (expected_fp && *fp != *expected_fp) {
    conn.close(1, "指纹不对");
    co_return Error::msg(
        target + " 上换了一台设备（证书指纹跟以前的不一样），不连；要连新的这台就重新填一次地址");
  }
  send_hello(node, conn);
  auto hello = co_await await_hello(conn, std::chrono::seconds(3), node.sock_paths());
  // A missing Hello is not a failure by itself, as identify_peer is also asked without one. Only
  // when the peer itself closed with an application code does the dial end here, so that the user
  // sees the peer's own reason.
  if (!hello) {
    if (auto why = conn.close_reason();
        why && why->by_peer && why->kind == CloseKind::application) {
      co_return Error::msg("直接连 " + target + "：对方断开了（" + why->reason + "）");
    }
  }
  auto who = identify_peer(node, *fp, hello);
  if (!who) {
    conn.close(1, "认不出来");
    co_return who.error().context("直接连 " + target);
  }
  if (hello) note_peer_macs(node, who->peer.id, *hello, addr);
  // The typed address is kept in one of two places. An "fp:" peer goes to the direct peers, where
  // connect_peer looks it up by label; a peer with a device ID gets the address noted on its known
  // entry, for redial_saved_address.
  if (is_fp_label(who->peer.id)) {
    node.memory().remember_direct_peer(
        who->peer.id, DirectPeer{target, who->claimed.value_or(""), who->peer.name},
        DirectOrigin::dialled);
  } else {
    node.memory().note_known_addr(who->peer.id, target);
  }
  node.note_dialled(target, who->peer.id);
  spdlog::info("直接连上 {}：{}（{}）{}，握手 {}", target, short_label(who->peer.id),
               who->peer.name, claims_suffix(who->claimed), format_duration(Clock::now() - start));
  // `who` is moved from here, so everything that reads it has to come before. The direct and LAN
  // dials pass 0 where relay connections pass their session, and true marks the side that dialled.
  co_return track_conn(node, std::move(who->peer), conn, 0, true, std::move(who->claimed));
}

// A null pointer inside a successful result means "nothing to dial", also when the saved address
// no longer resolves. An error means that a dial was tried and failed. connect_peer tells the two
// apart when no server is there.
asio::awaitable<PeerResult> redial_saved_address(Node& node, std::string device_id) {
  const auto known = node.memory().known(device_id);
  if (!known || !known->addr) co_return nullptr;
  auto resolved = co_await resolve_target(node, *known->addr);
  if (!resolved || !*resolved) co_return nullptr;
  spdlog::info("[{}] 按上次直接填的地址 {} 再连", device_id, *known->addr);
  // The remembered fingerprint goes along, so another device that now holds the address is turned
  // away by direct_dial.
  co_return co_await direct_dial(node, **resolved, *known->addr, known->fp);
}

namespace {

// Runs in a task of its own so that lan_dial can return without the wait of up to 3 s. The
// parameters are held by value because the task outlives that call. A Hello that does not come
// costs only the MAC notes; the device was already settled by its fingerprint.
asio::awaitable<void> lan_hello_listener(std::string device_id, udp::endpoint addr, Connection conn,
                                         std::shared_ptr<Node> node) {
  auto hello = co_await await_hello(conn, std::chrono::seconds(3), node->sock_paths());
  if (hello) note_peer_macs(*node, device_id, *hello, addr);
}

}  // namespace

// Null means that this way does not apply: no LAN discovery, device not heard, device unknown, or
// a fingerprint that differs. Errors are kept for a dial that was really started or could not be
// configured.
asio::awaitable<PeerResult> lan_dial(Node& node, std::string device_id) {
  const auto lan = node.lan();
  if (!lan) co_return nullptr;
  const auto heard = lan_lookup(*lan, device_id);
  if (!heard) co_return nullptr;
  const auto known = node.memory().known(device_id);
  if (!known) {
    spdlog::info("局域网里有 {}（{}），但没在线连过、不知道它该是哪个指纹，不连", device_id,
                 heard->name);
    co_return nullptr;
  }
  // The announced fingerprint is only a claim and serves as an early filter. What binds the
  // connection to the device is the client config below, built from the remembered fingerprint.
  if (heard->fp != known->fp) {
    spdlog::warn("局域网里自称 {} 的设备指纹跟以前认识的不一样，不连", device_id);
    co_return nullptr;
  }
  const auto start = Clock::now();
  auto config = client_config(node.identity(), known->fp, kPeerAlpn, node.transport());
  if (!config) co_return config.error();
  const std::string where = addr_text(heard->addr);
  auto dialled =
      co_await within(node.endpoint().connect(heard->addr, *config), std::chrono::seconds(5));
  if (!dialled) co_return Error::msg("局域网直连 " + device_id + "（" + where + "）5 秒没握上手");
  if (!*dialled) {
    co_return Error::msg("局域网直连 " + device_id + "（" + where + "）握手失败：" +
                         dialled->error().text());
  }
  Connection conn = **dialled;
  spdlog::info("经局域网直连 {}（{}，{}），握手 {}", device_id, known->name, where,
               format_duration(Clock::now() - start));
  send_hello(node, conn);
  // The listener waits for a stream before the path table's reader does: the peer's Hello comes
  // before its path records.
  if (auto self = node.self()) {
    asio::co_spawn(conn.get_executor(), lan_hello_listener(device_id, heard->addr, conn, self),
                   vq::aio::LogFailure("局域网问候"));
  }
  co_return track_conn_plain(node, msg::PeerInfo{device_id, known->name, known->fp, {}}, conn, 0,
                             true);
}

namespace {

// Builds the log text for a wait that found no usable path, one "label：state" part per relay. A
// relay marked reachable that still was not picked is therefore reported as held back after a
// failure.
std::string relay_states(const RouteEntry& route) {
  std::string out;
  for (const RelayEntry& e : route.relays) {
    if (!out.empty()) out += "；";
    out += e.label + "：";
    if (!e.reg_reply) {
      out += "没回执";
    } else if (e.reachable) {
      out += "先不用（刚坏过）";
    } else {
      out += "对方没登记上";
    }
  }
  return out;
}

// Before the first handshake over a route with external relays: waits a little for a path that
// both sides registered on, at most a little over 1.2 s.
asio::awaitable<void> relay_wait(Node& node, const std::string& peer_id, std::uint32_t session) {
  const Instant started = Clock::now();
  const RelayPolicy policy = node.settings().relay_policy;
  std::optional<Instant> first_ready;
  std::optional<Instant> last_probe;
  asio::steady_timer sleep(co_await asio::this_coro::executor);
  // Each round takes a new copy of the route, because registrations that arrive in the meantime
  // change it. A route that has gone ends the wait without a choice.
  for (;;) {
    std::optional<RouteEntry> route = route_state(node, session);
    if (!route) co_return;
    // Lower ranks are preferred. The main path's rank takes part as well, so `best` can belong to
    // the main path.
    std::uint32_t best = route->main_rank;
    for (const RelayEntry& e : route->relays) best = std::min(best, e.rank);
    const Instant now = Clock::now();
    std::optional<RoutePath> pick =
        choose_relay_path(*route, server_link(node), policy, std::nullopt, now);
    if (!pick) {
      // The test is strict and rounds are 50 ms apart, so the fallback to the main path comes in
      // the first round past 1200 ms, not exactly at it.
      if (now - started > std::chrono::milliseconds(1200)) {
        spdlog::info("[{}] 外置中继都没准备好（{}），这次先走主中继", peer_id,
                     relay_states(*route));
        select_route_path(node, session, RoutePath::main_path(), std::nullopt);
        co_return;
      }
    } else {
      if (!first_ready) first_ready = now;
      // A usable path is taken at once only if the policy is `order` and nothing ranks better.
      // Otherwise better ones get 300 ms from the first ready moment: ready at 100 ms means a
      // choice just after 400 ms. Ready at 1100 ms, the overall limit cuts the wait just after
      // 1200 ms.
      if ((policy == RelayPolicy::order && path_rank(*route, *pick) == best) ||
          now - *first_ready > std::chrono::milliseconds(300) ||
          now - started > std::chrono::milliseconds(1200)) {
        select_route_path(node, session, *pick, std::nullopt);
        if (pick->kind == RoutePath::Kind::relay) {
          // The index belongs to this round's copy of the route, so the label must be read from
          // that same copy.
          spdlog::debug("[{}] 外置中继 {} 两边都登记上了（{}）", peer_id,
                        route->relays[pick->index].label, format_duration(now - started));
        }
        co_return;
      }
    }
    // The first round registers immediately; later ones repeat it once 150 ms have passed, about
    // every third round. Repeating covers a registration or a reply that got lost.
    if (!last_probe || now - *last_probe >= std::chrono::milliseconds(150)) {
      send_route_registrations(node, session, std::nullopt);
      last_probe = now;
    }
    sleep.expires_after(std::chrono::milliseconds(50));
    co_await sleep.async_wait(asio::use_awaitable);
  }
}

}  // namespace

namespace {

// One dial request to the server (its `req` filled in here) and the server's answer, waited for
// at most 5 s.
asio::awaitable<Result<DialAnswer>> ask_server_dial(Node& node, UpChannel& requests,
                                                    const msg::up::Dial& request) {
  const std::uint64_t req = node.next_dial_request() - 1;
  auto slot = std::make_shared<DialSlot>(co_await asio::this_coro::executor);
  // The slot is entered before the request goes out, so even an immediate answer finds it.
  node.add_pending_dial(req, slot);
  // The entry leaves the table however the wait ends.
  struct Forget {
    Node& node;
    std::uint64_t req;
    ~Forget() { node.take_pending_dial(req); }
  } forget{node, req};
  msg::up::Dial dial = request;
  dial.req = req;
  msg::Up up = dial;
  if (!co_await requests.send(std::move(up))) co_return Error::msg("服务器连接断了");
  auto answered = co_await within(slot->wait(), std::chrono::seconds(5));
  // Forget has removed the entry by the time the caller sees this, so a later answer no longer has
  // a slot to fill.
  if (!answered) co_return Error::msg("服务器 5 秒没回");
  co_return std::move(*answered);
}

}  // namespace

// Two stages share one clock: the server names a peer and a session, then QUIC runs over that
// session's route. Refusals and timeouts come back as errors; connect_peer goes on to other ways
// after them.
asio::awaitable<PeerResult> dial_via_server(Node& node, std::string target,
                                            std::shared_ptr<UpChannel> requests) {
  const auto start = Clock::now();
  msg::up::Dial dial;
  dial.to = target;
  Result<DialAnswer> answered = co_await ask_server_dial(node, *requests, dial);
  if (!answered) co_return answered.error();
  if (const auto* why = std::get_if<std::string>(&*answered)) {
    co_return Error::msg("连不上 " + target + "：" + *why);
  }
  const auto& ok = std::get<msg::down::DialOk>(*answered);
  const auto matchmaking = Clock::now() - start;

  // Remembered before the handshake, not after it. If the relay route fails, connect_peer tries
  // the LAN next, and lan_dial refuses a device whose fingerprint it does not know.
  node.memory().remember_known_peer(ok.peer);
  const std::uint32_t session = ok.session;
  auto& routes = node.socket_state()->routes();
  const std::optional<udp::endpoint> server = node.server_addr();
  if (!server) co_return Error::msg("服务器连接断了");
  // The handshake below dials route_addr(session), which stands for this route and not for a host
  // on the network, so the route has to exist first. From here on each failed exit must remove it
  // again.
  routes.add_route(session, *server);
  const bool external =
      set_up_route_relays(node, session, kRoleInitiator, ok.relays, ok.relay_order);
  // The path is chosen before the handshake starts. The awaitable made further down does not run
  // until it is awaited, so this wait does not use up its 10 s.
  if (external) co_await relay_wait(node, ok.peer.id, session);
  auto config = client_config(node.identity(), ok.peer.fp, kPeerAlpn, node.transport());
  if (!config) {
    routes.remove_route(session);
    co_return config.error();
  }
  // The fallback timer lives exactly as long as the handshake wait.
  auto handshake =
      within(node.endpoint().connect(route_addr(session), *config), std::chrono::seconds(10));
  // Not a conditional expression: GCC 12 mishandles co_await inside ?:.
  std::optional<Result<Connection>> dialled;
  if (external) {
    auto fallback = relay_fallback_timer(target, node.socket_state(), session);
    // `beside` ends the fallback timer together with the handshake, whatever the outcome. If the
    // timer finishes first, the handshake still runs to its end.
    dialled = co_await beside(std::move(handshake), std::move(fallback));
  } else {
    dialled = co_await std::move(handshake);
  }
  if (!dialled) {
    routes.remove_route(session);
    co_return Error::msg("跟 " + target + " 握手 10 秒没完成");
  }
  if (!*dialled) {
    routes.remove_route(session);
    co_return Error::msg("跟 " + target + " 握手失败：" + dialled->error().text());
  }
  // Read after the handshake, since the path may have changed while it ran.
  const auto relay = routes.current_relay(session);
  const std::string way =
      relay && relay->label ? "外置中继 " + *relay->label : std::string("服务器");
  spdlog::info("连上 {}（{}）：经{}，牵线 {}，握手 {}", ok.peer.id, ok.peer.name, way,
               format_duration(matchmaking), format_duration(Clock::now() - start - matchmaking));
  auto handle = track_conn_plain(node, ok.peer, **dialled, session, true);
  if (external) {
    if (auto self = node.self()) start_relay_route_upkeep(self, ok.peer.id, session);
  }
  co_return handle;
}

namespace {

// Holds the socket state by shared pointer, so the route table is still there when the backup
// ends, however long that takes.
asio::awaitable<void> forget_backup_route(Connection backup, std::shared_ptr<SocketState> state,
                                          std::uint32_t session) {
  co_await backup.closed();
  state->routes().remove_route(session);
}

}  // namespace

// Follows the steps of dial_via_server but sets up no external relays, so the route keeps just the
// server's address. The result is attached to the existing handle instead of being tracked as a
// peer of its own.
asio::awaitable<Result<void>> add_backup_connection(Node& node, std::shared_ptr<PeerConn> conn) {
  const std::string peer_id = conn->peer().id;
  auto requests = node.server_tx();
  if (!requests) co_return Error::msg("没连上服务器，加不了备用连接");
  msg::up::Dial dial;
  dial.to = peer_id;
  dial.backup = true;
  Result<DialAnswer> answered = co_await ask_server_dial(node, *requests, dial);
  if (!answered) co_return answered.error();
  if (const auto* why = std::get_if<std::string>(&*answered)) {
    // The text itself is the test: this one reason is passed on bare, the others get the peer's ID
    // in front. Rewording it where it is produced would send it down the general path.
    if (*why == "服务器连接断了") co_return Error::msg(*why);
    co_return Error::msg("备用连接 " + peer_id + "：" + *why);
  }
  const auto& ok = std::get<msg::down::DialOk>(*answered);
  // Both connections of a handle must belong to the same device. The check comes before add_route,
  // so there is nothing to undo.
  if (ok.peer.fp != conn->peer().fp) {
    co_return Error::msg("备用连接 " + peer_id + "：服务器给的指纹跟主连接的不一样");
  }
  const std::uint32_t session = ok.session;
  auto& routes = node.socket_state()->routes();
  const std::optional<udp::endpoint> server = node.server_addr();
  if (!server) co_return Error::msg("服务器连接断了");
  routes.add_route(session, *server);
  auto config = client_config(node.identity(), ok.peer.fp, kPeerAlpn, node.transport());
  if (!config) {
    routes.remove_route(session);
    co_return config.error();
  }
  auto handshake =
      within(node.endpoint().connect(route_addr(session), *config), std::chrono::seconds(10));
  std::optional<Result<Connection>> dialled = co_await std::move(handshake);
  if (!dialled) {
    routes.remove_route(session);
    co_return Error::msg("备用连接 " + peer_id + " 握手 10 秒没完成");
  }
  if (!*dialled) {
    routes.remove_route(session);
    co_return Error::msg("备用连接 " + peer_id + " 握手失败：" + dialled->error().text());
  }
  Connection backup = std::move(**dialled);
  // The clean-up task starts before the connection is attached, so the route goes away however the
  // backup ends later.
  asio::co_spawn(backup.get_executor(), forget_backup_route(backup, node.socket_state(), session),
                 vq::aio::LogFailure("备用路线的收尾"));
  conn->attach_backup_conn(backup);
  spdlog::info("[{}] 备用连接（只走中继）连上了", peer_id);
  co_return Result<void>{};
}

namespace {

// The rendezvous dial while a session runs.
class RendezvousDialer final : public ServerDialer {
 public:
  asio::awaitable<PeerResult> dial(Node& node, std::string target) override {
    auto requests = node.server_tx();
    if (!requests) co_return Error::msg("服务器连接断了");
    co_return co_await dial_via_server(node, std::move(target), std::move(requests));
  }
};

}  // namespace

std::shared_ptr<ServerDialer> rendezvous_dialer() { return std::make_shared<RendezvousDialer>(); }

asio::awaitable<PeerResult> connect_peer(Node& node, std::string target) {
  const Target parsed = parse_target(target);
  const std::string trimmed(trim_space(target));
  if (!std::holds_alternative<TargetLabel>(parsed)) {
    if (auto live = live_conn_for(node, trimmed)) co_return reused(node, std::move(live));
    auto resolved = co_await resolve_target(node, trimmed);
    if (!resolved) co_return resolved.error();
    // The inner optional is certain to be filled: resolve_target leaves it empty for labels only,
    // and this branch excludes them.
    co_return co_await direct_dial(node, **resolved, trimmed, std::nullopt);
  }

  // Reuse a fresh connection of the label; a stale one is closed so the new dial replaces it.
  if (auto conn = node.conn_of(target); conn && !conn->main().close_reason()) {
    const auto quiet = Clock::now() - conn->last_heard();
    // An idle connection may be silent for longer. With 5 s of silence it is reused if idle, but
    // closed and dialled again if it is in use.
    const auto limit = conn->idle() ? std::chrono::seconds(12) : std::chrono::seconds(3);
    if (quiet < limit) co_return reused(node, std::move(conn));
    spdlog::info("[{}] 旧连接 {} 毫秒没收到包，关掉重连", target,
                 std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count());
    conn->main().close(0, "重连");
  }

  // Such a label is tried only at its remembered address; it never gets as far as the server or
  // the LAN. The part after the prefix is the expected fingerprint, so "fp:ab12" accepts only a
  // peer with "ab12".
  if (target.size() >= 3 && target.starts_with("fp:")) {
    const auto direct = node.memory().direct_peer(target);
    if (!direct || direct->addr.empty()) {
      co_return Error::msg("不知道 " + short_label(target) +
                           " 现在在哪个地址：再直接填一次它的「IP:口」");
    }
    auto resolved = co_await resolve_target(node, direct->addr);
    if (!resolved) co_return resolved.error();
    // This test is needed here, unlike in the typed-address branch: the stored text may parse as a
    // label and give no endpoint.
    if (!*resolved) co_return Error::msg("记下的地址不对：" + direct->addr);
    co_return co_await direct_dial(node, **resolved, direct->addr, target.substr(3));
  }

  if (auto server = node.server_dialer()) {
    auto via_server = co_await server->dial(node, target);
    if (via_server) co_return via_server;
    // After the server fails, the LAN and the saved address are tried in turn, and their failures
    // are dropped. If nothing works the user sees the server's error, the one of the first choice.
    auto on_lan = co_await lan_dial(node, target);
    if (on_lan && *on_lan) co_return on_lan;
    auto redial = co_await redial_saved_address(node, target);
    if (redial && *redial) co_return redial;
    co_return via_server.error();
  }
  auto on_lan = co_await lan_dial(node, target);
  // Without a server an error ends the search just as a connection does; only null moves on. So a
  // LAN handshake that failed is reported and the saved address is not tried.
  if (!on_lan || *on_lan) co_return on_lan;
  auto redial = co_await redial_saved_address(node, target);
  if (!redial || *redial) co_return redial;
  co_return Error::msg("还没连上服务器，局域网里也没找到认识的 " + target);
}

namespace {

// How long an incoming connection may take for its handshake.
constexpr std::chrono::seconds kIncomingHandshake{10};

// Counted as not admitted from its first packet: until the application admits it or it ends.
void leave_when_closed(const std::shared_ptr<Node>& node, const Connection& conn) {
  if (!node->settings().admission_caps) return;
  asio::co_spawn(
      conn.get_executor(),
      [weak = std::weak_ptr<Node>(node), conn]() -> asio::awaitable<void> {
        co_await conn.closed();
        // The id may have left already, through `reused`, expiry or the backup branch, so leave
        // has to accept an id that is no longer in the table.
        if (auto n = weak.lock()) n->unadmitted().leave(conn.id());
      },
      vq::aio::LogFailure("没准入连接的收尾"));
}

void note_admission_entry(const Node& node, const AdmissionEntry& entry,
                          const udp::endpoint& remote) {
  const std::string from = addr_text(canonical_addr(remote));
  std::string what;
  // Tested before the check result, because an entry can be admitted and still have pushed out
  // another one. An admitted entry that evicted nobody is not logged.
  if (entry.evicted) {
    what = fmt::format("断开 {} 等得最久的一条，让 {} 进来", entry.evicted_source, from);
  } else if (entry.check != AdmissionCheck::ok) {
    what = fmt::format("{} 连进来，拒绝：{}", from, admission_check_text(entry.check));
  } else {
    return;
  }
  spdlog::debug("还没被允许的连接：{}", what);
  // Each case is logged at debug level, but the warning appears only at the start of an episode,
  // so a long flood does not fill the log. The caps are read without a test below, which relies on
  // such entries arising only while caps are set.
  if (!entry.episode_began) return;
  const AdmissionCaps& caps = *node.settings().admission_caps;
  spdlog::warn("还没被允许的连接到了上限（一共 {} 条、每个地址 {} 条）：{}；回落到一半以前不再报",
               caps.total, caps.per_source, what);
}

// The certificate's share of the connections not admitted yet, and room among them; false when
// there is none and the connection was closed.
bool cert_has_room(Node& node, const Connection& conn, std::string_view fp) {
  // The connection is handed in as well, so that the table can give it back later for closing, on
  // eviction or expiry.
  const AdmissionEntry entry = node.unadmitted().note_cert(conn.id(), fp, conn);
  const udp::endpoint remote = conn.remote_address();
  if (entry.check == AdmissionCheck::cert_full) {
    spdlog::debug("{} 连进来，不收：{}", addr_text(canonical_addr(remote)),
                  admission_check_text(entry.check));
  } else {
    note_admission_entry(node, entry, remote);
  }
  // The evicted connection is a different one from `conn`. It is closed even if the newcomer is
  // turned away in the next step.
  if (entry.evicted) entry.evicted->close(1, admission_check_text(AdmissionCheck::total_full));
  if (entry.check == AdmissionCheck::ok) return true;
  conn.close(1, admission_check_text(entry.check));
  return false;
}

asio::awaitable<void> check_incoming_peer(std::shared_ptr<Node> node, Incoming incoming,
                                          udp::endpoint remote) {
  // A handshake that fails or does not finish in time is dropped without a word.
  Result<Connection> accepted = co_await incoming.accept(kIncomingHandshake);
  if (!accepted) {
    node->unadmitted().leave(incoming.id());
    co_return;
  }
  Connection conn = std::move(*accepted);
  leave_when_closed(node, conn);
  const std::string fp = conn.peer_fingerprint().value_or("");
  if (!cert_has_room(*node, conn, fp)) co_return;
  const bool known = node->memory().known_peer(fp).has_value();
  // A device already in memory is held for 1 s at most. An unknown one gets 5 s, as its Hello is
  // what can tell who it is.
  auto hello = co_await await_hello(conn, known ? std::chrono::seconds(1) : std::chrono::seconds(5),
                                    node->sock_paths());
  // The accepting side answers second: direct_dial and lan_dial send their Hello right after the
  // handshake, and a peer that sent none gets none back.
  if (hello) send_hello(*node, conn);
  auto who = identify_peer(*node, fp, hello);
  if (!who) {
    if (!hello) {
      spdlog::debug("{} 直连进来，不认：{}", addr_text(remote), who.error().text());
      conn.close(1, "不认识的设备");
    } else {
      spdlog::warn("{} 直连进来，不认：{}", addr_text(canonical_addr(remote)), who.error().text());
      conn.close(1, "指纹跟自称的 ID 对不上，不认");
    }
    co_return;
  }
  if (hello) note_peer_macs(*node, who->peer.id, *hello, remote);
  const std::string where = addr_text(canonical_addr(remote));
  // Only "fp:" peers have their source address stored. For a device with an ID nothing is noted,
  // so redial_saved_address keeps to the address used when dialling from this side.
  if (is_fp_label(who->peer.id)) {
    node->memory().remember_direct_peer(
        who->peer.id, DirectPeer{where, who->claimed.value_or(""), who->peer.name},
        DirectOrigin::incoming);
  }
  spdlog::info("{}（{}）直连进来（{}）{}", short_label(who->peer.id), who->peer.name, where,
               claims_suffix(who->claimed));
  track_conn(*node, std::move(who->peer), conn, 0, false, std::move(who->claimed));
}

asio::awaitable<void> watch_backup_conn(Connection backup, std::shared_ptr<SocketState> state,
                                        std::uint32_t session) {
  co_await backup.closed();
  state->routes().remove_route(session);
}

// The server announced this session together with the peer behind it, so the identity comes from
// `entry` and is only confirmed by the certificate. No Hello is awaited here, unlike for direct
// connections.
asio::awaitable<void> accept_relay_session(std::shared_ptr<Node> node, Incoming incoming,
                                           std::uint32_t session, IncomingSession entry) {
  Result<Connection> accepted = co_await incoming.accept(kIncomingHandshake);
  if (!accepted) {
    node->unadmitted().leave(incoming.id());
    if (accepted.error().kind() == IoKind::timed_out) {
      spdlog::warn("{} 握手 10 秒没完成", entry.from.id);
    } else {
      spdlog::warn("{} 握手失败：{}", entry.from.id, accepted.error().text());
    }
    co_return;
  }
  Connection conn = std::move(*accepted);
  leave_when_closed(node, conn);
  const auto fp = conn.peer_fingerprint();
  if (!fp || *fp != entry.from.fp) {
    conn.close(1, "指纹跟目录里登记的不一样");
    spdlog::warn("{} 的证书指纹跟服务器说的不一样，断开", entry.from.id);
    co_return;
  }
  if (!cert_has_room(*node, conn, *fp)) co_return;
  // The announcement is used up only now; the exits above leave it in place.
  node->take_incoming(session);
  if (entry.backup) {
    auto handle = peer_conn(*node, entry.from.id);
    // A backup makes sense only beside a live main connection. Without one it is closed and not
    // promoted to a main connection.
    if (handle && !handle->main().close_reason()) {
      spdlog::info("[{}] 备用连接（只走中继）进来了", entry.from.id);
      // It only carries what the main connection's peer sends; it takes no requests of its own.
      node->unadmitted().leave(conn.id());
      asio::co_spawn(conn.get_executor(), watch_backup_conn(conn, node->socket_state(), session),
                     vq::aio::LogFailure("备用连接"));
      handle->attach_backup_conn(conn);
    } else {
      conn.close(1, "没有主连接");
    }
    co_return;
  }
  spdlog::info("{}（{}）连进来了", entry.from.id, entry.from.name);
  track_conn_plain(*node, entry.from, conn, session, false);
}

}  // namespace

void close_expired_unadmitted(Node& node) {
  for (const auto& [id, conn] : node.unadmitted().take_expired()) {
    spdlog::debug("{} {}，断开", addr_text(canonical_addr(conn.remote_address())),
                  kUnadmittedExpired);
    conn.close(1, kUnadmittedExpired);
  }
}

asio::awaitable<void> accept_incoming_conns(std::shared_ptr<Node> node) {
  const Endpoint endpoint = node->endpoint();
  // A sender that never receives what is sent to its address (a forged one, or one that drops
  // our answers) must not hold handshakes here: under pressure it is asked to answer a Retry.
  if (node->settings().admission_caps) {
    // The callback belongs to the endpoint, so it holds the node weakly; once the node is gone it
    // asks for no proof.
    endpoint.ask_address_proof([weak = std::weak_ptr<Node>(node)] {
      auto n = weak.lock();
      return n && n->unadmitted().wants_proof();
    });
  }
  for (;;) {
    auto incoming = co_await endpoint.accept_incoming();
    if (!incoming) co_return;
    const udp::endpoint remote = incoming->remote_address();
    const auto ex = endpoint.get_executor();
    // Strangers may not make the node hold unlimited connections before any of them is admitted;
    // a full table makes room, once the newcomer's handshake is done, rather than lock every
    // newcomer out.
    auto has_room = [&] {
      // A route or relay-link address stands for a path this node set up, not for a sender's
      // claimed source address, so it counts as proven without a Retry.
      const bool proven =
          incoming->address_proven() || route_id_of(remote) || relay_link_id_of(remote);
      const AdmissionEntry entry = node->unadmitted().enter(incoming->id(), remote, proven);
      // A Retry ends this attempt without a log line. By the QUIC standard the client tries again
      // with a token that proves its address, and that arrives here as a new incoming connection.
      if (entry.check == AdmissionCheck::unproven) {
        incoming->retry();
        return false;
      }
      note_admission_entry(*node, entry, remote);
      if (entry.check == AdmissionCheck::ok) return true;
      incoming->refuse();
      return false;
    };
    if (const auto session = route_id_of(remote)) {
      auto entry = node->incoming(*session);
      // Checked before has_room, so a session that was not announced takes no place in the table.
      if (!entry) {
        spdlog::debug("中继会话 {} 没通知过，拒绝", *session);
        incoming->refuse();
        continue;
      }
      if (!has_room()) continue;
      // The handshake runs in its own task; awaited here, one slow peer would keep all later ones
      // waiting for up to 10 s.
      asio::co_spawn(ex, accept_relay_session(node, *incoming, *session, std::move(*entry)),
                     vq::aio::LogFailure("中继会话"));
      continue;
    }
    if (!has_room()) continue;
    asio::co_spawn(ex, check_incoming_peer(node, *incoming, remote),
                   vq::aio::LogFailure("来连的对方的检查"));
  }
}

}  // namespace vq::net
