// The services behind admitted peer requests, and the small ones served here directly.
#include "tolva/peer/services.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_accept.hpp"
#include "tolva/camera/share.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/desktop/desk_gui.hpp"
#include "tolva/desktop/desktop.hpp"
#include "tolva/files/beneath.hpp"
#include "tolva/files/files_io.hpp"
#include "tolva/files/files_list.hpp"
#include "tolva/files/files_recv.hpp"
#include "tolva/files/files_send.hpp"
#include "tolva/peer/agent_proxy.hpp"
#include "tolva/peer/fwd.hpp"
#include "tolva/peer/offers.hpp"
#include "tolva/peer/shell_cmd.hpp"
#include "tolva/peer/term_stream.hpp"
#include "tolva/relay/meet.hpp"
#include "tolva/run/daemon_context.hpp"
#include "tolva/run/data_guard.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/node.hpp"
#include "vq-net/node_wake.hpp"
#include "vq-net/peer_conn.hpp"
#include "vq-net/text.hpp"

extern char** environ;

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace req = vq::msg::req;
using namespace vq::aio::race_operators;
using vq::Error;
using vq::Result;
using vq::net::Stream;

namespace {

std::shared_ptr<spdlog::logger> services_log() { return target_logger("tolva::serve"); }

const std::string& peer_id(const PeerRequest& r) { return r.conn->peer().id; }

template <class R>
PeerService<R> refusing(std::string_view svc) {
  return [svc = std::string(svc)](PeerRequest& r, const R&) -> asio::awaitable<Result<void>> {
    co_return co_await refuse_in_service(r.stream, not_in_this_version(svc));
  };
}

// A hook left empty by whoever replaced it still refuses.
template <class R>
asio::awaitable<Result<void>> call(const PeerService<R>& service, std::string_view svc,
                                   PeerRequest& r, const R& request) {
  if (!service) co_return co_await refuse_in_service(r.stream, not_in_this_version(svc));
  co_return co_await service(r, request);
}

std::string meet_relay_refusal() {
  return fmt::format("{} 不是会议中继（tolva.json 的 meet_relay）", device_name());
}

// ---- spawn ----

std::int64_t unix_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<Result<void>> serve_desktop(PeerRequest& r, const req::Desktop& desktop) {
  services_log()->info(
      "[{}] 远程桌面{}", peer_id(r),
      desktop.layers >= 2 ? fmt::format("（分 {} 层）", desktop.layers) : std::string());
  co_return co_await spawn_desktop_session(r, desktop);
}

}  // namespace

PendingServices make_pending_services() {
  return PendingServices{
      serve_pty,
      serve_term,
      refusing<req::Clip>("clip"),
      refusing<req::Vpn>("vpn"),
      running_as_service() ? PeerService<req::Gui>(proxy_gui_op) : PeerService<req::Gui>(serve_gui),
      running_as_service() ? PeerService<req::Desktop>(proxy_desktop_session)
                           : PeerService<req::Desktop>(serve_desktop),
      refusing<req::Joy>("joy"),
      refusing<req::Audio>("audio"),
      refusing<req::Meet>("meet"),
      serve_serial,
      refusing<req::Usb>("usb"),
  };
}

std::string test_os_name() {
  const char* os = std::getenv("TOLVA_TEST_OS");
  if (os != nullptr && *os != '\0' && vq::valid_utf8(os)) return os;
  return kHostOs;
}

std::string ping_answer(std::string_view kind) {
  nlohmann::json j = {{"kind", kind}, {"os", test_os_name()}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// This user's directory that nobody else may write, not a link.
bool own_unwritable_dir(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
         (st.st_mode & 022) == 0;
}

Result<fs::path> made_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return os_error(errno).context(fmt::format("建目录 {}", path_text(dir)));
  }
  return dir;
}

}  // namespace

