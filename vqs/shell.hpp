// Terminal commands over a peer stream: the interactive shell, the one-shot command and the kept
// sessions, with the frame loops they run (testable against any CtlStream).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "vqs/control.hpp"

namespace vqs {

// Terminal frame kinds.
inline constexpr std::uint8_t kFrameInput = 1;
inline constexpr std::uint8_t kFrameInputEnd = 2;
inline constexpr std::uint8_t kFrameOutput = 3;
inline constexpr std::uint8_t kFrameErrorOutput = 4;
inline constexpr std::uint8_t kFrameExit = 5;
inline constexpr std::uint8_t kFrameFailure = 6;
inline constexpr std::uint8_t kFrameResize = 7;

// Chunks of local input, handed from the reader thread to the runtime. Every channel operation
// runs on the executor's thread: the reader posts each chunk there and waits until it is queued,
// so it never counts or releases the executor's work itself (a release from another thread can
// stop an io_context that has no work yet) and never races a receive that is being cancelled.
class InputChannel : public std::enable_shared_from_this<InputChannel> {
 public:
  InputChannel(const boost::asio::any_io_executor& ex, std::size_t depth) : chunks_(ex, depth) {}

  // On the executor. An empty chunk marks the end of input; an error, a failed read (a system
  // error) or a closed channel.
  template <class Token>
  auto async_receive(Token&& token) {
    return chunks_.async_receive(std::forward<Token>(token));
  }
  bool is_open() const { return chunks_.is_open(); }
  // On the executor. A hand-off waiting for room fails, later ones fail at once; a watched
  // descriptor is no longer read.
  void close();

  // On the executor: reads `fd` in pieces of `chunk` bytes on the executor's own thread while
  // epoll can watch it (a terminal, a pipe, a socket); false, nothing started, when it cannot.
  bool watch(int fd, std::size_t chunk);

  // The reader thread: blocks until the executor has queued `chunk` (with `failure`, the read
  // error that ends the input); false once closed.
  bool hand_over(std::string chunk, boost::system::error_code failure = {});

 private:
  static boost::asio::awaitable<void> read_watched(std::shared_ptr<InputChannel> self, int fd,
                                                   std::size_t chunk);

  boost::asio::experimental::channel<void(boost::system::error_code, std::string)> chunks_;
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<boost::asio::posix::stream_descriptor> watched_;  // a copy of the fd, for waits
};

// Starts the thread "vqs-stdin" reading `fd` in pieces of `chunk` bytes into a channel of 64
// chunks; the input ends with an empty chunk, with the read's error when reading failed, or with
// a closed channel when the reader could not start. The io_context must outlive the reader's hold
// on the channel (until it has seen the end of its input, or the channel closed).
std::shared_ptr<InputChannel> spawn_stdin_reader(const boost::asio::any_io_executor& ex, int fd,
                                                 std::size_t chunk);
// The keyboard of an interactive session, on the executor: read on its own thread where epoll can
// watch `fd`, so that a key goes out without a thread hop; else as spawn_stdin_reader. The
// session closes the channel when it ends, which ends the watch.
std::shared_ptr<InputChannel> watch_keyboard(const boost::asio::any_io_executor& ex, int fd,
                                             std::size_t chunk);

// Raw input on the terminal of standard input (false, nothing changed, when it is none); the
// earlier modes are recorded, and put back by restore_console, a fatal signal or an uncaught
// exception.
bool console_raw_mode();
// Puts the recorded modes back once; nothing when none are recorded.
void restore_console();

struct ConsoleSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  bool operator==(const ConsoleSize&) const = default;
};
// Of standard output, else standard error, else 80 × 24.
ConsoleSize console_size();

// How an interactive session ended.
struct SessionEnd {
  enum class Kind : std::uint8_t { exit, disconnected, error } kind = Kind::disconnected;
  std::int32_t code = 0;
  std::string text;
};

// The `id` and `keep` of a pty / attach note.
struct SessionInfo {
  std::optional<std::uint64_t> id;
  std::optional<std::uint64_t> keep;
};
SessionInfo parse_session_info(std::string_view note);

// Where the interactive loop writes output; returns false when the write failed.
using OutputSink = std::function<Result<void>(std::string_view)>;

// The interactive relay: output frames to `out`, input chunks as kind 1, size changes (polled
// every 250 ms) as kind 7. Ends with the session end, or an error when `out` fails.
Task<Result<SessionEnd>> run_pty_session(CtlStream& stream, std::shared_ptr<InputChannel> input,
                                         OutputSink out, std::function<ConsoleSize()> size,
                                         ConsoleSize sent);
// The closing lines of an interactive session: (standard output reset, standard error text) and
// the exit status.
struct ShellFinish {
  std::string reset;  // written only when standard output is a terminal
  std::string notice;
  int status = 0;
};
ShellFinish shell_finish(const SessionEnd& end, std::string_view peer, const SessionInfo& info,
                         bool stdout_is_terminal);
// "对方的 tolva 太旧…" for an answer containing "对方没回".
Error map_keep_error(const Error& e, bool keep);

// The one-shot relay: input chunks as kind 1 then one kind 2 (only kind 2 when `input` is none),
// kind 3 to `out`, kind 4 to `err`; the remote exit code.
Task<CmdResult> run_command_session(CtlStream& stream, std::shared_ptr<InputChannel> input,
                                    OutputSink out, OutputSink err);

std::string format_session_list(const nlohmann::json& note);

Task<CmdResult> cmd_shell(fs::path dir, std::string peer, std::optional<std::uint64_t> attach);
Task<CmdResult> cmd_shell_run(fs::path dir, std::string peer, std::string command);
Task<CmdResult> cmd_shell_list(fs::path dir, std::string peer, bool json);
Task<CmdResult> cmd_shell_close(fs::path dir, std::string peer, std::uint64_t id);

}  // namespace vqs
