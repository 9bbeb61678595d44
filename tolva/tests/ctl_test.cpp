// The local control endpoint: names, the in-memory duplex, the socket's client check, the
// event bus and the small readers behind single requests.
#include "tolva/daemon/ctl.hpp"

#include <grp.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tolva/auth/auth.hpp"
#include "tolva/core/pipe.hpp"
#include "tolva/core/share.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/daemon/daemon_local.hpp"
#include "tolva/linux/control_socket.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace tolva;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return fut.get();
}

TEST(ControlPipeName, ReferenceValues) {
  struct Case {
    const char* dir;
    const char* name;
  } cases[] = {
      {R"(C:\Users\x\AppData\Roaming\tolva)", R"(\\.\pipe\tolva-9a1751ec1fd1ab5f)"},
      {R"(C:\Users\x\AppData\Roaming\tolva\)", R"(\\.\pipe\tolva-9a1751ec1fd1ab5f)"},
      {R"(c:\Users\x\.\AppData\Roaming\tolva)", R"(\\.\pipe\tolva-9a1751ec1fd1ab5f)"},
      {"C:/Users/x/AppData/Roaming/tolva", R"(\\.\pipe\tolva-9a1751ec1fd1ab5f)"},
      {R"(C:\Users\x\AppData\\Roaming\tolva)", R"(\\.\pipe\tolva-9a1751ec1fd1ab5f)"},
      {R"(C:\Users\x\appdata\Roaming\tolva)", R"(\\.\pipe\tolva-205426d77a718e68)"},
      {R"(\\server\share\dir\x)", R"(\\.\pipe\tolva-2807b147f7e03f9a)"},
      {R"(\\?\C:\data\tolva)", R"(\\.\pipe\tolva-b2d9612731bf3579)"},
      {R"(relative\dir)", R"(\\.\pipe\tolva-efaab4f00855b694)"},
      {R"(C:\)", R"(\\.\pipe\tolva-d146c22df299bf34)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(control_pipe_name_for(c.dir, false), c.name) << c.dir;
  }
  // Paths of this platform hash the same way: separators and "." do not count, case does.
  EXPECT_EQ(control_pipe_name("/home/a/.config/tolva"),
            control_pipe_name("/home/a/./.config//tolva/"));
  EXPECT_NE(control_pipe_name("/home/a/.config/tolva"), control_pipe_name("/home/a/.config/Tolva"));
}

TEST(ControlPipeName, ServiceDirectory) {
  EXPECT_EQ(control_pipe_name("/var/lib/tolva"), R"(\\.\pipe\tolva-service)");
  EXPECT_EQ(control_pipe_name("/var/lib/tolva//"), R"(\\.\pipe\tolva-service)");
  EXPECT_EQ(control_pipe_name("/VAR/Lib/TOLVA"), R"(\\.\pipe\tolva-service)");
  EXPECT_NE(control_pipe_name("/var/lib/tolva/x"), R"(\\.\pipe\tolva-service)");
  EXPECT_TRUE(is_service_dir_text(R"(C:\ProgramData\Tolva\)", R"(c:\programdata\tolva)"));
}

asio::awaitable<std::string> read_n(CtlStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    auto [ec, k] = co_await s.async_read_some(asio::buffer(out.data() + got, n - got),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    got += k;
  }
  out.resize(got);
  co_return out;
}

TEST(Duplex, WriterWaitsWhileFullAndEndOfStreamFollowsDrop) {
  asio::io_context io;
  DuplexPair pair = make_duplex(io.get_executor(), io.get_executor(), 16);
  const std::string payload(100, 'x');
  std::string got;
  bool wrote = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [ec, n] = co_await asio::async_write(pair.client, asio::buffer(payload),
                                                  asio::as_tuple(asio::use_awaitable));
        wrote = !ec;
        pair.client = CtlStream();  // dropping the end is the end of stream
      },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { got = co_await read_n(pair.server, 1000); },
      asio::detached);
  io.run();
  EXPECT_TRUE(wrote);
  EXPECT_EQ(got, payload);
}

