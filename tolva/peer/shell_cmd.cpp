// Running one command for a peer: sh through posix_spawn, its pipes and its exit driven by
// Asio, output queued through a bounded channel to the peer.
#include "tolva/peer/shell_cmd.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tolva/files/files_io.hpp"
#include "vq-asio/log_failure.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"

extern char** environ;

namespace tolva {

namespace asio = boost::asio;
using namespace vq::aio::race_operators;
using boost::system::error_code;
using vq::Result;

namespace {

constexpr auto kDrainAfterExit = std::chrono::milliseconds(500);
constexpr auto kWaitForPeerEnd = std::chrono::seconds(5);
constexpr std::uint8_t kReaderDone = 0;      // a reader's last item: its pipe ended
constexpr std::uint8_t kChildExited = 0xff;  // the child was reaped

struct Chunk {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> bytes;
};
using OutChannel = asio::experimental::concurrent_channel<void(error_code, Chunk)>;
using DoneChannel = asio::experimental::concurrent_channel<void(error_code)>;
using ExitChannel = asio::experimental::concurrent_channel<void(error_code, int)>;

// Set once the child is reaped; the channel only wakes the runner, the state is what counts.
struct ExitState {
  bool done = false;
  int code = -1;
};

struct Child {
  pid_t pid = -1;
  UniqueFd pidfd;  // none where the kernel has no pidfd_open
  UniqueFd in, out, err;
};

// The daemon must survive writes to a pipe whose reader is gone.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

Result<Child> spawn_sh(const std::string& cmd) {
  std::array<int, 2> in{-1, -1}, out{-1, -1}, err{-1, -1};
  if (::pipe2(in.data(), O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd in_r(in[0]), in_w(in[1]);
  if (::pipe2(out.data(), O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd out_r(out[0]), out_w(out[1]);
  if (::pipe2(err.data(), O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd err_r(err[0]), err_w(err[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  // Nothing else of the daemon's (its ports, sockets, log) reaches the command.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that giving it up ends whatever it started; default signal
  // handling and mask, whatever the daemon set for itself.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // Files the command makes are for the peer: umask 022 whatever the daemon's own (the service
  // runs under 077), set by a shell first since posix_spawn has no umask attribute.
  std::string arg0 = "sh", arg1 = "-c", arg2 = "umask 022; exec sh -c \"$1\"", arg3 = "sh",
              arg4 = cmd;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), arg3.data(), arg4.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return os_error(rc);

  Child child;
  child.pid = pid;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child.pidfd = UniqueFd(pidfd);
  child.in = std::move(in_w);
  child.out = std::move(out_r);
  child.err = std::move(err_r);
  return child;
}

// Reaps the child; its exit code, or -1 when there is none (a signal) or waiting failed. The
// pidfd wakes the wait at once; the timer bounds it where a readiness edge came before the wait.
asio::awaitable<int> wait_exit(pid_t pid, asio::posix::stream_descriptor* pidfd) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) co_return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (got < 0 && errno != EINTR) co_return -1;
    poll.expires_after(std::chrono::milliseconds(pidfd != nullptr ? 100 : 20));
    if (pidfd != nullptr) {
      co_await (pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                                  asio::as_tuple(asio::use_awaitable)) ||
                poll.async_wait(asio::as_tuple(asio::use_awaitable)));
    } else {
      co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
}

// The one waiter of the child: reaps it and reports its exit code.
// The exit also goes into the output queue, behind what was read before it: the runner then
// waits on that queue alone, with no receive cancelled in between that could swallow a wake-up.
asio::awaitable<void> watch_exit(pid_t pid, std::optional<asio::posix::stream_descriptor> pidfd,
                                 std::shared_ptr<ExitState> state,
                                 std::shared_ptr<ExitChannel> exits,
                                 std::shared_ptr<OutChannel> output) {
  int code = co_await wait_exit(pid, pidfd ? &*pidfd : nullptr);
  state->code = code;
  state->done = true;
  exits->try_send(error_code(), code);
  (void)co_await output->async_send(error_code(), Chunk{kChildExited, {}},
                                    asio::as_tuple(asio::use_awaitable));
}

// Until the child is reaped; a lost wake-up costs at most one timer period.
asio::awaitable<int> exit_of(std::shared_ptr<ExitState> state, std::shared_ptr<ExitChannel> exits) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (!state->done) {
    tick.expires_after(std::chrono::milliseconds(50));
    co_await (exits->async_receive(asio::as_tuple(asio::use_awaitable)) ||
              tick.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
  co_return state->code;
}

asio::awaitable<void> read_pipe(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                std::uint8_t kind, std::shared_ptr<OutChannel> channel) {
  std::vector<std::uint8_t> buf(kShellChunk);
  for (;;) {
    auto [ec, n] =
        co_await pipe->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    Chunk chunk{
        kind, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n))};
    auto [sent] = co_await channel->async_send(error_code(), std::move(chunk),
                                               asio::as_tuple(asio::use_awaitable));
    if (sent) co_return;
  }
  (void)co_await channel->async_send(error_code(), Chunk{kReaderDone, {}},
                                     asio::as_tuple(asio::use_awaitable));
}

// The peer's frames into standard input, until the peer's side ends or the pump is cancelled.
asio::awaitable<void> pump_input(vq::net::Stream& stream,
                                 std::shared_ptr<asio::posix::stream_descriptor> stdin_pipe) {
  for (;;) {
    Result<std::optional<vq::msg::TaggedFrame>> frame = co_await vq::msg::read_tagged_frame(stream);
    if (!frame || !*frame) break;
    if ((*frame)->kind == kShellStdin && stdin_pipe->is_open()) {
      auto [ec, n] = co_await asio::async_write(*stdin_pipe, asio::buffer((*frame)->payload),
                                                asio::as_tuple(asio::use_awaitable));
      if (ec) {
        error_code ignored;
        stdin_pipe->close(ignored);
      }
    } else if ((*frame)->kind == kShellStdinEnd) {
      error_code ignored;
      stdin_pipe->close(ignored);
    }
  }
  error_code ignored;
  stdin_pipe->close(ignored);
}

asio::awaitable<Result<void>> write_chunk(vq::net::Stream& stream, const Chunk& chunk) {
  co_return co_await vq::msg::write_tagged_frame(stream, chunk.kind,
                                                 std::span<const std::uint8_t>(chunk.bytes));
}

}  // namespace

asio::awaitable<Result<void>> serve_shell(vq::net::Stream& stream, std::string cmd) {
  ignore_sigpipe();
  Result<Child> spawned = spawn_sh(cmd);
  if (!spawned) {
    vq::msg::Resp refusal{false, "起不来 sh：" + spawned.error().message()};
    Result<void> w = co_await vq::msg::write_msg(stream, refusal);
    stream.finish();
    co_return w;
  }
  Child& child = *spawned;
  auto ex = co_await asio::this_coro::executor;
  std::optional<asio::posix::stream_descriptor> pidfd;
  if (child.pidfd) pidfd.emplace(ex, child.pidfd.release());
  auto exits = std::make_shared<ExitChannel>(ex, 1);
  auto exit_state = std::make_shared<ExitState>();
  auto channel = std::make_shared<OutChannel>(ex, kShellQueue);
  asio::co_spawn(ex, watch_exit(child.pid, std::move(pidfd), exit_state, exits, channel),
                 vq::aio::LogFailure("命令退出的等待"));
  bool exited = false;
  int exit_code = -1;
  auto give_up = [&]() -> asio::awaitable<void> {
    if (exited) co_return;
    ::kill(-child.pid, SIGKILL);
    exit_code = co_await exit_of(exit_state, exits);
    exited = true;
  };

  vq::msg::Resp ok{true, std::nullopt};
  if (Result<void> w = co_await vq::msg::write_msg(stream, ok); !w) {
    co_await give_up();
    co_return w.error();
  }

  asio::co_spawn(
      ex,
      read_pipe(std::make_shared<asio::posix::stream_descriptor>(ex, child.out.release()),
                kShellStdout, channel),
      vq::aio::LogFailure("命令输出的读取"));
  asio::co_spawn(
      ex,
      read_pipe(std::make_shared<asio::posix::stream_descriptor>(ex, child.err.release()),
                kShellStderr, channel),
      vq::aio::LogFailure("命令输出的读取"));

  auto input_done = std::make_shared<DoneChannel>(ex, 1);
  asio::co_spawn(
      ex,
      pump_input(stream, std::make_shared<asio::posix::stream_descriptor>(ex, child.in.release())),
      [input_done](std::exception_ptr) { input_done->try_send(error_code()); });
  bool input_stopped = false;
  // Stopping the read side completes the pump's pending read, whatever it is waiting in.
  auto end_input = [&]() -> asio::awaitable<void> {
    if (input_stopped) co_return;
    input_stopped = true;
    stream.stop_sending(0);
    (void)co_await input_done->async_receive(asio::as_tuple(asio::use_awaitable));
  };
  // Readers blocked on a full queue, or on a pipe that a leftover child keeps open, end here.
  auto end_readers = [&] {
    channel->cancel();
    channel->close();
  };

  int readers_left = 2;
  Result<void> outcome;
  // Both results are looked at: a chunk taken in the same turn as the exit is not lost.
  while (readers_left > 0 && !exited) {
    auto [rec, chunk] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (rec) break;
    if (chunk.kind == kChildExited) {
      exited = true;
      exit_code = exit_state->code;
      continue;
    }
    if (chunk.kind == kReaderDone) {
      --readers_left;
      continue;
    }
    if (Result<void> w = co_await write_chunk(stream, chunk); !w) {
      outcome = w.error();
      break;
    }
  }

  if (!outcome) {
    // The peer is gone.
    co_await end_input();
    co_await give_up();
    end_readers();
    co_return outcome;
  }
  co_await end_input();
  if (!exited) {
    // Both pipes ended first; the exit follows.
    exit_code = co_await exit_of(exit_state, exits);
    exited = true;
  } else {
    // What is queued or still being read gets a short time to reach the peer.
    asio::steady_timer deadline(ex, kDrainAfterExit);
    while (readers_left > 0) {
      auto [order, rec, chunk, tec] =
          co_await asio::experimental::make_parallel_group(channel->async_receive(asio::deferred),
                                                           deadline.async_wait(asio::deferred))
              .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
      if (rec) break;
      if (chunk.kind == kReaderDone) {
        --readers_left;
        continue;
      }
      if (Result<void> w = co_await write_chunk(stream, chunk); !w) {
        end_readers();
        co_return w.error();
      }
      if (!tec) break;
    }
  }
  end_readers();

  const auto code = static_cast<std::uint32_t>(exit_code);
  const std::array<std::uint8_t, 4> be{
      static_cast<std::uint8_t>(code >> 24), static_cast<std::uint8_t>(code >> 16),
      static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)};
  if (Result<void> w = co_await vq::msg::write_tagged_frame(stream, kShellExit, be); !w) {
    co_return w.error();
  }
  stream.finish();
  // Until the peer ends its side (it has the exit frame then), for at most 5 s; a read side
  // already stopped ends this at once, and the connection still delivers what was written.
  asio::steady_timer limit(ex, kWaitForPeerEnd);
  std::vector<std::uint8_t> sink(4096);
  for (;;) {
    auto r =
        co_await (stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                  limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1) break;
    if (std::get<0>(std::get<0>(r))) break;
  }
  co_return Result<void>{};
}

}  // namespace tolva
