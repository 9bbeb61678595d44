// The control-pipe client of vqs: connections, reply checks and the shared exchanges.
#include "vqs/control.hpp"

#include <spawn.h>

#include <cerrno>
#include <iostream>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/share.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record_json.hpp"

extern char** environ;

namespace vqs {

namespace asio = boost::asio;

namespace {

Connector& connector_slot() {
  static Connector slot;
  return slot;
}

}  // namespace

void set_connector(Connector connector) { connector_slot() = std::move(connector); }

Task<Result<CtlStream>> local_connect(fs::path dir) {
  // The control pipe's own failure already names the socket.
  if (!connector_slot()) co_return co_await tolva::connect_control_pipe(dir);
  Result<CtlStream> conn = co_await connector_slot()(dir);
  if (conn) co_return conn;
  std::string sock = (dir / "tolva.sock").string();
  co_return conn.error().context("连不上本机的 tolva（" + sock + "）：后台没起来？");
}

Result<nlohmann::json> check_reply_value(const std::optional<nlohmann::json>& reply) {
  if (!reply) return Error::msg("tolva 没回");
  if (json_true(*reply, "ipc_refused")) {
    return Error::msg(json_str_or(*reply, "why", "本机的 tolva 系统服务不让这个用户用"));
  }
  return *reply;
}

Result<vq::msg::Resp> check_reply(const std::optional<nlohmann::json>& reply) {
  Result<nlohmann::json> value = check_reply_value(reply);
  if (!value) return value.error();
  // The record reader words the decoding failure as every other reader of replies does.
  return vq::rec::from_json<vq::msg::Resp>(compact(*value));
}

namespace {

// Completes only when the daemon leaves the request unread for `limit`; the stream is then cut
// off, which ends the read beside it.
Task<void> cut_off_untaken(CtlStream& stream, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::optional<std::size_t> unread = stream.unread_sent();
    const bool taken = !unread || *unread == 0;
    if (!taken && std::chrono::steady_clock::now() >= deadline) {
      stream.reset(0);
      co_return;
    }
    if (taken) {
      timer.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
      timer.expires_after(std::chrono::milliseconds(100));
    }
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

}  // namespace

Task<Result<std::optional<nlohmann::json>>> exchange_on(CtlStream& stream, tolva::IpcReq request,
                                                        std::size_t max,
                                                        std::chrono::milliseconds untaken) {
  using namespace vq::aio::race_operators;
  Result<void> written = co_await vq::msg::write_msg(stream, request);
  if (!written) co_return written.error();
  std::variant<Result<std::optional<nlohmann::json>>, std::monostate> read = co_await (
      vq::msg::read_msg_max<nlohmann::json>(stream, max) || cut_off_untaken(stream, untaken));
  if (read.index() == 0) co_return std::get<0>(std::move(read));
  co_return Error::io(
      vq::IoKind::timed_out,
      fmt::format("本机的 tolva {} 秒都没接这个请求（后台卡住了，或者本机命令口忙"
                  "不过来）",
                  std::chrono::duration_cast<std::chrono::seconds>(untaken).count()));
}

Task<Result<nlohmann::json>> control_value(fs::path dir, tolva::IpcReq request) {
  Result<CtlStream> conn = co_await local_connect(dir);
  if (!conn) co_return conn.error();
  Result<std::optional<nlohmann::json>> reply = co_await exchange_on(*conn, std::move(request));
  if (!reply) co_return reply.error();
  co_return check_reply_value(*reply);
}

Task<Result<vq::msg::Resp>> control_resp(fs::path dir, tolva::IpcReq request) {
  Result<CtlStream> conn = co_await local_connect(dir);
  if (!conn) co_return conn.error();
  Result<std::optional<nlohmann::json>> reply = co_await exchange_on(*conn, std::move(request));
  if (!reply) co_return reply.error();
  co_return check_reply(*reply);
}

Task<Result<nlohmann::json>> status_exchange(fs::path dir) {
  tolva::IpcReq request = tolva::ipc::Status{};
  co_return co_await control_value(std::move(dir), std::move(request));
}

namespace {

Result<nlohmann::json> ok_or_why(Result<nlohmann::json> reply) {
  if (!reply) return reply.error();
  if (json_true(*reply, "ok")) return reply;
  return Error::msg(json_str_or(*reply, "why", "不行"));
}

}  // namespace

Task<Result<nlohmann::json>> settings_exchange(fs::path dir, std::optional<nlohmann::json> set) {
  tolva::ipc::Settings settings;
  settings.set = std::move(set);
  tolva::IpcReq request = std::move(settings);
  co_return ok_or_why(co_await control_value(std::move(dir), std::move(request)));
}

Task<Result<nlohmann::json>> account_exchange(fs::path dir, std::string act, std::string email,
                                              std::string code) {
  tolva::ipc::Account account;
  account.act = std::move(act);
  account.email = std::move(email);
  account.code = std::move(code);
  tolva::IpcReq request = std::move(account);
  co_return ok_or_why(co_await control_value(std::move(dir), std::move(request)));
}

Task<Result<void>> auth_request(fs::path dir, std::string peer, std::string password) {
  tolva::ipc::Auth auth;
  auth.peer = peer;
  auth.password = std::move(password);
  tolva::IpcReq request = std::move(auth);
  Result<nlohmann::json> reply = co_await control_value(std::move(dir), std::move(request));
  if (!reply) co_return reply.error();
  if (json_true(*reply, "ok")) co_return Result<void>{};
  std::string why = json_str_or(*reply, "why", "");
  if (json_true(*reply, "offline")) co_return Error::msg(why + "（密码还没交给对方）");
  co_return Error::msg(peer + " 不认这个密码：" + why);
}

Task<Result<PeerStream>> open_via_daemon(fs::path dir, std::string peer, vq::msg::Req request) {
  Result<CtlStream> conn = co_await local_connect(dir);
  if (!conn) co_return conn.error();
  tolva::ipc::Open open;
  open.peer = std::move(peer);
  open.req = std::move(request);
  tolva::IpcReq wrapped = std::move(open);
  Result<std::optional<nlohmann::json>> reply = co_await exchange_on(*conn, std::move(wrapped));
  if (!reply) co_return reply.error();
  Result<vq::msg::Resp> resp = check_reply(*reply);
  if (!resp) co_return resp.error();
  if (!resp->ok) co_return Error::msg(resp->why.value_or(""));
  co_return PeerStream{resp->why.value_or(""), std::move(*conn)};
}

void open_in_browser(const std::string& url) {
  std::string program = "xdg-open";
  std::vector<char*> argv{program.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  // The browser outlives us: it gets nothing of ours but the standard descriptors.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::string why =
        vq::msg::io_error(boost::system::error_code(rc, boost::system::system_category()))
            .message();
    std::cerr << "开不了浏览器（" << why << "），手动打开上面的网址\n";
  }
}

}  // namespace vqs
