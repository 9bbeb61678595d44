// Attaching a peer's USB device: the local USB/IP server that the kernel's usbip imports from,
// the relay to the peer's export, the table of attached devices, and the driver installation.
#include "tolva/peer/usb_attach.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_connect.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/linux/sock_owner.hpp"
#include "tolva/peer/usb_share.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/peer_request.hpp"
#include "vq-asio/cloexec.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/child_process.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/quic.hpp"
#include "vq-net/text.hpp"

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using asio::ip::tcp;
using boost::system::error_code;
using vq::Error;
using vq::Result;
using vq::net::ChildEnd;
using vq::net::run_child_for;
using vq::net::RunningChild;
using vq::net::start_child;
using vq::net::Stream;

const DriverSpec kShareDriver{"USB 分享工具 usbipd", &find_usbipd};
const DriverSpec kAttachDriver{"USB 接入工具 usbip", &find_usbip};

// Both connections of one attached device; touched on its strand only.
struct AttachedRelay {
  AttachedRelay(asio::any_io_executor ex, tcp::socket s, Stream st)
      : strand(asio::make_strand(ex)), socket(std::move(s)), stream(std::move(st)) {}
  asio::strand<asio::any_io_executor> strand;
  tcp::socket socket;
  Stream stream;
  bool stopped = false;
};

std::shared_ptr<UsbAttachState> make_usb_attached() { return std::make_shared<UsbAttachState>(); }

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(40);
constexpr auto kImportRequestLimit = std::chrono::seconds(10);
constexpr auto kAttachExitLimit = std::chrono::seconds(40);
constexpr auto kHelperLimit = std::chrono::milliseconds(10000);
constexpr int kLocateTries = 60;
constexpr auto kLocatePause = std::chrono::milliseconds(500);
constexpr std::size_t kAttachRelayBuffer = 8192;
// Windows installers' "installed, restart required".
constexpr int kRestartRequired = 3010;

std::shared_ptr<spdlog::logger> usb_attach_log() { return target_logger("tolva::usb"); }

Error fail(std::string message) { return Error::io(vq::IoKind::other, std::move(message)); }

std::string tool_text(const ChildEnd& end) {
  return std::string(vq::trim_white(vq::lossy_utf8(end.out) + vq::lossy_utf8(end.err)));
}

std::string args_debug(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    std::string quoted = debug_text(args[i]);
    out += quoted.substr(5, quoted.size() - 6);  // without Some( )
  }
  return out + "]";
}

nlohmann::json attached_json(const AttachedUsb& a) {
  return {{"id", a.id},
          {"peer", a.peer},
          {"busid", a.busid},
          {"port", a.port.value_or(0)},
          {"vid_pid", a.dev.vid_pid},
          {"name", a.dev.name}};
}

// The unplug command of one port, left to run on its own.
void detach_port(const asio::any_io_executor& ex, const std::string& usbip,
                 std::optional<std::uint32_t> port) {
  if (!port) return;
  std::vector<std::string> args{usbip, "detach", "-p", std::to_string(*port)};
  (void)start_child(ex, std::move(args));
}

void stop_relay(const std::shared_ptr<AttachedRelay>& relay) {
  asio::post(relay->strand, [relay] {
    relay->stopped = true;
    error_code ignored;
    relay->socket.close(ignored);
    relay->stream.reset(0);
    relay->stream.stop_sending(0);
  });
}

asio::awaitable<void> relay_attached_usb(std::shared_ptr<AttachedRelay> relay,
                                         std::shared_ptr<UsbAttachState> state,
                                         asio::any_io_executor ex, std::string usbip,
                                         std::string peer, std::string busid,
                                         std::optional<std::uint32_t> port, std::uint32_t id) {
  UsbRelayEnd end = co_await relay_usbip(relay->socket, relay->stream, kAttachRelayBuffer);
  // Stopped by a detach, which did the rest.
  if (relay->stopped) co_return;
  error_code ignored;
  relay->socket.close(ignored);
  detach_port(ex, usbip, port);
  {
    std::lock_guard lock(state->mutex);
    state->devices.erase(id);
  }
  if (!end.error) {
    usb_attach_log()->info("USB {} 的 {} 断了（对方停了），本机口 {} 拔掉", peer, busid,
                           port.value_or(0));
  } else {
    usb_attach_log()->warn("USB {} 的 {} 断了（{}），本机口 {} 拔掉", peer, busid,
                           full_text(*end.error), port.value_or(0));
  }
  relay->stream = Stream();
}

