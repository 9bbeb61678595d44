// The session agents' sockets, the agent roles, the service's connections to its agent and the
// session agent's clipboard forwarder.
#include "tolva/daemon/agent_pipe.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/entry.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/core/session_id.hpp"
#include "tolva/daemon/agent_watch.hpp"
#include "tolva/daemon/service_main.hpp"
#include "tolva/daemon/session_display.hpp"
#include "tolva/linux/control_socket.hpp"
#include "tolva/run/console_session.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-desktop/desktop.hpp"
#include "vq-net/msg.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;
using vq::Error;
using vq::Result;

namespace {

std::shared_ptr<spdlog::logger> agent_pipe_log() { return target_logger("tolva::agent"); }

Error errno_error(int err) { return Error::os(err, std::strerror(err)); }

std::string opt_num(std::optional<long> v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

// ---- names --------------------------------------------------------------------------------------

std::string agent_pipe_name(std::string_view prefix, std::uint32_t session, std::uint64_t random) {
  return fmt::format("{}{}-{:016x}", prefix, session, random);
}

std::uint64_t random_u64() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

fs::path agent_socket_path(const fs::path& run_dir, std::string_view pipe,
                           std::optional<unsigned> uid) {
  std::string_view rest = pipe;
  if (rest.starts_with(kPipeRoot)) rest.remove_prefix(kPipeRoot.size());
  // A name is ours; still, nothing in it may leave the directory.
  std::string leaf(rest);
  for (char& c : leaf) {
    if (c == '/') c = '_';
  }
  if (leaf.empty() || leaf == "." || leaf == "..") leaf = "_";
  if (uid) return run_dir / fmt::format("u{}", *uid) / leaf;
  return run_dir / leaf;
}

fs::path agent_run_dir() { return "/run/tolva"; }

// ---- options ------------------------------------------------------------------------------------

std::optional<std::uint32_t> parse_parent_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<AgentOptions> parse_agent_args(const std::vector<std::string>& args) {
  std::optional<std::string> pipe;
  std::optional<std::uint32_t> parent;
  AgentOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--log") {
      options.log = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--pipe") {
      pipe = has_value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else if (a == "--parent") {
      parent = has_value ? parse_parent_pid(args[++i]) : std::nullopt;
    } else if (a == "--clip-user") {
      options.clip_user = true;
    } else {
      return Error::msg(
          fmt::format("不认识的参数 {}（tolva agent 是服务在用户会话里起的，别手动跑）", a));
    }
  }
  if (!pipe) return Error::msg("要 --pipe");
  if (!parent) return Error::msg("要 --parent");
  options.pipe = std::move(*pipe);
  options.parent = *parent;
  return options;
}

std::optional<std::uint32_t> process_session_id(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!in) return std::nullopt;
  std::string entry;
  while (std::getline(in, entry, '\0')) {
    if (entry.starts_with("XDG_SESSION_ID=")) return session_number(entry.substr(15));
  }
  return std::nullopt;
}

// ---- the socket server --------------------------------------------------------------------

namespace {

// The socket an agent removes when SIGTERM ends it.
char term_unlink_path[256];

extern "C" void on_agent_term(int) {
  if (term_unlink_path[0] != '\0') ::unlink(term_unlink_path);
  ::_exit(1);
}

asio::awaitable<void> serve_agent_connection(local::socket socket,
                                             std::shared_ptr<AgentServer> server) {
  CtlStream conn = socket_stream(std::move(socket));
  Result<void> served = co_await clip_agent_serve(conn, *server);
  if (!served) agent_pipe_log()->warn("采集子进程：{}", full_text(served.error()));
}

asio::awaitable<Result<void>> accept_loop(local::acceptor& acceptor, std::uint32_t parent,
                                          std::shared_ptr<AgentServer> server) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
      co_return vq::msg::io_error(ec);
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Only the process that started us may ask anything: another process of any user, root
    // included, is turned away before a byte is read.
    Result<TokenInfo> who = get_token_information(socket.native_handle());
    const std::optional<long> pid = who ? std::optional<long>(who->cred.pid) : std::nullopt;
    if (pid && *pid == static_cast<long>(parent)) {
      asio::co_spawn(acceptor.get_executor(), serve_agent_connection(std::move(socket), server),
                     vq::aio::LogFailure("采集子进程的连接", agent_pipe_log()));
      continue;
    }
    agent_pipe_log()->warn("不是服务连进来的（进程 {}），断开", opt_num(pid));
    boost::system::error_code ignored;
    socket.close(ignored);
  }
}

