// Serving the local control endpoint: the accept loop and the one request of each connection.
#include "tolva/daemon/daemon_local.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/account/account.hpp"
#include "tolva/assistant/assistant.hpp"
#include "tolva/auth/auth.hpp"
#include "tolva/auth/auth_otp.hpp"
#include "tolva/auth/auth_policy.hpp"
#include "tolva/clip/clip_send.hpp"
#include "tolva/clip/history_client.hpp"
#include "tolva/core/blocking.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/daemon/ctl.hpp"
#include "tolva/daemon/ctl_relay.hpp"
#include "tolva/daemon/ctl_requests.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/daemon/mount_table.hpp"
#include "tolva/daemon/service_cmd.hpp"
#include "tolva/daemon/service_main.hpp"
#include "tolva/daemon/status.hpp"
#include "tolva/daemon/update.hpp"
#include "tolva/desktop/desk_clipboard.hpp"
#include "tolva/desktop/desk_ctl.hpp"
#include "tolva/joy/joy.hpp"
#include "tolva/media/media.hpp"
#include "tolva/peer/fwd.hpp"
#include "tolva/peer/offers.hpp"
#include "tolva/peer/services.hpp"
#include "tolva/peer/usb_attach.hpp"
#include "tolva/run/connlog.hpp"
#include "tolva/run/exports.hpp"
#include "tolva/vpn/vpn_session.hpp"
#include "tolva/web/web_gateway.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/json_text.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node_dial.hpp"
#include "vq-net/node_status.hpp"
#include "vq-net/path_info.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::Error;
using vq::Result;
using vq::net::Node;
using Clock = std::chrono::steady_clock;

