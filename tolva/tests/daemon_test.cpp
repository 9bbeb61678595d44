// Tests of the daemon without a network: logging, entry, identity, resolving and run helpers.
#include "tolva/daemon/daemon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "tolva/core/daemon_log.hpp"
#include "tolva/core/entry.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "tolva/daemon/daemon_ident.hpp"
#include "tolva/daemon/daemon_resolve.hpp"
#include "vq-net/sock.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using vq::test::TempDir;

namespace fs = std::filesystem;
using namespace std::chrono;
using boost::asio::ip::make_address;
using vq::net::udp;

// A fresh directory, removed with everything in it.
std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// ---- log lines and version

TEST(DaemonLog, LineFormat) {
  // 2026-03-04T05:06:07 UTC plus 89 µs.
  const auto t = system_clock::time_point(seconds(1772600767)) + microseconds(89);
  struct Case {
    spdlog::level::level_enum level;
    std::string want;
  } cases[] = {
      {spdlog::level::info, "2026-03-04T05:06:07.000089Z  INFO tolva::daemon: 起来了 port=1\n"},
      {spdlog::level::warn, "2026-03-04T05:06:07.000089Z  WARN tolva::daemon: 起来了 port=1\n"},
      {spdlog::level::err, "2026-03-04T05:06:07.000089Z ERROR tolva::daemon: 起来了 port=1\n"},
      {spdlog::level::debug, "2026-03-04T05:06:07.000089Z DEBUG tolva::daemon: 起来了 port=1\n"},
      {spdlog::level::trace, "2026-03-04T05:06:07.000089Z TRACE tolva::daemon: 起来了 port=1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolva::format_log_line(t, c.level, "tolva::daemon", "起来了 port=1"), c.want);
  }
  // Before 1970 the fraction still counts forwards.
  EXPECT_EQ(tolva::format_log_line(system_clock::time_point(microseconds(-1)), spdlog::level::info,
                                   "t", "m"),
            "1969-12-31T23:59:59.999999Z  INFO t: m\n");
}

// A peer's text in a message cannot start a line of its own nor turn the line around.
TEST(DaemonLog, MessagesStayOnTheirLine) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1772600767));
  const std::string head = "2026-03-04T05:06:07.000000Z  WARN t: ";
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"[fp:ab] unknown variant `x\n2026-12-27 INFO FORGED4`",
       "[fp:ab] unknown variant `x\\x0a2026-12-27 INFO FORGED4`"},
      {"a\r\tb\x1b[31m\x7f", "a\\x0d\\x09b\\x1b[31m\\x7f"},
      {"名\u202e字\u2028行\u0085", "名\\u{202e}字\\u{2028}行\\u{85}"},
      {"caf\xe9 \xff", "caf\\xe9 \\xff"},
      {"管道 \\\\.\\pipe\\tolva 中文", "管道 \\\\.\\pipe\\tolva 中文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolva::format_log_line(t, spdlog::level::warn, "t", c.message),
              head + c.shown + "\n");
  }
}

TEST(DaemonLog, VersionAndColour) {
  EXPECT_EQ(tolva::version_text(), "1.0.28（ed07e3a）");
  EXPECT_TRUE(tolva::console_colour(std::nullopt));
  EXPECT_TRUE(tolva::console_colour(""));
  EXPECT_FALSE(tolva::console_colour("1"));
  EXPECT_EQ(tolva::rotated_log_path("/x/tolva.log"), fs::path("/x/tolva.log.1"));
  EXPECT_EQ(tolva::rotated_log_path("/x/agent.log"), fs::path("/x/agent.log.1"));
}