nlohmann::json add_attached_usb(std::shared_ptr<UsbAttachState> state,
                                const asio::any_io_executor& ex, tcp::socket socket, Stream stream,
                                std::string usbip, std::string peer, std::string busid, UsbDev dev,
                                std::optional<std::uint32_t> port) {
  AttachedUsb entry;
  entry.id = state->next_id.fetch_add(1);
  // Both texts are the peer's: kept to one line in the log.
  usb_attach_log()->info("USB 接上了：{} 的 {}（{} {}）→ 本机 vhci-hcd 口 {}，编号 {}", peer, busid,
                         vq::clean_claimed_text(dev.vid_pid, 40),
                         vq::clean_claimed_text(dev.name, 200), port.value_or(0), entry.id);
  entry.peer = std::move(peer);
  entry.busid = std::move(busid);
  entry.dev = std::move(dev);
  entry.port = port;
  entry.relay = std::make_shared<AttachedRelay>(ex, std::move(socket), std::move(stream));
  nlohmann::json form = attached_json(entry);
  std::lock_guard lock(state->mutex);
  asio::co_spawn(entry.relay->strand,
                 relay_attached_usb(entry.relay, state, ex, std::move(usbip), entry.peer,
                                    entry.busid, port, entry.id),
                 vq::aio::LogFailure("USB 的转发", usb_attach_log()));
  const std::uint32_t id = entry.id;
  state->devices.emplace(id, std::move(entry));
  return form;
}

std::vector<std::string> install_command() {
  if (const char* test = std::getenv("TOLVA_TEST_USB_INSTALL"); test != nullptr && *test != '\0') {
    return {test};
  }
  // Debian's package holds both programs; the kernel modules are loaded where they are used,
  // by kmod's modprobe.
  return {"env", "DEBIAN_FRONTEND=noninteractive", "apt-get", "install", "-y", "usbip", "kmod"};
}

struct Accepted {
  std::optional<tcp::socket> socket;
  std::optional<ChildEnd> exited;
  std::optional<Error> failure;
};

// Waits for the started usbip's connection on the listener, its exit, or the deadline; other
// programs' connections are closed and the wait goes on.
asio::awaitable<Accepted> accept_from(tcp::acceptor& acceptor, const RunningChild& child) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kConnectLimit);
  const std::uint16_t listening = acceptor.local_endpoint().port();
  for (;;) {
    auto outcome =
        co_await (child.wait() || acceptor.async_accept(asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 0)
      co_return Accepted{std::nullopt, std::get<0>(std::move(outcome)), std::nullopt};
    if (outcome.index() == 2) {
      co_return Accepted{{}, {}, fail("usbip 40 秒没连过来：内核模块 vhci-hcd 没加载上？")};
    }
    auto [ec, socket] = std::get<1>(std::move(outcome));
    vq::aio::close_on_exec(socket);
    if (ec) {
      co_return Accepted{{}, {}, fail("等 usbip 连过来：" + vq::msg::io_error(ec).text())};
    }
    error_code endpoint_ec;
    const tcp::endpoint from = socket.remote_endpoint(endpoint_ec);
    std::optional<std::uint64_t> inode;
    if (!endpoint_ec) inode = loopback_socket_inode(from.port(), listening);
    if (inode && process_holds_socket(child.pid(), *inode))
      co_return Accepted{std::move(socket), std::nullopt, std::nullopt};
    usb_attach_log()->warn("USB 接入口 127.0.0.1:{} 有别的程序连过来（{}），不是起的 usbip，关掉",
                           listening, endpoint_ec ? std::string("?") : std::to_string(from.port()));
    error_code ignored;
    socket.close(ignored);
  }
}

}  // namespace

// ---- installation ----------------------------------------------------------------------------

