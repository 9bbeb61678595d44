// The daemon's run routine, bringing everything up in order, and its incoming peer connections.
#include "tolva/daemon/daemon.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/account/account.hpp"
#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_admit.hpp"
#include "tolva/auth/auth_connect.hpp"
#include "tolva/clip/clip_keep.hpp"
#include "tolva/clip/history_recorder.hpp"
#include "tolva/clip/history_store.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/daemon/daemon_ident.hpp"
#include "tolva/daemon/daemon_local.hpp"
#include "tolva/daemon/daemon_resolve.hpp"
#include "tolva/daemon/mount_table.hpp"
#include "tolva/daemon/settings_cmd.hpp"
#include "tolva/daemon/update.hpp"
#include "tolva/link/link.hpp"
#include "tolva/linux/fd_limit.hpp"
#include "tolva/linux/heap_trim.hpp"
#include "tolva/peer/dispatch.hpp"
#include "tolva/peer/fwd.hpp"
#include "tolva/peer/usb_share.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/exports.hpp"
#include "tolva/vpn/tun_linux.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-fs/sealed.hpp"
#include "vq-net/bypass.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/sock.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::Error;
using vq::Result;
using namespace vq::net;

namespace {

std::shared_ptr<spdlog::logger> daemon_log() { return target_logger("tolva::daemon"); }

// Until request dispatch exists every stream is answered with a refusal.
class RefusingHandler : public PeerRequestHandler {
 public:
  asio::awaitable<Result<void>> serve(std::shared_ptr<DaemonContext>, std::shared_ptr<PeerConn>,
                                      SharedConfig config, std::shared_ptr<Node>,
                                      Stream stream) override {
    vq::msg::Reply reply;
    reply.why = no_handler_refusal(effective_name(*config));
    reply.auth = std::string(vq::msg::kAuthDenied);
    auto written = co_await vq::msg::write_msg(stream, reply);
    stream.finish();
    co_return written;
  }
};

// A forward's stream: a refusal becomes an error with its text.
asio::awaitable<Result<Stream>> open_stream_for_forward(std::shared_ptr<Node> node,
                                                        std::shared_ptr<AuthState> auth,
                                                        ConnNotes notes, std::string peer,
                                                        vq::msg::Req request) {
  PeerStreamResult opened = co_await open_peer_stream(node, std::move(peer), std::move(request),
                                                      std::move(auth), std::move(notes));
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) co_return Error::msg(refused->why);
  co_return std::move(std::get<PeerStream>(opened).stream);
}

// Incoming connections: until a request of the peer is admitted, a few streams and a small
// window, so that a stranger's connection costs little.
TransportConfig accepted_transport() {
  TransportConfig t = transport_config();
  t.unadmitted_streams_bidi = 8;
  t.unadmitted_streams_uni = 4;
  t.unadmitted_conn_window = 1024 * 1024;
  return t;
}

// The first trim once a wave of departures has ended, the second once the node has dropped the
// closed connections too (its housekeeping runs every 5 s).
constexpr std::array<std::chrono::seconds, 2> kHeapTrimWaits{std::chrono::seconds(3),
                                                             std::chrono::seconds(5)};

asio::awaitable<void> trim_heap_later(std::weak_ptr<DaemonContext> weak) {
  asio::steady_timer wait(co_await asio::this_coro::executor);
  for (std::size_t round = 0; round < kHeapTrimWaits.size(); ++round) {
    wait.expires_after(kHeapTrimWaits[round]);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    auto ctx = weak.lock();
    if (!ctx) co_return;
    // Departures from here on wait for trims of their own.
    if (round == 0) ctx->serving.heap_trim_pending = false;
    co_await run_blocking(ctx->blocking.get_executor(), [] { trim_heap(); });
  }
}

asio::awaitable<void> serve_peer_stream(std::shared_ptr<DaemonContext> ctx,
                                        std::shared_ptr<PeerConn> conn, SharedConfig config,
                                        std::shared_ptr<Node> node, Stream stream) {
  auto handler = ctx->serving.request_handler();
  Result<void> served = co_await handler->serve(ctx, conn, config, node, std::move(stream));
  if (!served) daemon_log()->warn("[{}] {}", conn->peer().id, served.error().text());
}

}  // namespace

std::shared_ptr<PeerRequestHandler> make_refusing_handler() {
  return std::make_shared<RefusingHandler>();
}