TEST(DaemonLog, ProcessLogFileStartsWithItsLineAndRotates) {
  TempDir dir;
  const fs::path path = dir.path() / "tolva.log";
  {
    std::ofstream old(dir.path() / "tolva.log.1");
    old << "older\n";
  }
  tolva::init_process_log(path);
  ASSERT_EQ(tolva::log_path(), path);
  tolva::target_logger("tolva::daemon")->info("第一行");
  std::ifstream in(path);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "---- tolva 1.0.28 起来（进程 " + std::to_string(::getpid()) + "）----");
  EXPECT_TRUE(second.ends_with("Z  INFO tolva::daemon: 第一行")) << second;

  // Past 4 MiB the next line starts a new file and the old content replaces tolva.log.1.
  const std::string big(64 * 1024, 'x');
  while (fs::file_size(path) <= tolva::kLogRotateBytes) spdlog::info("{}", big);
  spdlog::info("新文件");
  std::ifstream fresh(path);
  std::string only;
  std::getline(fresh, only);
  EXPECT_TRUE(only.ends_with(" INFO tolva: 新文件")) << only.substr(0, 80);
  EXPECT_FALSE(std::getline(fresh, only));
  EXPECT_GT(fs::file_size(dir.path() / "tolva.log.1"), tolva::kLogRotateBytes);
  std::ifstream rotated(dir.path() / "tolva.log.1");
  std::getline(rotated, first);
  EXPECT_TRUE(first.starts_with("---- tolva")) << first;
  spdlog::set_default_logger(spdlog::stderr_logger_mt("after-file-test"));
}

// The log file is the owner's only, also when an older one was readable to all, and programs
// the process starts do not inherit it.
TEST(DaemonLog, ProcessLogFileIsOwnerOnlyAndNotInherited) {
  if (tolva::log_path()) GTEST_SKIP() << "this process logs to a file already";
  TempDir dir;
  const fs::path path = dir.path() / "tolva.log";
  { std::ofstream(path) << "older\n"; }
  ::chmod(path.c_str(), 0644);
  tolva::init_process_log(path);
  spdlog::info("一行");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  bool found = false;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) != path) continue;
    found = true;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      const unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      EXPECT_NE(flags & O_CLOEXEC, 0u) << line;
    }
  }
  EXPECT_TRUE(found);
  spdlog::set_default_logger(spdlog::stderr_logger_mt("after-mode-test"));
}

// ---- arguments and the data directory

TEST(DaemonEntry, ConsoleArguments) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> dir;
    std::string error;
  } cases[] = {
      {{}, std::nullopt, ""},
      {{"--dir", "a"}, "a", ""},
      {{"--dir", "a", "--dir", "b"}, "b", ""},
      {{"--dir"}, std::nullopt, "--dir 要目录"},
      {{"--dir", "a", "--dir"}, std::nullopt, "--dir 要目录"},
      {{"--verbose"}, std::nullopt, "不认识的参数 --verbose（tolva [--dir 配置目录]）"},
      {{"--dir", "a", "extra"}, std::nullopt, "不认识的参数 extra（tolva [--dir 配置目录]）"},
  };
  for (const auto& c : cases) {
    auto got = tolva::parse_console_args(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.dir);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(DaemonEntry, DataDirectoryByTolvaDirAndService) {
  ::setenv("XDG_CONFIG_HOME", "/xdg", 1);
  ::setenv("HOME", "/home/u", 1);
  struct Case {
    std::optional<std::string> dir_arg;
    std::optional<std::string> tolva_dir;
    bool installed;
    fs::path want;
    bool asks;  // whether the service manager is asked
  };
  const fs::path here = fs::current_path();
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "/xdg/tolva", true},
      {std::nullopt, std::nullopt, true, "/var/lib/tolva", true},
      {std::nullopt, "", false, here, false},
      {std::nullopt, "", true, here, false},
      {std::nullopt, "/env", false, "/env", false},
      {std::nullopt, "/env", true, "/env", false},
      {std::nullopt, "rel", true, here / "rel", false},
      {"d", "/env", true, here / "d", false},
      {"", std::nullopt, true, here, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.string());
    bool asked = false;
    const auto installed = [&] {
      asked = true;
      return c.installed;
    };
    EXPECT_EQ(tolva::resolve_data_dir(c.dir_arg, c.tolva_dir, installed), c.want);
    EXPECT_EQ(asked, c.asks);
  }
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(tolva::resolve_data_dir(std::nullopt, std::nullopt, [] { return false; }),
            fs::path("/home/u/.config/tolva"));
  ::unsetenv("HOME");
  EXPECT_EQ(tolva::resolve_data_dir(std::nullopt, std::nullopt, [] { return false; }),
            here / "tolva");
  ::setenv("HOME", "/home/u", 1);
  ::unsetenv("XDG_CONFIG_HOME");
}

// ---- the identity

