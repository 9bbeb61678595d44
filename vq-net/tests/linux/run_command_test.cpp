// The program runner: exit codes and signals, which outputs are kept, the null input, start
// failures, and that it reaps its own child only.
#include "vq-net/run_command.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace vq {
namespace {

constexpr auto cap = ChildOutput::capture;
constexpr auto drop = ChildOutput::discard;

TEST(RunCommand, ReportsHowTheChildEndedAndWhatItPrinted) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CommandOptions options;
    int status;
    int signal;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"exit code", {"sh", "-c", "exit 3"}, {}, 3, 0, "", ""},
      {"signal", {"sh", "-c", "kill -9 $$"}, {}, -1, 9, "", ""},
      {"both outputs apart", {"sh", "-c", "printf o; printf e >&2; printf O"}, {}, 0, 0, "oO", "e"},
      {"output dropped", {"sh", "-c", "printf o; printf e >&2"}, {drop, cap}, 0, 0, "", "e"},
      {"errors dropped", {"sh", "-c", "printf o; printf e >&2"}, {cap, drop}, 0, 0, "o", ""},
      {"both dropped", {"sh", "-c", "printf o; printf e >&2; exit 1"}, {drop, drop}, 1, 0, "", ""},
      // A read from the null device ends at once instead of waiting for a terminal.
      {"input is null", {"sh", "-c", "read x; echo \"[$?][$x]\""}, {}, 0, 0, "[1][]\n", ""},
      {"arguments kept whole", {"printf", "%s|", "a b", "", "c"}, {}, 0, 0, "a b||c|", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_command(c.args, c.options);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->signal, c.signal);
    EXPECT_EQ(r->out, c.out);
    EXPECT_EQ(r->err, c.err);
  }
}

// A descriptor the caller left inheritable (a socket, a log) does not reach the program.
TEST(RunCommand, ChildGetsOnlyTheStandardDescriptors) {
  const int held = ::dup2(STDERR_FILENO, 200);
  ASSERT_EQ(held, 200);
  auto r = run_command(
      {"sh", "-c", "if [ -e /proc/self/fd/200 ]; then echo held; else echo closed; fi"});
  ::close(held);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "closed\n");
}

// More than a pipe holds on both outputs: reading only one of them until its end would block
// the child on the other.
TEST(RunCommand, ReadsBothOutputsWhileTheChildRuns) {
  auto r = run_command({"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->err.size(), 300000u);
  EXPECT_EQ(r->out.size(), 200000u);
}

TEST(RunCommand, FailsWithTheSystemTextWhenNothingStarts) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"vq-no-such-program", "x"}, "No such file or directory"},
      {{}, "Invalid argument"},
  };
  for (const Case& c : cases) {
    auto r = run_command(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

// A child of someone else in the process, already ended and not yet reaped, is still there to
// be reaped by its owner after a run.
TEST(RunCommand, LeavesOtherChildrenToTheirOwners) {
  pid_t other = 0;
  char sh[] = "sh";
  char dash_c[] = "-c";
  char script[] = "exit 7";
  char* argv[] = {sh, dash_c, script, nullptr};
  ASSERT_EQ(posix_spawnp(&other, "sh", nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(other), &info, WEXITED | WNOWAIT), 0);

  auto r = run_command({"true"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 0);

  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace vq