namespace {

std::shared_ptr<spdlog::logger> daemon_local_log() { return target_logger("tolva::daemon"); }

constexpr std::size_t kMaxRequestBytes = 65536;

asio::awaitable<Result<void>> write_json(CtlStream& stream, const nlohmann::json& value) {
  co_return co_await vq::msg::write_msg_body(stream, vq::json_text(value));
}

// ---- status and diagnostics -------------------------------------------------------------------

nlohmann::json status_object(DaemonContext& ctx, Node& node) {
  nlohmann::json snapshot = vq::net::to_json_value(node.status_snapshot());
  if (!snapshot.is_object()) snapshot = nlohmann::json::object();
  StatusExtras extras;
  if (const std::shared_ptr<AuthState>& state = ctx.peers.auth) {
    const AuthPolicy policy = auth_policy(*state);
    AdmissionSnapshot admission;
    admission.otp = current_otp(*state);
    admission.password_set = policy.password.has_value();
    admission.accept_otp = policy.accept_otp;
    admission.accept_click = policy.accept_click;
    extras.admission = admission;
  }
  extras.update = ctx.update->slot.get();
  if (running_as_service()) extras.service = service_status_report();
  const DeniedLookup denied = [log = ctx.peers.conn_log](std::string_view peer) {
    return live_connections(*log, peer).value_or(std::vector<std::string>{});
  };
  extras.used = [log = ctx.peers.conn_log](std::string_view peer) {
    return live_used_services(*log, peer);
  };
  return complete_status(std::move(snapshot), denied, extras);
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

asio::awaitable<nlohmann::json> ping_peer(std::shared_ptr<Node> node, std::string peer,
                                          Clock::time_point start) {
  Result<std::shared_ptr<vq::net::PeerConn>> conn = co_await vq::net::connect_peer(*node, peer);
  if (!conn) co_return failure(conn.error().text());
  const double dial_ms = millis(Clock::now() - start);
  const auto sent_at = Clock::now();
  Result<vq::net::Stream> stream = co_await (*conn)->main().open_bi();
  if (!stream) co_return failure(stream.error().text());
  const vq::msg::Req request{vq::msg::req::Ping{}};
  if (Result<void> w = co_await vq::msg::write_msg(*stream, request); !w) {
    co_return failure(w.error().text());
  }
  stream->finish();
  Result<std::optional<vq::msg::Reply>> reply =
      co_await vq::msg::read_msg_max<vq::msg::Reply>(*stream, kMaxRequestBytes);
  if (!reply) co_return failure(reply.error().text());
  if (!*reply) co_return failure("对方没回");
  if (!(*reply)->ok) co_return failure((*reply)->why.value_or(""));
  const double rtt_ms = millis(Clock::now() - sent_at);
  nlohmann::json paths = nlohmann::json::array();
  for (const vq::net::PathInfo& p : (*conn)->paths()) paths.push_back(vq::net::to_json_value(p));
  const vq::msg::PeerInfo& info = (*conn)->peer();
  nlohmann::json peer_json = {
      {"id", info.id}, {"name", info.name}, {"fp", info.fp}, {"addrs", info.addrs}};
  co_return nlohmann::json{{"ok", true},
                           {"dial_ms", dial_ms},
                           {"rtt_ms", rtt_ms},
                           {"peer", peer_json},
                           {"paths", paths}};
}

std::string before_query(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

asio::awaitable<void> schedule_restart() {
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
  co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  request_daemon_restart();
}

// ---- dispatch
// -------------------------------------------------------------------------------------

struct Served {
  std::shared_ptr<DaemonContext> ctx;
  std::shared_ptr<Node> node;
  CtlStream& stream;
  Clock::time_point start;

  asio::awaitable<Result<void>> reply(const nlohmann::json& value) {
    co_return co_await write_json(stream, value);
  }
  asio::awaitable<Result<void>> refuse(std::string_view what) {
    co_return co_await write_resp(stream, false, not_in_this_version(what));
  }

  asio::awaitable<Result<void>> operator()(const ipc::Status&) {
    co_return co_await reply(status_object(*ctx, *node));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Open& req) {
    // Named: GCC 12 destroys an aggregate temporary of a co_await's expression twice.
    LocalApp app{ctx->desk.app_link, ctx->blocking.get_executor()};
    co_return co_await serve_open(node, ctx->peers.auth, ctx->peers.conn_notes(), stream, req, app,
                                  ctx->media.app_sources);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Forward& req) {
    const std::shared_ptr<AuthState>& state = ctx->peers.auth;
    if (!state) co_return co_await write_resp(stream, false, "后台还没起来");
    co_return co_await serve_forward(*ctx->peers.forwards, ctx->peers.opener->get(), stream, req,
                                     state->dir);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Ping& req) {
    co_return co_await reply(co_await ping_peer(node, req.peer, start));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Vpn& req) {
    co_return co_await serve_vpn_control(*ctx, node, stream, req);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Mount& req) {
    MountFor who{{::geteuid(), ::getegid()}, running_as_service()};
    // The service's files belong to the user who asked.
    if (std::optional<PeerCred> cred = stream.peer_cred()) who.owner = {cred->uid, cred->gid};
    vq::fs::FsTransport transport =
        fs_transport(node, ctx->peers.auth, ctx->peers.conn_notes(), req.peer, req.path);
    Result<std::string> mounted =
        co_await fs_mount_peer(ctx->storage.mounts, std::move(transport), req.peer, req.path,
                               req.local, who, ctx->blocking.get_executor());
    if (!mounted) co_return co_await write_resp(stream, false, full_text(mounted.error()));
    co_return co_await write_resp(stream, true, *mounted);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Umount& req) {
    const bool found =
        co_await unmount(ctx->storage.mounts, req.local, ctx->blocking.get_executor());
    if (found) co_return co_await write_resp(stream, true, std::nullopt);
    co_return co_await write_resp(stream, false, fmt::format("{} 不是这个 tolva 挂的", req.local));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Mounts&) {
    co_return co_await reply(list_mounts(*ctx->storage.mounts));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Fs& req) {
    co_return co_await serve_fs(node, ctx->peers.auth, ctx->peers.conn_notes(), stream, req);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Forwards&) {
    co_return co_await reply(forwards_answer(list_forwards(*ctx->peers.forwards)));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Unforward& req) {
    const std::shared_ptr<AuthState>& state = ctx->peers.auth;
    if (!state)
      co_return co_await write_resp(stream, false, fmt::format("本机 {} 上没有转发", req.listen));
    co_return co_await serve_unforward(*ctx->peers.forwards, stream, req.listen, state->dir);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Desktop& req) {
    web::GatewayRequest gateway{req.peer, req.display, req.view_only, ::geteuid()};
    // The page's address reaches other users through the browser's arguments: serve only the
    // user who asked.
    if (std::optional<PeerCred> cred = stream.peer_cred()) gateway.owner_uid = cred->uid;
    web::DesktopOpener open = web::node_desktop_opener(
        node, ctx->peers.auth, ctx->peers.conn_notes(), ctx->desk.sid_routers, req.peer);
    Result<std::string> address = web::start_web_gateway(co_await asio::this_coro::executor,
                                                         std::move(open), std::move(gateway));
    if (!address) co_return co_await write_resp(stream, false, address.error().text());
    co_return co_await write_resp(stream, true, *address);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Events&) {
    co_return co_await serve_events(ctx->peers.auth, stream);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Answer& req) {
    co_return co_await reply(co_await answer_request(ctx->peers, req));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Auth& req) {
    co_return co_await reply(co_await auth_request(ctx->peers, req, node));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Settings& req) {
    co_return co_await reply(co_await settings_request(*ctx, req, node));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Probe& req) {
    co_return co_await reply(co_await probe_request(ctx->peers, req, node));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Joy& req) {
    co_return co_await joy_client(stream, req.peer, node, ctx->peers.auth, ctx->peers.conn_notes());
  }
  asio::awaitable<Result<void>> operator()(const ipc::Audio& req) {
    // The peer may call back for our camera while we listen or talk to it.
    AppSourceGuard registration = register_app_source(*ctx->media.app_sources, req.peer);
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    AudioClientDeps deps{audio_peer_opener(node, ctx->peers.auth, ctx->peers.conn_notes()),
                         AudioSourceHost{ex, ctx->media.app_sources}};
    co_return co_await audio_client(req.peer, req.mode, stream, std::move(deps));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Present& req) {
    co_return co_await serve_present(*ctx->peers.offers, ctx->peers.opener->get(), stream, req);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Assistant& req) {
    // The session owns the connection from here on, and ends it.
    co_return co_await assistant_connect(*ctx, std::move(stream), req.peer, node);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Account& req) {
    std::shared_ptr<Account> account = ctx->account;
    nlohmann::json answer = co_await account->handle_request(req.act, req.email, req.code);
    co_return co_await reply(answer);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Serial&) {
    co_return co_await write_resp(stream, false, serial_refusal());
  }
  asio::awaitable<Result<void>> operator()(const ipc::Serials&) {
    co_return co_await reply(nlohmann::json::array());
  }
  asio::awaitable<Result<void>> operator()(const ipc::Unserial& req) {
    co_return co_await write_resp(stream, false, fmt::format("本机 {} 上没有串口转发", req.local));
  }
  asio::awaitable<Result<void>> operator()(const ipc::UsbAttach& req) {
    Result<nlohmann::json> attached = co_await attach_usb(ctx, node, req.peer, req.busid);
    if (!attached) co_return co_await write_resp(stream, false, full_text(attached.error()));
    co_return co_await write_resp(stream, true, attached->dump());
  }
  asio::awaitable<Result<void>> operator()(const ipc::Usbs&) {
    co_return co_await reply(attached_usb_list(*ctx->storage.usb_attached));
  }
  asio::awaitable<Result<void>> operator()(const ipc::UsbDetach& req) {
    co_return co_await reply(usb_detach(*ctx->storage.usb_attached, req.which));
  }
  asio::awaitable<Result<void>> operator()(const ipc::UsbInstall&) {
    Result<std::string> installed = co_await usb_install(*ctx);
    if (!installed) co_return co_await write_resp(stream, false, full_text(installed.error()));
    co_return co_await write_resp(stream, true, *installed);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Chat& req) {
    if (post_chat(*ctx->desk.sessions, req.peer, req.text) > 0)
      co_return co_await write_resp(stream, true);
    co_return co_await write_resp(stream, false, fmt::format("{} 现在没在看本机的桌面", req.peer));
  }
  asio::awaitable<Result<void>> operator()(const ipc::ConnLog& req) {
    co_return co_await reply(query_conn_log(
        *ctx->peers.conn_log,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(req.limit, 0xffffffffu))));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Clip& req) {
    co_return co_await serve_clip_control(*ctx, node, stream, req);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Wake& req) {
    Result<vq::net::WakeResult> woke = node->wake_on_lan(req.peer, req.port);
    if (!woke) co_return co_await reply(failure(woke.error().text()));
    const nlohmann::json answer = {{"ok", true}, {"macs", woke->macs}, {"sent", woke->sent_to}};
    co_return co_await reply(answer);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Link& req) {
    const bool ui = has_event_subscribers(ctx->peers.auth.get());
    if (ui) {
      daemon_local_log()->info("tolva:// 链接转给开着的界面：{}", before_query(req.url));
      emit_event(ctx->peers.auth.get(), {{"ev", "link"}, {"url", req.url}, {"token", req.token}});
    }
    const nlohmann::json answer = {{"ok", true}, {"ui", ui}};
    co_return co_await reply(answer);
  }
  asio::awaitable<Result<void>> operator()(const ipc::ClipHistory& req) {
    const nlohmann::json answer = co_await history_list(*ctx, node, req);
    co_return co_await reply(answer);
  }
  asio::awaitable<Result<void>> operator()(const ipc::LocalClip& req) {
    co_return co_await reply(co_await local_clip(req));
  }
  asio::awaitable<nlohmann::json> local_clip(const ipc::LocalClip& req) {
    Result<std::shared_ptr<DeskClipboard>> clip = clipboard();
    if (!clip) co_return failure(clip.error().text());
    if (req.act == "files") {
      Result<std::vector<std::string>> paths = co_await (*clip)->clip_files();
      if (!paths) co_return failure(paths.error().text());
      // A large tree must not stall the runtime.
      auto count = [listed = *paths] { return count_files(listed); };
      const std::pair<std::uint64_t, std::uint64_t> counted =
          co_await run_blocking(ctx->blocking.get_executor(), std::move(count));
      co_return nlohmann::json{
          {"ok", true}, {"paths", *paths}, {"bytes", counted.first}, {"files", counted.second}};
    }
    if (req.act == "set_files") {
      Result<void> put = co_await (*clip)->clip_set_files(req.paths);
      if (!put) co_return failure(put.error().text());
      co_return nlohmann::json{{"ok", true}};
    }
    co_return failure("不认识 " + req.act + "（files / set_files）");
  }
  asio::awaitable<Result<void>> operator()(const ipc::UpdateCheck&) {
    ctx->update->notify.notify();
    const nlohmann::json ok = {{"ok", true}};
    co_return co_await reply(ok);
  }
  asio::awaitable<Result<void>> operator()(const ipc::Known&) {
    const std::shared_ptr<AuthState>& state = ctx->peers.auth;
    co_return co_await reply(known_answer(state ? &state->dir : nullptr));
  }
  asio::awaitable<Result<void>> operator()(const ipc::Restart&) {
    if (!running_as_service()) {
      co_return co_await reply(failure("这个后台不是系统服务，重启不了（重启 tolva 后生效）"));
    }
    const nlohmann::json ok = {{"ok", true}};
    Result<void> written = co_await reply(ok);
    if (written) {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, schedule_restart(), vq::aio::LogFailure("重启", daemon_local_log()));
    }
    co_return written;
  }
  asio::awaitable<Result<void>> operator()(const ipc::LogTail& req) {
    const std::optional<fs::path> path = log_path();
    if (!path) co_return co_await reply(failure("这个后台的日志没写在文件里"));
    Result<std::string> text = read_log_tail(*path, req.lines);
    if (!text) {
      co_return co_await reply(
          failure(fmt::format("读 {}：{}", path->string(), text.error().text())));
    }
    const nlohmann::json answer = {{"ok", true}, {"path", path->string()}, {"text", *text}};
    co_return co_await reply(answer);
  }
};

}  // namespace

