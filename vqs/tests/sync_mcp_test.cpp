// The sync trees and plans, the history and sync argument readers, the MCP line reader and tool
// plans, and the child runner that MCP tools use.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vq-asio/task.hpp"
#include "vq-net/child_process.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/record_json.hpp"
#include "vq-net/tests/temp_dir.hpp"
#include "vqs/clip.hpp"
#include "vqs/mcp.hpp"
#include "vqs/sync.hpp"
#include "vqs/tests/scripted_daemon.hpp"

namespace vqs {
namespace {

using nlohmann::json;
namespace fm = vq::msg::file_msg;

std::string sync_outcome(const CmdResult& r) {
  if (!r) return "error: " + error_chain(r.error());
  return "exit " + std::to_string(*r);
}

std::string sync_error_of(const auto& r) { return r ? std::string("ok") : error_chain(r.error()); }

// ---- trees ----------------------------------------------------------------------------------

TEST(SyncTrees, JoinSafe) {
  const fs::path base = "/base";
  struct Case {
    std::string rel;
    std::string want;  // the path, or "refused"
  };
  const std::vector<Case> cases{
      {"a", "/base/a"},
      {"a/b", "/base/a/b"},
      {"a//b", "/base/a/b"},
      {"a/./b", "/base/a/b"},
      {"a/", "/base/a"},
      {".hidden", "/base/.hidden"},
      // Backslashes and colons are parts of names here.
      {"a\\b", "/base/a\\b"},
      {"\\a", "/base/\\a"},
      {"C:a", "/base/C:a"},
      {"C:\\a", "/base/C:\\a"},
      {"..\\a", "/base/..\\a"},
      {"a/" + std::string(255, 'n'), "/base/a/" + std::string(255, 'n')},
      {"../a", "refused"},
      {"a/../b", "refused"},
      {"a/..", "refused"},
      {"/a", "refused"},
      {"./a", "refused"},
      {"", "refused"},
      {"//server/share", "refused"},
      {std::string("a\0b", 3), "refused"},
      {"a/" + std::string(256, 'n'), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Result<fs::path> got = join_safe(base, c.rel);
    if (c.want == "refused") {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "路径不对：" + c.rel);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->string(), c.want);
    }
  }
  EXPECT_EQ(join_rel("", "x"), "x");
  EXPECT_EQ(join_rel("a/b", "x"), "a/b/x");
}

SyncTree tree(std::map<std::string, FileStamp> files, std::set<std::string> dirs) {
  return SyncTree{{}, std::move(files), std::move(dirs)};
}

TEST(SyncTrees, DiffPlans) {
  const SyncTree src = tree({{"a.txt", {5, 100}},
                             {"same.txt", {3, 7}},
                             {"newer.txt", {3, 8}},
                             {"dir_there", {1, 1}},
                             {"d/inner.txt", {2, 2}}},
                            {"d", "file_there"});
  const SyncTree dst = tree({{"same.txt", {3, 7}},
                             {"newer.txt", {3, 7}},
                             {"file_there", {1, 1}},
                             {"gone.txt", {1, 1}},
                             {"x/y/z/old.txt", {1, 1}}},
                            {"dir_there", "x", "x/y", "x/y/z", "w", "d"});
  const SyncPlan plan = diff_trees(src, dst, true);
  EXPECT_EQ(plan.copy, (std::vector<std::string>{"a.txt", "d/inner.txt", "newer.txt"}));
  EXPECT_EQ(plan.same, 1u);
  // Source files against destination directories first, then the other way round.
  EXPECT_EQ(plan.conflicts, (std::vector<std::string>{"dir_there", "file_there"}));
  EXPECT_EQ(plan.delete_files, (std::vector<std::string>{"gone.txt", "x/y/z/old.txt"}));
  EXPECT_EQ(plan.delete_dirs, (std::vector<std::string>{"x/y/z", "x/y", "w", "x"}));

  const SyncPlan keep = diff_trees(src, dst, false);
  EXPECT_EQ(keep.copy, plan.copy);
  EXPECT_TRUE(keep.delete_files.empty());
  EXPECT_TRUE(keep.delete_dirs.empty());
}

TEST(SyncTrees, ScanSkipsLinksAndSpecialFiles) {
  vq::test::TempDir tmp;
  const fs::path root = tmp.path() / "src";
  fs::create_directories(root / "d" / "e");
  std::ofstream(root / "d" / "e" / "深.txt") << "deep";
  std::ofstream(root / "top") << "12345";
  fs::create_symlink(root / "d", root / "link");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  Result<SyncTree> t = scan_tree(root);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->dirs, (std::set<std::string>{"d", "d/e"}));
  ASSERT_EQ(t->files.size(), 2u);
  EXPECT_EQ(t->files.at("top").size, 5u);
  EXPECT_EQ(t->files.at("d/e/深.txt").size, 4u);
  std::vector<std::string> skipped = t->skipped;
  std::sort(skipped.begin(), skipped.end());
  EXPECT_EQ(skipped, (std::vector<std::string>{"link", "pipe"}));

