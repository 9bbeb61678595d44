// Tests of the context phrases, the full form of an error, and the log file writer's rotation.
#include "tolva/core/errctx.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <gtest/gtest.h>

#include "vq-net/msg.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ErrorContext, PhrasesAndFullForm) {
  const vq::Error cause =
      vq::Error::io(vq::IoKind::permission_denied, "Permission denied (os error 13)");
  vq::Result<void> failed = tolva::write_context(vq::Result<void>(cause), "/d/tolva.json.tmp");
  ASSERT_FALSE(failed);
  EXPECT_EQ(tolva::full_text(failed.error()),
            "写 /d/tolva.json.tmp: Permission denied (os error 13)");
  EXPECT_EQ(failed.error().kind(), vq::IoKind::permission_denied);
  EXPECT_TRUE(tolva::copy_context(vq::Result<void>(), "/x"));

  const vq::Error parse = vq::Error::io(vq::IoKind::invalid_data, "EOF while parsing");
  EXPECT_EQ(tolva::full_text(
                tolva::with_context(vq::Result<int>(parse), tolva::Ctx::bad_format, "/d/t.json")
                    .error()
                    .context("外层")),
            "外层: /d/t.json 格式不对: EOF while parsing");

  const std::pair<tolva::Ctx, const char*> phrases[] = {
      {tolva::Ctx::path, "X"},
      {tolva::Ctx::read_config, "读 X（至少要有 server、server_fp）"},
      {tolva::Ctx::remove_dir, "删目录 X（只删空目录）"},
      {tolva::Ctx::missing, "X 不在"},
      {tolva::Ctx::bind_udp, "绑 UDP 口 X"},
      {tolva::Ctx::gateway, "连网关 X"},
  };
  for (const auto& [ctx, text] : phrases) EXPECT_EQ(tolva::context_phrase(ctx, "X"), text);
}

// Whichever way the failure site builds the error, the operating system's code and the kind
// survive every phrase put in front of it, and the texts stay as they were.
TEST(ErrorContext, OsCodeSurvivesContext) {
  struct Site {
    const char* name;
    std::function<vq::Error(int)> make;
  };
  const Site sites[] = {
      {"asio error code",
       [](int err) {
         return vq::msg::io_error(boost::system::error_code(err, boost::system::system_category()));
       }},
      {"errno", [](int err) { return vq::Error::os(err, "text"); }},
      {"std::error_code",
       [](int err) {
         return vq::Error::os(std::error_code(err, std::generic_category()), "text");
       }},
  };
  struct Case {
    int err;
    std::errc cond;
    vq::IoKind kind;
  };
  const Case cases[] = {
      {EADDRINUSE, std::errc::address_in_use, vq::IoKind::other},
      {ENOTDIR, std::errc::not_a_directory, vq::IoKind::not_a_directory},
      {ENOENT, std::errc::no_such_file_or_directory, vq::IoKind::not_found},
      {EACCES, std::errc::permission_denied, vq::IoKind::permission_denied},
      {EPERM, std::errc::operation_not_permitted, vq::IoKind::permission_denied},
      {ECONNRESET, std::errc::connection_reset, vq::IoKind::connection_reset},
      {EPIPE, std::errc::broken_pipe, vq::IoKind::broken_pipe},
      {ETIMEDOUT, std::errc::timed_out, vq::IoKind::timed_out},
      {EINVAL, std::errc::invalid_argument, vq::IoKind::invalid_input},
  };
  for (const Site& site : sites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(site.name) + " " + std::to_string(c.err));
      const vq::Error cause = site.make(c.err);
      const vq::Result<void> wrapped = tolva::write_context(
          tolva::with_context(vq::Result<void>(cause), tolva::Ctx::bind_udp, "9"), "/d/x.tmp");
      ASSERT_FALSE(wrapped);
      const vq::Error& e = wrapped.error();
      EXPECT_EQ(e.code(), c.cond);
      EXPECT_EQ(e.code().value(), c.err);
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(vq::errno_kind(c.err), c.kind);
      EXPECT_EQ(tolva::full_text(e), "写 /d/x.tmp: 绑 UDP 口 9: " + cause.message());
    }
  }
}

TEST(ErrorContext, NoOsCodeWhereNoSystemCallFailed) {
  const vq::Error errors[] = {
      vq::Error::msg("后台还没起来"),
      vq::Error::io(vq::IoKind::invalid_data, "帧太大"),
      vq::msg::io_error(boost::asio::error::eof),
      vq::msg::io_error(boost::asio::error::host_not_found),
      vq::Error::os(std::error_code(1, std::future_category()), "future").context("外层"),
  };
  for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(errors[i].code()) << errors[i].text();
  // A code from another library keeps its value but names no I/O kind of its own.
  EXPECT_EQ(errors[4].kind(), vq::IoKind::other);
  EXPECT_EQ(errors[4].code(), std::error_code(1, std::future_category()));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LogFile, RotatesOncePastFourMiB) {
  vq::test::TempDir dir;
  const fs::path log = dir.path() / "tolva.log";
  const fs::path old = dir.path() / "tolva.log.1";
  std::ofstream(log) << std::string(tolva::kLogFileLimit - 1, 'a');
  std::ofstream(old) << "older";

  tolva::LogFile f = tolva::open_log_file(log);
  ASSERT_TRUE(f.open());
  EXPECT_EQ(f.length(), tolva::kLogFileLimit - 1);
  ASSERT_EQ(tolva::write_log(f, "b").value(), 1u);  // now exactly 4 MiB
  ASSERT_EQ(tolva::write_log(f, "c").value(), 1u);  // still no rotation at 4 MiB
  EXPECT_EQ(f.length(), tolva::kLogFileLimit + 1);
  EXPECT_EQ(slurp(old), "older");

  ASSERT_EQ(tolva::write_log(f, "first line\n").value(), 11u);
  EXPECT_EQ(slurp(log), "first line\n");
  EXPECT_EQ(fs::file_size(old), tolva::kLogFileLimit + 1);  // the older one was replaced
  EXPECT_EQ(f.length(), 11u);
}

TEST(LogFile, MissingDirectoryDropsEveryBlock) {
  vq::test::TempDir dir;
  tolva::LogFile f = tolva::open_log_file(dir.path() / "no" / "agent.log");
  EXPECT_FALSE(f.open());
  EXPECT_EQ(tolva::write_log(f, "line\n").value(), 5u);
  EXPECT_EQ(f.length(), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "no"));
}

}  // namespace