nlohmann::json result_to_reply(const Result<void>& result) {
  if (result) return {{"ok", true}};
  return failure(result.error().text());
}

Result<std::string> read_log_tail(const fs::path& path, std::uint32_t lines) {
  const std::size_t want = lines == 0 ? 200 : std::min<std::uint32_t>(lines, 5000);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return vq::msg::io_error(boost::system::error_code(errno, boost::system::system_category()));
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  constexpr std::streamoff kWindow = 262144;
  in.seekg(size > kWindow ? size - kWindow : 0);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Invalid UTF-8 becomes U+FFFD, one per bad byte.
  const std::string text = vq::lossy_utf8(raw);
  std::vector<std::string_view> all;
  std::string_view rest(text);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    all.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t first = all.size() > want ? all.size() - want : 0;
  std::string out;
  for (std::size_t i = first; i < all.size(); ++i) {
    if (i > first) out += '\n';
    out.append(all[i]);
  }
  return out;
}

nlohmann::json known_answer(const fs::path* dir) {
  nlohmann::json known = nlohmann::json::object();
  if (dir != nullptr) {
    std::ifstream in(*dir / "peers.json", std::ios::binary);
    if (in) {
      const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      nlohmann::json parsed = vq::parse_json_or_discarded(text);
      if (parsed.is_object()) known = std::move(parsed);
    }
  }
  return {{"ok", true}, {"known", std::move(known)}};
}

