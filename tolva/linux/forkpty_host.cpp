// Remote-terminal shells on a pseudo-terminal from forkpty: the output reader on the caller's I/O
// thread, the wait thread, resize, hang-up and kill of the shell's process group.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/linux/pty.hpp"

extern char** environ;

namespace tolva {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> forkpty_host_log() { return target_logger("tolva::conpty"); }

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Keeps a descriptor off 0–2, which the child's login_tty takes for the terminal.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

class ForkPty final : public PtyControl {
 public:
  ForkPty(pid_t pid, int master, int wake) : pid_(pid), master_(master), wake_(wake) {}
  ForkPty(const ForkPty&) = delete;
  ForkPty& operator=(const ForkPty&) = delete;

  // The wait thread holds a reference until the shell has exited, so the shell is a zombie
  // here unless that thread never started; it is reaped only now, so its pid and process group
  // stay ours for every signal sent before.
  ~ForkPty() override {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    close_fd(master_);
    close_fd(wake_);
  }

  vq::Result<void> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard input(input_mu_);
    int fd = -1;
    {
      std::lock_guard lock(fd_mu_);
      if (master_ < 0 || closing_) return closed_error();
      fd = ::fcntl(master_, F_DUPFD_CLOEXEC, 3);
    }
    if (fd < 0) return vq::Error::os(errno, "写终端");
    struct Owned {
      int fd;
      ~Owned() { ::close(fd); }
    } owned{fd};
    while (!bytes.empty()) {
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return vq::Error::io(vq::IoKind::other, "failed to write whole buffer");
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return vq::Error::os(errno, "写终端");
      // Full: wait for room, or for the close that would otherwise leave this write stuck.
      pollfd fds[2] = {{fd, POLLOUT, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return vq::Error::os(errno, "写终端");
      if ((fds[1].revents & POLLIN) != 0) return closed_error();
    }
    return {};
  }

  vq::Result<std::size_t> write_now(std::span<const std::uint8_t> bytes) override {
    // A blocking write under way holds the input lock: the caller queues behind it instead.
    std::unique_lock input(input_mu_, std::try_to_lock);
    if (!input.owns_lock()) return std::size_t{0};
    // The descriptor is non-blocking and stays open while fd_mu_ is held.
    std::lock_guard lock(fd_mu_);
    if (master_ < 0 || closing_) return closed_error();
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return vq::Error::os(errno, "写终端");
      break;
    }
    return done;
  }

  void resize(std::uint16_t cols, std::uint16_t rows) override {
    winsize ws{};
    ws.ws_col = pty_clamp(cols);
    ws.ws_row = pty_clamp(rows);
    std::lock_guard lock(fd_mu_);
    if (master_ >= 0 && !closing_) ::ioctl(master_, TIOCSWINSZ, &ws);
  }

  void close() override {
    {
      std::lock_guard lock(fd_mu_);
      if (closing_) return;
      closing_ = true;
    }
    ::kill(-pid_, SIGHUP);
    const std::uint64_t one = 1;
    // The reader reads what is pending and then closes the terminal.
    ssize_t w = ::write(wake_, &one, sizeof one);
    static_cast<void>(w);
  }

  void kill() override {
    killed_ = true;
    ::kill(-pid_, SIGKILL);
    close();
  }

  // On the I/O thread, without a thread hop between the terminal and the session: the only
  // closer of the terminal. Reads one chunk per wake, so the session's turn comes in between.
  static asio::awaitable<void> read_output(std::shared_ptr<ForkPty> self,
                                           vq::aio::Sender<PtyChunk> tx) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    // Copies of the descriptors for the waits: the terminal itself is closed under fd_mu_.
    auto ready = std::make_shared<asio::posix::stream_descriptor>(
        ex, ::fcntl(self->master_, F_DUPFD_CLOEXEC, 3));
    auto wake = std::make_shared<asio::posix::stream_descriptor>(
        ex, ::fcntl(self->wake_, F_DUPFD_CLOEXEC, 3));
    auto woken = std::make_shared<bool>(false);
    // One wait on the close for the whole run, beside the terminal's own: a pair raced at every
    // wake costs two registrations and a coroutine per chunk of output.
    wake->async_wait(asio::posix::descriptor_base::wait_read,
                     [wake, woken, weak = std::weak_ptr(ready)](boost::system::error_code ec) {
                       if (ec) return;
                       *woken = true;
                       if (auto r = weak.lock()) r->cancel();
                     });
    std::vector<std::uint8_t> buf(16384);
    // Across co_await: one name each at this level (GCC 12 mixes up same-named sibling locals).
    PtyChunk chunk;
    bool placed = false;
    std::tuple<boost::system::error_code> waited;
    for (;;) {
      if (!*woken) {
        waited = co_await ready->async_wait(asio::posix::descriptor_base::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
        // Cancelled by the close: what is pending is still read.
        if (std::get<0>(waited) && !*woken) break;
      }
      ssize_t n = ::read(self->master_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (*woken) break;  // nothing pending any more
        continue;
      }
      if (n <= 0) break;  // EIO: every holder of the other side is gone
      if (!tx) continue;  // nobody listens: keep reading so the shell never blocks on output
      chunk.assign(buf.begin(), buf.begin() + n);
      // A full channel stalls the shell: while this waits, the terminal stays unread.
      placed = co_await tx.send(std::move(chunk));
      if (!placed) tx.reset();
    }
    tx.reset();
    wake->cancel();  // its handler holds it
    std::lock_guard lock(self->fd_mu_);
    close_fd(self->master_);
    self->master_ = -1;
  }