TEST(Duplex, ReadIsCancellable) {
  asio::io_context io;
  DuplexPair pair = make_duplex(io.get_executor(), io.get_executor());
  using namespace vq::aio::race_operators;
  auto outcome = run(io, [&]() -> asio::awaitable<int> {
    std::array<char, 8> buf{};
    asio::steady_timer t(io, std::chrono::milliseconds(20));
    auto r = co_await (pair.server.async_read_some(asio::buffer(buf), asio::use_awaitable) ||
                       t.async_wait(asio::use_awaitable));
    co_return static_cast<int>(r.index());
  }());
  EXPECT_EQ(outcome, 1);
  // The end still works after the cancelled read.
  std::string got = run(io, [&]() -> asio::awaitable<std::string> {
    const char msg[] = "hi";
    co_await pair.client.async_write_some(asio::buffer(msg, 2), asio::use_awaitable);
    co_return co_await read_n(pair.server, 2);
  }());
  EXPECT_EQ(got, "hi");
}

TEST(InProcess, ConnectsOnlyWhileADaemonListens) {
  asio::io_context io;
  EXPECT_FALSE(connect_in_process(io.get_executor()).has_value());
  auto queue = register_in_process_listener(io.get_executor());
  EXPECT_TRUE(in_process_daemon_running());
  std::optional<CtlStream> client = connect_in_process(io.get_executor());
  ASSERT_TRUE(client.has_value());
  std::optional<CtlStream> server = run(io, next_in_process(*queue));
  ASSERT_TRUE(server.has_value());
  // A later registration takes over; the first queue reports its end.
  auto second = register_in_process_listener(io.get_executor());
  EXPECT_FALSE(run(io, next_in_process(*queue)).has_value());
  second.reset();
  queue.reset();
  EXPECT_FALSE(in_process_daemon_running());
  EXPECT_FALSE(connect_in_process(io.get_executor()).has_value());
}

TEST(EventBus, SlowSubscriberKeepsTheNewest64) {
  asio::io_context io;
  auto bus = EventBus::make();
  EXPECT_FALSE(bus->send({{"ev", "lost"}}));  // nobody listens
  auto sub = bus->subscribe(io.get_executor());
  EXPECT_EQ(bus->subscriber_count(), 1u);
  for (int i = 0; i < 65; ++i) EXPECT_TRUE(bus->send({{"ev", "n"}, {"i", i}}));
  std::vector<int> seen = run(io, [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (int k = 0; k < 64; ++k) out.push_back((*co_await sub->next())["i"].get<int>());
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 64u);
  EXPECT_EQ(seen.front(), 1);
  EXPECT_EQ(seen.back(), 64);
  bus->close();
  EXPECT_FALSE(run(io, sub->next()).has_value());
  sub.reset();
  EXPECT_EQ(bus->subscriber_count(), 0u);
}

TEST(EventBus, WakesAWaitingSubscriberFromAnotherThread) {
  asio::io_context io;
  auto bus = EventBus::make();
  auto sub = bus->subscribe(io.get_executor());
  std::thread publisher([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    bus->send({{"ev", "late"}});
  });
  auto got = run(io, sub->next());
  publisher.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["ev"], "late");
}

asio::awaitable<std::string> read_frame(CtlStream& s) {
  auto r = co_await vq::msg::read_msg_max<nlohmann::json>(s, 65536);
  co_return (r && *r) ? (**r).dump() : std::string("<end>");
}

// An `events` connection: "error" before start-up; then "hello", live events, bytes from the
// client ignored, and the end when the client goes away.
TEST(Events, SubscriptionOverAControlStream) {
  asio::io_context io;
  {
    DuplexPair pair = make_duplex(io.get_executor(), io.get_executor());
    asio::co_spawn(io, serve_events(nullptr, pair.server), asio::detached);
    EXPECT_EQ(run(io, read_frame(pair.client)), R"({"ev":"error","why":"后台还没起来"})");
  }
  auto state = std::make_shared<AuthState>();
  DuplexPair pair = make_duplex(io.get_executor(), io.get_executor());
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await serve_events(state, pair.server);
        ended = r.has_value();
      },
      asio::detached);
  EXPECT_EQ(run(io, read_frame(pair.client)), R"({"ev":"hello"})");
  EXPECT_TRUE(has_event_subscribers(state.get()));
  emit_event(state.get(), {{"ev", "chat"}, {"text", "one"}});
  EXPECT_EQ(run(io, read_frame(pair.client)), R"({"ev":"chat","text":"one"})");
  run(io, [&]() -> asio::awaitable<int> {
    const char noise[] = "noise";
    co_await pair.client.async_write_some(asio::buffer(noise, 5), asio::use_awaitable);
    co_return 0;
  }());
  emit_event(state.get(), {{"ev", "chat"}, {"text", "two"}});
  EXPECT_EQ(run(io, read_frame(pair.client)), R"({"ev":"chat","text":"two"})");
  pair.client = CtlStream();
  io.restart();
  while (!ended && io.run_one() > 0) {
  }
  EXPECT_TRUE(ended);
  EXPECT_FALSE(has_event_subscribers(state.get()));
}

