// Global commands written in the dispatcher's own terms: version, account, the mount list, the
// USB driver installation, Wake-on-LAN through this daemon, and unmount.
#include <iostream>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tolva/core/daemon_log.hpp"
#include "vq-net/text.hpp"
#include "vqs/commands.hpp"

namespace vqs {

namespace asio = boost::asio;

// ---- version
// ----------------------------------------------------------------------------------------

std::string format_daemon_version(const std::optional<nlohmann::json>& status) {
  if (!status) return "本机后台没连上\n";
  std::string version = json_str_or(*status, "app_version", "?");
  std::string rev = json_str_or(*status, "src_rev", "");
  if (!rev.empty()) version += "（" + rev + "）";
  return "本机后台 " + version + "\n";
}

Task<CmdResult> cmd_version(fs::path dir) {
  std::cout << "vqs " << tolva::version_text() << "\n";
  std::cout.flush();
  // The exchange runs as its own task so that the time limit never waits for it.
  struct Shared {
    std::optional<nlohmann::json> reply;
    bool done = false;
    std::unique_ptr<asio::steady_timer> timer;
  };
  auto shared = std::make_shared<Shared>();
  auto ex = co_await asio::this_coro::executor;
  shared->timer = std::make_unique<asio::steady_timer>(ex, std::chrono::seconds(3));
  asio::co_spawn(ex, status_exchange(dir),
                 [shared](std::exception_ptr e, Result<nlohmann::json> r) {
                   shared->done = true;
                   if (!e && r) shared->reply = std::move(*r);
                   shared->timer->cancel();
                 });
  co_await shared->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  std::cout << format_daemon_version(shared->reply);
  co_return 0;
}

// ---- account
// ------------------------------------------------------------------------------------------

namespace {

Result<std::string> read_trimmed_line() {
  std::string line;
  if (!std::getline(std::cin, line) && !std::cin.eof()) {
    return vq::Error::io(vq::IoKind::other, "读不了标准输入");
  }
  if (!vq::valid_utf8(line)) return Error::msg("stream did not contain valid UTF-8");
  return std::string(vq::trim_white(line));
}

std::string text_or_number(const nlohmann::json& v, std::string_view key) {
  const nlohmann::json* m = member(v, key);
  if (m == nullptr) return "";
  if (m->is_string()) return m->get<std::string>();
  if (m->is_number()) return compact(*m);
  return "";
}

}  // namespace

std::string format_devices(const nlohmann::json& devices) {
  std::string out;
  if (!devices.is_array()) return out;
  for (const auto& d : devices) {
    out += pad_right(text_or_number(d, "id"), 12) + " " + pad_right(json_shown(d, "name", ""), 24) +
           " " + json_shown(d, "os", "") + "\n";
  }
  return out;
}

Task<CmdResult> cmd_account(fs::path dir, Args args) {
  const std::string word = args[0];
  const bool json = json_flag(args);
  if (word == "login") {
    if (args.size() < 2) usage_exit();
    const std::string email = args[1];
    Result<nlohmann::json> sent = co_await account_exchange(dir, "send_code", email, "");
    if (!sent) co_return sent.error();
    if (json_true(*sent, "sent")) {
      std::cerr << "验证码发到 " << email << " 了，输进来：";
      std::cerr.flush();
      Result<std::string> code = read_trimmed_line();
      if (!code) co_return code.error();
      Result<nlohmann::json> login = co_await account_exchange(dir, "login", email, *code);
      if (!login) co_return login.error();
      if (auto tfa = json_str(*login, "tfa")) {
        if (*tfa == "totp") {
          std::cerr << "这个账号开了两步验证：输验证器 App 里的 6 位数：";
        } else {
          std::cerr << "这个账号开了两步验证：又往 " << json_str_or(*login, "email", email)
                    << " 发了一个验证码，输进来：";
        }
        std::cerr.flush();
        Result<std::string> second = read_trimmed_line();
        if (!second) co_return second.error();
        Result<nlohmann::json> done = co_await account_exchange(dir, "tfa", email, *second);
        if (!done) co_return done.error();
      }
    }
    std::cout << "登录了：" << email << "\n";
    co_return 0;
  }
  if (word == "logout") {
    Result<nlohmann::json> r = co_await account_exchange(dir, "logout", "", "");
    if (!r) co_return r.error();
    std::cout << "退出登录了\n";
    co_return 0;
  }
  if (word == "devices") {
    Result<nlohmann::json> r = co_await account_exchange(dir, "devices", "", "");
    if (!r) co_return r.error();
    const nlohmann::json* devices = member(*r, "devices");
    if (json) {
      std::cout << pretty(devices ? *devices : nlohmann::json()) << "\n";
    } else {
      std::cout << format_devices(devices ? *devices : nlohmann::json());
    }
    co_return 0;
  }
  // account
  Result<nlohmann::json> r = co_await account_exchange(dir, "status", "", "");
  if (!r) co_return r.error();
  if (json) {
    std::cout << pretty(*r) << "\n";
  } else if (json_true(*r, "logged_in")) {
    std::cout << json_str_or(*r, "email", "") << "\n";
  } else {
    std::cout << "没登录（vqs login <邮箱>）\n";
  }
  co_return 0;
}

// ---- mounts, USB driver
// -------------------------------------------------------------------------------

std::string format_mounts(const nlohmann::json& reply) {
  if (!reply.is_array() || reply.empty()) return "没有挂着的目录\n";
  std::string out;
  for (const auto& m : reply) {
    out += json_shown(m, "local", "") + "  ← " + json_shown(m, "peer", "") + " 的 " +
           json_shown(m, "path", "") + (json_true(m, "readonly") ? "（只读）" : "") + "\n";
  }
  return out;
}

Task<CmdResult> cmd_mounts(fs::path dir, bool json) {
  tolva::IpcReq request = tolva::ipc::Mounts{};
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  std::cout << (json ? pretty(*reply) + "\n" : format_mounts(*reply));
  co_return 0;
}

Task<CmdResult> cmd_usb_install(fs::path dir) {
  std::cerr << "装 USB/IP 工具 usbip、usbipd（第一次要下载、装，一两分钟）……\n";
  tolva::IpcReq request = tolva::ipc::UsbInstall{};
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  std::cout << escape_controls(reply->why.value_or("")) << "\n";
  co_return 0;
}

// ---- wake, umount
// -------------------------------------------------------------------------------------

Result<tolva::ipc::Wake> parse_wake_args(const Args& args) {
  if (args.size() < 2 || args[1].starts_with("--")) {
    return Error::msg("用法：vqs wake <ID 或 MAC> [--port 9]");
  }
  tolva::ipc::Wake wake;
  wake.peer = args[1];
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--port") continue;
    std::optional<std::uint64_t> port;
    if (i + 1 < args.size()) port = parse_unsigned_opt(args[i + 1], 65535);
    if (!port) return Error::msg("--port 后面要口");
    wake.port = static_cast<std::uint16_t>(*port);
    break;
  }
  return wake;
}