namespace {

// A socket client that has not sent its whole request by then is dropped: an idle connection
// holds one of its user's places and nothing more.
constexpr auto kRequestWait = std::chrono::seconds(5);

asio::awaitable<void> cut_off_at(asio::steady_timer& timer, CtlStream& stream) {
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // The read ends at once, whatever it waits on.
  if (!ec) stream.reset(0);
}

asio::awaitable<Result<std::optional<IpcReq>>> read_request(CtlStream& stream,
                                                            std::optional<Clock::duration> limit) {
  if (!limit) co_return co_await vq::msg::read_msg_max<IpcReq>(stream, kMaxRequestBytes);
  using namespace vq::aio::race_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
  std::variant<Result<std::optional<IpcReq>>, std::monostate> read = co_await (
      vq::msg::read_msg_max<IpcReq>(stream, kMaxRequestBytes) || cut_off_at(timer, stream));
  if (read.index() == 0) co_return std::get<0>(std::move(read));
  const std::optional<PeerCred> cred = stream.peer_cred();
  daemon_local_log()->debug("本机命令：{} 秒没收到请求，断开（进程 {}）",
                            std::chrono::duration_cast<std::chrono::seconds>(*limit).count(),
                            cred ? cred->pid : 0);
  co_return std::optional<IpcReq>();
}

asio::awaitable<Result<void>> run_command(std::shared_ptr<DaemonContext> ctx,
                                          std::shared_ptr<Node> node, CtlStream stream,
                                          std::optional<Clock::duration> request_limit) {
  const auto start = Clock::now();
  Result<std::optional<IpcReq>> request = co_await read_request(stream, request_limit);
  if (!request) co_return request.error();
  if (!*request) co_return Result<void>{};
  Served served{std::move(ctx), std::move(node), stream, start};
  co_return co_await std::visit([&served](const auto& op) { return served(op); }, **request);
}

asio::awaitable<void> serve_client(std::shared_ptr<DaemonContext> ctx, std::shared_ptr<Node> node,
                                   CtlStream stream, std::optional<Clock::duration> request_limit) {
  Result<void> done =
      co_await run_command(std::move(ctx), std::move(node), std::move(stream), request_limit);
  if (!done) daemon_local_log()->warn("本机命令：{}", done.error().text());
}

}  // namespace