asio::awaitable<Result<std::string>> install_driver(DaemonContext& ctx, const DriverSpec& spec) {
  if (std::optional<std::string> found = spec.locate()) co_return *found;
  vq::aio::AsyncMutex::Guard held = co_await ctx.storage.usb_shares->install_lock.lock();
  if (std::optional<std::string> found = spec.locate()) co_return *found;
  std::vector<std::string> command = install_command();
  std::string shown;
  for (const std::string& a : command) {
    if (a.starts_with("DEBIAN_FRONTEND=") || a == "env") continue;
    shown += shown.empty() ? a : " " + a;
  }
  usb_attach_log()->info("装{}：静默安装 {}", spec.name, shown);
  std::string program = command.front();
  command.erase(command.begin());
  Result<ToolResult> ran =
      co_await run_tool(peer_blocking_pool(ctx), std::move(program), std::move(command));
  if (!ran) co_return ran.error();
  if (ran->code != 0 && ran->code != kRestartRequired) {
    const std::string code = ran->code ? fmt::format("Some({})", *ran->code) : "None";
    const std::string said = ran->output.empty() ? "" : "：" + ran->output;
    co_return fail(fmt::format("{}没装上（退出码 {}{}）。要 root：tolva 装成系统服务时就是 root",
                               spec.name, code, said));
  }
  for (int attempt = 0; attempt < kLocateTries; ++attempt) {
    if (std::optional<std::string> found = spec.locate()) {
      usb_attach_log()->info("{}装好了：{}", spec.name, *found);
      co_return *found;
    }
    co_await vq::aio::sleep_for(kLocatePause);
  }
  co_return fail(fmt::format("{}装完了，但没找到它的程序", spec.name));
}

asio::awaitable<Result<std::string>> usb_install(DaemonContext& ctx) {
  Result<std::string> attach = co_await install_driver(ctx, kAttachDriver);
  if (!attach) co_return attach.error();
  Result<std::string> share = co_await install_driver(ctx, kShareDriver);
  if (!share) co_return share.error();
  co_return fmt::format("装好了：接入工具 usbip（{}）、分享工具 usbipd（{}）", *attach, *share);
}

// ---- attaching -------------------------------------------------------------------------------