  // A root that is a link is followed; nothing below it is.
  fs::create_directory_symlink(root, tmp.path() / "root-link");
  Result<SyncTree> through = scan_tree(tmp.path() / "root-link");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(through->files.size(), 2u);
  EXPECT_EQ(through->dirs, t->dirs);

  Result<SyncTree> missing = scan_tree(tmp.path() / "nothing");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->files.empty() && missing->dirs.empty());
  Result<SyncTree> file = scan_tree(root / "top");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), (root / "top").string() + " 不是目录");
}

// A name that is not UTF-8 cannot travel: it is kept apart with its bytes escaped (two such
// names stay two), and nothing below such a directory is listed.
TEST(SyncTrees, ScanKeepsNamesThatCannotTravelApart) {
  vq::test::TempDir tmp;
  const fs::path root = tmp.path() / "src";
  fs::create_directories(root / "ok" / "bad\xe4");
  std::ofstream(root / "ok" / "bad\xe4" / "inner.txt") << "x";
  std::ofstream(root / "x\xffy") << "1";
  std::ofstream(root / "x\xfey") << "2";
  std::ofstream(root / "a\\b") << "3";
  Result<SyncTree> t = scan_tree(root);
  ASSERT_TRUE(t) << t.error().message();
  std::vector<std::string> bad = t->not_utf8;
  std::sort(bad.begin(), bad.end());
  EXPECT_EQ(bad, (std::vector<std::string>{"ok/bad\\xe4", "x\\xfey", "x\\xffy"}));
  EXPECT_EQ(t->dirs, (std::set<std::string>{"ok"}));
  ASSERT_EQ(t->files.size(), 1u);
  EXPECT_TRUE(t->files.contains("a\\b"));
}

// The peer's missing root made before the files go into it: a put of the root with a top
// directory and the end, answered as the peer's receiver answers it.
void serve_root_creation(testing::ScriptedDaemon& d) {
  d.add([&d](testing::Socket& s) -> Task<void> {
    auto open = co_await vq::msg::read_msg<json>(s);
    if (open && *open) d.requests.push_back(**open);
    const json ok{{"ok", true}};
    (void)co_await vq::msg::write_msg(s, ok);
    auto top = co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
    auto end = co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
    const bool good = top && *top && std::holds_alternative<fm::Dir>(**top) && end && *end &&
                      std::holds_alternative<fm::End>(**end);
    const vq::msg::FileMsg last =
        good ? vq::msg::FileMsg(fm::End{0, 0}) : vq::msg::FileMsg(fm::Error{"not a root"});
    (void)co_await vq::msg::write_msg(s, last);
  });
}

// The name a sync's put gives its file: a file at the top of the tree is the top item.
std::string put_name(const Result<std::optional<vq::msg::FileMsg>>& record) {
  if (!record || !*record) return "";
  const auto* f = std::get_if<fm::File>(&**record);
  return f != nullptr && f->rel.empty() ? f->name.value_or("") : "";
}

