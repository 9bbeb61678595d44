// Tests of the agent's parent watch, with real forked processes, and of the peer token query.
#include "tolva/daemon/agent_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path temp_dir(const char* tag) {
  fs::path dir = fs::temp_directory_path() / fmt::format("tolva-{}-{}", tag, getpid());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The exit status of `pid`, waiting at most `limit` so that a broken watch fails instead of
// hanging; the child is killed then.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(10ms);
  }
  return status;
}

std::string watch_read_text(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A stand-in for the service process: lives until `hold` reaches end of file.
pid_t start_service(int hold[2]) {
  const pid_t pid = fork();
  if (pid == 0) {
    close(hold[1]);
    char byte = 0;
    while (::read(hold[0], &byte, 1) > 0) {
    }
    _exit(3);
  }
  return pid;
}

// A stand-in for the agent: logs to `log` and runs the watch on `service`.
pid_t start_agent(pid_t service, int hold[2], const fs::path& log) {
  const pid_t pid = fork();
  if (pid == 0) {
    close(hold[1]);  // the service must see end of file when the test lets go
    spdlog::set_default_logger(spdlog::basic_logger_st("agent", log.string(), true));
    tolva::watch_parent_process(service);
  }
  return pid;
}

TEST(AgentWatchTest, AgentEndsWithItsServiceProcess) {
  struct Case {
    const char* what;
    bool gone_before_watch;
  };
  const Case cases[] = {
      {"service ends while the agent watches", false},
      {"service already gone when the watch starts", true},
  };
  const fs::path dir = temp_dir("agent-watch");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path log = dir / (c.gone_before_watch ? "gone.log" : "live.log");
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t service = start_service(hold);
    ASSERT_GT(service, 0);
    std::optional<int> service_status;
    if (c.gone_before_watch) {
      close(hold[1]);
      service_status = wait_exit(service, 10s);
    }
    const pid_t agent = start_agent(service, hold, log);
    ASSERT_GT(agent, 0);
    if (!c.gone_before_watch) {
      // While the service lives the agent stays.
      std::this_thread::sleep_for(200ms);
      int status = 0;
      EXPECT_EQ(waitpid(agent, &status, WNOHANG), 0);
      close(hold[1]);
      service_status = wait_exit(service, 10s);
    }
    close(hold[0]);
    ASSERT_TRUE(service_status);
    EXPECT_TRUE(WIFEXITED(*service_status) && WEXITSTATUS(*service_status) == 3);

    const std::optional<int> agent_status = wait_exit(agent, 10s);
    ASSERT_TRUE(agent_status) << "the agent outlived its service";
    EXPECT_TRUE(WIFEXITED(*agent_status));
    EXPECT_EQ(WEXITSTATUS(*agent_status), 0);
    EXPECT_NE(watch_read_text(log).find(fmt::format("服务进程 {} 没了，采集子进程跟着退", service)),
              std::string::npos)
        << watch_read_text(log);
  }
  fs::remove_all(dir);
}

std::vector<unsigned> own_groups() {
  std::vector<gid_t> list(static_cast<std::size_t>(getgroups(0, nullptr)));
  list.resize(static_cast<std::size_t>(getgroups(static_cast<int>(list.size()), list.data())));
  std::vector<unsigned> out{static_cast<unsigned>(getegid())};
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

TEST(AgentWatchTest, TokenOfASocketpairPeerIsThisProcess) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  for (int end : pair) {
    auto token = tolva::get_token_information(end);
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(token->cred.pid, getpid());
    EXPECT_EQ(token->cred.uid, geteuid());
    EXPECT_EQ(token->cred.gid, getegid());
    ASSERT_FALSE(token->groups.empty());
    EXPECT_EQ(token->groups.front(), getegid());
    auto got = token->groups;
    auto want = own_groups();
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want);
  }
  close(pair[0]);
  close(pair[1]);
}

TEST(AgentWatchTest, TokenOfAConnectedClientIsTheClientProcess) {
  const fs::path dir = temp_dir("token");
  const fs::path path = dir / "ctl.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);

  const pid_t client = fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    const int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
    char byte = 0;
    while (::read(s, &byte, 1) > 0) {
    }
    _exit(0);
  }
  const int conn = accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  auto token = tolva::get_token_information(conn);
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->cred.pid, client);
  close(conn);
  EXPECT_TRUE(wait_exit(client, 10s));
  close(listener);
  fs::remove_all(dir);
}

TEST(AgentWatchTest, TokenQueryFailsWithoutAPeerProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unconnected, 0);
  struct Case {
    const char* what;
    int fd;
  };
  const Case cases[] = {
      {"not a socket", fds[0]},
      {"not a descriptor", -1},
      {"unconnected socket", unconnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto token = tolva::get_token_information(c.fd);
    EXPECT_FALSE(token);
    if (!token) {
      EXPECT_FALSE(token.error().text().empty());
    }
  }
  close(fds[0]);
  close(fds[1]);
  close(unconnected);
}

}  // namespace