asio::awaitable<Result<nlohmann::json>> attach_usb(std::shared_ptr<DaemonContext> ctx,
                                                   std::shared_ptr<vq::net::Node> node,
                                                   std::string peer, std::string busid) {
  if (!is_busid(busid)) {
    co_return fail(fmt::format("{} 不是 busid（像 1-2、3-1.4；vqs {} usb list 看）", busid, peer));
  }
  Result<std::string> usbip = co_await install_driver(*ctx, kAttachDriver);
  if (!usbip) co_return usbip.error();

  vq::msg::req::Usb usb;
  usb.op = "export";
  usb.busid = busid;
  vq::msg::Req request = std::move(usb);
  PeerStreamResult opened = co_await open_peer_stream(node, peer, std::move(request),
                                                      ctx->peers.auth, ctx->peers.conn_notes());
  if (auto* refused = std::get_if<PeerRefusal>(&opened)) {
    co_return fail(refused->why.empty() ? std::string("对方没答应") : refused->why);
  }
  PeerStream accepted = std::move(std::get<PeerStream>(opened));
  Result<ExportAnswer> answer = read_export_answer(accepted.note, busid);
  if (!answer) co_return answer.error();

  asio::any_io_executor ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  error_code ec;
  const tcp::endpoint any_port(asio::ip::address_v4::loopback(), 0);
  acceptor.open(any_port.protocol(), ec);
  vq::aio::close_on_exec(acceptor);
  if (!ec) acceptor.bind(any_port, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) co_return vq::msg::io_error(ec);
  const std::uint16_t listening = bound.port();
  const std::string port_text = std::to_string(listening);

  // After a boot the virtual host controller is usually not loaded; without it usbip says so.
  if (std::optional<std::string> modprobe = find_system_tool("modprobe")) {
    std::vector<std::string> load{*modprobe, "vhci-hcd"};
    (void)co_await run_child_for(std::move(load), kHelperLimit);
  } else {
    usb_attach_log()->warn("找不到 modprobe（Debian 的 kmod 包）：内核模块 vhci-hcd 加载不了");
  }

  const std::array<std::vector<std::string>, 2> forms{
      std::vector<std::string>{"attach", "-r", "127.0.0.1", "-t", port_text, "-b", busid},
      std::vector<std::string>{"--tcp-port", port_text, "attach", "-r", "127.0.0.1", "-b", busid}};
  std::string last_output;
  std::optional<tcp::socket> connection;
  std::optional<RunningChild> child;
  for (const std::vector<std::string>& form : forms) {
    std::vector<std::string> argv{*usbip};
    argv.insert(argv.end(), form.begin(), form.end());
    Result<RunningChild> started = start_child(ex, std::move(argv));
    if (!started) co_return started.error().context(context_phrase(Ctx::start, *usbip));
    Accepted got = co_await accept_from(acceptor, *started);
    if (got.failure) co_return *got.failure;
    if (got.exited) {
      last_output = tool_text(*got.exited);
      usb_attach_log()->warn("usbip {} 没连过来就退了：{}", args_debug(form), last_output);
      continue;
    }
    connection = std::move(got.socket);
    child = std::move(*started);
    break;
  }
  if (!connection) co_return fail("usbip attach 没成：" + last_output);
  error_code closed;
  acceptor.close(closed);

  tcp::socket& conn = *connection;
  conn.set_option(tcp::no_delay(true), ec);
  if (ec) co_return vq::msg::io_error(ec);
  std::array<std::uint8_t, kImportRequestSize> wanted{};
  asio::steady_timer read_limit(ex, kImportRequestLimit);
  auto read =
      co_await (asio::async_read(conn, asio::buffer(wanted), asio::as_tuple(asio::use_awaitable)) ||
                read_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (read.index() == 1) co_return fail("usbip 10 秒没发导入请求");
  if (auto [rec, n] = std::get<0>(read); rec) co_return vq::msg::io_error(rec);
  Result<std::string> asked = parse_import_request(wanted);
  if (!asked) co_return asked.error();
  if (*asked != busid) usb_attach_log()->warn("usbip 要的是 {}，接的是 {}", *asked, busid);
  const auto reply = build_import_reply(answer->info);
  auto [wec, written] =
      co_await asio::async_write(conn, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (wec) co_return vq::msg::io_error(wec);

  asio::steady_timer exit_limit(ex, kAttachExitLimit);
  auto ended =
      co_await (child->wait() || exit_limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 1) co_return fail("usbip attach 40 秒没退");
  const ChildEnd& end = std::get<0>(ended);
  if (end.code != 0) co_return fail("usbip attach 没成：" + tool_text(end));

  // The kernel's usbip prints no virtual port: its listing names the import by our listener.
  std::optional<std::uint32_t> port;
  std::vector<std::string> listing{*usbip, "port"};
  if (std::optional<ChildEnd> listed = co_await run_child_for(std::move(listing), kHelperLimit)) {
    port = vhci_port_of(vq::lossy_utf8(listed->out), listening, busid);
  }
  co_return add_attached_usb(ctx->storage.usb_attached, ex, std::move(conn),
                             std::move(accepted.stream), std::move(*usbip), std::move(peer),
                             std::move(busid), std::move(answer->dev), port);
}

// ---- the table -------------------------------------------------------------------------------

nlohmann::json attached_usb_list(UsbAttachState& state) {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lock(state.mutex);
  for (const auto& [id, entry] : state.devices) out.push_back(attached_json(entry));
  return out;
}

nlohmann::json usb_detach(UsbAttachState& state, std::string_view which) {
  nlohmann::json out = nlohmann::json::array();
  std::lock_guard lock(state.mutex);
  std::vector<AttachedKey> keys;
  for (const auto& [id, entry] : state.devices) keys.push_back({id, entry.peer, entry.busid});
  for (std::uint32_t id : select_detach(keys, which)) {
    auto it = state.devices.find(id);
    if (it == state.devices.end()) continue;
    AttachedUsb entry = std::move(it->second);
    state.devices.erase(it);
    stop_relay(entry.relay);
    if (std::optional<std::string> usbip = find_usbip()) {
      detach_port(entry.relay->strand.get_inner_executor(), *usbip, entry.port);
    }
    usb_attach_log()->info("USB 拔掉：{} 的 {}（本机口 {}）", entry.peer, entry.busid,
                           entry.port.value_or(0));
    out.push_back(attached_json(entry));
  }
  return out;
}

}  // namespace tolva
