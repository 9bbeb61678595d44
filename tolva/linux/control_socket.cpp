// The control endpoint on Linux: a Unix stream socket in the data directory, its listener
// and the client's connection to it.
#include "tolva/linux/control_socket.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tolva/core/accept_pause.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/ipc.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/core/service.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using boost::system::error_code;
using local_socket = asio::local::stream_protocol::socket;
using vq::Error;
using vq::Result;

namespace {

class SocketEnd final : public CtlStream::Impl {
 public:
  explicit SocketEnd(local_socket socket) : socket_(std::move(socket)) {}

  asio::any_io_executor executor() const override {
    return const_cast<local_socket&>(socket_).get_executor();
  }
  void read(asio::mutable_buffer buffer, CtlStream::IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write(asio::const_buffer buffer, CtlStream::IoHandler handler) override {
    socket_.async_write_some(buffer, std::move(handler));
  }
  void shutdown_send() override {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  }
  void reset() override {
    error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  }
  std::optional<PeerCred> peer_cred() const override {
    return socket_peer_cred(const_cast<local_socket&>(socket_).native_handle());
  }
  std::optional<std::size_t> unread_sent() const override {
    int queued = 0;
    if (::ioctl(const_cast<local_socket&>(socket_).native_handle(), SIOCOUTQ, &queued) != 0) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(std::max(queued, 0));
  }

 private:
  local_socket socket_;
};

constexpr int kControlSocketSendBuffer = 4 << 20;

Error sys_error(const error_code& ec) { return vq::msg::io_error(ec); }

asio::awaitable<void> refuse_pipe_client(local_socket socket, std::string why) {
  CtlStream stream(std::make_unique<SocketEnd>(std::move(socket)));
  (void)co_await vq::msg::write_msg_body(stream, failure(std::move(why)).dump());
}

std::string opt_text(std::optional<long> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The main process of the running service; none when it is not running.
std::optional<long> service_process_id() {
  const ServiceStatus status = service_running_pid();
  if (!status.running) return std::nullopt;
  return status.pid;
}

Result<void> pipe_server_is_service(int fd) {
  std::optional<long> server;
  if (std::optional<PeerCred> cred = socket_peer_cred(fd)) server = cred->pid;
  const std::optional<long> service = service_process_id();
  if (server && service && *server == *service) return {};
  return Error::io(vq::IoKind::permission_denied,
                   fmt::format("本机命令管道 {} 不是 tolva 服务开的（对面进程 {}，服务进程 {}）",
                               "tolva-service", opt_text(server), opt_text(service)));
}

}  // namespace

// The process's groups as /proc lists them, plus its primary group.
Result<std::vector<unsigned>> process_groups(const PeerCred& cred) {
  std::ifstream in(fmt::format("/proc/{}/status", cred.pid));
  if (!in) return Error::io(vq::IoKind::not_found, std::strerror(ENOENT));
  std::vector<unsigned> groups{cred.gid};
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream list(line.substr(7));
    unsigned g = 0;
    while (list >> g) groups.push_back(g);
  }
  return groups;
}

std::optional<PeerCred> socket_peer_cred(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

CtlStream socket_stream(local_socket socket) {
  // A relayed transfer moves through here: with the default 208 KiB each end wakes the other
  // for every fifth of a megabyte. The system's own ceiling still holds.
  const int sndbuf = kControlSocketSendBuffer;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  return CtlStream(std::make_unique<SocketEnd>(std::move(socket)));
}

Result<std::vector<unsigned>> socket_peer_groups(int fd, const PeerCred& cred) {
  std::vector<gid_t> list(64);
  for (;;) {
    socklen_t len = static_cast<socklen_t>(list.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, list.data(), &len) == 0) {
      list.resize(len / sizeof(gid_t));
      break;
    }
    // ERANGE gives the length needed.
    if (errno != ERANGE || len <= list.size() * sizeof(gid_t)) {
      const int err = errno;
      return Error::os(err, std::strerror(err));
    }
    list.resize(len / sizeof(gid_t));
  }
  std::vector<unsigned> groups{cred.gid};
  groups.insert(groups.end(), list.begin(), list.end());
  return groups;
}

std::optional<std::string> check_pipe_client_groups(const PeerCred& cred,
                                                    const Result<std::vector<unsigned>>& groups) {
  if (cred.uid == 0) return std::nullopt;
  if (!groups) {
    return fmt::format("看不了进程 {} 是谁开的：{}", cred.pid, groups.error().text());
  }
  // adm is Debian's group of log readers, not of administrators.
  for (const char* name : {"sudo", "wheel"}) {
    const group* g = getgrnam(name);
    if (g == nullptr) continue;
    for (unsigned id : *groups) {
      if (id == g->gr_gid) return std::nullopt;
    }
  }
  return fmt::format(
      "进程 {} 不是本机管理员组的用户开的：tolva 系统服务只让管理员用（普通用户能借它把别的设备"
      "加进授权名单）",
      cred.pid);
}

std::optional<std::string> check_user_client(const PeerCred& cred, unsigned own_uid) {
  if (cred.uid == own_uid) return std::nullopt;
  return fmt::format("进程 {}（用户 {}）不是跑 tolva 的用户开的：本机命令口只让同一个用户用",
                     cred.pid, cred.uid);
}

std::optional<std::string> check_control_client(int fd) {
  std::optional<PeerCred> cred = socket_peer_cred(fd);
  if (!cred) return "拿不到连进来的进程号";
  if (!running_as_service()) return check_user_client(*cred, ::geteuid());
  // The groups the client had when it connected, not what /proc shows under its number now.
  return check_pipe_client_groups(*cred, socket_peer_groups(fd, *cred));
}

class ControlPipeListener {
 public:
  ControlPipeListener(std::string name, asio::local::stream_protocol::acceptor acceptor,
                      const fs::path& path)
      : name(std::move(name)),
        acceptor(std::move(acceptor)),
        pause(fmt::format("本机命令口 {}", path.string())) {}
  std::string name;
  asio::local::stream_protocol::acceptor acceptor;
  AcceptPause pause;
};

const std::string& listener_name(const ControlPipeListener& listener) { return listener.name; }

Result<std::shared_ptr<ControlPipeListener>> open_control_pipe(const asio::any_io_executor& ex,
                                                               const fs::path& dir) {
  const fs::path path = control_socket_path(dir);
  const asio::local::stream_protocol::endpoint endpoint(path.native());
  std::error_code exists_ec;
  if (fs::symlink_status(path, exists_ec).type() != fs::file_type::not_found) {
    // Someone answering means another daemon owns this directory; silence means a stale file.
    local_socket probe(ex);
    error_code ec;
    probe.connect(endpoint, ec);
    if (!ec || ec == asio::error::try_again || ec == asio::error::would_block) {
      return sys_error(asio::error::address_in_use);
    }
    fs::remove(path, exists_ec);
  }
  asio::local::stream_protocol::acceptor acceptor(ex);
  error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) {
    // The file is born owner-only; the service opens it up below, once it is its own.
    const mode_t old_mask = ::umask(077);
    acceptor.bind(endpoint, ec);
    ::umask(old_mask);
  }
  if (ec) return sys_error(ec);
  const mode_t mode = running_as_service() ? 0666 : 0600;
  if (::chmod(path.c_str(), mode) != 0) {
    const error_code chmod_ec(errno, boost::system::system_category());
    fs::remove(path, exists_ec);
    return sys_error(chmod_ec);
  }
  acceptor.listen(256, ec);
  if (ec) return sys_error(ec);
  return std::make_shared<ControlPipeListener>(control_pipe_name(dir), std::move(acceptor), path);
}

