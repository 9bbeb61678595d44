// Tests of the context phrases, the full form of an error, and the log file writer's rotation.
#include "tolva/core/errctx.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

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