asio::awaitable<Result<void>> run_local_command(std::shared_ptr<DaemonContext> ctx,
                                                std::shared_ptr<Node> node, CtlStream stream) {
  co_return co_await run_command(std::move(ctx), std::move(node), std::move(stream), std::nullopt);
}

asio::awaitable<void> serve_local_client(std::shared_ptr<DaemonContext> ctx,
                                         std::shared_ptr<Node> node, CtlStream stream) {
  co_await serve_client(std::move(ctx), std::move(node), std::move(stream), std::nullopt);
}

namespace {

// Socket clients of one user served at once, far above what one user's programs keep open; the
// next ones of that user wait in turn for a place, a while and only so many, so that one user's
// flood of idle clients neither starves another user nor uses up the descriptors.
constexpr std::size_t kClientsPerUser = 64;
constexpr std::size_t kWaitingPerUser = 256;
constexpr auto kPlaceWait = std::chrono::seconds(10);

class UserPlaces {
 public:
  // Runs on a strand of its own: a place given back wakes the waiter through its timer.
  asio::awaitable<bool> take(Clock::duration limit) {
    auto waiter = std::make_shared<Waiter>();
    waiter->timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
    waiter->timer->expires_after(limit);
    {
      std::lock_guard lock(mutex_);
      if (served_ < kClientsPerUser) {
        ++served_;
        co_return true;
      }
      if (waiting_.size() >= kWaitingPerUser) co_return false;
      waiting_.push_back(waiter);
    }
    co_await waiter->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return true;
    std::erase(waiting_, waiter);
    co_return false;
  }