// One file that the peer cannot take fails alone: it is listed with the peer's own words, the
// files after it still go, and the status says that something failed.
TEST(SyncCommand, AFailedFileIsListedAndTheRestGoOn) {
  vq::test::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src);
  const std::vector<std::string> names{"a.bin", "b.bin", "c.bin"};
  for (const std::string& n : names) std::ofstream(src / n) << "12345";
  testing::ScriptedDaemon d;
  // The destination does not exist yet.
  d.answer({json{{"ok", false}, {"why", "/dst：No such file or directory (os error 2)"}}});
  serve_root_creation(d);
  std::vector<std::string> sent;
  for (const std::string& n : names) {
    d.add([&d, &sent, n](testing::Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      if (open && *open) d.requests.push_back(**open);
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      auto file = co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
      sent.push_back(put_name(file));
      std::uint8_t body[5];
      co_await boost::asio::async_read(s, boost::asio::buffer(body),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      auto end = co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
      const vq::msg::FileMsg last =
          n == "b.bin" ? vq::msg::FileMsg(fm::Error{"No space left on device (os error 28)"})
                       : vq::msg::FileMsg(fm::End{1, 5});
      (void)co_await vq::msg::write_msg(s, last);
    });
  }
  // The failure asks whether the peer is still there: it is.
  d.answer({json{{"ok", true}}});
  ::testing::internal::CaptureStderr();
  CmdResult r = d.run(cmd_sync("/x", "p", {src.string(), ":/dst"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sync_outcome(r), "exit 1");
  EXPECT_NE(err.find("\n  传不了 b.bin：对方没收完：No space left on device (os error 28)\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("同步完：传了 2 个文件 0.0 MB，"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("；1 项失败\n")) << err;
  ASSERT_EQ(d.requests.size(), 6u);
  EXPECT_EQ(d.requests[5], (json{{"op", "ping"}, {"peer", "p"}}));
  // The root first, then each file into it, named by its record.
  for (std::size_t i = 0; i < 1 + names.size(); ++i) {
    EXPECT_EQ(d.requests[i + 1]["req"], (json{{"svc", "put"}, {"path", "/dst"}}));
  }
  EXPECT_EQ(sent, names);
}

// The files travel on several streams at once, and what went wrong is still told in plan order
// when the transfers end in another order.
TEST(SyncCommand, FilesTravelAtOnceAndFailuresComeInPlanOrder) {
  vq::test::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src);
  const std::vector<std::string> names{"a.bin", "b.bin", "c.bin", "d.bin"};
  for (const std::string& n : names) std::ofstream(src / n) << "12345";
  testing::ScriptedDaemon d;
  d.answer({json{{"ok", false}, {"why", "/dst：No such file or directory (os error 2)"}}});
  serve_root_creation(d);
  int open_now = 0;
  int most_open = 0;
  bool c_answered = false;
  // Polls on the test's own loop; gives up at the deadline, so that a client that sends one
  // file at a time fails the test instead of hanging it.
  auto wait_until = [&d](std::function<bool()> done) -> Task<void> {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      boost::asio::steady_timer tick(d.io, std::chrono::milliseconds(2));
      co_await tick.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    d.add([&open_now, &most_open, &c_answered, &wait_until](testing::Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      if (!open || !*open) co_return;
      most_open = std::max(most_open, ++open_now);
      co_await wait_until([&most_open] { return most_open >= 4; });
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      const std::string path = "/dst/" + put_name(co_await vq::msg::read_msg<vq::msg::FileMsg>(s));
      std::array<std::uint8_t, 5> body{};
      co_await boost::asio::async_read(s, boost::asio::buffer(body),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
      // a.bin fails last, after c.bin has failed.
      if (path == "/dst/a.bin") co_await wait_until([&c_answered] { return c_answered; });
      const bool fails = path == "/dst/a.bin" || path == "/dst/c.bin";
      const vq::msg::FileMsg last = fails ? vq::msg::FileMsg(fm::Error{"disk full " + path})
                                          : vq::msg::FileMsg(fm::End{1, 5});
      (void)co_await vq::msg::write_msg(s, last);
      if (path == "/dst/c.bin") c_answered = true;
      --open_now;
    });
  }
  d.answer({json{{"ok", true}}});
  d.answer({json{{"ok", true}}});
  ::testing::internal::CaptureStderr();
  CmdResult r = d.run(cmd_sync("/x", "p", {src.string(), ":/dst"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(most_open, 4);
  EXPECT_EQ(sync_outcome(r), "exit 1");
  const std::size_t a = err.find("\n  传不了 a.bin：对方没收完：disk full /dst/a.bin\n");
  const std::size_t c = err.find("\n  传不了 c.bin：对方没收完：disk full /dst/c.bin\n");
  EXPECT_NE(a, std::string::npos) << err;
  EXPECT_NE(c, std::string::npos) << err;
  EXPECT_LT(a, c) << err;
  EXPECT_NE(err.find("同步完：传了 2 个文件 0.0 MB，"), std::string::npos) << err;
  EXPECT_TRUE(err.ends_with("；2 项失败\n")) << err;
}

// A failure after which the peer cannot be reached again ends the sync with one line: no failure
// line per file that is left, and no file started after it.
TEST(SyncCommand, APeerThatIsGoneEndsTheSync) {
  vq::test::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  fs::create_directories(src / "d");
  for (int i = 0; i < 100; ++i) std::ofstream(src / "d" / (std::to_string(i) + ".bin")) << "x";
  testing::ScriptedDaemon d;
  d.answer({json{{"ok", false}, {"why", "/dst：No such file or directory (os error 2)"}}});
  serve_root_creation(d);
  // Every open the window starts is refused as the peer's loss; the check finds it gone.
  const int window = 48;
  for (int i = 0; i < window; ++i) {
    d.answer({json{{"ok", false}, {"why", "对方没回结果就断了"}}});
  }
  d.answer({json{{"ok", false}, {"why", "p 不在线"}}});
  ::testing::internal::CaptureStderr();
  CmdResult r = d.run(cmd_sync("/x", "p", {src.string(), ":/dst"}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sync_outcome(r), "exit 1");
  EXPECT_EQ(err.find("传不了"), std::string::npos) << err;
  EXPECT_NE(err.find("\n同步停了：连不上 p 了（p 不在线）；传了 0 个文件 0.0 MB，"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("；再跑一次同样的 sync 接着传\n")) << err;
  EXPECT_EQ(d.connections, 1 + 1 + window + 1) << "files started after the peer was lost";
}

TEST(SyncTrees, RemovePath) {
  vq::test::TempDir tmp;
  const fs::path ro = tmp.path() / "ro.txt";
  std::ofstream(ro) << "x";
  ::chmod(ro.c_str(), 0400);
  EXPECT_EQ(sync_error_of(remove_sync_path(ro)), "ok");
  const fs::path full = tmp.path() / "full";
  fs::create_directories(full / "inner");
  EXPECT_EQ(
      sync_error_of(remove_sync_path(full)).rfind("删目录 " + full.string() + "（只删空目录）", 0),
      0u);
  fs::create_directory_symlink(full, tmp.path() / "link");
  EXPECT_EQ(sync_error_of(remove_sync_path(tmp.path() / "link")), "ok");
  EXPECT_TRUE(fs::exists(full / "inner"));
  EXPECT_EQ(sync_error_of(remove_sync_path(tmp.path() / "nope"))
                .rfind((tmp.path() / "nope").string() + " 不在", 0),
            0u);
}

TEST(SyncArgsTest, Grammar) {
  const std::string usage =
      "用法：vqs <ID> sync [--delete] [--dry-run] <源> <目标>（正好一边是对方的目录，前面加冒号）\n"
      "  推过去：sync ./本机目录 :/对方目录\u3000拉回来：sync :/对方目录 ./本机目录";
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"a", "b"}, {":a", ":b"}, {"a", ":b", "c"}, {"a"}, {}}) {
    Result<SyncArgs> r = parse_sync_args(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), usage);
  }
  Result<SyncArgs> push = parse_sync_args({"./here", ":/there//", "--dry-run", "--delete"});
  ASSERT_TRUE(push);
  EXPECT_TRUE(push->push && push->remove && push->dry_run);
  EXPECT_EQ(push->remote, "/there");
  EXPECT_EQ(push->local, "./here");
  Result<SyncArgs> pull = parse_sync_args({"-n", ":~/x/", "here"});
  ASSERT_TRUE(pull);
  EXPECT_FALSE(pull->push);
  EXPECT_TRUE(pull->dry_run);
  EXPECT_EQ(pull->remote, "~/x");
}

// ---- send -----------------------------------------------------------------------------------

TEST(SendCommand, ClipboardRefusalKeepsTheFilesAndExitsThree) {
  vq::test::TempDir tmp;
  std::ofstream(tmp.path() / "a.txt") << "hello";
  fs::create_directories(tmp.path() / "d");
  std::ofstream(tmp.path() / "d" / "a.txt") << "world";
  testing::ScriptedDaemon d;
  // The Downloads listing already holds a.txt (1).
  d.add([&](testing::Socket& s) -> Task<void> {
    auto open = co_await vq::msg::read_msg<json>(s);
    if (open && *open) d.requests.push_back(**open);
    const json ok{{"ok", true}};
    (void)co_await vq::msg::write_msg(s, ok);
    const vq::msg::ListMsg entries =
        vq::msg::list_msg::Entries{{vq::msg::ListEntry{"a.txt", "file", 1, 0, false}}};
    (void)co_await vq::msg::write_msg(s, entries);
    const vq::msg::ListMsg end = vq::msg::list_msg::End{"/home/u/Downloads", std::nullopt};
    (void)co_await vq::msg::write_msg(s, end);
  });
  for (int i = 0; i < 2; ++i) {
    d.add([&](testing::Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      if (open && *open) d.requests.push_back(**open);
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      auto file = co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
      std::uint8_t body[5];
      co_await boost::asio::async_read(s, boost::asio::buffer(body),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      auto end = co_await vq::msg::read_msg<vq::msg::FileMsg>(s);
      const vq::msg::FileMsg done(fm::End{1, 5});
      (void)co_await vq::msg::write_msg(s, done);
    });
  }
  d.answer({json{{"ok", false}, {"why", "剪贴板不认识 set_files"}}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CmdResult r = d.run(cmd_send(
      "/x", "p", {(tmp.path() / "a.txt").string(), (tmp.path() / "d" / "a.txt").string()}));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(sync_outcome(r), "exit 3");
  EXPECT_EQ(out, "~/Downloads/a (1).txt\n~/Downloads/a (2).txt\n");
  EXPECT_NE(err.find("2 个文件，0.0 MB，"), std::string::npos) << err;
  EXPECT_NE(
      err.find("文件传过去了，但没放进对方的剪贴板：对方的 tolva 版本旧，不能把文件放进剪贴板\n"),
      std::string::npos)
      << err;
  ASSERT_EQ(d.requests.size(), 4u);
  EXPECT_EQ(d.requests[1]["req"], (json{{"svc", "put"}, {"path", "~/Downloads/a (1).txt"}}));
  EXPECT_EQ(d.requests[3]["req"], (json{{"svc", "clip"}, {"op", "set_files"}}));
}

TEST(SendCommand, ArgumentsCheckedFirst) {
  testing::ScriptedDaemon d;
  EXPECT_EQ(sync_outcome(d.run(cmd_send("/x", "p", {}))), "error: 用法：vqs <ID> send <文件>...");
  d.answer({json{{"ok", false}, {"why", "不在"}}});
  EXPECT_EQ(sync_outcome(d.run(cmd_send("/x", "p", {"dir/.."}))), "error: dir/.. 没有文件名");
}

// ---- clipboard history ----------------------------------------------------------------------

TEST(ClipHistoryArgs, Plans) {
  struct Case {
    std::vector<std::string> words;
    std::string prefix;
    std::string want;  // "act ids limit json" or the error
  };
  const std::vector<Case> cases{
      {{}, "", "list [] 0 false"},
      {{"--md"}, "", "md [] 0 false"},
      {{"list", "--md", "-n", "+7"}, "", "md [] 7 false"},
      {{"--json"}, "", "list [] 0 true"},
      {{"show", "#3"}, "", "peek [3] 0 false"},
      {{"rm", "3", "4"}, "", "del [3,4] 0 false"},
      {{"-n", "0", "restore", "9"}, "1 ", "restore [9] 0 false"},
      {{"-n"}, "", "-n 后面要条数"},
      {{"-n", "abc"}, "", "-n 后面要条数"},
      {{"show", "-o"}, "", "-o 后面要文件名"},
      {{"rm", "x1"}, "", "编号要是数字：x1"},
      {{"show"},
       "123456789 ",
       "要给编号：vqs 123456789 clip history show <编号>（编号看 vqs 123456789 clip history）"},
      {{"peek"}, "", "要给编号：vqs clip history peek <编号>（编号看 vqs clip history）"},
      {{"paste"},
       "",
       "clip history 不认识 paste（list / show / rm / clear / copy / send / take / restore / on / "
       "off，--json、--md、-n、-o）"},
  };
  for (const Case& c : cases) {
    Result<HistoryPlan> p = plan_clip_history(c.words, c.prefix);
    std::string got;
    if (p) {
      got = p->act + " " + json(p->ids).dump() + " " + std::to_string(p->limit) + " " +
            (p->json ? "true" : "false");
    } else {
      got = p.error().message();
    }
    EXPECT_EQ(got, c.want) << json(c.words).dump();
  }
  EXPECT_EQ(
      vq::rec::to_json(tolva::IpcReq(clip_history_req("", "list", {}, 0, true, -300))).value(),
      R"({"op":"clip_history","peer":"","act":"list","ids":[],"limit":0,"full":true,"tz":-300,"lang":""})");
}

TEST(ClipHistoryListing, Lines) {
  const std::string long_text(120, 'x');
  const json reply{
      {"ok", true},
      {"on", false},
      {"entries",
       json::array({json{{"id", 12},
                         {"t", 1700000000000},
                         {"kind", "text"},
                         {"bytes", 11},
                         {"from", "111222333"},
                         {"from_name", "乙机"},
                         {"sent_to", {"444"}},
                         {"sent_to_names", {"丙", "丁"}},
                         {"text", "hello\nworld"}},
                    json{{"id", 3},
                         {"t", 1700000060000},
                         {"kind", "image"},
                         {"bytes", 4096},
                         {"w", 64},
                         {"h", 32}},
                    json{{"id", 4}, {"kind", "text"}, {"bytes", 120}, {"text", long_text}}})}};
  auto [out, err] = format_history_listing(reply, 60);
  EXPECT_EQ(err, "（本机的剪贴板历史关着：vqs clip history on 打开）\n");
  EXPECT_EQ(out,
            "#12   11-14 23:13  文字 11 字节  从 乙机（111222333）收到  发给过 丙、丁\n"
            "      hello ⏎ world\n"
            "#3    11-14 23:14  图片 64×32  4 KB\n"
            "#4    01-01 01:00  文字 120 字节\n"
            "      " +
                std::string(100, 'x') + "…\n");
  auto [none_out, none_err] = format_history_listing(json{{"ok", true}, {"on", true}}, 0);
  EXPECT_EQ(none_out, "");
  EXPECT_EQ(none_err, "没有记录\n");
}

TEST(ClipImage, SizeLimits) {
  EXPECT_EQ(sync_error_of(check_clip_image_size(8192, 8192, 1000)), "ok");
  EXPECT_EQ(sync_error_of(check_clip_image_size(8193, 8193, 1000)),
            "图片太大：8193×8193，1000 字节");
  EXPECT_EQ(sync_error_of(check_clip_image_size(1, 1, 268435457)), "图片太大：1×1，268435457 字节");
  EXPECT_FALSE(check_clip_image_size(UINT64_MAX, 2, 10));
}

// ---- MCP ------------------------------------------------------------------------------------

TEST(McpLines, WhatEachLineAsks) {
  McpLine garbage = mcp_read_line("garbage");
  ASSERT_EQ(garbage.kind, McpLine::Kind::reply);
  EXPECT_EQ(garbage.reply["error"]["code"], -32700);
  EXPECT_TRUE(garbage.reply["id"].is_null());
  EXPECT_EQ(garbage.reply["error"]["message"].get<std::string>().rfind("parse error: ", 0), 0u);
  EXPECT_EQ(
      mcp_line_text(garbage.reply).rfind(R"({"error":{"code":-32700,"message":"parse error: )", 0),
      0u);

  McpLine unknown = mcp_read_line(R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})");
  EXPECT_EQ(
      mcp_line_text(unknown.reply),
      R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":4,"jsonrpc":"2.0"})"
      "\n");
  for (const char* silent :
       {"   ", R"({"method":"notifications/initialized"})", R"({"id":3,"result":{}})",
        R"({"jsonrpc":"2.0","id":3,"error":{}})",
        R"({"method":"notifications/cancelled","params":{}})", R"({"method":5})"}) {
    EXPECT_EQ(mcp_read_line(silent).kind, McpLine::Kind::nothing) << silent;
  }
  // JSON-RPC's own errors: ids echoed exactly, invalid requests and params named.
  const std::string big = "123456789012345678901234567890";
  struct Answer {
    std::string line, reply;
  };
  const std::vector<Answer> answers{
      {R"( {"jsonrpc":"2.0","id":"a","method":"ping"} )",
       R"({"id":"a","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":)" + big + R"(,"method":"ping"})",
       R"({"id":)" + big + R"(,"jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":-)" + big + R"(,"method":"nope"})",
       R"({"error":{"code":-32601,"message":"method not found: nope"},"id":-)" + big +
           R"(,"jsonrpc":"2.0"})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"error":{"code":-32600,"message":"invalid request: batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
      {"[]",
       R"({"error":{"code":-32600,"message":"invalid request: an empty batch"},"id":null,"jsonrpc":"2.0"})"},
      {"42",
       R"({"error":{"code":-32600,"message":"invalid request: a message is an object"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a text or an integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a text or an integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: id must be a text or an integer"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":2,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\""},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
       R"({"error":{"code":-32600,"message":"invalid request: jsonrpc must be \"2.0\""},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2,"method":5})",
       R"({"error":{"code":-32600,"message":"invalid request: method must be a text"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":2})",
       R"({"error":{"code":-32600,"message":"invalid request: method must be a text"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"x"}})",
       R"({"error":{"code":-32602,"message":"invalid params: unknown tool: x"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{}})",
       R"({"error":{"code":-32602,"message":"invalid params: name must be a text"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":["ping"]})",
       R"({"error":{"code":-32602,"message":"invalid params: params must be an object"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"ping","arguments":[1]}})",
       R"({"error":{"code":-32602,"message":"invalid params: arguments must be an object"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"ping","arguments":{"peer":123456789}}})",
       R"({"error":{"code":-32602,"message":"invalid params: argument peer must be a text"},"id":6,"jsonrpc":"2.0"})"},
  };
  for (const Answer& a : answers) {
    McpLine got = mcp_read_line(a.line);
    EXPECT_EQ(got.kind, McpLine::Kind::reply) << a.line;
    EXPECT_EQ(mcp_line_text(got.reply), a.reply + "\n") << a.line;
  }

  McpLine call = mcp_read_line(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"ping","arguments":{"peer":"1"}}})");
  ASSERT_EQ(call.kind, McpLine::Kind::call);
  EXPECT_EQ(call.key, "5");
  McpLine cancel_num =
      mcp_read_line(R"({"method":"notifications/cancelled","params":{"requestId":5}})");
  McpLine cancel_text =
      mcp_read_line(R"({"method":"notifications/cancelled","params":{"requestId":"5"}})");
  EXPECT_EQ(cancel_num.kind, McpLine::Kind::cancel);
  EXPECT_EQ(cancel_num.key, call.key);
  EXPECT_NE(cancel_text.key, call.key);
  // A call of a long id is answered and cancelled by its digits.
  McpLine long_call = mcp_read_line(R"({"jsonrpc":"2.0","id":)" + big +
                                    R"(,"method":"tools/call","params":{"name":"status"}})");
  ASSERT_EQ(long_call.kind, McpLine::Kind::call);
  EXPECT_EQ(long_call.key, big);
  EXPECT_EQ(
      mcp_read_line(R"({"method":"notifications/cancelled","params":{"requestId":)" + big + "}}")
          .key,
      big);
  EXPECT_EQ(mcp_line_text(tolva::rpc_result(long_call.id, json::object())),
            R"({"id":)" + big +
                R"(,"jsonrpc":"2.0","result":{}})"
                "\n");

  McpLine list = mcp_read_line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(list.reply["result"]["tools"].size(), 18u);
}