PeerParts::PeerParts(std::shared_ptr<AuthState> state)
    : auth(std::move(state)),
      claimed_names(auth ? auth->claimed_names : make_claimed_names()),
      opener(std::make_shared<PeerOpenerSlot>()),
      forwards(std::make_shared<ForwardTable>()),
      offers(std::make_shared<OfferTable>()),
      conn_log(std::make_shared<ConnLog>()) {}

ConnNotes PeerParts::conn_notes() const { return ConnNotes{conn_log, peers_reached}; }

ServingParts::ServingParts()
    : services(std::make_shared<PendingServices>(make_pending_services())) {}

std::shared_ptr<PeerRequestHandler> ServingParts::request_handler() {
  if (!handler) return make_refusing_handler();
  return handler;
}

DeskParts::DeskParts()
    : sessions(std::make_shared<DeskSessions>()),
      sid_routers(std::make_shared<SidRouters>()),
      paste(make_paste_state()),
      gui_input(std::make_shared<GuiInput>()) {}

MediaParts::MediaParts() : app_sources(std::make_shared<AppSources>()) {}

DaemonContext::DaemonContext(std::shared_ptr<AuthState> state)
    : peers(std::move(state)),
      terms(std::make_shared<TermRegistry>()),
      account(std::make_shared<Account>()),
      update(std::make_shared<UpdateCheck>()) {}

// The run's shells end with it. Blocking jobs still queued are dropped; those running are
// waited for.
DaemonContext::~DaemonContext() {
  release_mounts(*storage.mounts);
  terms->end_all();
  blocking.stop();
  blocking.join();
}

void DaemonContext::set_term_keep(std::optional<double> minutes) {
  terms->keep_secs = term_keep_seconds(minutes);
}

double DaemonContext::term_keep_minutes() const {
  return static_cast<double>(terms->keep_secs.load()) / 60.0;
}

std::string no_handler_refusal(std::string_view host_name) {
  return fmt::format("{}：这个版本的后台还不处理对方的请求", host_name);
}

asio::awaitable<void> serve_peer_connections(std::shared_ptr<DaemonContext> ctx,
                                             std::shared_ptr<Node> node, SharedConfig config) {
  auto ex = co_await asio::this_coro::executor;
  while (auto conn = co_await node->conn_queue().pop()) {
    asio::co_spawn(ex, serve_peer_connection(ctx, conn, config, node),
                   vq::aio::LogFailure("对方的连接", daemon_log()));
  }
}

asio::awaitable<void> serve_peer_connection(std::shared_ptr<DaemonContext> ctx,
                                            std::shared_ptr<PeerConn> conn, SharedConfig config,
                                            std::shared_ptr<Node> node) {
  auto ex = co_await asio::this_coro::executor;
  // Listed for the heartbeat from the first stream until the connection is no longer served,
  // however this task ends.
  struct Tracked {
    std::shared_ptr<Account> account;
    std::optional<std::uint32_t> id;
    ~Tracked() {
      if (id) account->untrack_connection(*id);
    }
  } tracked{ctx->account, std::nullopt};
  for (;;) {
    Result<Stream> stream = co_await conn->main().accept_bi();
    if (!stream) break;
    if (!tracked.id) tracked.id = ctx->account->track_connection(conn->peer().id, conn->main());
    asio::co_spawn(ex, serve_peer_stream(ctx, conn, config, node, std::move(*stream)),
                   vq::aio::LogFailure("对方的请求", daemon_log()));
  }
  // What the connection held is freed now or soon; one trim follows however many peers leave.
  if (!ctx->serving.heap_trim_pending.exchange(true)) {
    asio::co_spawn(ex, trim_heap_later(ctx), vq::aio::LogFailure("整理内存", daemon_log()));
  }
}

std::uint64_t term_keep_seconds(std::optional<double> minutes) {
  const double m = minutes.value_or(30);
  if (!std::isfinite(m) || m <= 0) return 0;
  const double secs = std::round(m * 60);
  return secs >= 604800 ? 604800 : static_cast<std::uint64_t>(secs);
}

