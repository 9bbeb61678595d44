// The service role's pure parts: session numbers and their changes, the unit's command line,
// the restart delays, the home-directory cache and the data-directory copy of a migration.
#include "tolva/core/service.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tolva/core/config.hpp"
#include "tolva/core/errctx.hpp"
#include "tolva/core/session_id.hpp"
#include "tolva/daemon/service_cmd.hpp"
#include "tolva/daemon/service_main.hpp"
#include "tolva/run/console_session.hpp"
#include "tolva/run/exports.hpp"

namespace {

namespace fs = std::filesystem;
using tolva::ConsoleView;
using tolva::LoginSession;
using tolva::SessionEvent;

TEST(ServiceSessions, NumbersOfLogindIds) {
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"2", 2u},
      {"0", 0u},
      {"c1", 2147483649u},
      {"c0", 2147483648u},
      {"2147483647", 2147483647u},
      {"2147483648", std::nullopt},  // would meet the "c" numbers
      {"c2147483646", 4294967294u},
      {"c2147483647", std::nullopt},  // 0xFFFFFFFF means no session
      {"", std::nullopt},
      {"c", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {"2a", std::nullopt},
      {"C1", std::nullopt},
      {"99999999999", std::nullopt},
  };
  for (const auto& [id, want] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(tolva::session_number(id), want);
  }
}

ConsoleView view(std::vector<std::string> ids, std::optional<std::string> active) {
  ConsoleView v;
  for (std::string& id : ids) v.sessions.push_back(LoginSession{std::move(id), 1000, "user", ""});
  v.active = std::move(active);
  return v;
}

TEST(ServiceSessions, ChangesBecomeEvents) {
  struct Case {
    const char* name;
    ConsoleView before;
    ConsoleView after;
    std::vector<SessionEvent> want;
  };
  const Case cases[] = {
      {"nothing changed", view({"2"}, "2"), view({"2"}, "2"), {}},
      {"a greeter appears and takes the seat",
       view({}, std::nullopt),
       view({"c1"}, "c1"),
       {{10, 2147483649u}, {1, 2147483649u}}},
      {"the user logs in from the greeter",
       view({"c1"}, "c1"),
       view({"2"}, "2"),
       {{10, 2}, {11, 2147483649u}, {2, 2147483649u}, {1, 2}}},
      {"a second session in the background", view({"2"}, "2"), view({"2", "3"}, "2"), {{10, 3}}},
      {"the seat switches", view({"2", "3"}, "2"), view({"2", "3"}, "3"), {{2, 2}, {1, 3}}},
      {"everybody leaves", view({"2"}, "2"), view({}, std::nullopt), {{11, 2}, {2, 2}}},
      {"ids without a number are left out", view({"x"}, "x"), view({}, std::nullopt), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tolva::session_diffs(c.before, c.after), c.want);
  }
}

TEST(ServiceSessions, TheTestFileAndTheConsoleUser) {
  const std::optional<ConsoleView> v = tolva::parse_console_file(
      R"({"active":"c2","sessions":[{"id":"c2","uid":0,"class":"greeter","display":":0"},)"
      R"({"id":"5","uid":0,"class":"user"}]})");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->sessions.size(), 2u);
  EXPECT_EQ(v->sessions[0].display, ":0");
  EXPECT_EQ(tolva::console_session_number(*v), 2147483650u);
  // A greeter has no user; root's session at the seat has root's home.
  EXPECT_EQ(tolva::console_user_home(*v), std::nullopt);
  ConsoleView root = *v;
  root.active = "5";
  EXPECT_EQ(tolva::console_user_home(root), fs::path("/root"));
  for (const char* bad : {"", "[]", R"({"sessions":{}})", R"({"sessions":[{"uid":1}]})",
                          R"({"sessions":[{"id":"2","uid":-1}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(tolva::parse_console_file(bad));
  }
  EXPECT_EQ(tolva::console_session_number(*tolva::parse_console_file("{}")), std::nullopt);
}