TEST(DaemonIdentity, CreatedOnceAndKeptPrivate) {
  TempDir dir;
  auto made = tolva::load_or_create_identity(dir.path() / "d");
  ASSERT_TRUE(made) << made.error().text();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "d" / "key.der").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = tolva::load_or_create_identity(dir.path() / "d");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *made);
  for (const auto& e : fs::directory_iterator(dir.path() / "d")) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

TEST(DaemonIdentity, InterruptedCreationIsFinished) {
  auto pair = vq::net::generate_identity();
  ASSERT_TRUE(pair);
  auto other = vq::net::generate_identity();
  ASSERT_TRUE(other);
  EXPECT_TRUE(tolva::identity_matches(pair->cert_der, pair->key_der));
  EXPECT_FALSE(tolva::identity_matches(pair->cert_der, other->key_der));
  EXPECT_FALSE(tolva::identity_matches(pair->cert_der, std::vector<std::uint8_t>{1, 2, 3}));

  struct Case {
    const char* name;
    bool key, cert, key_tmp, cert_tmp;
  } cases[] = {
      {"both written, none renamed", false, false, true, true},
      {"key renamed, certificate not", true, false, false, true},
      {"key renamed over an older certificate", true, true, false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path d = dir.path();
    if (c.key) write_all(d / "key.der", pair->key_der);
    if (c.cert) write_all(d / "cert.der", other->cert_der);
    if (c.key_tmp) write_all(d / "key.der.tmp", pair->key_der);
    if (c.cert_tmp) write_all(d / "cert.der.tmp", pair->cert_der);
    auto got = tolva::load_or_create_identity(d);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, *pair) << c.name;
    EXPECT_FALSE(fs::exists(d / "cert.der.tmp")) << c.name;
    EXPECT_FALSE(fs::exists(d / "key.der.tmp")) << c.name;
  }
}

TEST(DaemonIdentity, MismatchedPairFailsAndStays) {
  auto pair = vq::net::generate_identity();
  auto other = vq::net::generate_identity();
  ASSERT_TRUE(pair && other);
  TempDir dir;
  write_all(dir.path() / "cert.der", other->cert_der);
  write_all(dir.path() / "key.der", pair->key_der);
  auto got = tolva::load_or_create_identity(dir.path());
  EXPECT_FALSE(got);
  EXPECT_EQ(read_all(dir.path() / "cert.der"), other->cert_der);
  EXPECT_EQ(read_all(dir.path() / "key.der"), pair->key_der);
}

TEST(DaemonIdentity, EndpointKeysFollowTheKey) {
  auto a = vq::net::generate_identity();
  auto b = vq::net::generate_identity();
  ASSERT_TRUE(a && b);
  const auto ka = tolva::endpoint_keys(*a);
  const auto ka2 = tolva::endpoint_keys(vq::net::Identity{{}, a->key_der});
  const auto kb = tolva::endpoint_keys(*b);
  EXPECT_EQ(ka.reset_key, ka2.reset_key);
  EXPECT_EQ(ka.cid_key, ka2.cid_key);
  EXPECT_NE(ka.reset_key, kb.reset_key);
  EXPECT_NE(ka.cid_key, kb.cid_key);
  EXPECT_NE(ka.cid_key, 0u);
}

// ---- server address

TEST(DaemonResolve, PlaceholderRanges) {
  struct Case {
    const char* addr;
    bool placeholder;
  } cases[] = {
      {"198.18.0.5", true},   {"198.19.255.255", true},    {"198.17.255.255", false},
      {"198.20.0.0", false},  {"172.19.0.0", true},        {"172.19.0.3", true},
      {"172.19.0.4", false},  {"::ffff:198.18.0.1", true}, {"::ffff:172.19.0.4", false},
      {"2001:db8::1", false}, {"203.0.113.7", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolva::placeholder_address(make_address(c.addr)), c.placeholder) << c.addr;
  }
}