// Binds the socket of `path`: a name already bound fails, like a pipe's first instance.
Result<local::acceptor> bind_agent_socket(asio::io_context& io, const fs::path& path,
                                          const std::string& pipe) {
  local::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  if (!ec) {
    const mode_t old = ::umask(0177);
    acceptor.bind(local::endpoint(path.native()), ec);
    ::umask(old);
  }
  if (!ec) acceptor.listen(64, ec);
  if (ec) return vq::msg::io_error(ec).context(fmt::format("建管道 {}", pipe));
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  return acceptor;
}

// Runs the accept loop on `workers` threads named `thread_name` until a socket operation fails.
Result<void> serve_agent_pipe(const std::string& pipe, const fs::path& path, std::uint32_t parent,
                              std::shared_ptr<AgentServer> server, int workers,
                              const char* thread_name) {
  asio::io_context io;
  Result<local::acceptor> bound = bind_agent_socket(io, path, pipe);
  if (!bound) return bound.error();
  const std::string text = path.string();
  if (text.size() < sizeof term_unlink_path) {
    std::memcpy(term_unlink_path, text.c_str(), text.size() + 1);
  }
  struct sigaction action {};
  action.sa_handler = on_agent_term;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);

  asio::thread_pool blocking(2);
  server->blocking = blocking.get_executor();
  std::future<Result<void>> done =
      asio::co_spawn(io, accept_loop(*bound, parent, server), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&io, thread_name] {
      pthread_setname_np(pthread_self(), thread_name);
      io.run();
    });
  }
  Result<void> outcome = done.get();
  ::unlink(text.c_str());
  io.stop();
  for (std::thread& t : threads) t.join();
  return outcome;
}

Result<void> run_session_agent(const AgentOptions& options) {
  set_running_as_session_agent(true);
  if (!options.pipe.starts_with(kAgentPipePrefix)) {
    return Error::msg(fmt::format("管道名不对：{}", options.pipe));
  }
  if (options.log) init_process_log(*options.log);
  if (::kill(static_cast<pid_t>(options.parent), 0) != 0 && errno == ESRCH) {
    return Error::msg(fmt::format("打不开服务进程 {}：{}", options.parent, std::strerror(ESRCH)));
  }
  try {
    std::thread([pid = options.parent] {
      pthread_setname_np(pthread_self(), "tolva-agent-par");  // "tolva-agent-parent", cut
      watch_parent_process(static_cast<int>(pid));
    }).detach();
  } catch (const std::system_error& e) {
    return Error::msg(e.code().message());
  }
  vq::desktop::set_follow_input_desktop(true);
  const std::uint32_t session = process_session_id(::getpid()).value_or(0xFFFFFFFFu);
  agent_pipe_log()->info("采集子进程 {} 起来了：会话 {}，输入桌面 {}，管道 {}", ::getpid(), session,
                         "None", options.pipe);
  auto server = std::make_shared<AgentServer>();
  return serve_agent_pipe(options.pipe, agent_socket_path(agent_run_dir(), options.pipe, {}),
                          options.parent, server, 2, "tolva-agent");
}

Result<void> run_clip_user_agent(const AgentOptions& options) {
  if (!options.pipe.starts_with(kClipPipePrefix)) {
    return Error::msg(fmt::format("管道名不对：{}", options.pipe));
  }
  set_running_as_clip_agent(true);
  auto server = std::make_shared<AgentServer>();
  server->clip_only = true;
  return serve_agent_pipe(options.pipe,
                          agent_socket_path(agent_run_dir(), options.pipe, ::getuid()),
                          options.parent, server, 1, "tolva-clip-user");
}

}  // namespace