asio::awaitable<Result<CtlStream>> accept_pipe_client(ControlPipeListener& listener) {
  for (;;) {
    auto [ec, socket] =
        co_await listener.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      if (co_await listener.pause.wait_out(ec)) continue;
      co_return sys_error(ec);
    }
    listener.pause.accepted();
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    std::optional<std::string> refusal = check_control_client(socket.native_handle());
    if (!refusal) co_return socket_stream(std::move(socket));
    target_logger("tolva::daemon")->warn("本机命令口：{}", *refusal);
    asio::co_spawn(listener.acceptor.get_executor(),
                   refuse_pipe_client(std::move(socket), std::move(*refusal)),
                   vq::aio::LogFailure("拒绝本机连接", target_logger("tolva::daemon")));
  }
}

asio::awaitable<Result<CtlStream>> dial_control_pipe(const fs::path& dir) {
  auto ex = co_await asio::this_coro::executor;
  const asio::local::stream_protocol::endpoint endpoint(control_socket_path(dir).native());
  const bool service = is_service_dir(dir);
  for (int attempt = 0; attempt < 50; ++attempt) {
    asio::local::stream_protocol::socket socket(ex);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      if (service) {
        if (Result<void> ok = pipe_server_is_service(socket.native_handle()); !ok) {
          co_return ok.error();
        }
      }
      co_return socket_stream(std::move(socket));
    }
    // A full listen backlog is the busy pipe.
    if (ec != asio::error::try_again && ec != asio::error::would_block) {
      co_return vq::msg::io_error(ec);
    }
    asio::steady_timer pause(ex, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return Error::io(vq::IoKind::timed_out, "本机命令管道一直忙");
}

}  // namespace tolva
