// tolva.log of the in-process daemon: the first opening, and the set-up once per process.
#include "tolva-ffi/inproc_log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "tolva/core/daemon_log.hpp"

namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/tolva-ffi-log-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

constexpr std::string_view kFirstLine = "---- tolva-ffi 1.0.28 起来 ----\n";

TEST_F(LogFileTest, OnlyALogAboveTwoMebibytesMovesAside) {
  struct Case {
    std::uintmax_t size;
    bool rotates;
  };
  for (const Case c : {Case{0, false}, Case{2097152, false}, Case{2097153, true}}) {
    SCOPED_TRACE(c.size);
    const fs::path log = dir_ / "tolva.log";
    const fs::path old = dir_ / "tolva.log.1";
    fs::remove(log);
    { std::ofstream(old) << "older"; }
    if (c.size > 0) {
      std::ofstream(log, std::ios::binary) << std::string(c.size, 'x');
    }
    const int fd = tolva::ffi::open_in_process_log(dir_);
    ASSERT_GE(fd, 0);
    ::close(fd);
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(old), c.size);
      EXPECT_EQ(read_all(log), kFirstLine);
    } else {
      EXPECT_EQ(read_all(old), "older");
      EXPECT_EQ(fs::file_size(log), c.size + kFirstLine.size());
      EXPECT_EQ(read_all(log).substr(c.size), kFirstLine);
    }
  }
}

TEST_F(LogFileTest, AnUnopenableLogGivesNoDescriptor) {
  fs::create_directory(dir_ / "tolva.log");  // a directory in its place
  EXPECT_EQ(tolva::ffi::open_in_process_log(dir_), -1);
  EXPECT_EQ(tolva::ffi::open_in_process_log(dir_ / "missing"), -1);
}

// The set-up happens once per process, so each of these runs in a forked child of its own
// (forked, not run again, so that it writes to this test's directory). The children start no
// thread that another thread of this process could hold a lock for.
class LogSetUpDeathTest : public LogFileTest {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    LogFileTest::SetUp();
  }
  std::string log_text() { return read_all(dir_ / "tolva.log"); }
};

TEST_F(LogSetUpDeathTest, TheFilterComesFromTolvaLog) {
  struct Case {
    const char* filter;  // null: unset
    bool debug_shown;
  };
  for (const Case c : {Case{nullptr, false}, Case{"debug", true}, Case{"no such level", false}}) {
    SCOPED_TRACE(c.filter != nullptr ? c.filter : "(unset)");
    fs::remove(dir_ / "tolva.log");
    EXPECT_EXIT(
        {
          if (c.filter != nullptr) {
            setenv("TOLVA_LOG", c.filter, 1);
          } else {
            unsetenv("TOLVA_LOG");
          }
          tolva::ffi::init_in_process_log(dir_);
          tolva::ffi::init_in_process_log(dir_ / "elsewhere");  // a second call does nothing
          tolva::target_logger("tolva::daemon")->debug("细节 {}", 1);
          tolva::target_logger("tolva::daemon")->info("起来了");
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = log_text();
    EXPECT_TRUE(text.starts_with(kFirstLine)) << text;
    EXPECT_NE(text.find(" INFO tolva::daemon: 起来了\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("DEBUG tolva::daemon: 细节 1\n") != std::string::npos, c.debug_shown)
        << text;
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "tolva.log"));
  }
}

TEST_F(LogSetUpDeathTest, AHostsOwnLoggerKeepsTheDaemonsLines) {
  EXPECT_EXIT(
      {
        auto host = std::make_shared<spdlog::logger>(
            "host", std::make_shared<spdlog::sinks::null_sink_mt>());
        spdlog::set_default_logger(host);
        tolva::ffi::init_in_process_log(dir_);
        tolva::target_logger("tolva::daemon")->warn("不进文件");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(log_text(),
            fmt::format("{}spdlog 已经被别处设过：后台的日志不进 tolva.log\n", kFirstLine));
}

TEST_F(LogSetUpDeathTest, AnUncaughtFailureIsLoggedWithItsThreadsName) {
  struct Case {
    const char* name;  // empty: the thread has no name of its own
    const char* shown;
  };
  for (const Case c : {Case{"worker-7", "worker-7"}, Case{"", "?"}}) {
    fs::remove(dir_ / "tolva.log");
    EXPECT_DEATH(
        {
          tolva::ffi::init_in_process_log(dir_);
          std::thread([&] {
            pthread_setname_np(pthread_self(), c.name);
            throw std::runtime_error("坏了");
          }).join();
        },
        "");
    const std::string want = std::string("ERROR tolva_ffi: panic（线程 ") + c.shown + "）：坏了\n";
    EXPECT_NE(log_text().find(want), std::string::npos) << log_text();
  }
}

}  // namespace
