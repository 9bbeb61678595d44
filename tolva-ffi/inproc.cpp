// The daemon inside the application's process: one at most, on its own thread and runtime.
#include "tolva-ffi/inproc.hpp"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/inproc_log.hpp"
#include "tolva/core/config.hpp"
#include "tolva/core/daemon_log.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/core/share.hpp"
#include "tolva/daemon/daemon.hpp"
#include "tolva/daemon/daemon_runtime.hpp"
#include "tolva/peer/fwd.hpp"
#include "tolva/run/exports.hpp"
#include "vq-asio/race.hpp"
#include "vq-asio/sleep.hpp"
#include "vq-net/node.hpp"

namespace tolva::ffi {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace vq::aio::race_operators;
using vq::Error;
using vq::Result;

// ---- the same directory -------------------------------------------------------------------------

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_drive(std::string_view c) {
  return c.size() == 2 && c[1] == ':' && std::isalpha(static_cast<unsigned char>(c[0]));
}

// The views point into `path`, which must outlive them, or at the literal "/". Example:
// "C:\data\\.\x\" gives "C:", "/", "data", "x". Nothing is looked up on disk, so ".." and links
// stay as written, and an empty path gives no components.
std::vector<std::string_view> dir_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (path.size() >= 2 && is_drive(path.substr(0, 2))) {
    out.push_back(path.substr(0, 2));
    i = 2;
  }
  if (i < path.size() && is_separator(path[i])) out.push_back("/");  // the root
  while (i < path.size()) {
    while (i < path.size() && is_separator(path[i])) ++i;
    std::size_t end = i;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view c = path.substr(i, end - i);
    // A trailing separator leaves an empty component, which is dropped. A "." goes only when
    // another component precedes it, so "./a" keeps it and does not match "a".
    if (!c.empty() && !(c == "." && !out.empty())) out.push_back(c);
    i = end;
  }
  return out;
}

}  // namespace

bool same_dir(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = dir_components(a);
  const std::vector<std::string_view> y = dir_components(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Only a drive at the very start is compared without case: "c:/x" matches "C:/x", but "c:/X"
    // does not.
    if (i == 0 && is_drive(x[0]) && is_drive(y[0])) {
      if (std::tolower(static_cast<unsigned char>(x[0][0])) !=
          std::tolower(static_cast<unsigned char>(y[0][0]))) {
        return false;
      }
    } else if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}

// ---- the daemon thread --------------------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> ffi_log() { return target_logger("tolva_ffi"); }

// What the daemon thread waits for besides the end of the run routine.
struct DaemonWake {
  RuntimeStop stop;
};

// The stop side, kept in the record; dropping it stops the daemon as sending does.
class StopSender {
 public:
  explicit StopSender(std::shared_ptr<DaemonWake> wake) : wake_(std::move(wake)) {}
  // A moved-from sender holds a null pointer and its destructor requests nothing, so moving the
  // sender into the record does not stop the daemon.
  StopSender(StopSender&&) noexcept = default;
  StopSender& operator=(StopSender&&) noexcept = default;
  ~StopSender() { send(); }
  void send() {
    if (wake_) wake_->stop.request();
  }

 private:
  std::shared_ptr<DaemonWake> wake_;
};

// Carries the daemon thread's error text to the waiting start. Shared by pointer, because the
// thread can still write it after the start has returned.
struct StartupError {
  std::mutex mutex;
  std::optional<std::string> text;
};

struct InProcessDaemon {
  StopSender stop;
  std::string dir;
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> finished;

  InProcessDaemon(StopSender s, std::string d, std::thread t, std::shared_ptr<std::atomic<bool>> f)
      : stop(std::move(s)), dir(std::move(d)), thread(std::move(t)), finished(std::move(f)) {}
  InProcessDaemon(InProcessDaemon&&) noexcept = default;
  // The stop request has to come before the join, or the join would wait for a daemon nobody asked
  // to end. Destroying a joinable std::thread would terminate the process. For a moved-from record
  // both steps do nothing.
  ~InProcessDaemon() {
    stop.send();
    if (thread.joinable()) thread.join();
  }
};

struct DaemonSlot {
  std::mutex mutex;
  std::optional<InProcessDaemon> daemon;
};

// The library's one daemon record, process-wide like the library itself; never destroyed: a
// daemon may outlive static teardown.
DaemonSlot& daemon_slot() {
  static auto* slot = new DaemonSlot;
  return *slot;
}

constexpr int kDaemonWorkers = 2;

void put_startup_error(StartupError& slot, std::string text) {
  std::lock_guard lock(slot.mutex);
  slot.text = std::move(text);
}

asio::awaitable<void> run_and_keep(Config config, fs::path dir,
                                   std::shared_ptr<std::optional<Result<void>>> result) {
  *result = co_await run_daemon(std::move(config), std::move(dir));
}

void run_in_process_daemon(Config config, std::string dir, std::shared_ptr<StartupError> error,
                           std::shared_ptr<DaemonWake> wake,
                           std::shared_ptr<std::atomic<bool>> finished) {
  pthread_setname_np(pthread_self(), "tolva");
  auto result = std::make_shared<std::optional<Result<void>>>();
  auto config_slot = std::make_shared<Config>(std::move(config));
  const RuntimeOptions options{"tolva-rt", kDaemonWorkers, [] { mark_runtime_thread(); }};
  const RuntimeOutcome outcome = run_on_runtime(
      options, [&] { return run_and_keep(std::move(*config_slot), fs::path(dir), result); },
      &wake->stop);
  // An outcome with `made` set passes its text to the start alone, an exception goes to the log
  // alone, and an error returned by the daemon goes to both. A clean end leaves no text, and
  // neither does an exception; the start then falls back to its own words.
  if (outcome.made) {
    put_startup_error(*error, *outcome.made);
  } else if (outcome.failure) {
    log_internal_failure("tolva-rt", panic_message(outcome.failure));
  } else if (outcome.ended && *result && !**result) {
    const std::string text = (*result)->error().text();
    ffi_log()->error("后台停了：{}", text);
    put_startup_error(*error, text);
  }
  // Stored last: whoever sees it true finds any error text already in place, and has only a
  // returning thread left to join.
  finished->store(true);
}

struct Probe {
  bool connected = false;
};

asio::awaitable<Probe> try_connect(fs::path dir) {
  Result<CtlStream> stream = co_await connect_control_pipe(std::move(dir));
  co_return Probe{static_cast<bool>(stream)};
}

// Races the connection against a timer. Index 0 means the attempt ended first, with or without
// success; index 1 means 800 ms passed. The connection is only a test and is dropped in
// try_connect.
asio::awaitable<bool> probe(fs::path dir) {
  std::variant<Probe, std::monostate> first =
      co_await (try_connect(std::move(dir)) || vq::aio::sleep_for(std::chrono::milliseconds(800)));
  co_return first.index() == 0 && std::get<0>(first).connected;
}

// Whether a daemon answers on the control channel of `dir` within 800 ms.
bool daemon_answers(const std::string& dir) { return block_on(probe(fs::path(dir))); }

constexpr auto kStartLimit = std::chrono::seconds(8);
constexpr auto kStartPoll = std::chrono::milliseconds(50);

}  // namespace

