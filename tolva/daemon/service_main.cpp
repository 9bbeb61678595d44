// The service's own entry under systemd (Type=notify): state reports through sd_notify, SIGTERM
// and SIGINT as the stop control, login-session changes for the agent manager, and the loop
// that runs the daemon again and again.
#include "tolva/daemon/service_main.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/core/service.hpp"
#include "tolva/daemon/agent_pipe.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/daemon/daemon_runtime.hpp"
#include "tolva/run/console_session.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/node.hpp"
#include "vq-net/version.hpp"

namespace tolva {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::Error;
using vq::Result;

// ---- the channel and the restart signal
// ----------------------------------------------------------

void ServiceEvents::send(ServiceEvent event) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(event);
  }
  cv_.notify_one();
}

ServiceEvent ServiceEvents::receive() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return !queue_.empty(); });
  ServiceEvent event = queue_.front();
  queue_.pop_front();
  return event;
}

std::optional<ServiceEvent> ServiceEvents::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, limit, [this] { return !queue_.empty(); })) return std::nullopt;
  ServiceEvent event = queue_.front();
  queue_.pop_front();
  return event;
}

vq::net::WakeSignal& daemon_restart_signal() {
  // Outlives every daemon run and static teardown: a late restart request must find it.
  static auto* signal = new vq::net::WakeSignal;
  return *signal;
}

void request_daemon_restart() { daemon_restart_signal().notify(); }

namespace {

std::shared_ptr<spdlog::logger> service_main_log() { return target_logger("tolva::service"); }

// The service's process-wide state: the stop as a flag and as a signal, and the sender of the
// service-event channel, set once by the service's main.
struct ServiceControl {
  std::atomic<bool> stop_requested{false};
  vq::net::WakeSignal stop_signal;
  std::mutex sender_mutex;
  std::shared_ptr<ServiceEvents> sender;
};

ServiceControl& control() {
  static auto* c = new ServiceControl;
  return *c;
}

void notify(const char* state) { (void)sd_notify(0, state); }

void send_event(const ServiceEvent& event) {
  ServiceControl& c = control();
  std::lock_guard lock(c.sender_mutex);
  if (c.sender) c.sender->send(event);
}

// SIGTERM and SIGINT, the manager's stop: the report, the flag, the signal, the agent manager.
void control_stop() {
  notify("STOPPING=1\nEXTEND_TIMEOUT_USEC=8000000");
  ServiceControl& c = control();
  c.stop_requested = true;
  c.stop_signal.notify();
  send_event(ServiceEvent{ServiceEvent::Kind::stop, 0, 0});
}

// The signal handler's only way out: one byte per signal (0 when the service's main ended).
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  (void)!::write(stop_pipe[1], &byte, 1);
  errno = saved;
}

// ---- one life of the daemon ---------------------------------------------------------------------

asio::awaitable<Result<void>> daemon_branch(Config config, fs::path dir) {
  try {
    co_return co_await run_daemon(std::move(config), std::move(dir));
  } catch (const std::exception& e) {
    co_return Error::msg(fmt::format("后台 panic 了：{}", e.what()));
  }
}

