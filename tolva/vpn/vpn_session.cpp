// The asking host's bring-up (adapter, exit mode, routes) and table entry; the serving host's
// adapter or exit session.
#include "tolva/vpn/vpn_session.hpp"

#include <variant>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/run/ctl_reply.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/vpn/exit_node.hpp"
#include "tolva/vpn/tun_linux.hpp"
#include "tolva/vpn/vpn_pump.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using asio::ip::address;
using asio::ip::address_v4;
using vq::Error;
using vq::Result;
using vq::net::PeerConn;

namespace {

std::shared_ptr<spdlog::logger> vpn_session_log() { return target_logger("tolva::vpn"); }

// "IP:port", "[v6]:port" or a bare address.
std::optional<address> address_of(std::string_view text) {
  std::string host(text);
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  boost::system::error_code ec;
  address a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  }
  return a;
}

struct BroughtUp {
  std::unique_ptr<LinuxTun> device;
  bool exit_dns = false;
};

// Blocking: the client's adapter, exit mode and routes; everything undone on a failure.
Result<BroughtUp> bring_up_client(const std::vector<std::string>& routes, bool exit,
                                  const std::vector<address>& underlay,
                                  const std::vector<Cidr>& bypass, const DnsSetup& dns,
                                  const asio::any_io_executor& ex) {
  TunOptions options;
  options.own = asio::ip::make_address_v4(kVpnClientIp);
  options.peer = asio::ip::make_address_v4(kVpnServerIp);
  // Through an exit, answers come from anywhere; otherwise the peer speaks for itself only.
  if (!exit) options.only_from = options.peer;
  options.only_to = options.own;
  Result<std::unique_ptr<LinuxTun>> opened = open_tun(options, ex);
  if (!opened) return opened.error();
  BroughtUp up{std::move(*opened), false};
  std::shared_ptr<ExitModeState> state;
  if (exit) {
    Result<std::unique_ptr<ExitModeState>> entered =
        enter_exit_mode(up.device->ifindex(), underlay, options.peer, dns, bypass);
    if (!entered) return entered.error();
    state = std::move(*entered);
    up.exit_dns = true;
  }
  for (const std::string& text : routes) {
    Result<Cidr> cidr = parse_cidr(text);
    Result<void> added = cidr ? vpn_add_route(up.device->ifindex(), cidr->network, cidr->prefix)
                              : Result<void>(cidr.error());
    // Exit mode is undone at once (the state's destructor), then the adapter closes.
    if (!added) return added.error();
  }
  if (state) up.device->on_close([state] { state->undo(); });
  return up;
}

asio::awaitable<Result<void>> vpn_up(DaemonContext& ctx, std::shared_ptr<vq::net::Node> node,
                                     CtlStream& stream, const ipc::Vpn& req) {
  if (!req.bypass.empty() && !req.exit) {
    co_return co_await write_resp(stream, false, "例外网段只在经对方上网时用");
  }
  std::vector<Cidr> bypass;
  for (const std::string& text : req.bypass) {
    Result<Cidr> cidr = parse_cidr(text);
    if (!cidr) co_return co_await write_resp(stream, false, cidr.error().text());
    bypass.push_back(*cidr);
  }
  if (!node) co_return co_await write_resp(stream, false, "后台还没起来");
  // A new tunnel to the same peer replaces the old one, which must first give the address pair
  // back: both would have the same addresses and routes.
  co_await stop_outgoing_tunnel(*ctx.vpn.tunnels, req.peer);
  VpnPairSlot::Holder me{req.peer, {}, false};
  std::variant<VpnPairSlot::Claim, VpnPairSlot::Holder> claimed =
      co_await ctx.vpn.pair->claim(std::move(me), kJoinLimit);
  if (auto* holder = std::get_if<VpnPairSlot::Holder>(&claimed)) {
    co_return co_await write_resp(stream, false, vpn_pair_busy_text(*holder));
  }
  VpnPairSlot::Claim pair = std::get<VpnPairSlot::Claim>(std::move(claimed));
  Result<std::shared_ptr<PeerConn>> dialled =
      co_await connect_authenticated(node, req.peer, ctx.peers.auth, ctx.peers.conn_notes());
  if (!dialled) co_return co_await write_resp(stream, false, dialled.error().text());
  std::shared_ptr<PeerConn> conn = std::move(*dialled);
  const vq::msg::Req request{vq::msg::req::Vpn{kVpnClientIp, kVpnServerIp, req.exit}};
  Result<RequestOnConn> sent = co_await request_on_connection(conn, request, ctx.peers.conn_log);
  if (!sent) co_return co_await write_resp(stream, false, sent.error().text());
  if (!sent->reply.ok) {
    co_return co_await write_resp(
        stream, false, fmt::format("对方建不了内网穿透：{}", sent->reply.why.value_or("")));
  }
  std::vector<std::string> routes = req.routes;
  std::vector<address> underlay;
  if (req.exit) {
    routes.emplace_back("0.0.0.0/1");
    routes.emplace_back("128.0.0.0/1");
    underlay = underlay_addresses(conn->paths(), conn->peer().addrs);
  }
  DnsSetup dns;
  if (ctx.peers.auth) dns.data_dir = ctx.peers.auth->dir;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto job = [routes, exit = req.exit, underlay, bypass, dns, ex] {
    return bring_up_client(routes, exit, underlay, bypass, dns, ex);
  };
  Result<BroughtUp> up = co_await run_blocking(ctx.blocking.get_executor(), std::move(job));
  if (!up) co_return co_await write_resp(stream, false, up.error().text());
  const std::string message =
      vpn_up_message(up->device->name(), sent->reply.why.value_or(""), req.routes, req.exit);
  vpn_session_log()->info("VPN 到 {}：{}", req.peer, message);
  if (Result<void> w = co_await write_resp(stream, true, message); !w) co_return w;
  start_outgoing_tunnel(ctx.vpn.tunnels, ex, std::move(sent->stream), std::move(up->device),
                        std::move(conn), req.peer, std::move(pair));
  co_return Result<void>{};
}

}  // namespace