// Holds the slot's mutex from the first check to the return, so two starts cannot both make a
// daemon; stop_in_process and in_process_running wait while a start is under way.
Result<std::int32_t> start_in_process(const char* dir_text) {
  Result<std::string> dir = dir_arg(dir_text);
  if (!dir) return dir.error();
  DaemonSlot& slot = daemon_slot();
  std::lock_guard lock(slot.mutex);
  // The record of a daemon that has ended does not block a new start; it stays until a reset
  // further down joins its thread.
  if (slot.daemon && !slot.daemon->finished->load()) {
    if (same_dir(*dir, slot.daemon->dir)) return 1;
    return Error::msg(fmt::format("这个进程里已经在跑 {} 的后台", slot.daemon->dir));
  }
  if (daemon_answers(*dir)) return 2;
  std::error_code ec;
  const bool made = fs::create_directories(fs::path(*dir), ec);
  if (ec) return Error::msg(fmt::format("建目录 {}：{}", *dir, ec.message()));
  // The owner's alone, as the daemon makes it: the start refuses one that others may write.
  if (made) fs::permissions(fs::path(*dir), fs::perms::owner_all, ec);
  init_in_process_log(fs::path(*dir));
  set_in_process_mode(true);
  Result<Config> config = load_config(fs::path(*dir));
  if (!config) return config.error();

  auto wake = std::make_shared<DaemonWake>();
  auto error = std::make_shared<StartupError>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  StopSender stop(wake);
  std::thread thread;
  try {
    thread = std::thread(run_in_process_daemon, std::move(*config), *dir, error, wake, finished);
  } catch (const std::system_error& e) {
    return Error::msg(e.code().message());
  }

  const auto began = std::chrono::steady_clock::now();
  // Each pass looks for an ended daemon first, then for an answering one, then at the time. A
  // probe can take 800 ms and the pause 50 ms, so the limit may be overrun by about 850 ms: a pass
  // begun just under 8 s returns 3 near 8.85 s.
  for (;;) {
    if (finished->load()) {
      std::optional<std::string> text;
      {
        std::lock_guard error_lock(error->mutex);
        text = std::move(error->text);
      }
      // Without the join the local std::thread would still be joinable at the return, and its
      // destructor would end the process.
      thread.join();
      return Error::msg(text.value_or("后台起来就退出了"));
    }
    if (in_process_daemon_running() || daemon_answers(*dir)) break;
    if (std::chrono::steady_clock::now() - began > kStartLimit) {
      ffi_log()->warn("后台 8 秒还没起来（本机命令口还连不上），留着它接着起");
      // The slow daemon is kept as the running one: while it runs, later starts for the same
      // directory return 1, and stop_in_process can end it.
      slot.daemon.reset();
      slot.daemon.emplace(std::move(stop), *dir, std::move(thread), finished);
      return 3;
    }
    std::this_thread::sleep_for(kStartPoll);
  }
  slot.daemon.reset();
  slot.daemon.emplace(std::move(stop), *dir, std::move(thread), finished);
  return 0;
}

std::int32_t stop_in_process() {
  // The record is moved out under the lock and joined after the lock is released, so a daemon slow
  // to end holds up neither a query nor a start. Those see an empty slot meanwhile, and a second
  // stop returns 1 at once.
  std::optional<InProcessDaemon> daemon;
  {
    DaemonSlot& slot = daemon_slot();
    std::lock_guard lock(slot.mutex);
    if (slot.daemon) {
      daemon.emplace(std::move(*slot.daemon));
      slot.daemon.reset();
    }
  }
  if (!daemon) return 1;
  daemon->stop.send();
  if (daemon->thread.joinable()) daemon->thread.join();
  // Also the result for a daemon that had ended by itself, because its record was still there.
  return 0;
}

bool in_process_running() {
  DaemonSlot& slot = daemon_slot();
  std::lock_guard lock(slot.mutex);
  return slot.daemon && !slot.daemon->finished->load();
}

}  // namespace tolva::ffi