  // Thread conpty-wait: the exit without reaping.
  std::int32_t wait_exit() const {
    siginfo_t info{};
    for (;;) {
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
      if (errno != EINTR) return -1;
    }
    if (info.si_code == CLD_EXITED) return info.si_status;
    if (info.si_status == SIGKILL && killed_) return 1;
    return 128 + info.si_status;
  }

 private:
  static vq::Error closed_error() { return vq::Error::os(EIO, "终端已经关了"); }

  const pid_t pid_;
  std::mutex fd_mu_;  // the terminal's descriptor: closed by the reader, used by resize
  int master_;
  bool closing_ = false;
  const int wake_;       // eventfd: readable once close was asked for
  std::mutex input_mu_;  // whole writes, one at a time
  std::atomic<bool> killed_{false};
};

struct Exec {
  std::string path;
  std::string arg0;  // "-" and the name: a login shell
};

}  // namespace

std::vector<std::string> pty_shell_candidates() {
  std::vector<std::string> out;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && *found->pw_shell != '\0') {
    out.emplace_back(found->pw_shell);
  }
  if (out.empty() || out.front() != "/bin/sh") out.emplace_back("/bin/sh");
  return out;
}

vq::Result<PtySpawn> forkpty_spawn(const PtyStart& start) {
  // Everything the child needs is built before the fork: after it only async-signal-safe calls.
  std::vector<Exec> execs;
  for (const std::string& path : start.candidates) {
    std::string name = std::filesystem::path(path).filename().string();
    execs.push_back(Exec{path, "-" + name});
  }
  if (execs.empty()) return vq::Error::msg("没有可起的 shell");
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "TERM=", 5) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("TERM=" + start.term);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::array<char*, 2>> argvs;
  for (Exec& e : execs) argvs.push_back({e.arg0.data(), nullptr});
  const std::string dir = start.dir ? start.dir->string() : std::string();
  const bool has_dir = start.dir.has_value();

  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return vq::Error::os(errno, "建管道");
  errpipe[0] = above_stdio(errpipe[0]);
  errpipe[1] = above_stdio(errpipe[1]);
  const int errw = errpipe[1];
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0 || errpipe[0] < 0 || errw < 0) {
    const int err = errno;
    close_fd(errpipe[0]);
    close_fd(errw);
    close_fd(wake);
    return vq::Error::os(err, "建管道");
  }

  winsize ws{};
  ws.ws_col = pty_clamp(start.cols);
  ws.ws_row = pty_clamp(start.rows);
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
  if (pid == 0) {
    // The child: only descriptors 0–2 (the terminal) reach the shell; the error pipe closes
    // itself at a successful exec.
    ::close_range(3, static_cast<unsigned>(errw - 1), 0);
    ::close_range(static_cast<unsigned>(errw + 1), ~0U, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::umask(022);
    if (has_dir) static_cast<void>(::chdir(dir.c_str()));
    for (std::size_t i = 0; i < execs.size(); ++i) {
      ::execve(execs[i].path.c_str(), argvs[i].data(), envp.data());
      const int failed[2] = {static_cast<int>(i), errno};
      ssize_t w = ::write(errw, failed, sizeof failed);
      static_cast<void>(w);
    }
    ::_exit(127);
  }
  const int fork_err = errno;
  ::close(errw);
  if (pid < 0) {
    ::close(errpipe[0]);
    ::close(wake);
    return vq::Error::os(fork_err, "开伪终端");
  }
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

  // Until EOF: one record per candidate that failed to exec.
  std::vector<std::string> failures;
  for (;;) {
    int failed[2];
    ssize_t n = ::read(errpipe[0], failed, sizeof failed);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof failed)) break;
    if (failed[0] >= 0 && static_cast<std::size_t>(failed[0]) < execs.size()) {
      failures.push_back(
          fmt::format("起不来 {}：{}", execs[failed[0]].path, errno_text(failed[1])));
    }
  }
  ::close(errpipe[0]);
  if (failures.size() >= execs.size()) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    ::close(wake);
    std::string text;
    for (const std::string& f : failures) text += (text.empty() ? "" : "；") + f;
    return vq::Error::msg(text);
  }

  auto pty = std::make_shared<ForkPty>(pid, master, wake);
  PtySpawn spawned;
  spawned.shell = std::filesystem::path(execs[failures.size()].path).filename().string();
  spawned.control = pty;
  auto [out_tx, out_rx] = vq::aio::make_channel<PtyChunk>(64);
  spawned.output = std::move(out_rx);
  asio::co_spawn(start.io, ForkPty::read_output(pty, std::move(out_tx)),
                 [](std::exception_ptr failed) {
                   if (!failed) return;
                   try {
                     std::rethrow_exception(failed);
                   } catch (const std::exception& e) {
                     forkpty_host_log()->warn("ConPTY 读输出的线程起不来：{}", e.what());
                   }
                 });
  auto [exit_tx, exit_rx] = vq::aio::make_channel<std::int32_t>(1);
  spawned.exit = std::move(exit_rx);
  try {
    std::thread([pty, tx = std::move(exit_tx)]() mutable {
      pthread_setname_np(pthread_self(), "conpty-wait");
      tx.try_send(pty->wait_exit());
      tx.reset();
      pty.reset();
    }).detach();
  } catch (const std::system_error& e) {
    forkpty_host_log()->warn("等 shell 退出的线程起不来：{}", e.what());
  }
  return spawned;
}

}  // namespace tolva
