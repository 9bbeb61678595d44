// Terminal commands over a peer stream: the interactive shell, one-shot commands and kept sessions.
#include "vqs/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <future>
#include <iostream>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "vq-asio/async_mutex.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"

namespace vqs {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;

namespace {

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<std::uint8_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size());
}

// Parks a task whose work is done until the session around it cancels it.
Task<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

// A terminal slower than the output is back-pressure: the write waits for room, also where
// another program left the descriptor non-blocking.
Result<void> write_fd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd room{fd, POLLOUT, 0};
      if (::poll(&room, 1, -1) < 0 && errno != EINTR) {
        return vq::msg::io_error(
            boost::system::error_code(errno, boost::system::system_category()));
      }
      continue;
    }
    if (n < 0) {
      return vq::msg::io_error(boost::system::error_code(errno, boost::system::system_category()));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

OutputSink fd_sink(int fd) {
  return [fd](std::string_view data) { return write_fd(fd, data); };
}

std::optional<ConsoleSize> size_of(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) return std::nullopt;
  return ConsoleSize{ws.ws_col, ws.ws_row};
}

// The terminal mode saved by raw mode, put back once, with the file status flags of the
// terminal's descriptors (O_NONBLOCK is shared with the shell that started this program).
struct SavedTerminal {
  std::mutex mutex;
  std::optional<termios> input;
};

constexpr int kFlagFds[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
int signal_saved_flags[3] = {-1, -1, -1};

void restore_flags() {
  for (int i = 0; i < 3; ++i) {
    if (signal_saved_flags[i] >= 0) ::fcntl(kFlagFds[i], F_SETFL, signal_saved_flags[i]);
  }
}

SavedTerminal& saved_terminal() {
  static SavedTerminal saved;
  return saved;
}

// The same mode for the signal handlers, which may take no lock.
termios signal_saved_mode{};
volatile std::sig_atomic_t signal_saved_set = 0;

// SIGHUP and SIGTERM: the terminal's modes back, then the default action.
void restore_on_signal(int sig) {
  if (signal_saved_set != 0) {
    tcsetattr(STDIN_FILENO, TCSANOW, &signal_saved_mode);
    restore_flags();
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  raise(sig);
}

void install_restore_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction act {};
    act.sa_handler = restore_on_signal;
    sigemptyset(&act.sa_mask);
    sigaction(SIGHUP, &act, nullptr);
    sigaction(SIGTERM, &act, nullptr);
  });
}

// An unrecoverable failure (an uncaught exception, an assertion's abort, a fatal signal) puts the
// recorded modes back before the failure is reported. The signal handlers reset themselves, so
// the re-raised signal takes its default action.
std::terminate_handler previous_terminate = nullptr;

void console_fatal_hook() {
  restore_console();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

void restore_on_fatal_signal(int sig) {
  if (signal_saved_set != 0) {
    signal_saved_set = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &signal_saved_mode);
    restore_flags();
  }
  raise(sig);
}

void install_console_fatal_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_terminate = std::set_terminate(console_fatal_hook);
    struct sigaction act {};
    act.sa_handler = restore_on_fatal_signal;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE}) sigaction(sig, &act, nullptr);
  });
}

}  // namespace

// Raw input on a terminal; false when standard input is no terminal (nothing changed).
bool console_raw_mode() {
  if (isatty(STDIN_FILENO) != 1) return false;
  install_console_fatal_hook();
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  {
    std::lock_guard lock(saved_terminal().mutex);
    saved_terminal().input = mode;
    signal_saved_mode = mode;
    for (int i = 0; i < 3; ++i) signal_saved_flags[i] = ::fcntl(kFlagFds[i], F_GETFL);
    signal_saved_set = 1;
  }
  install_restore_handlers();
  termios raw = mode;
  cfmakeraw(&raw);
  tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return true;
}

void restore_console() {
  std::lock_guard lock(saved_terminal().mutex);
  if (saved_terminal().input) {
    signal_saved_set = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &*saved_terminal().input);
    restore_flags();
    saved_terminal().input.reset();
  }
}

namespace {

std::string duration_text(std::uint64_t secs) {
  if (secs < 60) return std::to_string(secs) + " 秒";
  return std::to_string(secs / 60) + " 分钟";
}

}  // namespace

void InputChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  // Closing alone leaves a send that waits for room pending.
  chunks_.cancel();
  chunks_.close();
  if (watched_) {
    boost::system::error_code ignored;
    watched_->close(ignored);  // ends a wait under way
  }
}

bool InputChannel::watch(int fd, std::size_t chunk) {
  // Regular files and /dev/null are always readable: epoll refuses them.
  const int probe = ::epoll_create1(EPOLL_CLOEXEC);
  if (probe < 0) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  const bool watchable = ::epoll_ctl(probe, EPOLL_CTL_ADD, fd, &ev) == 0;
  ::close(probe);
  if (!watchable) return false;
  // The waits make their descriptor non-blocking. A copy by dup() shares that flag with standard
  // output where both are the one terminal, and its writes then fail with EAGAIN; opened anew
  // the copy has a file description of its own. A socket cannot be opened so: dup() it.
  const std::string self_fd = "/proc/self/fd/" + std::to_string(fd);
  int copy = ::open(self_fd.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (copy >= 0 && copy < 3) {
    const int moved = ::fcntl(copy, F_DUPFD_CLOEXEC, 3);
    ::close(copy);
    copy = moved;
  }
  if (copy < 0) copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return false;
  boost::system::error_code ec;
  watched_.emplace(chunks_.get_executor());
  watched_->assign(copy, ec);
  if (ec) {
    ::close(copy);
    watched_.reset();
    return false;
  }
  // A reader that failed ends the input, as a closed channel.
  asio::co_spawn(chunks_.get_executor(), read_watched(shared_from_this(), fd, chunk),
                 [self = shared_from_this()](std::exception_ptr failed) {
                   if (failed) self->close();
                 });
  return true;
}

// Reads only what is there, without making the descriptor non-blocking: its file description
// is shared with the shell that started this program.
asio::awaitable<void> InputChannel::read_watched(std::shared_ptr<InputChannel> self, int fd,
                                                 std::size_t chunk) {
  std::vector<char> buf(chunk);
  boost::system::error_code failure;
  for (;;) {
    std::tuple<boost::system::error_code> waited = co_await self->watched_->async_wait(
        asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(waited) || self->closed_) co_return;
    int ready = 0;
    std::size_t want = buf.size();
    if (::ioctl(fd, FIONREAD, &ready) == 0 && ready > 0) {
      want = std::min(want, static_cast<std::size_t>(ready));
    }
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) failure.assign(errno, boost::system::system_category());
    if (n <= 0) break;
    std::tuple<boost::system::error_code> sent = co_await self->chunks_.async_send(
        boost::system::error_code(), std::string(buf.data(), static_cast<std::size_t>(n)),
        asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(sent)) co_return;
  }
  // Chunks sent before the end are still received.
  co_await self->chunks_.async_send(failure, std::string(), asio::as_tuple(asio::use_awaitable));
}

bool InputChannel::hand_over(std::string chunk, boost::system::error_code failure) {
  std::promise<bool> queued;
  std::future<bool> done = queued.get_future();
  {
    // Posted under the lock, so a close either comes first or finds the post counted as work of
    // the executor, which then still runs it.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    asio::post(chunks_.get_executor(), [self = shared_from_this(), chunk = std::move(chunk),
                                        failure, queued = std::move(queued)]() mutable {
      if (!self->chunks_.is_open()) {
        queued.set_value(false);
        return;
      }
      self->chunks_.async_send(failure, std::move(chunk),
                               [queued = std::move(queued)](boost::system::error_code ec) mutable {
                                 queued.set_value(!ec);
                               });
    });
  }
  try {
    return done.get();
  } catch (const std::future_error&) {
    return false;  // the executor was destroyed with the chunk
  }
}

std::shared_ptr<InputChannel> spawn_stdin_reader(const asio::any_io_executor& ex, int fd,
                                                 std::size_t chunk) {
  auto channel = std::make_shared<InputChannel>(ex, 64);
  try {
    std::thread reader([channel, fd, chunk] {
      pthread_setname_np(pthread_self(), "vqs-stdin");
      std::vector<char> buf(chunk);
      boost::system::error_code failure;
      while (true) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failure.assign(errno, boost::system::system_category());
        if (n <= 0) break;
        if (!channel->hand_over(std::string(buf.data(), static_cast<std::size_t>(n)))) return;
      }
      // Chunks handed over before the end are still received.
      channel->hand_over(std::string(), failure);
    });
    reader.detach();
  } catch (const std::system_error& e) {
    std::cerr << "读键盘的线程起不来：" << e.what() << "\n";
    channel->close();
  }
  return channel;
}