TEST(LogTail, LinesWindowAndLimits) {
  vq::test::TempDir dir;
  const auto path = dir.path() / "tolva.log";
  {
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 6000; ++i) out << "line " << i << (i % 2 ? "\r\n" : "\n");
  }
  auto tail = read_log_tail(path, 3);
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, "line 5997\nline 5998\nline 5999");
  auto all = read_log_tail(path, 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(std::count(all->begin(), all->end(), '\n'), 199);
  auto capped = read_log_tail(path, 100000);
  ASSERT_TRUE(capped);
  EXPECT_EQ(std::count(capped->begin(), capped->end(), '\n'), 4999);
  {
    std::ofstream out(path, std::ios::binary);
    out << "a\xff"
           "b\n";
  }
  EXPECT_EQ(*read_log_tail(path, 5),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(read_log_tail(dir.path() / "missing.log", 5));
}

TEST(Known, PeersFileOrEmpty) {
  vq::test::TempDir dir;
  EXPECT_EQ(known_answer(nullptr).dump(), R"({"known":{},"ok":true})");
  const std::filesystem::path d = dir.path();
  EXPECT_EQ(known_answer(&d).dump(), R"({"known":{},"ok":true})");
  std::ofstream(d / "peers.json") << R"({"b":1,"a":{"z":1,"y":2}})";
  EXPECT_EQ(known_answer(&d).dump(), R"({"known":{"a":{"y":2,"z":1},"b":1},"ok":true})");
  std::ofstream(d / "peers.json") << "[1]";
  EXPECT_EQ(known_answer(&d).dump(), R"({"known":{},"ok":true})");
}

// The service's socket: a client that is neither root nor an administrator gets one framed
// refusal and the end of the stream; the next client is served.
TEST(ServiceSocket, RefusesNonAdministrators) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  vq::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  asio::io_context io;
  set_running_as_service(true);
  auto listener = open_control_pipe(io.get_executor(), dir.path());
  set_running_as_service(false);
  ASSERT_TRUE(listener) << listener.error().text();
  struct stat st {};
  ASSERT_EQ(::stat(control_socket_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    asio::io_context cio;
    asio::local::stream_protocol::socket s(cio);
    boost::system::error_code ec;
    s.connect(asio::local::stream_protocol::endpoint(control_socket_path(dir.path()).native()), ec);
    if (ec) _exit(4);
    std::string all;
    char buf[512];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) break;
    }
    (void)!::write(fds[1], all.data(), all.size());
    _exit(ec == asio::error::eof ? 0 : 5);
  }
  ::close(fds[1]);
  set_running_as_service(true);
  // The child's refusal, then this process (root) is let in.
  std::thread root_client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asio::io_context cio;
    asio::local::stream_protocol::socket s(cio);
    s.connect(asio::local::stream_protocol::endpoint(control_socket_path(dir.path()).native()));
  });
  auto accepted = run(io, accept_pipe_client(**listener));
  root_client.join();
  set_running_as_service(false);
  EXPECT_TRUE(accepted);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string got;
  char buf[512];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ASSERT_GE(got.size(), 4u);
  const nlohmann::json body = nlohmann::json::parse(got.substr(4));
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["why"].get<std::string>(),
            "进程 " + std::to_string(child) +
                " 不是本机管理员组的用户开的：tolva 系统服务只让管理员用（普通用户能借它把别的设备"
                "加进授权名单）");
}

TEST(ServiceSocket, CredentialRule) {
  const PeerCred root{static_cast<int>(getpid()), 0, 0};
  EXPECT_FALSE(check_pipe_client_groups(root, process_groups(root)).has_value());
  // A process that is gone cannot be looked at.
  const PeerCred gone_cred{999999999, 1000, 1000};
  auto gone = check_pipe_client_groups(gone_cred, process_groups(gone_cred));
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(gone->rfind("看不了进程 999999999 是谁开的：", 0), 0u) << *gone;
}