Result<fs::path> spawn_log_dir() {
  // The session's runtime directory is this user's alone: nobody takes a name in it first.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/' && own_unwritable_dir(runtime)) {
    const fs::path dir = fs::path(runtime) / "tolva";
    if (made_dir(dir) && own_unwritable_dir(dir)) return dir;
  }
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path dir = base / fmt::format("tolva-{}", ::getuid());
  if (Result<fs::path> made = made_dir(dir); !made) return made.error();
  if (own_unwritable_dir(dir)) return dir;
  // Someone else made the name first: a fresh directory of this user's, never theirs.
  std::string fresh = (base / fmt::format("tolva-{}-XXXXXX", ::getuid())).string();
  if (::mkdtemp(fresh.data()) == nullptr) {
    return os_error(errno).context(fmt::format("建目录 {}", path_text(fresh)));
  }
  services_log()->warn("{} 不是只有本用户能写的目录：日志放到 {}", path_text(dir),
                       path_text(fresh));
  return fs::path(fresh);
}

std::string command_program(std::string_view cmd) {
  constexpr std::string_view kBlank = " \t\n";
  constexpr std::string_view kEnds = " \t\n;|&<>()";
  std::size_t at = 0;
  for (;;) {
    const std::size_t start = cmd.find_first_not_of(kBlank, at);
    if (start == std::string_view::npos) return {};
    const std::size_t end = std::min(cmd.size(), cmd.find_first_of(kEnds, start));
    const std::string_view word = cmd.substr(start, std::max<std::size_t>(end - start, 1));
    // NAME=value before the program sets its environment, as secret as any argument.
    const std::size_t eq = word.find('=');
    const bool assignment =
        eq != std::string_view::npos && eq > 0 &&
        word.substr(0, eq).find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") ==
            std::string_view::npos;
    if (!assignment) return std::string(word);
    at = end;
  }
}

Result<Spawned> spawn_detached(const std::string& cmd) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return Error::msg("系统时钟早于 1970 年");
  const std::int64_t ms = unix_millis();
  Result<fs::path> dir = spawn_log_dir();
  if (!dir) return dir.error();
  // Exclusive and without following links: nobody can point the name somewhere else first.
  fs::path log_path;
  UniqueFd log_fd;
  for (int n = 0;; ++n) {
    log_path = *dir / (n == 0 ? fmt::format("vqs-spawn-{}.log", ms)
                              : fmt::format("vqs-spawn-{}-{}.log", ms, n));
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      log_fd = UniqueFd(fd);
      break;
    }
    if (errno != EEXIST || n >= 100) {
      return os_error(errno).context(fmt::format("建日志 {}", path_text(log_path)));
    }
  }
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return os_error(errno).context("打开 /dev/null");
  UniqueFd null_owned(null_fd);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, null_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, log_fd.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd.get(), 2);
  // A command left running must not hold the daemon's ports, sockets or log: a restart of the
  // daemon could not bind them again.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // A session of its own: the command outlives the stream and the daemon.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  posix_spawnattr_setsigdefault(&attr, &def);
  // umask 022 for what the command makes, whatever the daemon's own (the service runs under
  // 077); posix_spawn has no umask attribute, so a shell sets it first.
  std::string sh = "sh";
  std::string dash_c = "-c";
  std::string wrapper = "umask 022; exec sh -c \"$1\"";
  std::string name = "sh";
  std::string command = cmd;
  char* argv[] = {sh.data(), dash_c.data(), wrapper.data(), name.data(), command.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc).context("起 sh");
  // Never waited for by the request; a reaper thread keeps it from lingering as a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Spawned{static_cast<std::uint32_t>(pid), path_text(log_path)};
}