std::shared_ptr<InputChannel> watch_keyboard(const asio::any_io_executor& ex, int fd,
                                             std::size_t chunk) {
  auto channel = std::make_shared<InputChannel>(ex, 64);
  if (channel->watch(fd, chunk)) return channel;
  return spawn_stdin_reader(ex, fd, chunk);
}

ConsoleSize console_size() {
  if (auto s = size_of(STDOUT_FILENO)) return *s;
  if (auto s = size_of(STDERR_FILENO)) return *s;
  return ConsoleSize{};
}

SessionInfo parse_session_info(std::string_view note) {
  nlohmann::json v = parse_or_null(note);
  return SessionInfo{json_u64(v, "id"), json_u64(v, "keep")};
}

Error map_keep_error(const Error& e, bool keep) {
  if (keep && error_chain(e).find("对方没回") != std::string::npos) {
    return Error::msg("对方的 tolva 太旧，没有「断开后留着」的终端会话");
  }
  return e;
}

namespace {

// Output frames through a buffer: a frame that came at once is one read instead of two.
Task<Result<SessionEnd>> pty_output_loop(CtlStream& stream, OutputSink out) {
  vq::msg::TaggedFrameReader reader;
  while (true) {
    auto frame = co_await reader.next(stream);
    if (!frame || !*frame) co_return SessionEnd{SessionEnd::Kind::disconnected, 0, ""};
    const vq::msg::TaggedFrame& f = **frame;
    if (f.kind == kFrameOutput) {
      Result<void> written = out(text_of(f.payload));
      if (!written) co_return written.error();
    } else if (f.kind == kFrameExit && f.payload.size() == 4) {
      auto code = static_cast<std::int32_t>(vq::msg::decode_be32(f.payload.data()));
      co_return SessionEnd{SessionEnd::Kind::exit, code, ""};
    } else if (f.kind == kFrameFailure) {
      co_return SessionEnd{SessionEnd::Kind::error, 0, lossy_utf8(text_of(f.payload))};
    }
  }
}

// Keys typed go out as they come. Racing the receive against a timer would lose a chunk that
// arrives as the timer wins, so the size is polled by a task of its own.
Task<void> pump_keys(CtlStream& stream, std::shared_ptr<InputChannel> input,
                     std::shared_ptr<vq::aio::AsyncMutex> writing, std::shared_ptr<bool> typing) {
  while (*typing) {
    auto [ec, data] = co_await input->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || data.empty()) break;
    auto guard = co_await writing->lock();
    Result<void> w = co_await vq::msg::write_tagged_frame(stream, kFrameInput, text_bytes(data));
    if (!w) break;
  }
  *typing = false;
}

// The window size, at once and then every 250 ms while the keyboard can still type.
Task<void> poll_size(CtlStream& stream, std::function<ConsoleSize()> size, ConsoleSize sent,
                     std::shared_ptr<vq::aio::AsyncMutex> writing, std::shared_ptr<bool> typing) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();
  for (;;) {
    tick.expires_at(next_tick);
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    next_tick += std::chrono::milliseconds(250);
    ConsoleSize now = size();
    if (now != sent) {
      sent = now;
      std::uint8_t payload[4] = {
          static_cast<std::uint8_t>(now.cols >> 8), static_cast<std::uint8_t>(now.cols),
          static_cast<std::uint8_t>(now.rows >> 8), static_cast<std::uint8_t>(now.rows)};
      auto guard = co_await writing->lock();
      Result<void> w = co_await vq::msg::write_tagged_frame(stream, kFrameResize, payload);
      if (!w) break;
    }
    if (!*typing) break;
  }
}