std::vector<address> underlay_addresses(const std::vector<vq::net::PathInfo>& paths,
                                        const std::vector<std::string>& peer_addrs) {
  std::vector<address> out;
  for (const vq::net::PathInfo& p : paths) {
    std::optional<address> a = address_of(p.addr);
    if (!a && p.via) a = address_of(*p.via);
    if (a) out.push_back(*a);
  }
  for (const std::string& text : peer_addrs) {
    if (std::optional<address> a = address_of(text)) out.push_back(*a);
  }
  return out;
}

std::string vpn_up_message(std::string_view adapter, std::string_view peer_note,
                           const std::vector<std::string>& routes, bool exit) {
  std::string message =
      fmt::format("本机 {} {} ↔ 对方 {} {}", adapter, kVpnClientIp, peer_note, kVpnServerIp);
  if (!routes.empty()) message += fmt::format("，路由 {}", fmt::join(routes, " "));
  if (exit) message += "；经对方上网（默认路由指到隧道上，DNS 用 10.77.0.1）";
  return message;
}

asio::awaitable<Result<void>> serve_vpn_control(DaemonContext& ctx,
                                                std::shared_ptr<vq::net::Node> node,
                                                CtlStream& stream, const ipc::Vpn& req) {
  if (req.up) co_return co_await vpn_up(ctx, std::move(node), stream, req);
  const bool had = co_await stop_outgoing_tunnel(*ctx.vpn.tunnels, req.peer);
  if (!had)
    co_return co_await write_resp(stream, false, fmt::format("跟 {} 没有开内网穿透", req.peer));
  co_return co_await write_resp(stream, true);
}

asio::awaitable<Result<void>> serve_vpn_peer(PeerRequest& r, const vq::msg::req::Vpn& vpn) {
  boost::system::error_code server_ec;
  boost::system::error_code client_ec;
  const address_v4 server = asio::ip::make_address_v4(vpn.server_ip, server_ec);
  const address_v4 client = asio::ip::make_address_v4(vpn.client_ip, client_ec);
  // Only the fixed pair: the exit node's policy and the adapter's filter rest on it.
  if (server_ec || client_ec || vpn.server_ip != kVpnServerIp || vpn.client_ip != kVpnClientIp) {
    co_return co_await refuse_in_service(
        r.stream, fmt::format("地址不对：{} / {}", vpn.server_ip, vpn.client_ip));
  }
  const std::string& peer = r.conn->peer().id;
  if (vpn.exit) co_return co_await serve_exit_request(r, server, client);
  // The exit node needs no adapter; a tunnel does, and there is one address pair.
  VpnPairSlot::Holder serving{peer, r.conn->peer().fp, true};
  std::variant<VpnPairSlot::Claim, VpnPairSlot::Holder> claimed =
      co_await r.ctx.vpn.pair->claim(std::move(serving), kJoinLimit);
  if (auto* holder = std::get_if<VpnPairSlot::Holder>(&claimed)) {
    vpn_session_log()->info("[{}] VPN 没开：{}", peer, vpn_pair_busy_text(*holder));
    co_return co_await refuse_in_service(r.stream, kVpnPairBusyForPeer);
  }
  VpnPairSlot::Claim pair = std::get<VpnPairSlot::Claim>(std::move(claimed));
  TunOptions options;
  options.own = server;
  options.peer = client;
  options.only_from = client;
  options.only_to = server;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto job = [options, ex] { return open_tun(options, ex); };
  Result<std::unique_ptr<LinuxTun>> opened =
      co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
  if (!opened) co_return co_await refuse_in_service(r.stream, opened.error().text());
  std::unique_ptr<LinuxTun> device = std::move(*opened);
  const std::string name = device->name();
  vpn_session_log()->info("[{}] VPN：{} {} ↔ {}", peer, name, vpn.server_ip, vpn.client_ip);
  if (Result<void> w = co_await write_resp(r.stream, true, name); !w) co_return w;
  // A newer tunnel of the same peer ends this one: the peer came back (a replacement or a
  // reconnection) while this end had not yet seen the old stream end.
  co_await (vpn_tunnel_pump(r.stream, std::move(device), r.conn) || pair.replaced());
  vpn_session_log()->info("[{}] VPN 拆了", peer);
  co_return Result<void>{};
}

}  // namespace tolva
