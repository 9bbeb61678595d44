// Tests of the mount table's rules: its keys, their order and the errno-1 hint's condition.
#include "tolva/daemon/mount_table.hpp"

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "tolva/core/errctx.hpp"
#include "vq-fs/client.hpp"

namespace {

TEST(TrimPathEnd, Table) {
  struct Case {
    const char* in;
    const char* key;
  };
  // Only a single ASCII letter or "*" followed by a colon counts as a drive. Its letter is raised
  // and the separators after it go, so "z:\\//" becomes "Z:". Everything else comes back
  // untouched: "/mnt/a/" keeps its slash, and "é:", "1:" and "ab:" are no drives.
  const std::vector<Case> cases = {
      {"z:", "Z:"},           {"Z:\\", "Z:"}, {"z:/", "Z:"}, {"z:\\//", "Z:"}, {"*:", "*:"},
      {"*:\\", "*:"},         {"", ""},       {"/", "/"},    {"//", "//"},     {"/mnt/a", "/mnt/a"},
      {"/mnt/a/", "/mnt/a/"}, {"é:", "é:"},   {"1:", "1:"},  {"ab:", "ab:"},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::trim_path_end(c.in), c.key) << c.in;
}

TEST(MountKeyLess, ComparesComponents) {
  const tolva::MountKeyLess less;
  // Two keys are the same when neither sorts before the other, which is how an ordered map decides
  // that a key is already there.
  auto same = [&](const std::string& a, const std::string& b) {
    return !less(a, b) && !less(b, a);
  };
  EXPECT_TRUE(same("/mnt/a", "/mnt/a/"));
  EXPECT_TRUE(same("/mnt//a", "/mnt/a"));
  EXPECT_FALSE(same("/mnt/a", "/mnt/A"));
  EXPECT_FALSE(same("/mnt/a", "mnt/a"));
  // The comparison does not fold case, not even for drives, so keys must go through trim_path_end
  // first if "z:" and "Z:" are to meet.
  EXPECT_FALSE(same("Z:", "z:"));
  // Component order: "/a/b" before "/a-b" although '-' < '/'.
  EXPECT_TRUE(less("/a/b", "/a-b"));
}

TEST(IsEperm, Table) {
  struct Case {
    vq::Error error;
    bool eperm;
  };
  // Only errno 1 counts, and context wrapped around it does not hide it. A plain message that
  // merely contains the words "os error 1" does not count, so the decision rests on the error's
  // code and not on its text.
  const std::vector<Case> cases = {
      {vq::fs::errno_error(1), true},
      {vq::fs::errno_error(13), false},
      {vq::fs::errno_error(1).context("挂 1 的 /x"), true},
      {vq::fs::errno_error(11), false},
      {vq::Error::msg("Operation not permitted (os error 1) 以后"), false},
      {vq::Error::msg("外层").context("更外层"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::is_eperm(c.error), c.eperm) << c.error.text();
}

TEST(MountTable, FreshListIsEmpty) {
  tolva::MountTable table;
  EXPECT_EQ(tolva::list_mounts(table).dump(), "[]");
}

// A peer that answers the probe with one fixed outcome.
vq::fs::FsTransport answering(vq::Result<vq::fs::FsCallReply> outcome) {
  // The closure holds its own copy of the outcome, and the request is ignored. The coroutine reads
  // that copy through the closure, so the transport must live until the awaited call is done.
  return
      [outcome](const vq::fs::FsReq&,
                const vq::fs::FsData&) -> boost::asio::awaitable<vq::Result<vq::fs::FsCallReply>> {
        // The captured value is const inside the lambda, so a copy is made for returning and the
        // next call finds the outcome unchanged.
        vq::Result<vq::fs::FsCallReply> copy = outcome;
        co_return copy;
      };
}

// Stores the result through a pointer because the coroutine is started detached and nobody
// receives its return value. What `out` points to must therefore outlive the run of the
// io_context.
boost::asio::awaitable<void> run_mount(std::shared_ptr<tolva::MountTable> table,
                                       vq::fs::FsTransport transport,
                                       boost::asio::any_io_executor pool,
                                       std::optional<vq::Result<std::string>>* out) {
  *out = co_await tolva::fs_mount_peer(std::move(table), std::move(transport), "123456789",
                                       "D:/share", "/nonexistent/mnt", tolva::MountFor{}, pool);
}

// The reply texts of a probe that does not succeed; nothing is mounted.
TEST(MountRequest, ProbeRefusals) {
  const std::string context = "挂 123456789 的 D:/share";
  auto reply = [](vq::fs::FsResp r) {
    return vq::Result<vq::fs::FsCallReply>(vq::fs::FsCallReply{std::move(r), vq::fs::empty_data()});
  };
  struct Case {
    vq::Result<vq::fs::FsCallReply> outcome;
    std::string why;
  };
  // Err 1 is the only case that gets the hint, joined by a full-width colon. The others get the
  // context, ": " and the reason. An Ok reply is refused as well, since it is not the answer that
  // the probe asks for.
  const std::vector<Case> cases = {
      {reply(vq::fs::FsResp{vq::fs::resp::Err{1}}),
       context +
           "：Permission denied (os error 1)（多半是这个目录不在对方「允许挂的目录」里：请对方在 "
           "设置 → 谁能连我 → 允许挂的目录 里加上它，或者给本机开「文件」）"},
      {reply(vq::fs::FsResp{vq::fs::resp::Err{13}}), context + ": Permission denied (os error 13)"},
      {reply(vq::fs::FsResp{vq::fs::resp::Ok{}}), context + ": 对方回了 Ok"},
      {vq::Error::io(vq::IoKind::connection_reset, "连接断了"), context + ": 连接断了"},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    boost::asio::thread_pool pool(1);
    // A new table for each case, so nothing from an earlier refusal can carry over.
    auto table = std::make_shared<tolva::MountTable>();
    table->fuse_ready = true;  // the driver is not what these cases look at
    std::optional<vq::Result<std::string>> out;
    boost::asio::co_spawn(io, run_mount(table, answering(c.outcome), pool.get_executor(), &out),
                          boost::asio::detached);
    // Returns once the mount coroutine has finished, so out can be read without further waiting.
    io.run();
    // detached discards an exception from the coroutine; an empty out is then the only trace of
    // it.
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->has_value()) << c.why;
    EXPECT_EQ(tolva::full_text(out->error()), c.why);
    EXPECT_EQ(tolva::list_mounts(*table).dump(), "[]");
    EXPECT_TRUE(static_cast<bool>(table->mount_lock.try_lock()));  // free again
  }
}

}  // namespace
