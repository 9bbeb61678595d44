// The pseudo-terminal under remote terminals: what starting a shell on one yields and its
// control operations. The session layer sees only these types, never a descriptor.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "vq-asio/channel.hpp"
#include "vq-net/error.hpp"

namespace tolva {

// Any thread; several holders may call it at once.
class PtyControl {
 public:
  virtual ~PtyControl() = default;
  // Blocking: writes every byte; fails once the terminal is closed.
  virtual vq::Result<void> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Never blocks: writes what the terminal takes at once and says how much (0 when it is full
  // or has no such write); fails once the terminal is closed. Keys go this way, without a hop
  // to the blocking pool, while nothing waits before them.
  virtual vq::Result<std::size_t> write_now(std::span<const std::uint8_t> bytes) {
    static_cast<void>(bytes);
    return std::size_t{0};
  }
  // Clamped (pty_clamp); does nothing after close.
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Returns at once: hangs the shell's process group up and ends the output.
  virtual void close() = 0;
  // Returns at once: kills the shell's process group (exit code 1), then closes.
  virtual void kill() = 0;
  // One row more, then the size itself, so that the shell repaints.
  void redraw(std::uint16_t cols, std::uint16_t rows) {
    resize(cols, rows == 65535 ? rows : static_cast<std::uint16_t>(rows + 1));
    resize(cols, rows);
  }
};

using PtyChunk = std::vector<std::uint8_t>;

struct PtySpawn {
  std::string shell;  // the started program's last path component
  // How long output is still read after the shell has exited.
  std::chrono::nanoseconds drain_after_exit = std::chrono::seconds(3);
  std::shared_ptr<PtyControl> control;
  // Chunks of 1 to 16,384 bytes as read; ends after the terminal is closed.
  vq::aio::Receiver<PtyChunk> output;
  // At most one code; a channel that ends without one means -1.
  vq::aio::Receiver<std::int32_t> exit;
};

// A count of 0 becomes 1, 32767 or more becomes 32767.
std::uint16_t pty_clamp(std::uint16_t n);

// The TERM a shell gets for a requested terminal type: the request's text when it is 1–64
// letters, digits, "-", "_", "." or "+", else "xterm-256color".
std::string pty_term(std::string_view requested);

struct PtyStart {
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string term;  // already checked (pty_term)
  // Where the shell starts; none: the daemon's current directory.
  std::optional<std::filesystem::path> dir;
  // The login shell from passwd first, then /bin/sh; tests may name their own.
  std::vector<std::string> candidates;
  // Where the output is read: the session's I/O thread, so that no thread hop lies between the
  // terminal and the stream.
  boost::asio::any_io_executor io;
};

// The daemon user's login shell from passwd (when it names one), then /bin/sh.
std::vector<std::string> pty_shell_candidates();

// Starts the first candidate that execs as a login shell on a new pseudo-terminal; fails with
// "起不来 {path}：{error}" for each candidate, joined by "；".
vq::Result<PtySpawn> forkpty_spawn(const PtyStart& start);

}  // namespace tolva