Result<void> agent_entry(const std::vector<std::string>& args) {
  Result<AgentOptions> options = parse_agent_args(args);
  if (!options) return options.error();
  if (options->clip_user) return run_clip_user_agent(*options);
  return run_session_agent(*options);
}

// ---- the current agent and the connections to agents ------------------------------------------

namespace {

// No process slot: the current agent belongs to the run's context, and two runs in one process
// share it until the context holds it.
struct AgentSlot {
  std::mutex mutex;
  std::optional<AgentInfo> info;
};

AgentSlot& agent_slot() {
  static auto* slot = new AgentSlot;
  return *slot;
}

enum class Open { ok, busy, failed };

// One attempt; `failure` holds the error of a failed one.
asio::awaitable<Open> open_socket(const fs::path& path, std::optional<local::socket>& out,
                                  std::optional<Error>& failure) {
  auto ex = co_await asio::this_coro::executor;
  local::socket socket(ex);
  auto [ec] = co_await socket.async_connect(local::endpoint(path.native()),
                                            asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    out.emplace(std::move(socket));
    co_return Open::ok;
  }
  if (ec == asio::error::try_again || ec == asio::error::would_block) co_return Open::busy;
  failure = vq::msg::io_error(ec);
  co_return Open::failed;
}

std::optional<long> server_pid(local::socket& socket) {
  Result<TokenInfo> who = get_token_information(socket.native_handle());
  if (!who) return std::nullopt;
  return who->cred.pid;
}

asio::awaitable<Result<AgentConnection>> connect_capture_agent(std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  std::string pending = "服务还没起采集子进程（控制台会话正在切换？）";
  for (;;) {
    std::optional<AgentInfo> agent = current_agent();
    if (agent) {
      std::optional<local::socket> socket;
      std::optional<Error> failure;
      const Open got = co_await open_socket(agent_socket_path(agent_run_dir(), agent->pipe, {}),
                                            socket, failure);
      if (got == Open::busy) {
        co_await vq::aio::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      if (got == Open::ok) {
        const std::optional<long> pid = server_pid(*socket);
        if (pid && *pid == static_cast<long>(agent->pid)) {
          co_return AgentConnection{socket_stream(std::move(*socket)), agent->pid};
        }
        co_return Error::msg(fmt::format("管道 {} 不是采集子进程 {} 开的（是 {}）", agent->pipe,
                                         agent->pid, opt_num(pid)));
      }
      pending =
          fmt::format("连不上会话 {} 里的采集子进程：{}", agent->session, full_text(*failure));
    }
    if (std::chrono::steady_clock::now() - began >= limit) co_return Error::msg(pending);
    co_await vq::aio::sleep_for(std::chrono::milliseconds(150));
  }
}

asio::awaitable<Result<AgentConnection>> connect_clip_agent(const ClipTarget& target,
                                                            std::chrono::milliseconds limit) {
  const auto began = std::chrono::steady_clock::now();
  const fs::path path = agent_socket_path(agent_run_dir(), target.pipe, target.uid);
  for (;;) {
    std::optional<local::socket> socket;
    std::optional<Error> failure;
    const Open got = co_await open_socket(path, socket, failure);
    if (got == Open::busy) {
      co_await vq::aio::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (got == Open::ok) {
      const std::optional<long> pid = server_pid(*socket);
      if (pid && *pid == static_cast<long>(target.pid)) {
        co_return AgentConnection{socket_stream(std::move(*socket)), target.pid};
      }
      co_return Error::msg(fmt::format("管道 {} 不是剪贴板子进程 {} 开的（是 {}）", target.pipe,
                                       target.pid, opt_num(pid)));
    }
    if (std::chrono::steady_clock::now() - began >= limit) {
      co_return Error::msg(
          fmt::format("连不上剪贴板子进程 {}：{}", target.pid, full_text(*failure)));
    }
    co_await vq::aio::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

std::optional<AgentInfo> current_agent() {
  AgentSlot& slot = agent_slot();
  std::lock_guard lock(slot.mutex);
  return slot.info;
}

void set_current_agent(std::optional<AgentInfo> info) {
  AgentSlot& slot = agent_slot();
  std::lock_guard lock(slot.mutex);
  slot.info = std::move(info);
}

std::string agent_session_label() {
  const std::optional<AgentInfo> agent = current_agent();
  return fmt::format("会话 {}", agent ? opt_num(agent->session) : std::string("None"));
}

asio::awaitable<Result<AgentConnection>> connect_agent_pipe(std::optional<ClipTarget> target,
                                                            std::chrono::milliseconds limit) {
  if (target) co_return co_await connect_clip_agent(*target, limit);
  co_return co_await connect_capture_agent(limit);
}

std::shared_ptr<DeskClipboard> start_service_clipboard() {
  AgentConnector connect = []() -> asio::awaitable<Result<AgentConnection>> {
    co_return co_await connect_agent_pipe(std::nullopt, std::chrono::milliseconds(5000));
  };
  return start_clip_agent_relay(std::move(connect));
}

// ---- the clipboard forwarder --------------------------------------------------------------------

std::uint64_t clip_backoff_seconds(std::uint32_t quick_exits) {
  const std::uint64_t s = 5ull << std::min<std::uint32_t>(quick_exits, 6);
  return std::min<std::uint64_t>(s, 300);
}

namespace {

// A process started as a session's user, in a process group of its own that stands for the
// job: closing it kills the group.
struct UserProcess {
  pid_t pid = 0;
  unsigned uid = 0;
  fs::path socket;
};

// Everything the child needs, resolved before the fork: the child only switches identity and
// execs.
Result<UserProcess> start_in_user_session(std::uint32_t session, const fs::path& program,
                                          const std::vector<std::string>& args) {
  const ConsoleView view = make_console_sessions()->read();
  const LoginSession* found = nullptr;
  for (const LoginSession& s : view.sessions) {
    if (session_number(s.id) == std::optional<std::uint32_t>(session)) found = &s;
  }
  auto no_user = [session](std::string why) {
    return Error::msg(fmt::format("会话 {} 里没有登录的用户：{}", session, why));
  };
  if (found == nullptr) return no_user("logind 里没有这个会话");
  if (found->klass == "greeter") return no_user("是登录界面");
  if (found->uid == 0) return no_user("会话属于 root");
  passwd pw{};
  passwd* got = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(found->uid, &pw, buf.data(), buf.size(), &got) != 0 || got == nullptr) {
    return no_user(fmt::format("uid {} 查不到", found->uid));
  }
  const uid_t uid = pw.pw_uid;
  const gid_t gid = pw.pw_gid;
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  if (::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<std::size_t>(ngroups));
    ::getgrouplist(pw.pw_name, gid, groups.data(), &ngroups);
  }
  groups.resize(static_cast<std::size_t>(std::max(ngroups, 0)));

  // The user's socket directory: ours to make, or theirs already and nothing else.
  const fs::path udir = agent_run_dir() / fmt::format("u{}", uid);
  if (::mkdir(udir.c_str(), 0700) == 0) {
    if (::chown(udir.c_str(), uid, gid) != 0 || ::chmod(udir.c_str(), 0700) != 0) {
      const int err = errno;
      return errno_error(err).context(fmt::format("建 {}", udir.string()));
    }
  } else if (errno != EEXIST) {
    const int err = errno;
    return errno_error(err).context(fmt::format("建 {}", udir.string()));
  }
  struct stat st {};
  if (::lstat(udir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid) {
    return Error::msg(fmt::format("{} 不是用户 {} 自己的目录", udir.string(), uid));
  }

  std::vector<std::string> env = {
      fmt::format("HOME={}", pw.pw_dir), fmt::format("USER={}", pw.pw_name),
      fmt::format("LOGNAME={}", pw.pw_name), "PATH=/usr/local/bin:/usr/bin:/bin",
      fmt::format("XDG_SESSION_ID={}", found->id)};
  if (!found->display.empty()) {
    env.push_back("DISPLAY=" + found->display);
  } else if (const char* d = std::getenv("DISPLAY")) {
    env.push_back(std::string("DISPLAY=") + d);
  }
  if (const char* x = std::getenv("XAUTHORITY")) env.push_back(std::string("XAUTHORITY=") + x);
  for (const char* keep : {"TOLVA_LOG", "NO_COLOR", "LANG"}) {
    if (const char* v = std::getenv(keep)) env.push_back(fmt::format("{}={}", keep, v));
  }
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string path_text = program.string();
  const pid_t starter = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    return Error::msg(fmt::format("在会话 {} 里以登录用户起 {} 失败：{}", session, path_text,
                                  std::strerror(err)));
  }
  if (pid == 0) {
    // The user gets nothing of the root service's but the standard descriptors.
    ::close_range(3, ~0U, 0);
    ::setpgid(0, 0);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
        ::setuid(uid) != 0) {
      ::_exit(126);
    }
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != starter) ::_exit(126);
    ::execve(path_text.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  return UserProcess{pid, uid, {}};
}

void close_job(const UserProcess& p) {
  ::kill(-p.pid, SIGKILL);
  ::waitpid(p.pid, nullptr, 0);
  if (!p.socket.empty()) ::unlink(p.socket.c_str());
}

// Whether it still runs; when not, its exit code (none after a signal).
bool still_running(pid_t pid, std::optional<int>& code) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
  return false;
}

struct ForwarderState {
  std::mutex agent_mutex;
  struct Agent {
    std::string pipe;
    std::chrono::steady_clock::time_point started;
    UserProcess process;
  };
  std::optional<Agent> agent;
  std::mutex schedule_mutex;
  std::optional<std::chrono::steady_clock::time_point> next_start;
  std::uint32_t quick_exits = 0;
};

// Picks the clipboard agent for one request, starting one when none runs and none is held back.
std::optional<ClipTarget> pick_clip_agent(ForwarderState& st) {
  std::lock_guard agent_lock(st.agent_mutex);
  std::lock_guard schedule_lock(st.schedule_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (st.agent) {
    std::optional<int> code;
    if (still_running(st.agent->process.pid, code)) {
      return ClipTarget{st.agent->pipe, static_cast<std::uint32_t>(st.agent->process.pid),
                        st.agent->process.uid};
    }
    agent_pipe_log()->warn("剪贴板子进程 {} 退出了（退出码 {}）", st.agent->process.pid,
                           code ? fmt::format("Some({})", *code) : std::string("None"));
    if (now - st.agent->started < std::chrono::seconds(10)) {
      ++st.quick_exits;
      const std::uint64_t wait = clip_backoff_seconds(st.quick_exits);
      st.next_start = now + std::chrono::seconds(wait);
      agent_pipe_log()->warn("剪贴板子进程刚起就退出（连着第 {} 次）：{} 秒内用自己的剪贴板",
                             st.quick_exits, wait);
    } else {
      st.quick_exits = 0;
    }
    close_job(st.agent->process);
    st.agent.reset();
  }
  if (st.next_start && now < *st.next_start) return std::nullopt;
  st.next_start = now + std::chrono::seconds(5);
  const std::optional<std::uint32_t> session = process_session_id(::getpid());
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!session || ec) return std::nullopt;
  const std::string pipe = agent_pipe_name(kClipPipePrefix, *session, random_u64());
  const std::vector<std::string> args = {"agent", "--clip-user", "--pipe",
                                         pipe,    "--parent",    std::to_string(::getpid())};
  Result<UserProcess> started = start_in_user_session(*session, exe, args);
  if (!started) {
    agent_pipe_log()->debug("剪贴板子进程起不来：{}", full_text(started.error()));
    return std::nullopt;
  }
  agent_pipe_log()->info("剪贴板子进程起来了：会话 {} 的登录用户，进程 {}", *session, started->pid);
  started->socket = agent_socket_path(agent_run_dir(), pipe, started->uid);
  st.agent = ForwarderState::Agent{pipe, now, *started};
  st.next_start.reset();
  return ClipTarget{pipe, static_cast<std::uint32_t>(started->pid), started->uid};
}

// Relays through the relay thread (its connector runs there, on a thread that lives as long as
// the process: the clipboard agent's parent-death signal follows that thread).
class ClipForwarder final : public DeskClipboard {
 public:
  explicit ClipForwarder(std::shared_ptr<DeskClipboard> fallback)
      : fallback_(std::move(fallback)), state_(std::make_shared<ForwarderState>()) {
    auto state = state_;
    AgentConnector connect = [state]() -> asio::awaitable<Result<AgentConnection>> {
      std::optional<ClipTarget> target = pick_clip_agent(*state);
      if (!target) co_return Error::msg(kNoAgent);
      co_return co_await connect_agent_pipe(std::move(target), std::chrono::milliseconds(5000));
    };
    relay_ = start_clip_agent_relay(std::move(connect));
  }

  asio::awaitable<Result<vq::msg::ClipContent>> clip_get() override {
    Result<vq::msg::ClipContent> got = co_await relay_->clip_get();
    if (!got && got.error().message() == kNoAgent) co_return co_await fallback()->clip_get();
    co_return got;
  }
  asio::awaitable<Result<void>> clip_set(vq::msg::ClipContent content) override {
    if (!have_agent()) co_return co_await fallback()->clip_set(std::move(content));
    // A start that fails on the way still leaves the content for the fallback.
    vq::msg::ClipContent kept = content;
    Result<void> put = co_await relay_->clip_set(std::move(content));
    if (!put && put.error().message() == kNoAgent) co_return co_await fallback()->clip_set(kept);
    co_return put;
  }
  asio::awaitable<Result<std::vector<std::string>>> clip_files() override {
    Result<std::vector<std::string>> got = co_await relay_->clip_files();
    if (!got && got.error().message() == kNoAgent) co_return co_await fallback()->clip_files();
    co_return got;
  }
  asio::awaitable<Result<void>> clip_set_files(std::vector<std::string> paths) override {
    Result<void> put = co_await relay_->clip_set_files(paths);
    if (!put && put.error().message() == kNoAgent) {
      co_return co_await fallback()->clip_set_files(std::move(paths));
    }
    co_return put;
  }

 private:
  static constexpr const char* kNoAgent = "这个会话里没有登录的用户，开不了剪贴板";

  // A set carries its content into the relay: decide first, so the content is not lost.
  bool have_agent() {
    std::lock_guard agent_lock(state_->agent_mutex);
    if (state_->agent) return true;
    std::lock_guard schedule_lock(state_->schedule_mutex);
    return !state_->next_start || std::chrono::steady_clock::now() >= *state_->next_start;
  }

  std::shared_ptr<DeskClipboard> fallback() {
    if (fallback_) return fallback_;
    return refusing_;
  }

  class Refusing final : public DeskClipboard {
   public:
    asio::awaitable<Result<vq::msg::ClipContent>> clip_get() override {
      co_return Error::msg(kNoAgent);
    }
    asio::awaitable<Result<void>> clip_set(vq::msg::ClipContent) override {
      co_return Error::msg(kNoAgent);
    }
    asio::awaitable<Result<std::vector<std::string>>> clip_files() override {
      co_return Error::msg(kNoAgent);
    }
    asio::awaitable<Result<void>> clip_set_files(std::vector<std::string>) override {
      co_return Error::msg(kNoAgent);
    }
  };

  std::shared_ptr<DeskClipboard> fallback_;
  std::shared_ptr<DeskClipboard> refusing_ = std::make_shared<Refusing>();
  std::shared_ptr<ForwarderState> state_;
  std::shared_ptr<DeskClipboard> relay_;
};

}  // namespace

std::shared_ptr<DeskClipboard> start_clip_forwarder(std::shared_ptr<DeskClipboard> fallback) {
  return std::make_shared<ClipForwarder>(std::move(fallback));
}

vq::Result<std::shared_ptr<DeskClipboard>> start_clip_agent() {
  if (running_as_service()) return start_service_clipboard();
  if (!running_as_session_agent() || running_as_clip_agent()) {
    return vq::desktop::start_clip_thread();
  }
  // The session's user's clipboard agent serves; the agent's own worker while there is none.
  vq::Result<std::shared_ptr<DeskClipboard>> local = vq::desktop::start_clip_thread();
  return start_clip_forwarder(local ? *local : nullptr);
}

}  // namespace tolva

// ---- the agent manager --------------------------------------------------------------------------

namespace tolva {

std::string_view session_event_word(std::uint32_t event) {
  static constexpr std::string_view words[] = {"控制台连上", "控制台断开", "远程连上", "远程断开",
                                               "登录",       "注销",       "锁屏",     "解锁",
                                               "远程控制",   "会话建立",   "会话结束"};
  if (event >= 1 && event <= 11) return words[event - 1];
  return "别的";
}

namespace {

std::shared_ptr<spdlog::logger> mgr_log() { return target_logger("tolva::service"); }

struct AgentProcess {
  pid_t pid = 0;
  std::uint32_t session = 0;
  std::string pipe;
};

extern "C" char** environ;

// The copy of the session's X authority that the agent reads: root's own file, so what the root
// agent reads cannot change under it.
fs::path agent_xauth_path(const std::string& pipe) {
  fs::path path = agent_socket_path(agent_run_dir(), pipe, {});
  path += ".xauth";
  return path;
}

std::optional<fs::path> copy_xauthority(const LoginSession& session, std::uint32_t number,
                                        const std::string& source, const fs::path& copy) {
  Result<std::string> bytes = read_session_xauthority(source, session.uid);
  if (!bytes) {
    mgr_log()->warn("会话 {}：{}，采集子进程不带授权文件", number, bytes.error().message());
    return std::nullopt;
  }
  ::unlink(copy.c_str());
  const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  for (std::size_t done = 0; written && done < bytes->size();) {
    const ssize_t n = ::write(fd, bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  const int err = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    mgr_log()->warn("会话 {}：X 授权文件抄不到 {}（{}），采集子进程不带授权文件", number,
                    copy.string(), std::strerror(err));
    ::unlink(copy.c_str());
    return std::nullopt;
  }
  return copy;
}

Result<pid_t> spawn_in_console_session(const LoginSession& session, std::uint32_t number,
                                       const fs::path& program,
                                       const std::vector<std::string>& args,
                                       const fs::path& xauth_copy) {
  // Only root can give the agent the session's display and, later, its user's identity.
  if (::geteuid() != 0) {
    return Error::msg(fmt::format("令牌改到会话 {}（要以 LocalSystem 跑的服务才行）：{}", number,
                                  fmt::format("不是 root（uid {}）", ::geteuid())));
  }
  std::optional<SessionDisplay> display = session_display(session);
  if (!display) {
    return Error::msg(fmt::format("在会话 {} 里起 {} 失败：{}", number, program.string(),
                                  "会话里找不到 X 显示（DISPLAY）"));
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (v.starts_with("DISPLAY=") || v.starts_with("XAUTHORITY=") ||
        v.starts_with("XDG_SESSION_ID=") || v.starts_with("NOTIFY_SOCKET=")) {
      continue;
    }
    env.emplace_back(v);
  }
  env.push_back("XDG_SESSION_ID=" + session.id);
  env.push_back("DISPLAY=" + display->display);
  if (display->xauthority) {
    if (std::optional<fs::path> copy =
            copy_xauthority(session, number, *display->xauthority, xauth_copy)) {
      env.push_back("XAUTHORITY=" + copy->string());
    }
  }
  std::vector<std::string> argv_text = {program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Children started for peers get the usual mask; the agent's own files are set explicitly.
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::unlink(xauth_copy.c_str());
    return Error::msg(
        fmt::format("在会话 {} 里起 {} 失败：{}", number, program.string(), std::strerror(err)));
  }
  if (pid == 0) {
    // Only the standard descriptors reach the agent: none of the service's sockets or files.
    ::close_range(3, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::umask(022);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// None while it runs; else its exit code, none after a signal.
bool agent_ended(pid_t pid, std::optional<int>& code) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return false;
  if (r == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
  return true;
}

void kill_agent(const AgentProcess& agent) {
  ::kill(agent.pid, SIGTERM);
  const auto began = std::chrono::steady_clock::now();
  std::optional<int> code;
  bool gone = false;
  while (!(gone = agent_ended(agent.pid, code)) &&
         std::chrono::steady_clock::now() - began < std::chrono::milliseconds(2000)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!gone) {
    ::kill(agent.pid, SIGKILL);
    ::waitpid(agent.pid, nullptr, 0);
  }
}

void forget_agent(const AgentProcess& agent) {
  ::unlink(agent_socket_path(agent_run_dir(), agent.pipe, {}).c_str());
  ::unlink(agent_xauth_path(agent.pipe).c_str());
  set_current_agent(std::nullopt);
}

// /run/tolva: root's, 0755 whatever the service's mask.
void make_run_dir() {
  const fs::path dir = agent_run_dir();
  if (::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) ::chmod(dir.c_str(), 0755);
}

}  // namespace

void agent_manager_loop(std::shared_ptr<ServiceEvents> events, fs::path exe, fs::path dir) {
  std::unique_ptr<ConsoleSessions> sessions = make_console_sessions();
  const pid_t own = ::getpid();
  std::optional<AgentProcess> agent;
  auto next_start = std::chrono::steady_clock::now();
  for (;;) {
    if (agent) {
      std::optional<int> code;
      if (agent_ended(agent->pid, code)) {
        mgr_log()->warn("采集子进程 {} 退出了（会话 {}，退出码 {}）", agent->pid, agent->session,
                        code ? fmt::format("Some({})", *code) : std::string("None"));
        forget_agent(*agent);
        agent.reset();
      }
    }
    const ConsoleView view = sessions->read();
    const std::optional<std::uint32_t> console = console_session_number(view);
    if (console && agent && agent->session != *console) {
      mgr_log()->info("控制台会话 {} → {}：停掉会话 {} 里的采集子进程 {}", agent->session, *console,
                      agent->session, agent->pid);
      kill_agent(*agent);
      forget_agent(*agent);
      agent.reset();
    }
    if (!agent && console && std::chrono::steady_clock::now() >= next_start) {
      const LoginSession* active = nullptr;
      for (const LoginSession& s : view.sessions) {
        if (view.active && s.id == *view.active) active = &s;
      }
      make_run_dir();
      const std::string pipe = agent_pipe_name(kAgentPipePrefix, *console, random_u64());
      const std::vector<std::string> args = {"agent",
                                             "--pipe",
                                             pipe,
                                             "--parent",
                                             std::to_string(own),
                                             "--log",
                                             (dir / "agent.log").string()};
      Result<pid_t> spawned =
          active ? spawn_in_console_session(*active, *console, exe, args, agent_xauth_path(pipe))
                 : Result<pid_t>(Error::msg("没有控制台会话"));
      if (!spawned) {
        mgr_log()->warn("{}；2 秒后再试", spawned.error().message());
        next_start = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      } else {
        mgr_log()->info("采集子进程起来了：会话 {}，进程 {}", *console, *spawned);
        set_current_agent(AgentInfo{pipe, std::chrono::steady_clock::now(),
                                    static_cast<std::uint32_t>(*spawned), *console});
        agent = AgentProcess{*spawned, *console, pipe};
      }
    }
    std::optional<ServiceEvent> event = events->receive_for(std::chrono::milliseconds(1000));
    if (!event) continue;
    if (event->kind == ServiceEvent::Kind::session_change) {
      mgr_log()->info("会话变化：{}（会话 {}）", session_event_word(event->event), event->session);
      continue;
    }
    if (agent) {
      kill_agent(*agent);
      mgr_log()->info("采集子进程 {} 停了", agent->pid);
      forget_agent(*agent);
    }
    set_current_agent(std::nullopt);
    return;
  }
}

}  // namespace tolva