std::string format_wake(std::string_view target, const nlohmann::json& reply) {
  return "给 " + std::string(target) + " 发了魔术包：MAC " + join(json_texts(reply, "macs"), " ") +
         "，发到 " + join(json_texts(reply, "sent"), " ") + "\n";
}

Task<CmdResult> cmd_wake(fs::path dir, Args args) {
  Result<tolva::ipc::Wake> wake = parse_wake_args(args);
  if (!wake) co_return wake.error();
  std::string target = wake->peer;
  tolva::IpcReq request = std::move(*wake);
  Result<nlohmann::json> reply = co_await control_value(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!json_true(*reply, "ok")) co_return Error::msg(json_str_or(*reply, "why", "唤醒不了"));
  std::cout << format_wake(target, *reply);
  co_return 0;
}

Task<CmdResult> cmd_umount(fs::path dir, std::optional<std::string> path) {
  if (!path) co_return Error::msg("用法：vqs umount <本机目录>（vqs mount 列出来的）");
  Result<std::string> local = absolute_local_path(*path);
  if (!local) co_return local.error();
  tolva::IpcReq request = tolva::ipc::Umount{*local};
  Result<vq::msg::Resp> reply = co_await control_resp(dir, std::move(request));
  if (!reply) co_return reply.error();
  if (!reply->ok) co_return Error::msg(reply->why.value_or(""));
  co_return 0;
}

}  // namespace vqs
