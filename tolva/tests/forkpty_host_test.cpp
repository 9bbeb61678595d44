// Shells on a real pseudo-terminal from forkpty: candidates, TERM, size, umask, descriptors,
// exit codes, hang-up and kill.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolva/linux/pty.hpp"

namespace {

using namespace tolva;

// The I/O thread that reads the terminals' output, as the daemon's own.
struct IoThread {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~IoThread() {
    work.reset();
    io.stop();
    thread.join();
  }
};

IoThread& io_thread() {
  static IoThread t;
  return t;
}

PtyStart start_of(std::vector<std::string> candidates, std::string term = "xterm-kitty") {
  PtyStart s;
  s.io = io_thread().io.get_executor();
  s.cols = 120;
  s.rows = 40;
  s.term = std::move(term);
  s.dir = "/";
  s.candidates = std::move(candidates);
  return s;
}

void type(PtySpawn& p, std::string_view text) {
  auto r = p.control->write_all(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(r) << r.error().text();
}

// Everything up to the end of the output, or up to `want` when given.
std::string read_all(PtySpawn& p, std::string_view want = {}) {
  std::string out;
  while (want.empty() || out.find(want) == std::string::npos) {
    std::optional<PtyChunk> chunk = p.output.blocking_receive();
    if (!chunk) break;
    EXPECT_FALSE(chunk->empty());
    EXPECT_LE(chunk->size(), 16384u);
    out.append(chunk->begin(), chunk->end());
  }
  return out;
}

std::int32_t exit_of(PtySpawn& p) { return p.exit.blocking_receive().value_or(-1); }

TEST(ForkPty, AMissingShellFallsBackAndTheShellSeesItsTerminal) {
  // A descriptor the daemon left inheritable stays out of the shell.
  const int held = ::dup2(STDERR_FILENO, 201);
  ASSERT_EQ(held, 201);
  auto spawned = forkpty_spawn(start_of({"/nonexistent/shell", "/bin/sh"}));
  ::close(held);
  ASSERT_TRUE(spawned) << spawned.error().text();
  EXPECT_EQ(spawned->shell, "sh");
  EXPECT_EQ(spawned->drain_after_exit, std::chrono::seconds(3));
  type(*spawned,
       "echo T=$TERM; stty size; umask; pwd; [ -e /proc/$$/fd/201 ] && echo held || echo "
       "clean; echo E\"\"ND\n");
  std::string out = read_all(*spawned, "END");
  EXPECT_NE(out.find("T=xterm-kitty"), std::string::npos) << out;
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  EXPECT_NE(out.find("0022"), std::string::npos) << out;
  EXPECT_NE(out.find("clean"), std::string::npos) << out;
  spawned->control->resize(100, 30);
  type(*spawned, "stty size; exit 3\n");
  out = read_all(*spawned);
  EXPECT_NE(out.find("30 100"), std::string::npos) << out;
  EXPECT_EQ(exit_of(*spawned), 3);
}

TEST(ForkPty, NoCandidateStarts) {
  auto spawned = forkpty_spawn(start_of({"/nonexistent/a", "/nonexistent/b"}));
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().text(),
            "起不来 /nonexistent/a：No such file or directory；起不来 /nonexistent/b：No such file "
            "or directory");
}

TEST(ForkPty, KillHangUpAndSignals) {
  struct Case {
    std::string name;
    std::string typed;  // then the action
    int action;         // 0 nothing, 1 kill, 2 close
    std::int32_t code;
  };
  const std::vector<Case> cases{
      {"kill", "sleep 100\n", 1, 1},
      {"hang-up", "", 2, 129},
      {"another signal", "kill -USR1 $$\n", 0, 128 + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto spawned = forkpty_spawn(start_of({"/bin/sh"}));
    ASSERT_TRUE(spawned) << spawned.error().text();
    if (!c.typed.empty()) type(*spawned, c.typed);
    if (c.action == 1) spawned->control->kill();
    if (c.action == 2) spawned->control->close();
    EXPECT_EQ(exit_of(*spawned), c.code);
    if (c.action == 0) spawned->control->close();
    read_all(*spawned);  // the output ends after the close
  }
}

}  // namespace