TEST(ServiceUnit, ExecStartEscapesAndReadsBack) {
  struct Case {
    const char* exe;
    const char* line;
  };
  const Case cases[] = {
      {"/usr/bin/tolva", R"("/usr/bin/tolva" service)"},
      {"/opt/a b/tolva", R"("/opt/a b/tolva" service)"},
      {"/opt/p%h$HOME/tolva", R"("/opt/p%%h$$HOME/tolva" service)"},
      {R"(/opt/back\slash/tolva)", R"("/opt/back\\slash/tolva" service)"},
      {R"(/opt/q"uote/tolva)", R"("/opt/q\"uote/tolva" service)"},
      {"/opt/%%$$/tolva", R"("/opt/%%%%$$$$/tolva" service)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe);
    const std::optional<std::string> line = tolva::exec_start_line(c.exe);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
    EXPECT_EQ(tolva::program_of_exec_start(*line), c.exe);
  }
  EXPECT_FALSE(tolva::exec_start_line("/opt/new\nline/tolva"));
  // Registrations written by hand: unquoted, or a quote that is never closed.
  EXPECT_EQ(tolva::program_of_exec_start("/usr/bin/tolva service"), "/usr/bin/tolva");
  EXPECT_EQ(tolva::program_of_exec_start("/usr/bin/tolva"), "/usr/bin/tolva");
  EXPECT_EQ(tolva::program_of_exec_start(R"("/usr/bin/tolva service)"), "/usr/bin/tolva service");
  const std::string unit = tolva::unit_file_text(R"("/usr/bin/tolva" service)");
  for (const char* line :
       {"Type=notify\n", "ExecStart=\"/usr/bin/tolva\" service\n", "Restart=on-failure\n",
        "RestartSec=2\n", "StartLimitIntervalSec=0\n", "KillMode=process\n", "UMask=0077\n",
        "RuntimeDirectory=tolva\n", "WantedBy=multi-user.target\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
}

TEST(ServiceLoop, RestartDelays) {
  std::vector<int> delays;
  for (int d = 2; delays.size() < 8; d = tolva::next_restart_delay(d)) delays.push_back(d);
  EXPECT_EQ(delays, (std::vector<int>{2, 4, 8, 16, 32, 60, 60, 60}));
}

TEST(ServiceHome, OneLookupServesLessThanFiveSeconds) {
  using namespace std::chrono_literals;
  tolva::HomeCache cache;
  int lookups = 0;
  std::string answer = "/home/a";
  const auto lookup = [&] {
    ++lookups;
    return fs::path(answer);
  };
  const auto t0 = tolva::HomeCache::Clock::time_point() + 100s;
  EXPECT_EQ(cache.get(t0, lookup), "/home/a");
  answer = "/home/b";
  EXPECT_EQ(cache.get(t0 + 4900ms, lookup), "/home/a");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(cache.get(t0 + 5000ms, lookup), "/home/b");
  EXPECT_EQ(lookups, 2);
  // The next five seconds count from the new lookup.
  answer = "/home/c";
  EXPECT_EQ(cache.get(t0 + 9900ms, lookup), "/home/b");
  EXPECT_EQ(cache.get(t0 + 10s, lookup), "/home/c");
}

class ServiceDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tolva-service-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
  }
  void TearDown() override { fs::remove_all(root_); }
  void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  fs::path root_;
};

TEST_F(ServiceDirs, MigrationCopiesTheStateAndLeavesLogsTemporariesSocketsAndLinks) {
  const fs::path from = root_ / "old";
  const fs::path to = root_ / "new";
  for (const char* name : {"key.der", "cert.der", "id", "peers.json", "tolva.log", "tolva.log.1",
                           "agent.log", "agent.log.1", "x.tmp", "tolva.sock", "y.sock"}) {
    put(from / name, name);
  }
  put(from / "clip_history" / "1.png", "png");
  put(from / "clip_history" / "deep" / "index.json", "[]");
  fs::create_symlink(from / "key.der", from / "link.der");
  fs::create_directory_symlink(from / "clip_history", from / "linked_dir");
  fs::create_directories(to);
  const vq::Result<std::uint64_t> copied = tolva::copy_data_tree(from, to);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, 6u);
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(to)) {
    names.push_back(fs::relative(e.path(), to).string());
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"cert.der", "clip_history", "clip_history/1.png",
                                             "clip_history/deep", "clip_history/deep/index.json",
                                             "id", "key.der", "peers.json"}));
  EXPECT_TRUE(tolva::has_device_identity(to));
  EXPECT_FALSE(tolva::has_device_identity(to / "clip_history"));
  const vq::Result<std::uint64_t> missing = tolva::copy_data_tree(root_ / "none", to);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "读 " + (root_ / "none").string());
}

TEST_F(ServiceDirs, DeviceIdAndTheAutostartNote) {
  EXPECT_EQ(tolva::read_device_id(root_), "还没有");
  put(root_ / "id", "  42\n");
  EXPECT_EQ(tolva::read_device_id(root_), "42");
  put(root_ / "id", "\xff");
  EXPECT_EQ(tolva::read_device_id(root_), "还没有");

  put(root_ / "tolva.json", "[1]");
  vq::Result<void> array = tolva::set_ui_autostart(root_);
  ASSERT_FALSE(array);
  EXPECT_EQ(tolva::full_text(array.error()),
            (root_ / "tolva.json").string() + " 不是一个 JSON 对象");
  put(root_ / "tolva.json", R"({"ui":{"lang":"en"},"name":"n"})");
  ASSERT_TRUE(tolva::set_ui_autostart(root_));
  const nlohmann::json v = tolva::read_config_json(root_);
  EXPECT_EQ(v["ui"]["autostart"], true);
  EXPECT_EQ(v["ui"]["lang"], "en");
  EXPECT_EQ(v["name"], "n");
  put(root_ / "tolva.json", R"({"ui":3})");
  ASSERT_TRUE(tolva::set_ui_autostart(root_));
  EXPECT_EQ(tolva::read_config_json(root_)["ui"], (nlohmann::json{{"autostart", true}}));
}

TEST(ServiceCommand, TextsOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"Status"},
       "不认识 tolva service Status（install [--migrate 目录] | uninstall [--purge] | start | "
       "stop | status）"},
      {{"install", "--migrate"}, "--migrate 后面要旧的配置目录"},
      {{"install", "--force"},
       "不认识的参数 --force（tolva service install [--migrate <旧配置目录>] [--ui-autostart]）"},
      {{"install", "--migrate", "a", "--dirx"},
       "不认识的参数 --dirx（tolva service install [--migrate <旧配置目录>] [--ui-autostart]）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const vq::Result<void> r = tolva::service_command(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
}

}  // namespace