TEST(DaemonResolve, ChoiceAmongSystemAnswers) {
  auto ep = [](const char* a) { return udp::endpoint(make_address(a), 31150); };
  struct Case {
    std::vector<udp::endpoint> list;
    std::optional<udp::endpoint> want;
  } cases[] = {
      {{ep("198.18.0.5")}, std::nullopt},
      {{ep("198.18.0.5"), ep("2001:db8::1")}, ep("2001:db8::1")},
      {{ep("2001:db8::1"), ep("203.0.113.7")}, ep("203.0.113.7")},
      {{ep("::ffff:198.18.0.1"), ep("172.19.0.4")}, ep("172.19.0.4")},
      {{ep("::ffff:198.18.0.1")}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tolva::choose_system_address(c.list), c.want);

  std::vector<long> delays;
  seconds d(2);
  for (int i = 0; i < 7; ++i) {
    delays.push_back(d.count());
    d = tolva::next_retry_delay(d);
  }
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16, 30, 30, 30}));
}

TEST(DaemonResolve, LastServerAddressFile) {
  TempDir dir;
  const fs::path file = dir.path() / "server.addr";
  EXPECT_EQ(tolva::read_last_server_address(file), std::nullopt);
  const udp::endpoint addr(make_address("203.0.113.7"), 31150);
  tolva::write_last_server_address(file, addr);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "203.0.113.7:31150");
  EXPECT_EQ(tolva::read_last_server_address(file), addr);
  const udp::endpoint v6(make_address("2001:db8::1"), 7);
  tolva::write_last_server_address(file, v6);
  EXPECT_EQ(tolva::read_last_server_address(file), v6);

  struct Case {
    const char* text;
    bool usable;
  } cases[] = {{" 203.0.113.7:1\n", true},
               {"198.18.0.1:1", false},
               {"nonsense", false},
               {"[2001:db8::1]:9", true}};
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(tolva::read_last_server_address(file).has_value(), c.usable) << c.text;
  }
}

// ---- terminal keep time

TEST(DaemonRun, TermKeepConversions) {
  struct Case {
    std::optional<double> minutes;
    std::uint64_t seconds;
  } cases[] = {
      {std::nullopt, 1800}, {0.0, 0},          {-5.0, 0},         {20000.0, 604800}, {0.51, 31},
      {0.025, 2},           {10080.0, 604800}, {std::nan(""), 0}, {1.0 / 0.0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tolva::term_keep_seconds(c.minutes), c.seconds) << c.minutes.value_or(-1);
  }
  tolva::DaemonContext ctx;
  ctx.set_term_keep(0.51);
  EXPECT_DOUBLE_EQ(ctx.term_keep_minutes(), 31.0 / 60.0);
  ctx.set_term_keep(std::nullopt);
  EXPECT_DOUBLE_EQ(ctx.term_keep_minutes(), 30.0);
}

// The wait is for a port in use only, told by the error's code: a port freed during the wait is
// bound, one still held when the time is up fails with the cause and its code.
TEST(DaemonRun, BindWaitsWhileThePortIsInUse) {
  boost::asio::io_context io;
  auto holder = vq::net::bind_udp_v6(io.get_executor(), 0);
  ASSERT_TRUE(holder);
  const std::uint16_t port = holder->local_endpoint().port();

  // The socket has no empty state, so each outcome is kept here.
  std::optional<vq::Result<udp::socket>> refused;
  std::optional<vq::Result<udp::socket>> got;
  auto bind = [](std::optional<vq::Result<udp::socket>>& into, std::uint16_t p,
                 milliseconds limit) -> boost::asio::awaitable<void> {
    into.emplace(co_await tolva::bind_udp_waiting(p, limit));
  };

  boost::asio::co_spawn(io, bind(refused, port, milliseconds(0)), boost::asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(*refused);
  EXPECT_TRUE(refused->error().code() == std::errc::address_in_use);
  EXPECT_EQ(refused->error().text(),
            "绑 UDP 口 " + std::to_string(port) + "：Address already in use (os error 98)");

  auto release = [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer pause(io, milliseconds(150));
    co_await pause.async_wait(boost::asio::use_awaitable);
    holder->close();
  };
  boost::asio::co_spawn(io, release(), boost::asio::detached);
  boost::asio::co_spawn(io, bind(got, port, seconds(60)), boost::asio::detached);
  io.run();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(*got) << got->error().text();
  EXPECT_EQ((*got)->local_endpoint().port(), port);
}

TEST(DaemonRun, RefusalNamesTheHost) {
  EXPECT_TRUE(tolva::no_handler_refusal("测试机").starts_with("测试机："));
}

}  // namespace