  // The place goes to the first waiter, or back to the pool.
  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --served_;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
      next->granted = true;
    }
    asio::post(next->timer->get_executor(), [timer = next->timer] { timer->cancel(); });
  }

  // Whether a refusal is worth a warning: one a minute per user.
  bool warn_now() {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (warned_ && now - *warned_ < std::chrono::seconds(60)) return false;
    warned_ = now;
    return true;
  }

 private:
  struct Waiter {
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };
  std::mutex mutex_;
  std::size_t served_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiting_;
  std::optional<Clock::time_point> warned_;
};

class ClientPlaces {
 public:
  std::shared_ptr<UserPlaces> of(unsigned uid) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<UserPlaces>& places = users_[uid];
    if (!places) places = std::make_shared<UserPlaces>();
    return places;
  }

 private:
  std::mutex mutex_;
  std::map<unsigned, std::shared_ptr<UserPlaces>> users_;
};

asio::awaitable<bool> take_place(std::shared_ptr<UserPlaces> places) {
  const asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, places->take(kPlaceWait), asio::use_awaitable);
}

asio::awaitable<void> serve_socket_client(std::shared_ptr<DaemonContext> ctx,
                                          std::shared_ptr<Node> node, CtlStream stream,
                                          std::shared_ptr<ClientPlaces> table) {
  const std::optional<PeerCred> cred = stream.peer_cred();
  const unsigned uid = cred ? cred->uid : std::numeric_limits<unsigned>::max();
  std::shared_ptr<UserPlaces> places = table->of(uid);
  if (!co_await take_place(places)) {
    if (places->warn_now()) {
      daemon_local_log()->warn("本机命令口：用户 {} 同时开着的连接太多，新来的没等到空位就回绝了",
                               uid);
    }
    nlohmann::json refusal = failure(fmt::format(
        "本机命令口忙不过来：用户 {} 已经同时开着 {} 个连接，稍后再试", uid, kClientsPerUser));
    refusal["ipc_refused"] = true;
    (void)co_await write_json(stream, refusal);
    co_return;
  }
  struct GiveBack {
    std::shared_ptr<UserPlaces> places;
    ~GiveBack() { places->give_back(); }
  } give_back{places};
  co_await serve_client(std::move(ctx), std::move(node), std::move(stream), kRequestWait);
}

asio::awaitable<void> serve_in_process(std::shared_ptr<DaemonContext> ctx,
                                       std::shared_ptr<Node> node,
                                       std::shared_ptr<InProcessQueue> queue) {
  auto ex = co_await asio::this_coro::executor;
  while (std::optional<CtlStream> client = co_await next_in_process(*queue)) {
    asio::co_spawn(ex, serve_local_client(ctx, node, std::move(*client)),
                   vq::aio::LogFailure("本机命令", daemon_local_log()));
  }
}

}  // namespace

// The two sources are served by two loops, so neither waits behind the other and a client that
// one source has accepted is never dropped for the other.
asio::awaitable<Error> accept_control_clients(std::shared_ptr<DaemonContext> ctx,
                                              std::shared_ptr<Node> node,
                                              std::shared_ptr<ControlPipeListener> listener,
                                              std::shared_ptr<InProcessQueue> queue) {
  auto ex = co_await asio::this_coro::executor;
  if (queue)
    asio::co_spawn(ex, serve_in_process(ctx, node, queue),
                   vq::aio::LogFailure("进程内的本机命令", daemon_local_log()));
  if (!listener) {
    asio::steady_timer forever(ex, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error::msg("本机命令口没有了");
  }
  auto places = std::make_shared<ClientPlaces>();
  for (;;) {
    Result<CtlStream> client = co_await accept_pipe_client(*listener);
    if (!client) co_return client.error();
    asio::co_spawn(ex, serve_socket_client(ctx, node, std::move(*client), places),
                   vq::aio::LogFailure("本机命令", daemon_local_log()));
  }
}

}  // namespace tolva