asio::awaitable<Result<udp::socket>> bind_udp_waiting(std::uint16_t port,
                                                      std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    Result<udp::socket> bound = bind_udp_v6(ex, port);
    if (bound) co_return std::move(*bound);
    const bool in_use = bound.error().code() == std::errc::address_in_use;
    if (!in_use || port == 0 || std::chrono::steady_clock::now() - start >= limit) {
      co_return bound.error().context(fmt::format("绑 UDP 口 {}", port));
    }
    if (!told) {
      target_logger("vq_net::sock")->info("UDP 口 {} 还被占着（旧进程还没退？），等它放开", port);
      told = true;
    }
    asio::steady_timer pause(ex, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Result<void>> run_daemon(Config config, fs::path dir, AppLink app_link) {
  auto log = daemon_log();
  // Descriptors up to the hard limit: a flood of local clients then waits instead of failing.
  raise_descriptor_limit();
  // 1. A name-resolution rule left by an exit mode that never ended goes first, before anything
  // here looks a name up through it. A few file operations, so it is done in place and waited
  // for: a job that is not waited for could still be behind the node's first lookups.
  clean_leftover_exit_mode(DnsSetup{"/etc/resolv.conf", dir});
  // 2–3. The saved USB shares belong to the run's context and its pool, so they are taken up as
  // soon as it exists (step 12).

  // 4. The rendezvous server: a task of its own, started with the context below, resolves it
  // and then starts the node's session, so that peers, LAN and local control are served while
  // the name does not resolve.
  const std::string server_text = config.server;

  // 5. Node settings.
  NodeSettings settings;
  settings.data_dir = dir;
  settings.name = effective_name(config);
  settings.server_fp = config.server_fp;
  settings.want_id = config.want_id;
  for (const std::string& text : config.advertise) {
    if (auto addr = parse_socket_addr(text)) settings.advertise.push_back(*addr);
  }
  settings.fixed_port = config.port;
  settings.relay_via = read_relay_via(config.relay_via);
  settings.relay_prefer = config.relay_prefer;
  settings.relay_policy = relay_policy_of(config.relay_policy);
  settings.stun = config.stun;
  settings.admission_caps = AdmissionCaps{};

  // 6. The identity; fatal.
  Result<Identity> identity = load_or_create_identity(dir);
  if (!identity) co_return identity.error();

  // 7. Whether a proxy's TUN holds the default route, before the socket is bound.
  vq::net::refresh_tun_bypass();

  // 8. The UDP socket; fatal.
  Result<udp::socket> udp_socket = co_await bind_udp_waiting(config.port);
  if (!udp_socket) co_return udp_socket.error();

  // 9. The QUIC endpoint over the socket object; fatal.
  Result<std::shared_ptr<VqSocket>> sock = VqSocket::make(std::move(*udp_socket));
  if (!sock) co_return sock.error();
  Result<ServerConfig> server = server_config(*identity, kPeerAlpn, accepted_transport());
  if (!server) co_return server.error();
  Result<Endpoint> endpoint = Endpoint::make(*sock, *server, endpoint_keys(*identity));
  if (!endpoint) co_return endpoint.error();

  // 10–11. The node with its long-lived tasks and STUN list; the local address line is fatal.
  Result<std::shared_ptr<Node>> node =
      start_node(std::move(settings), *identity, *endpoint, (*sock)->state());
  if (!node) co_return node.error();

  // 12. The authorisation state, in the context of this run.
  auto ctx = std::make_shared<DaemonContext>(make_auth_state(dir, config));
  ctx->desk.app_link = std::move(app_link);
  ctx->storage.usb_shares->set_path(dir / "usb_shares.json");
  // The identity is in it by now: the directory exists.
  ctx->storage.data_dir = vq::fs::SealedDir::open(dir.string());
  // Folders that a killed run of this directory left mounted answer "Transport endpoint is not
  // connected" until they are detached.
  auto leftovers = [mounts = ctx->storage.mounts, record = dir / "live_mounts"]() mutable {
    take_up_mount_record(*mounts, std::move(record));
  };
  co_await run_blocking(ctx->blocking.get_executor(), std::move(leftovers));
  // Password proofs of remembered devices have a budget of their own.
  ctx->peers.auth->remembered_device = [weak = std::weak_ptr<Node>(*node)](const std::string& fp) {
    std::shared_ptr<Node> n = weak.lock();
    return n && (n->memory().known_peer(fp).has_value() ||
                 n->memory().direct_peer("fp:" + fp).has_value());
  };
  // The executor is fetched first: GCC 12 frees a wrong pointer for a co_await among the
  // arguments of this call.
  const asio::any_io_executor run_ex = co_await asio::this_coro::executor;
  asio::co_spawn(run_ex, clean_leftover_shares_of(ctx),
                 vq::aio::LogFailure("清理留下的共享", daemon_log()));
  ctx->server_lookup = vq::aio::Task<>::spawn(
      run_ex, start_session_when_resolved(server_text, dir, std::weak_ptr<Node>(*node)));
  // 13. The connection log; 14. the clipboard history and the recorder of local copies.
  open_conn_log(*ctx->peers.conn_log, dir);
  ctx->clip.history = open_history(dir);
  ctx->clip.watch = vq::aio::Task<>::spawn(
      run_ex,
      watch_local_clipboard(ctx->clip.history, ctx->blocking.get_executor(), ctx->desk.paste));
  // 15. Keep time of detached terminal sessions.
  ctx->set_term_keep(config.term_keep);
  // 16. The account: its login, its heartbeat loop and the same-account set that admission asks.
  ctx->peers.auth->account = ctx->account;
  ctx->account->load(dir, account_node_of(*node), effective_name(config), run_ex);
  // 17. The update checker, also asked whenever the server announces a newer version.
  start_update_check(co_await asio::this_coro::executor, (*node)->subscribe_latest_version(),
                     ctx->update);
  // 18. Clipboard always-sync with the listed peers.
  start_clip_keep(*ctx->clip.keep, ctx, run_ex, dir, *node, config.clip_keep);
  // 19–20. The table of peers reached and the forwards are this run's own, empty at first.
  // 21. The shared configuration record.
  auto shared = std::make_shared<const Config>(std::move(config));
  // 22. The vehicle link, when the configuration asks for one.
  if (shared->link) {
    ctx->vehicle_link = start_vehicle_link(run_ex, *node, *shared->link, effective_name(*shared));
  }
  // 23. The saved forwards, whose streams go through authenticated connections.
  ctx->peers.opener->set([node = *node, auth = ctx->peers.auth, notes = ctx->peers.conn_notes()](
                             std::string peer, vq::msg::Req request) {
    return open_stream_for_forward(node, auth, notes, std::move(peer), std::move(request));
  });
  start_config_forwards(*ctx->peers.forwards, ctx->peers.opener->get(),
                        co_await asio::this_coro::executor, shared->forwards);
  // 24. The peer side.
  install_peer_services(*ctx);
  asio::co_spawn(co_await asio::this_coro::executor, serve_peer_connections(ctx, *node, shared),
                 vq::aio::LogFailure("接对方的连接", daemon_log()));
  // 25. The control endpoint; outside in-process mode a daemon without one is fatal.
  auto ex = co_await asio::this_coro::executor;
  // The socket's path: what a user of this platform looks for.
  const std::string pipe_name = control_socket_path(dir).string();
  std::shared_ptr<InProcessQueue> queue = register_in_process_listener(ex);
  std::shared_ptr<ControlPipeListener> listener;
  if (Result<std::shared_ptr<ControlPipeListener>> opened = open_control_pipe(ex, dir)) {
    listener = std::move(*opened);
    log->info("tolva 起来了，本机命令走 {}", pipe_name);
  } else if (in_process_mode()) {
    log->warn("本机命令口 {} 建不了（{}）：只收 app 进程里的连接", pipe_name,
              opened.error().text());
  } else {
    co_return opened.error().context(fmt::format("本机命令口 {}", pipe_name));
  }
  // 26. Serve control clients until the socket's accept fails; however the routine ends,
  // in-process clients see no daemon afterwards.
  struct CloseOnEnd {
    std::shared_ptr<InProcessQueue> queue;
    ~CloseOnEnd() { close_in_process_listener(*queue); }
  } close_on_end{queue};
  // The mounts end with the run even when something else keeps the context alive: their
  // callbacks would otherwise start work on a runtime that is gone.
  struct ReleaseMountsOnEnd {
    std::shared_ptr<MountTable> table;
    ~ReleaseMountsOnEnd() { release_mounts(*table); }
  } release_on_end{ctx->storage.mounts};
  co_return co_await accept_control_clients(ctx, *node, std::move(listener), queue);
}

}  // namespace tolva