// A client in a child process that becomes `become` (uid and gid 65534 with these groups) and may
// keep the right to open any file; what it read from the socket lands in `got` once it ends.
struct OtherClient {
  pid_t pid = -1;
  int read_end = -1;

  std::string finish() {
    std::string got;
    char buf[512];
    ssize_t n = 0;
    while ((n = ::read(read_end, buf, sizeof buf)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(read_end);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return "<child " + std::to_string(status) + ">";
    return got;
  }
};

OtherClient connect_as(const std::filesystem::path& sock, const std::vector<gid_t>& groups,
                       bool override_file_modes) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (override_file_modes && ::prctl(PR_SET_KEEPCAPS, 1) != 0) _exit(2);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(65534) != 0 ||
        ::setuid(65534) != 0) {
      _exit(3);
    }
    if (override_file_modes) {
      // Kept across the change of user; made effective again: the socket file's mode alone
      // does not keep this process out.
      __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct data[2]{};
      if (::syscall(SYS_capget, &head, data) != 0) _exit(6);
      data[0].effective |= 1u << CAP_DAC_OVERRIDE;
      if (::syscall(SYS_capset, &head, data) != 0) _exit(7);
    }
    asio::io_context cio;
    asio::local::stream_protocol::socket s(cio);
    boost::system::error_code ec;
    s.connect(asio::local::stream_protocol::endpoint(sock.native()), ec);
    if (ec) _exit(4);
    std::string all;
    char buf[512];
    for (;;) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      all.append(buf, n);
      if (ec) break;
    }
    (void)!::write(fds[1], all.data(), all.size());
    _exit(ec == asio::error::eof ? 0 : 5);
  }
  ::close(fds[1]);
  return OtherClient{child, fds[0]};
}

// Accepts on `listener` until a client passes; a root client comes later so that the wait ends
// when the other one is refused. The uid of the client let in.
unsigned first_accepted_uid(asio::io_context& io, ControlPipeListener& listener,
                            const std::filesystem::path& sock) {
  std::thread root_client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    asio::io_context cio;
    asio::local::stream_protocol::socket s(cio);
    boost::system::error_code ec;
    s.connect(asio::local::stream_protocol::endpoint(sock.native()), ec);
  });
  auto accepted = run(io, accept_pipe_client(listener));
  root_client.join();
  if (!accepted) return ~0u;
  const std::optional<PeerCred> cred = accepted->peer_cred();
  return cred ? cred->uid : ~0u;
}

// A per-user daemon takes only its own user, even a client that may open the socket file.
TEST(UserSocket, RefusesAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  vq::test::TempDir dir;
  ::chmod(dir.path().c_str(), 0711);
  asio::io_context io;
  auto listener = open_control_pipe(io.get_executor(), dir.path());
  ASSERT_TRUE(listener) << listener.error().text();
  const std::filesystem::path sock = control_socket_path(dir.path());
  OtherClient other = connect_as(sock, {}, true);
  EXPECT_EQ(first_accepted_uid(io, **listener, sock), 0u);
  const std::string got = other.finish();
  ASSERT_GE(got.size(), 4u) << got;
  const nlohmann::json body = nlohmann::json::parse(got.substr(4));
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["why"].get<std::string>(),
            "进程 " + std::to_string(other.pid) +
                "（用户 65534）不是跑 tolva 的用户开的：本机命令口只让同一个用户用");
}

// The service lets in sudo and wheel, not adm (Debian's log readers), by the groups the client
// connected with.
TEST(ServiceSocket, AdministratorGroups) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* group;
    bool admitted;
  };
  const Case cases[] = {{"adm", false}, {"sudo", true}, {"wheel", true}, {nullptr, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.group ? c.group : "no group");
    std::vector<gid_t> groups;
    if (c.group != nullptr) {
      const group* g = getgrnam(c.group);
      if (g == nullptr) continue;  // this system has no such group
      groups.push_back(g->gr_gid);
    }
    vq::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0711);
    asio::io_context io;
    set_running_as_service(true);
    auto listener = open_control_pipe(io.get_executor(), dir.path());
    ASSERT_TRUE(listener) << listener.error().text();
    const std::filesystem::path sock = control_socket_path(dir.path());
    OtherClient other = connect_as(sock, groups, false);
    const unsigned uid = first_accepted_uid(io, **listener, sock);
    set_running_as_service(false);
    EXPECT_EQ(uid, c.admitted ? 65534u : 0u);
    const std::string got = other.finish();
    if (!c.admitted) {
      ASSERT_GE(got.size(), 4u) << got;
      EXPECT_EQ(nlohmann::json::parse(got.substr(4))["ok"], false);
    }
  }
}