Task<void> pty_input_task(CtlStream& stream, std::shared_ptr<InputChannel> input,
                          std::function<ConsoleSize()> size, ConsoleSize sent) {
  auto typing = std::make_shared<bool>(input && input->is_open());
  auto writing = std::make_shared<vq::aio::AsyncMutex>();
  if (*typing) {
    co_await (pump_keys(stream, input, writing, typing) &&
              poll_size(stream, std::move(size), sent, writing, typing));
  } else {
    co_await poll_size(stream, std::move(size), sent, writing, typing);
  }
  co_await park();
}

}  // namespace

Task<Result<SessionEnd>> run_pty_session(CtlStream& stream, std::shared_ptr<InputChannel> input,
                                         OutputSink out, std::function<ConsoleSize()> size,
                                         ConsoleSize sent) {
  auto ended = co_await (pty_output_loop(stream, std::move(out)) ||
                         pty_input_task(stream, input, std::move(size), sent));
  if (input) input->close();
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return SessionEnd{};
}

ShellFinish shell_finish(const SessionEnd& end, std::string_view peer, const SessionInfo& info,
                         bool stdout_is_terminal) {
  ShellFinish finish;
  if (end.kind == SessionEnd::Kind::exit) {
    finish.status = end.code;
    return finish;
  }
  if (stdout_is_terminal) {
    finish.reset =
        "\x1b[?1004l\x1b[?9001l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?2004l\x1b[?25h";
  }
  std::string p(peer);
  if (end.kind == SessionEnd::Kind::disconnected) {
    if (info.id && info.keep && *info.keep != 0) {
      std::string keep = (*info.keep % 60 == 0) ? std::to_string(*info.keep / 60) + " 分钟"
                                                : std::to_string(*info.keep) + " 秒";
      std::string id = std::to_string(*info.id);
      finish.notice = "\r\n[连接断了。终端会话 " + id + " 在对方那边留 " + keep + "：vqs " + p +
                      " shell --attach " + id + " 接回去]\n";
    } else {
      finish.notice = "\r\n[连接断了]\n";
    }
  } else if (info.id) {
    finish.notice = "\r\n[" + escape_controls(end.text) + "：要接回来 vqs " + p +
                    " shell --attach " + std::to_string(*info.id) + "]\n";
  } else {
    finish.notice = "\r\n[" + escape_controls(end.text) + "]\n";
  }
  finish.status = 255;
  return finish;
}

namespace {

Task<CmdResult> command_output_loop(CtlStream& stream, OutputSink out, OutputSink err) {
  while (true) {
    auto frame = co_await vq::msg::read_tagged_frame(stream);
    if (!frame) co_return frame.error();
    if (!*frame) co_return Error::msg("连接断了，没拿到退出码");
    const vq::msg::TaggedFrame& f = **frame;
    if (f.kind == kFrameOutput || f.kind == kFrameErrorOutput) {
      Result<void> w = (f.kind == kFrameOutput ? out : err)(text_of(f.payload));
      if (!w) co_return w.error();
    } else if (f.kind == kFrameExit && f.payload.size() == 4) {
      co_return static_cast<int>(static_cast<std::int32_t>(vq::msg::decode_be32(f.payload.data())));
    } else if (f.kind == kFrameFailure) {
      co_return Error::msg(lossy_utf8(text_of(f.payload)));
    }
  }
}

Task<void> run_input_task(CtlStream& stream, std::shared_ptr<InputChannel> input) {
  bool ok = true;
  while (input) {
    auto [ec, chunk] = co_await input->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || chunk.empty()) break;
    Result<void> w = co_await vq::msg::write_tagged_frame(stream, kFrameInput, text_bytes(chunk));
    if (!w) {
      ok = false;
      break;
    }
  }
  if (ok) co_await vq::msg::write_tagged_frame(stream, kFrameInputEnd, {});
  co_await park();
}

}  // namespace

Task<CmdResult> run_command_session(CtlStream& stream, std::shared_ptr<InputChannel> input,
                                    OutputSink out, OutputSink err) {
  auto ended = co_await (command_output_loop(stream, std::move(out), std::move(err)) ||
                         run_input_task(stream, input));
  if (input) input->close();
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));
  co_return Error::msg("连接断了，没拿到退出码");
}