TEST(McpLines, InitializeVersions) {
  const auto version = [](const json& params) {
    return mcp_initialize_result(params)["protocolVersion"].get<std::string>();
  };
  EXPECT_EQ(version(json{{"protocolVersion", "2024-11-05"}}), "2024-11-05");
  EXPECT_EQ(version(json{{"protocolVersion", "2025-03-26"}}), "2025-03-26");
  EXPECT_EQ(version(json{{"protocolVersion", "2099-01-01"}}), "2025-06-18");
  EXPECT_EQ(version(json{{"protocolVersion", 20250618}}), "2025-06-18");
  EXPECT_EQ(version(nullptr), "2025-06-18");
  const json r = mcp_initialize_result(nullptr);
  EXPECT_EQ(r["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
  EXPECT_EQ(r["serverInfo"]["version"], "1.0.28");
  const std::string instructions = r["instructions"].get<std::string>();
  EXPECT_EQ(std::count(instructions.begin(), instructions.end(), '\n'), 4);
  EXPECT_FALSE(instructions.ends_with('\n'));
}

ToolContext test_context() {
  Result<std::unique_ptr<tolva::McpServerState>> state = tolva::McpServerState::make();
  return ToolContext{"/bin/sh", {}, std::move(*state)};
}

TEST(McpTools, PlansFromArguments) {
  ToolContext ctx = test_context();
  struct Case {
    std::string tool;
    json args;
    std::string want;  // limit and arguments, or the failure
  };
  const std::vector<Case> cases{
      {"shell", {{"peer", "1"}, {"command", "ls"}, {"timeout_sec", 0.2}}, "1: 1 shell -c ls"},
      {"shell", {{"peer", "1"}, {"command", "ls"}, {"timeout_sec", 99999}}, "3600: 1 shell -c ls"},
      {"shell", {{"peer", "1"}, {"command", "ls"}, {"timeout_sec", " 30 "}}, "30: 1 shell -c ls"},
      {"shell", {{"peer", "1"}, {"command", "ls"}, {"timeout_sec", 45.9}}, "45: 1 shell -c ls"},
      {"shell", {{"peer", "1"}, {"command", "ls"}}, "300: 1 shell -c ls"},
      {"shell", {{"peer", "1"}}, "missing argument: command"},
      {"unforward", {{"peer", "1"}, {"local_port", -5}}, "30: 1 unforward 0"},
      {"unforward", {{"peer", "1"}, {"local_port", "8080"}}, "30: 1 unforward 8080"},
      {"unforward", {{"peer", "1"}, {"local_port", 80.7}}, "30: 1 unforward 80"},
      {"unforward", {{"peer", "1"}}, "missing argument: local_port"},
      {"ls", {{"peer", " 123456789 "}, {"path", ""}}, "90: 123456789 ls --json"},
      {"ls", {{"peer", "1"}, {"path", "--json"}}, "90: 1 ls --json --json"},
      {"ls",
       {{"peer", "1 2"}},
       R"(peer should be a tolva ID like 123456789 (or IP:port), got "1 2")"},
      {"ping",
       {{"peer", "-x"}},
       R"(peer should be a tolva ID like 123456789 (or IP:port), got "-x")"},
      {"copy",
       {{"peer", "1"}, {"from", "a"}, {"to", "b"}},
       "exactly one of from / to must be the peer's path, starting with ':'"},
      {"copy",
       {{"peer", "1"}, {"from", ":a"}, {"to", ":b"}},
       "exactly one of from / to must be the peer's path, starting with ':'"},
      {"copy", json::object(), "missing argument: from"},
      {"copy", {{"peer", "1"}, {"from", ":a"}, {"to", "b c"}}, "3600: 1 cp :a b c"},
      {"forward", {{"peer", "1"}, {"spec", ""}}, "90: 1 forward"},
      {"clipboard_set", {{"peer", "1"}, {"text", "--image"}}, "60: 1 clip set --image"},
      {"scroll", {{"peer", "1"}, {"dy", 3}}, "60: 1 scroll 0 3"},
      {"scroll", {{"peer", "1"}, {"dx", -1.5}, {"dy", 0.0000001}}, "60: 1 scroll -1.5 0.0000001"},
      {"scroll", json::object(), "missing argument: dy"},
      {"type_text", {{"peer", "1"}, {"text", "-R"}}, "120: 1 type -R"},
      {"key", {{"peer", "1"}, {"keys", "ctrl+c"}}, "60: 1 key ctrl+c"},
      {"status", json::object(), "30: status"},
      {"click", {{"peer", "1"}, {"x", 10}}, "missing argument: y"},
      {"click",
       {{"peer", "1"},
        {"x", 10.5},
        {"y", 2},
        {"button", "right"},
        {"double", "true"},
        {"display", "1"}},
       "60: 1 click 11 2 --right -d 1"},
      {"screenshot", {{"peer", "1"}, {"region", "1,2,3"}}, "region should be x,y,w,h"},
      {"screenshot", {{"peer", "1"}, {"region", "1,x,3,4"}}, "region should be x,y,w,h"},
      {"Ping", {{"peer", "1"}}, "unknown tool: Ping"},
      {"", json::object(), "unknown tool: "},
  };
  for (const Case& c : cases) {
    Result<ToolPlan> p = plan_tool(c.tool, c.args, ctx);
    std::string got;
    if (p) {
      got = std::to_string(p->limit) + ":";
      for (const std::string& a : p->args) got += " " + a;
    } else {
      got = p.error().message();
    }
    EXPECT_EQ(got, c.want) << c.tool << " " << c.args.dump();
  }
  // A region of spaces is none; a region's spaces do not reach the child.
  Result<ToolPlan> spaced =
      plan_tool("screenshot", json{{"peer", "1"}, {"region", " 100, 50 ,400,300"}}, ctx);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->args.back(), "100,50,400,300");
  EXPECT_EQ(spaced->origin_x, 100);
  EXPECT_EQ(spaced->origin_y, 50);
  Result<ToolPlan> blank = plan_tool("screenshot", json{{"peer", "1"}, {"region", "  "}}, ctx);
  ASSERT_TRUE(blank);
  EXPECT_EQ(std::count(blank->args.begin(), blank->args.end(), "-R"), 0);
  // clipboard_get takes its file name before the peer is read.
  Result<ToolPlan> clip = plan_tool("clipboard_get", json::object(), ctx);
  ASSERT_FALSE(clip);
  Result<ToolPlan> clip2 = plan_tool("clipboard_get", json{{"peer", "1"}}, ctx);
  ASSERT_TRUE(clip2);
  EXPECT_NE(clip2->temp->filename().string().find("-clip.png"), std::string::npos);
  EXPECT_EQ(clip2->env.at(0).first, "VQS_CLIP_OUT");
  EXPECT_FALSE(fs::exists(*clip2->temp));
}

TEST(McpTools, ClickMapping) {
  ToolContext ctx = test_context();
  const auto click = [&ctx](json args) {
    args["peer"] = "9";
    Result<ToolPlan> p = plan_tool("click", args, ctx);
    return p ? p->args[2] + "," + p->args[3] + p->note : p.error().message();
  };
  EXPECT_EQ(click({{"x", 10}, {"y", 20}}),
            "10,20 (no screenshot of this display yet: taken as screen pixels)");
  ctx.state->set_transform("9|", {0, 0, 2, 2});
  EXPECT_EQ(click({{"x", 640}, {"y", 360}}), "1280,720 (screenshot pixel 640, 360)");
  EXPECT_EQ(click({{"x", 640}, {"y", 360}, {"screen_pixels", true}}), "640,360");
  ctx.state->set_transform("9|", {100, 50, 1, 1});
  EXPECT_EQ(click({{"x", 10}, {"y", 10}}), "110,60 (screenshot pixel 10, 10)");
}

TEST(McpTools, ShrinkSizes) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(shrink_size(3000, 10), Size(1280, 4));
  EXPECT_EQ(shrink_size(1, 5000), Size(1, 1280));
  EXPECT_EQ(shrink_size(2560, 1440), Size(1280, 720));
  EXPECT_EQ(shrink_size(1280, 800), Size(1280, 800));
  EXPECT_EQ(shrink_size(5000, 1), Size(1280, 1));
}