std::string spawn_answer(const Spawned& spawned) {
  nlohmann::json j = {{"log", spawned.log}, {"pid", spawned.pid}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<vq::msg::MacAddress> wake_macs(std::string_view target,
                                           const std::vector<std::string>& remembered) {
  if (auto mac = vq::msg::parse_mac(target)) return {*mac};
  std::vector<vq::msg::MacAddress> out;
  for (const std::string& text : remembered) {
    if (auto mac = vq::msg::parse_mac(text)) out.push_back(*mac);
  }
  return out;
}

std::string power_refusal(std::string_view device) {
  return fmt::format("{} 是电脑，没接电源键（按电源键是 ESP32 版的功能）", device);
}

asio::awaitable<Result<void>> serve_spawn(PeerRequest& r, const req::Spawn& spawn) {
  // Arguments may hold secrets (passwords, tokens): the whole line only at debug.
  services_log()->info("[{}] 后台跑：{}", peer_id(r), command_program(spawn.cmd));
  services_log()->debug("[{}] 后台跑的命令行：{}", peer_id(r), spawn.cmd);
  std::string cmd = spawn.cmd;
  auto job = [&cmd] { return spawn_detached(cmd); };
  Result<Spawned> spawned = co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
  if (!spawned) {
    co_return co_await write_resp(r.stream, false,
                                  fmt::format("起不来：{}", full_text(spawned.error())));
  }
  co_return co_await write_resp(r.stream, true, spawn_answer(*spawned));
}

asio::awaitable<Result<void>> serve_wake(PeerRequest& r, const req::Wake& wake) {
  const std::string target(vq::trim_white(wake.target));
  std::vector<std::string> remembered;
  if (r.node) {
    if (auto entry = r.node->memory().mac_entry(target)) remembered = entry->macs;
  }
  std::vector<vq::msg::MacAddress> macs = wake_macs(target, remembered);
  const std::string device = effective_name(*r.config);
  if (macs.empty()) {
    co_return co_await write_resp(
        r.stream, false,
        fmt::format("不知道 {} 的网卡 MAC：写 MAC（像 aa:bb:cc:dd:ee:ff），或者那台得先跟 {} "
                    "在同一个局域网里开着过",
                    target, device));
  }
  WakeSender sender = r.ctx.serving.wake_sender;
  auto job = [&macs, &sender]() -> Result<std::vector<std::string>> {
    if (sender) return sender(macs);
    return vq::net::send_wake_packets(macs, vq::net::wake_default_port, std::nullopt);
  };
  Result<std::vector<std::string>> sent =
      co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
  if (!sent) {
    co_return co_await write_resp(r.stream, false,
                                  fmt::format("发不了唤醒包：{}", sent.error().text()));
  }
  std::string texts;
  for (const auto& mac : macs) {
    if (!texts.empty()) texts += "、";
    texts += vq::msg::format_mac(mac);
  }
  services_log()->info("[{}] 叫本机发唤醒包：{}", peer_id(r), texts);
  co_return co_await write_resp(r.stream, true,
                                fmt::format("{} 往局域网发了唤醒包（{}）", device, texts));
}

asio::awaitable<Result<void>> serve_power(PeerRequest& r, const req::Power&) {
  co_return co_await write_resp(r.stream, false, power_refusal(effective_name(*r.config)));
}

std::string serial_refusal() { return "这个 Linux 版的 tolva 不转串口（没有串口服务）"; }

std::string serial_reply_text(std::string_view op) {
  if (op == "list" || op == "open") return serial_refusal();
  return fmt::format("串口不认识 {}（只有 list、open）", op);
}

asio::awaitable<Result<void>> serve_serial(PeerRequest& r, const req::Serial& serial) {
  co_return co_await refuse_in_service(r.stream, serial_reply_text(serial.op));
}

namespace {

// The end of a `get` once the transfer has run: the `error` record of a failed one, the log of
// one sent.
asio::awaitable<Result<void>> end_get(PeerRequest& r, const Result<SendTotals>& sent) {
  if (!sent) {
    vq::msg::FileMsg msg{vq::msg::file_msg::Error{full_text(sent.error())}};
    Result<void> ignored = co_await vq::msg::write_msg(r.stream, msg);
    static_cast<void>(ignored);
  } else {
    services_log()->info("[{}] 发完 {} 个文件 {} 字节（续传省了 {}）", peer_id(r), sent->files,
                         sent->bytes, sent->saved);
    if (!sent->skipped.empty()) {
      services_log()->info("[{}] 没发 {} 项（名字不是 UTF-8 或者不是普通文件），第一项：{}",
                           peer_id(r), sent->skipped.size(), sent->skipped.front());
    }
  }
  co_await finish_and_wait(r.stream, std::chrono::seconds(10));
  co_return Result<void>{};
}

// The refusal of a request that would reach the data directory, logged as it goes out.
asio::awaitable<Result<void>> refuse_data_dir(PeerRequest& r, const std::string& why) {
  services_log()->warn("[{}] {}", peer_id(r), why);
  co_return co_await refuse_in_service(r.stream, why);
}

asio::awaitable<Result<void>> serve_get(PeerRequest& r, const req::Get& get) {
  const fs::path path = expand_home(get.path);
  const DataGuard& guard = r.ctx.storage.data_dir;
  // Let in by an offer: served from what its check opened, never through the path again.
  if (r.offered) {
    UniqueFd item(::fcntl(r.offered->item.get(), F_DUPFD_CLOEXEC, 0));
    if (!item) {
      co_return co_await refuse_in_service(
          r.stream, fmt::format("{}：{}", path_text(path), full_text(os_error(errno))));
    }
    std::optional<std::string> refused = co_await run_blocking(
        peer_blocking_pool(r.ctx), [&] { return data_dir_refused_fd(guard, path, item.get()); });
    if (refused) co_return co_await refuse_data_dir(r, *refused);
    services_log()->info("[{}] 拿走 {}", peer_id(r), path_text(path));
    if (Result<void> ack = co_await write_resp(r.stream, true, std::nullopt); !ack) co_return ack;
    SendOptions options{data_dir_left_out(guard), {}};
    Result<SendTotals> sent = co_await send_opened(r.stream, path, std::move(item),
                                                   peer_blocking_pool(r.ctx), std::move(options));
    co_return co_await end_get(r, sent);
  }
  std::optional<std::string> refused = co_await run_blocking(
      peer_blocking_pool(r.ctx), [&] { return data_dir_refused(guard, path, false); });
  if (refused) co_return co_await refuse_data_dir(r, *refused);
  auto job = [&path] { return file_meta(path, false); };
  Result<FileMeta> meta = co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
  if (!meta) {
    co_return co_await refuse_in_service(
        r.stream, fmt::format("{}：{}", path_text(path), full_text(meta.error())));
  }
  services_log()->info("[{}] 拿走 {}", peer_id(r), path_text(path));
  if (Result<void> ack = co_await write_resp(r.stream, true, std::nullopt); !ack) co_return ack;
  SendOptions options{data_dir_left_out(guard), {}};
  Result<SendTotals> sent =
      co_await send_files(r.stream, path, peer_blocking_pool(r.ctx), std::move(options));
  co_return co_await end_get(r, sent);
}

// This transfer as the receivers know it: the same file from the same peer may take its place
// once that peer has come back on another connection, since this one can bring nothing more.
ReceiveOwner receive_owner(PeerRequest& r) {
  if (!r.conn || !r.node) return {};
  const std::string id = r.conn->peer().id;
  auto gone = [node = std::weak_ptr(r.node), conn = std::weak_ptr(r.conn), id] {
    const std::shared_ptr<vq::net::Node> n = node.lock();
    const std::shared_ptr<vq::net::PeerConn> c = conn.lock();
    return n && c && n->conn_of(id) != c;
  };
  auto stop = [&stream = r.stream] { stream.stop_sending(kAbandonedBody); };
  return ReceiveOwner{r.ctx.storage.receive_locks, ReceiveLocks::Writer{id, gone, stop}};
}

ReceiveOptions receive_options(PeerRequest& r) {
  ReceiveOptions options;
  options.owner = receive_owner(r);
  options.may_write = data_dir_write_check(r.ctx.storage.data_dir);
  return options;
}

asio::awaitable<Result<void>> serve_put(PeerRequest& r, const req::Put& put) {
  const fs::path path = expand_home(put.path);
  std::optional<std::string> refused = co_await run_blocking(peer_blocking_pool(r.ctx), [&] {
    return data_dir_refused(r.ctx.storage.data_dir, path, true);
  });
  if (refused) co_return co_await refuse_data_dir(r, *refused);
  services_log()->info("[{}] 放到 {}", peer_id(r), path_text(path));
  if (Result<void> ack = co_await write_resp(r.stream, true, std::nullopt); !ack) co_return ack;
  Result<ReceiveTotals> got =
      co_await receive_files(r.stream, path, peer_blocking_pool(r.ctx), {}, receive_options(r));
  vq::msg::FileMsg msg = got ? vq::msg::FileMsg{vq::msg::file_msg::End{got->files, got->bytes}}
                             : vq::msg::FileMsg{vq::msg::file_msg::Error{full_text(got.error())}};
  if (Result<void> w = co_await vq::msg::write_msg(r.stream, msg); !w) co_return w;
  co_await finish_and_wait(r.stream, std::chrono::seconds(10));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_list(PeerRequest& r, const req::List& list) {
  const fs::path path = normalize_path(expand_home(list.path));
  std::optional<std::string> refused = co_await run_blocking(peer_blocking_pool(r.ctx), [&] {
    const DataGuard& guard = r.ctx.storage.data_dir;
    return r.offered ? data_dir_refused_fd(guard, path, r.offered->item.get())
                     : data_dir_refused(guard, path, true);
  });
  if (refused) co_return co_await refuse_data_dir(r, *refused);
  // Let in by an offer: what its check opened, following a final link only inside the offer.
  auto job = [&path, &r] {
    return r.offered ? file_meta_at(r.offered->item.get(), "", false) : file_meta(path, true);
  };
  Result<FileMeta> meta = co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
  if (!meta) {
    co_return co_await refuse_in_service(
        r.stream, fmt::format("{}：{}", path_text(path), full_text(meta.error())));
  }
  if (meta->kind != FileKind::dir) {
    co_return co_await refuse_in_service(r.stream, fmt::format("{} 不是目录", path_text(path)));
  }
  if (Result<void> ack = co_await write_resp(r.stream, true, std::nullopt); !ack) co_return ack;
  // Two statements, not one conditional expression of two co_awaits: GCC destroys its result
  // twice.
  Result<void> listed;
  if (r.offered) {
    listed = co_await list_beneath(r.stream, path, *r.offered, peer_blocking_pool(r.ctx));
  } else {
    listed = co_await list_dir(r.stream, path, peer_blocking_pool(r.ctx));
  }
  if (!listed) co_return listed;
  co_await finish_and_wait(r.stream, std::chrono::seconds(10));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> serve_rm(PeerRequest& r, const req::Rm& rm) {
  const fs::path path = expand_home(rm.path);
  std::optional<std::string> refused = co_await run_blocking(peer_blocking_pool(r.ctx), [&] {
    return data_dir_refused_removal(r.ctx.storage.data_dir, path);
  });
  if (refused) {
    services_log()->warn("[{}] {}", peer_id(r), *refused);
    Result<void> written = co_await write_resp(r.stream, false, std::move(refused));
    if (written) r.stream.finish();
    co_return written;
  }
  auto job = [&path] { return remove_path(path); };
  Result<void> removed = co_await run_blocking(peer_blocking_pool(r.ctx), std::move(job));
  std::optional<std::string> why;
  if (!removed) {
    why = full_text(removed.error());
    services_log()->warn("[{}] 删不了 {}：{}", peer_id(r), path_text(path), *why);
  } else {
    services_log()->info("[{}] 删了 {}", peer_id(r), path_text(path));
  }
  Result<void> written = co_await write_resp(r.stream, removed.has_value(), std::move(why));
  if (written) r.stream.finish();
  co_return written;
}

asio::awaitable<Result<void>> serve_ping(PeerRequest& r) {
  Result<void> written =
      co_await write_resp(r.stream, true, ping_answer(r.ctx.serving.device_kind));
  if (written) r.stream.finish();
  co_return written;
}

}  // namespace

namespace {

// One overload per request type, so a request type added to vq::msg::Req without one here does
// not compile.
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Shell& shell) {
  services_log()->info("[{}] shell：{}", peer_id(r), command_program(shell.cmd));
  services_log()->debug("[{}] shell 的命令行：{}", peer_id(r), shell.cmd);
  co_return co_await serve_shell(r.stream, shell.cmd);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Pty& pty) {
  co_return co_await call(r.ctx.serving.services->pty, "pty", r, pty);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Term& term) {
  co_return co_await call(r.ctx.serving.services->term, "term", r, term);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Fwd& fwd) {
  // The forward owns the stream from here on.
  co_return co_await serve_fwd(std::move(r.stream), fwd.host, fwd.port);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Get& get) {
  co_return co_await serve_get(r, get);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Put& put) {
  co_return co_await serve_put(r, put);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Clip& clip) {
  co_return co_await call(r.ctx.serving.services->clip, "clip", r, clip);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Vpn& vpn) {
  co_return co_await call(r.ctx.serving.services->vpn, "vpn", r, vpn);
}
// fs: the dispatch hands it over before admission.
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Fs&) {
  co_return co_await refuse_in_service(r.stream, not_in_this_version("fs"));
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Gui& gui) {
  co_return co_await call(r.ctx.serving.services->gui, "gui", r, gui);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Spawn& spawn) {
  co_return co_await serve_spawn(r, spawn);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Desktop& desktop) {
  if (desktop.display.starts_with("relay:") && !r.config->meet_relay) {
    co_return co_await refuse_in_service(r.stream, meet_relay_refusal());
  }
  if (desktop.display.size() > 5 && desktop.display.starts_with("relay:")) {
    co_return co_await serve_relay_watch_peer(r, desktop);
  }
  if (desktop.display.starts_with("camera")) {
    co_return co_await serve_camera(r.stream, peer_id(r), desktop, peer_blocking_pool(r.ctx),
                                    r.ctx.media.app_sources, r.ctx.peers.auth.get());
  }
  co_return co_await call(r.ctx.serving.services->desktop, "desktop", r, desktop);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Link&) {
  co_return co_await refuse_in_service(r.stream, fmt::format("{} 不是车云链路网关", device_name()));
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Joy& joy) {
  const Config& cfg = *r.config;
  const bool has_target = cfg.joy || (cfg.link && cfg.link->joy);
  if (!has_target) {
    co_return co_await refuse_in_service(
        r.stream, fmt::format("{} 没配遥控（tolva.json 的 joy）", device_name()));
  }
  co_return co_await call(r.ctx.serving.services->joy, "joy", r, joy);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Audio& audio) {
  co_return co_await call(r.ctx.serving.services->audio, "audio", r, audio);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Present& present) {
  co_return co_await serve_present_request(r.ctx.peers.auth.get(), r.stream, peer_id(r),
                                           r.conn->peer().name, present, effective_name(*r.config));
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Meet& meet) {
  if (!r.config->meet_relay) co_return co_await refuse_in_service(r.stream, meet_relay_refusal());
  co_return co_await call(r.ctx.serving.services->meet, "meet", r, meet);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Ping&) {
  co_return co_await serve_ping(r);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::List& list) {
  co_return co_await serve_list(r, list);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Rm& rm) {
  co_return co_await serve_rm(r, rm);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Auth&) {
  co_return co_await authenticate_incoming(r.ctx.peers.auth, r.stream, r.conn,
                                           r.node ? &r.node->unadmitted() : nullptr);
}
// web: answered by the dispatch.
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Web&) {
  co_return co_await refuse_in_service(r.stream, not_in_this_version("web"));
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Serial& serial) {
  co_return co_await call(r.ctx.serving.services->serial, "serial", r, serial);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Usb& usb) {
  co_return co_await call(r.ctx.serving.services->usb, "usb", r, usb);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Wake& wake) {
  co_return co_await serve_wake(r, wake);
}
asio::awaitable<Result<void>> serve_one(PeerRequest& r, const req::Power& power) {
  co_return co_await serve_power(r, power);
}

}  // namespace

asio::awaitable<Result<void>> serve_admitted(PeerRequest& r, const vq::msg::Req& request) {
  co_return co_await std::visit([&r](const auto& body) { return serve_one(r, body); },
                                static_cast<const vq::msg::Req::variant&>(request));
}

}  // namespace tolva