// A wait of a branch that lost the race ends without a notification: the branch ends too.
asio::awaitable<bool> lost_race() {
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> stop_branch() {
  ServiceControl& c = control();
  const vq::net::Clock::duration limit = std::chrono::hours(24);
  while (!c.stop_requested) {
    const bool woken = co_await c.stop_signal.wait(limit);
    if (woken) continue;
    const bool lost = co_await lost_race();
    if (lost) break;
  }
}

asio::awaitable<void> restart_branch() {
  vq::net::WakeSignal& signal = daemon_restart_signal();
  const vq::net::Clock::duration limit = std::chrono::hours(24);
  bool woken = false;
  while (!woken) {
    woken = co_await signal.wait(limit);
    if (woken) break;
    const bool lost = co_await lost_race();
    if (lost) break;
  }
  if (woken) service_main_log()->info("界面要求重启后台");
}

asio::awaitable<void> drive_and_keep(std::shared_ptr<Config> config, fs::path dir,
                                     std::shared_ptr<DriveOutcome> result) {
  *result = co_await drive_service_daemon(std::move(*config), std::move(dir));
}

// Sleeps `seconds` in 200 ms steps; a stop ends the wait at once.
void wait_delay(int seconds) {
  const auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < std::chrono::seconds(seconds) &&
         !control().stop_requested) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::optional<Error> restart_loop(const fs::path& dir) {
  const unsigned cpus = std::thread::hardware_concurrency();
  const RuntimeOptions options{"tolva-svc", cpus == 0 ? 1 : static_cast<int>(cpus)};
  int delay = 2;
  while (!control().stop_requested) {
    Result<Config> config = load_config(dir);
    if (!config) {
      service_main_log()->error("{}；{} 秒后再读", full_text(config.error()), delay);
      wait_delay(delay);
      delay = next_restart_delay(delay);
      continue;
    }
    auto kept = std::make_shared<Config>(std::move(*config));
    auto result = std::make_shared<DriveOutcome>();
    const RuntimeOutcome run = run_on_runtime(
        options, [&] { return drive_and_keep(kept, dir, result); }, nullptr);
    if (run.made) return Error::msg(*run.made);
    if (run.failure) {
      result->again = true;
      try {
        std::rethrow_exception(run.failure);
      } catch (const std::exception& e) {
        result->error = Error::msg(fmt::format("后台 panic 了：{}", e.what()));
      } catch (...) {
        result->error = Error::msg("后台 panic 了");
      }
    }
    if (!result->again) break;
    if (!result->error) {
      delay = 2;
      continue;
    }
    service_main_log()->error("后台停了：{}；{} 秒后再起", full_text(*result->error), delay);
    wait_delay(delay);
    delay = next_restart_delay(delay);
  }
  return std::nullopt;
}

// ---- the agent manager --------------------------------------------------------------------------

// ---- the service's main -------------------------------------------------------------------------

std::optional<Error> service_body() {
  notify("STATUS=起来中\nEXTEND_TIMEOUT_USEC=15000000");
  const fs::path dir = service_data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error::os(ec, ec.message()).context(fmt::format("建 {}", dir.string()));
  if (Result<void> acl = set_data_dir_acl(dir); !acl) std::cerr << full_text(acl.error()) << "\n";
  init_process_log(dir / "tolva.log");
  set_running_as_service(true);
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::os(ec, ec.message()).context("tolva 程序在哪");
  service_main_log()->info("tolva 服务 {} 起来了：配置 {}，程序 {}", vq::kVersion, dir.string(),
                           exe.string());

  auto events = std::make_shared<ServiceEvents>();
  {
    ServiceControl& c = control();
    std::lock_guard lock(c.sender_mutex);
    if (!c.sender) c.sender = events;
  }
  std::thread manager;
  try {
    manager = std::thread([events, exe, dir] {
      pthread_setname_np(pthread_self(), "tolva-agent-mgr");
      try {
        agent_manager_loop(events, exe, dir);
      } catch (...) {
        // An unexpected failure in the manager must not take the service down.
      }
    });
  } catch (const std::system_error& e) {
    return Error::msg(e.code().message());
  }
  notify("READY=1\nSTATUS=在跑");
  std::optional<Error> failed = restart_loop(dir);
  if (!failed) service_main_log()->info("tolva 服务停了");
  events->send(ServiceEvent{ServiceEvent::Kind::stop, 0, 0});
  manager.join();
  return failed;
}

std::optional<Error> service_main() {
  std::optional<Error> failed;
  try {
    failed = service_body();
  } catch (...) {
    service_main_log()->error("tolva 服务 panic 了");
    return Error::msg("tolva 服务 panic 了");
  }
  if (failed) service_main_log()->error("tolva 服务出错退出：{}", full_text(*failed));
  return failed;
}

// Re-reads who sits at the machine after a wake and tells the agent manager what changed.
class ConsoleWatch {
 public:
  ConsoleWatch() : sessions_(make_console_sessions()), last_(sessions_->read()) {}
  int fd() { return sessions_->wake_fd(); }
  void check() {
    sessions_->rearm();
    ConsoleView now = sessions_->read();
    for (const SessionEvent& e : session_diffs(last_, now)) {
      send_event(ServiceEvent{ServiceEvent::Kind::session_change, e.event, e.session});
    }
    last_ = std::move(now);
  }

 private:
  std::unique_ptr<ConsoleSessions> sessions_;
  ConsoleView last_;
};

}  // namespace

asio::awaitable<DriveOutcome> drive_service_daemon(Config config, fs::path dir) {
  using namespace vq::aio::race_operators;
  std::variant<Result<void>, std::monostate, std::monostate> first = co_await (
      daemon_branch(std::move(config), std::move(dir)) || stop_branch() || restart_branch());
  DriveOutcome outcome;
  if (first.index() == 0) {
    outcome.again = true;
    Result<void>& ended = std::get<0>(first);
    if (!ended) outcome.error = ended.error();
  } else {
    outcome.again = first.index() == 2;
  }
  co_await vq::net::shutdown_nodes();
  co_return outcome;
}

Result<void> run_service_dispatcher() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') {
    return Error::msg(fmt::format(
        "tolva service 是给服务管理器起的（{}）。装成服务：tolva service install；看状态：tolva "
        "service status",
        "没有 NOTIFY_SOCKET：不是 systemd 起的"));
  }
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    return Error::os(err, std::strerror(err)).context("建管道");
  }
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  std::optional<Error> failed;
  std::thread main_thread([&failed] {
    pthread_setname_np(pthread_self(), "tolva-service");
    failed = service_main();
    const char done = 0;
    (void)!::write(stop_pipe[1], &done, 1);
  });

  // This thread stands where the manager's control dispatcher would: it takes the stop and the
  // session changes until the service's main has ended.
  ConsoleWatch console;
  bool ended = false;
  while (!ended) {
    pollfd fds[2] = {{stop_pipe[0], POLLIN, 0}, {console.fd(), POLLIN, 0}};
    const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, fds[1].fd >= 0 ? 5000 : 200);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      char bytes[16];
      ssize_t got = 0;
      while ((got = ::read(stop_pipe[0], bytes, sizeof bytes)) > 0) {
        for (ssize_t i = 0; i < got; ++i) {
          if (bytes[i] == 0) {
            ended = true;
          } else {
            control_stop();
          }
        }
      }
    }
    if (!ended) console.check();
  }
  main_thread.join();
  if (failed) return *failed;
  return {};
}

}  // namespace tolva