// ---- the child runner -----------------------------------------------------------------------

template <class T>
T run_io(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return f.get();
}

bool process_gone(const std::string& pid_file) {
  std::ifstream in(pid_file);
  int pid = 0;
  in >> pid;
  if (pid <= 0) return false;
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(McpChild, EnvironmentOutputsAndExit) {
  ToolContext ctx = test_context();
  ctx.base_args = {"-c"};
  ::setenv("VQS_CLIP_IMAGE", "/secret.png", 1);
  boost::asio::io_context io;
  Result<ChildOutput> out = run_io(
      io, run_child(ctx, {"printf \"$X|${VQS_CLIP_IMAGE:-none}\"; printf 'e\\377' >&2; exit 3"},
                    {{"X", "given"}}, 10));
  ::unsetenv("VQS_CLIP_IMAGE");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->out, "given|none");
  EXPECT_EQ(out->err, "e\xEF\xBF\xBD");
  EXPECT_EQ(out->exit_code, 3);

  ToolContext missing = test_context();
  missing.program = "/nonexistent/vqs";
  boost::asio::io_context io2;
  Result<ChildOutput> failed = run_io(io2, run_child(missing, {}, {}, 10));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "start /nonexistent/vqs");
}

TEST(McpChild, KilledAtTheLimitAndWhenCancelled) {
  vq::test::TempDir tmp;
  ToolContext ctx = test_context();
  ctx.base_args = {"-c"};
  const std::string pid1 = (tmp.path() / "pid1").string();
  boost::asio::io_context io;
  Result<ChildOutput> late =
      run_io(io, run_child(ctx, {"echo $$ > " + pid1 + "; exec sleep 30"}, {}, 1));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "gave up after 1 s (for shell: raise timeout_sec, or use spawn for long jobs)");
  EXPECT_TRUE(process_gone(pid1));

  const std::string pid2 = (tmp.path() / "pid2").string();
  boost::asio::io_context io2;
  auto body = [&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto call = [&]() -> Task<void> {
      std::vector<std::string> args{"echo $$ > " + pid2 + "; exec sleep 30"};
      EnvPairs env;
      Result<ChildOutput> never = co_await run_child(ctx, std::move(args), std::move(env), 60);
      ADD_FAILURE() << "the cancelled call went on";
      static_cast<void>(never);
    };
    vq::aio::Task<> task = vq::aio::Task<>::spawn(ex, call());
    boost::asio::steady_timer wait(ex, std::chrono::milliseconds(500));
    co_await wait.async_wait(boost::asio::use_awaitable);
    task.cancel();
    co_await task.join();
  };
  run_io(io2, body());
  EXPECT_TRUE(process_gone(pid2));
}

}  // namespace
}  // namespace vqs