std::string format_session_list(const nlohmann::json& note) {
  const nlohmann::json* sessions = member(note, "sessions");
  if (sessions == nullptr || !sessions->is_array() || sessions->empty()) return "";
  std::string out = "号    开的时间          状态                        大小     最后一行\n";
  for (const auto& s : *sessions) {
    std::string created;
    if (auto c = json_u64(s, "created")) created = format_month_time(static_cast<std::int64_t>(*c));
    std::string state = "?";
    if (json_true(s, "attached")) {
      state = "接着";
    } else if (auto d = json_u64(s, "detached_secs"), l = json_u64(s, "left_secs"); d && l) {
      state = "断开 " + duration_text(*d) + "（还留 " + duration_text(*l) + "）";
    }
    out += pad_right(std::to_string(json_u64(s, "id").value_or(0)), 5) + " " +
           pad_right(created, 17) + " " + pad_right(state, 26) + " " +
           pad_right(json_compact(s, "cols") + "×" + json_compact(s, "rows"), 8) + " " +
           json_shown(s, "last", "") + "\n";
  }
  return out;
}

// ---- commands
// ------------------------------------------------------------------------------------------

Task<CmdResult> cmd_shell(fs::path dir, std::string peer, std::optional<std::uint64_t> attach) {
  ConsoleSize size = console_size();
  vq::msg::Req request;
  if (attach) {
    vq::msg::req::Term term;
    term.op = "attach";
    term.id = *attach;
    term.cols = size.cols;
    term.rows = size.rows;
    request = std::move(term);
  } else {
    vq::msg::req::Pty pty;
    pty.cols = size.cols;
    pty.rows = size.rows;
    pty.term = env_text("TERM").value_or("xterm-256color");
    request = std::move(pty);
  }
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return map_keep_error(opened.error(), attach.has_value());
  SessionInfo info = parse_session_info(opened->note);
  const bool raw = console_raw_mode();
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<InputChannel> input = watch_keyboard(ex, STDIN_FILENO, 16 * 1024);
  Result<SessionEnd> end =
      co_await run_pty_session(opened->stream, input, fd_sink(STDOUT_FILENO), console_size, size);
  if (raw) restore_console();
  if (!end) co_return end.error();
  ShellFinish finish = shell_finish(*end, peer, info, isatty(STDOUT_FILENO) == 1);
  if (!finish.reset.empty()) (void)write_fd(STDOUT_FILENO, finish.reset);
  if (!finish.notice.empty()) (void)write_fd(STDERR_FILENO, finish.notice);
  co_return finish.status;
}

Task<CmdResult> cmd_shell_run(fs::path dir, std::string peer, std::string command) {
  vq::msg::Req request = vq::msg::req::Shell{std::move(command)};
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return opened.error();
  std::shared_ptr<InputChannel> input;
  // Keyboard input is not passed to a one-shot command.
  if (isatty(STDIN_FILENO) != 1) {
    input = spawn_stdin_reader(co_await asio::this_coro::executor, STDIN_FILENO, 64 * 1024);
  }
  co_return co_await run_command_session(opened->stream, input, fd_sink(STDOUT_FILENO),
                                         fd_sink(STDERR_FILENO));
}

Task<CmdResult> cmd_shell_list(fs::path dir, std::string peer, bool json) {
  vq::msg::req::Term term;
  term.op = "list";
  vq::msg::Req request = std::move(term);
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return map_keep_error(opened.error(), true);
  opened->stream = CtlStream();
  nlohmann::json note = parse_or_null(opened->note);
  if (json) {
    std::cout << pretty(note) << "\n";
    co_return 0;
  }
  std::string table = format_session_list(note);
  if (table.empty()) {
    std::cerr << "对方没有给本机留着的终端会话\n";
  } else {
    std::cout << table;
  }
  co_return 0;
}

Task<CmdResult> cmd_shell_close(fs::path dir, std::string peer, std::uint64_t id) {
  vq::msg::req::Term term;
  term.op = "close";
  term.id = id;
  vq::msg::Req request = std::move(term);
  Result<PeerStream> opened = co_await open_via_daemon(dir, peer, std::move(request));
  if (!opened) co_return map_keep_error(opened.error(), true);
  opened->stream = CtlStream();
  std::cerr << "关掉了终端会话 " << id << "\n";
  co_return 0;
}

}  // namespace vqs