// What a `vpn` request gets before it reaches a peer: bypass networks only in exit mode and
// only well formed; a daemon without its node yet says so.
TEST(LocalCommands, VpnRefusals) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"op":"vpn","peer":"p","up":false,"routes":[]})",
       R"({"ok":false,"why":"跟 p 没有开内网穿透"})"},
      {R"({"op":"vpn","peer":"p","up":true,"routes":[],"exit":false,"bypass":["10.0.0.0/8"]})",
       R"({"ok":false,"why":"例外网段只在经对方上网时用"})"},
      {R"({"op":"vpn","peer":"p","up":true,"routes":[],"exit":true,"bypass":["10.0.0.0/33"]})",
       R"({"ok":false,"why":"掩码位数不对：33"})"},
      {R"({"op":"vpn","peer":"p","up":true,"routes":[],"exit":true,"bypass":["10.0.0.0/8"]})",
       R"({"ok":false,"why":"后台还没起来"})"},
      {R"({"op":"vpn","peer":"p","up":true,"routes":[],"exit":true})",
       R"({"ok":false,"why":"后台还没起来"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    asio::io_context io;
    auto ctx = std::make_shared<DaemonContext>();
    DuplexPair pair = make_duplex(io.get_executor(), io.get_executor());
    asio::co_spawn(io, run_local_command(ctx, nullptr, std::move(pair.server)), asio::detached);
    auto exchange = [&]() -> asio::awaitable<std::string> {
      const nlohmann::json request = nlohmann::json::parse(c.request);
      if (!co_await vq::msg::write_msg(pair.client, request)) co_return "<not written>";
      co_return co_await read_frame(pair.client);
    };
    EXPECT_EQ(run(io, exchange()), c.reply);
  }
}

// `desktop` starts a browser viewer gateway and answers with its page address; the page is
// served there at once.
TEST(LocalCommands, DesktopAnswersWithAServedPageAddress) {
  asio::io_context io;
  auto ctx = std::make_shared<DaemonContext>();
  DuplexPair pair = make_duplex(io.get_executor(), io.get_executor());
  asio::co_spawn(io, run_local_command(ctx, nullptr, std::move(pair.server)), asio::detached);
  auto exchange = [&]() -> asio::awaitable<std::string> {
    const nlohmann::json request = {{"op", "desktop"}, {"peer", "123456789"}};
    if (!co_await vq::msg::write_msg(pair.client, request)) co_return "<not written>";
    co_return co_await read_frame(pair.client);
  };
  const nlohmann::json reply = nlohmann::json::parse(run(io, exchange()));
  ASSERT_EQ(reply["ok"], true) << reply;
  const std::string url = reply["why"];
  std::smatch m;
  ASSERT_TRUE(std::regex_match(url, m,
                               std::regex("http://127\\.0\\.0\\.1:([0-9]+)/([0-9a-f]{32})/"
                                          "\\?ws=ws://127\\.0\\.0\\.1:([0-9]+)/([0-9a-f]{32})/ws")))
      << url;
  EXPECT_EQ(m[1], m[3]);
  EXPECT_EQ(m[2], m[4]);

  std::thread serving([&io] { io.run(); });
  asio::io_context client_io;
  asio::ip::tcp::socket sock(client_io);
  sock.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(std::stoi(m[1]))});
  const std::string get =
      "GET /" + m[2].str() + "/ HTTP/1.1\r\nHost: 127.0.0.1:" + m[1].str() + "\r\n\r\n";
  asio::write(sock, asio::buffer(get));
  std::string answer;
  boost::system::error_code ec;
  asio::read(sock, asio::dynamic_buffer(answer), ec);
  io.stop();
  serving.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 100);
  EXPECT_NE(answer.find("\r\nContent-Length: 27266\r\n"), std::string::npos);
}

TEST(ControlClient, NoDaemonNamesTheSocket) {
  vq::test::TempDir dir;
  asio::io_context io;
  auto r = run(io, connect_control_pipe(dir.path()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "连不上本机的 tolva（" + (dir.path() / "tolva.sock").string() +
                                  "）：后台没起来？：No such file or directory (os error 2)");
}

}  // namespace
