// Always-sync without peers: the digest store, the kick, the list in tolva.json, the registry's
// listing and followers, and the control acts before the run has started always-sync.
#include "tolva/clip/clip_keep.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_keep_store.hpp"
#include "tolva/core/config.hpp"
#include "tolva/daemon/daemon_context.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using vq::msg::ClipDigest;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spill(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

ClipDigest digest_of(std::uint8_t first) {
  ClipDigest d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(first + i);
  return d;
}

const std::string kHexA = std::string(62, 'a') + "0b";

TEST(ClipKeepStore, ReadingKeepsOnlyWholeDigests) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> kept;
  };
  const std::string upper = std::string(62, 'A') + "0B";
  const std::vector<Case> cases = {
      {"good", json{{"p", kHexA}}.dump(), {"p"}},
      {"63 characters", json{{"p", kHexA.substr(1)}, {"q", kHexA}}.dump(), {"q"}},
      {"65 characters", json{{"p", kHexA + "0"}, {"q", kHexA}}.dump(), {"q"}},
      {"not hex", json{{"p", std::string(63, 'a') + "g"}, {"q", kHexA}}.dump(), {"q"}},
      {"upper case", json{{"p", upper}}.dump(), {"p"}},
      {"a number empties all", json{{"p", 5}, {"q", kHexA}}.dump(), {}},
      {"not an object", "[\"" + kHexA + "\"]", {}},
      {"trailing white space", json{{"p", kHexA}}.dump() + " \n", {"p"}},
      {"trailing garbage", json{{"p", kHexA}}.dump() + "x", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    auto got = tolva::parse_clip_keep_json(c.text);
    std::vector<std::string> peers;
    for (const auto& [peer, digest] : got) peers.push_back(peer);
    std::sort(peers.begin(), peers.end());
    EXPECT_EQ(peers, c.kept) << c.name;
  }
  // Upper case comes back lower at the next write.
  auto parsed = tolva::parse_clip_keep_json(json{{"p", upper}}.dump());
  EXPECT_EQ(tolva::write_clip_keep_json(parsed), (json{{"p", kHexA}}.dump()));
}

TEST(ClipKeepStore, WritesCompactOnlyOnChangeAndEachDirectoryHasItsOwn) {
  vq::test::TempDir a;
  vq::test::TempDir b;
  const fs::path file_a = a.path() / "clip_keep.json";
  // A file with a dropped member and an upper-case one.
  spill(file_a, json{{"bad", "12"}, {"up", std::string(62, 'A') + "0B"}}.dump());
  tolva::SyncedHashes store_a(a.path());
  EXPECT_FALSE(store_a.get("nobody"));
  EXPECT_TRUE(store_a.get("up"));

  store_a.record("p", digest_of(1));
  const std::string written = slurp(file_a);
  EXPECT_EQ(json::parse(written),
            (json{{"p", tolva::clip_digest_hex(digest_of(1))}, {"up", kHexA}}));
  EXPECT_EQ(written.find_first_of(" \n"), std::string::npos) << written;
  EXPECT_FALSE(fs::exists(a.path() / "clip_keep.json.tmp"));

  // The same digest again writes nothing: a file removed meanwhile stays away.
  fs::remove(file_a);
  store_a.record("p", digest_of(1));
  EXPECT_FALSE(fs::exists(file_a));
  store_a.forget("never recorded");
  EXPECT_FALSE(fs::exists(file_a));
  store_a.forget("p");
  EXPECT_EQ(json::parse(slurp(file_a)), (json{{"up", kHexA}}));

  // Two runs on two directories share nothing; a new run reads the file again.
  tolva::SyncedHashes store_b(b.path());
  EXPECT_FALSE(store_b.get("up"));
  EXPECT_FALSE(fs::exists(b.path() / "clip_keep.json"));
  spill(file_a, json{{"p", tolva::clip_digest_hex(digest_of(7))}}.dump());
  EXPECT_FALSE(store_a.get("p"));
  tolva::SyncedHashes next_run(a.path());
  EXPECT_EQ(next_run.get("p"), digest_of(7));
  EXPECT_FALSE(next_run.get("up"));
}

TEST(ClipKeepStore, UnwritableDirectoryKeepsTheValueInMemory) {
  vq::test::TempDir a;
  const fs::path gone = a.path() / "missing";
  tolva::SyncedHashes store(gone);
  store.record("p", digest_of(3));
  EXPECT_EQ(store.get("p"), digest_of(3));
  EXPECT_FALSE(fs::exists(gone));
}

asio::awaitable<void> wait_then_mark(std::chrono::seconds delay,
                                     std::shared_ptr<tolva::KeepKick> kick, bool& done) {
  co_await tolva::clip_keep_wait(delay, std::move(kick));
  done = true;
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(ClipKeepKick, WakesOnlyTheTasksWaitingNow) {
  asio::io_context io;
  auto kick = std::make_shared<tolva::KeepKick>();
  bool first = false;
  bool second = false;
  bool later = false;
  auto ex = io.get_executor();
  vq::aio::Task<> t1 =
      vq::aio::Task<>::spawn(ex, wait_then_mark(std::chrono::seconds(60), kick, first));
  vq::aio::Task<> t2 =
      vq::aio::Task<>::spawn(ex, wait_then_mark(std::chrono::seconds(60), kick, second));
  vq::aio::Task<> t3;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await sleep(std::chrono::milliseconds(50));
        kick->wake_all();
        t3 = vq::aio::Task<>::spawn(ex, wait_then_mark(std::chrono::seconds(60), kick, later));
        co_await t1.join();
        co_await t2.join();
        co_await sleep(std::chrono::milliseconds(200));
        t3.cancel();
        co_await t3.join();
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_FALSE(later);
  EXPECT_TRUE(t3.finished());
}

TEST(ClipKeepConfig, ListChangesKeepOtherMembersAndWriteOnlyOnChange) {
  vq::test::TempDir dir;
  const fs::path file = dir.path() / "tolva.json";
  spill(file, R"({"name":"a","clip_keep":"not a list"})");
  EXPECT_FALSE(tolva::set_config_keep(dir.path(), "B", false));
  EXPECT_EQ(slurp(file), R"({"name":"a","clip_keep":"not a list"})");
  EXPECT_FALSE(tolva::set_config_keep(dir.path(), "B", true));
  EXPECT_EQ(json::parse(slurp(file)), (json{{"clip_keep", {"B"}}, {"name", "a"}}));
  // A write would pretty-print: the compact text shows that nothing was written.
  spill(file, R"({"clip_keep":["B"],"name":"a"})");
  EXPECT_FALSE(tolva::set_config_keep(dir.path(), "B", true));
  EXPECT_FALSE(tolva::set_config_keep(dir.path(), "C", false));
  EXPECT_EQ(slurp(file), R"({"clip_keep":["B"],"name":"a"})");
  EXPECT_FALSE(tolva::set_config_keep(dir.path(), "B", false));
  EXPECT_EQ(json::parse(slurp(file)), (json{{"name", "a"}}));
  spill(file, "[1]");
  std::optional<vq::Error> refused = tolva::set_config_keep(dir.path(), "B", true);
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->text().find("不是一个 JSON 对象"), std::string::npos) << refused->text();
}

// The control acts on one end of a duplex; the frames the other end reads.
class ClipKeepControlTest : public ::testing::Test {
 protected:
  std::vector<json> act(const std::string& act, const std::string& peer, std::size_t frames,
                        std::function<void()> after_first = nullptr) {
    std::vector<json> got;
    auto ex = io_.get_executor();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tolva::DuplexPair pair = tolva::make_duplex(ex, ex);
          tolva::CtlStream server = std::move(pair.server);
          const tolva::ipc::Clip request{peer, act};
          vq::aio::Task<vq::Result<void>> served = vq::aio::Task<vq::Result<void>>::spawn(
              ex, tolva::clip_keep_control(ctx_, server, request));
          while (got.size() < frames) {
            auto body = co_await vq::msg::read_msg_body(pair.client, 1 << 20);
            if (!body || !*body) break;
            got.push_back(json::parse(**body));
            if (got.size() == 2 && after_first) after_first();
          }
          pair.client = tolva::CtlStream();
          co_await served.join();
        },
        asio::detached);
    io_.run_for(std::chrono::seconds(10));
    io_.restart();
    return got;
  }

  // An entry as a task would leave it, without a task.
  void add_entry(const std::string& peer, json status) {
    std::lock_guard lock(ctx_.clip.keep->mutex);
    tolva::KeepEntry entry;
    entry.parts.sender = std::make_shared<tolva::KeepSender>(tolva::EventBus::make(256));
    entry.parts.status = std::make_shared<tolva::KeepStatus>();
    entry.parts.status->value = std::move(status);
    entry.parts.kick = std::make_shared<tolva::KeepKick>();
    ctx_.clip.keep->contents->entries.emplace(peer, std::move(entry));
  }

  asio::io_context io_;
  tolva::DaemonContext ctx_;
};

TEST_F(ClipKeepControlTest, BeforeTheStart) {
  struct Case {
    const char* act;
    json reply;
  };
  const std::vector<Case> cases = {
      {"keep", {{"ok", false}, {"why", "后台还没起来"}}},
      {"keeps", {{"ok", true}, {"peers", json::array()}}},
      {"unkeep", {{"found", false}, {"ok", true}}},
      {"kick", {{"ok", true}}},
      {"watch", {{"ok", false}, {"why", "没在跟 X 一直同步"}}},
      {"Keep", {{"ok", false}, {"why", "剪贴板不认识 Keep"}}},
  };
  for (const Case& c : cases) {
    std::vector<json> frames = act(c.act, "X", 1);
    ASSERT_EQ(frames.size(), 1u) << c.act;
    json reply = frames[0];
    reply.erase("auth");
    if (reply.contains("why") && reply["why"].is_null()) reply.erase("why");
    EXPECT_EQ(reply, c.reply) << c.act;
  }
}

TEST_F(ClipKeepControlTest, ListingFollowingAndUnkeep) {
  vq::test::TempDir dir;
  spill(dir.path() / "tolva.json", R"({"clip_keep":["b","a","c"]})");
  tolva::SyncedHashes(dir.path()).record("b", digest_of(9));
  {
    std::lock_guard lock(ctx_.clip.keep->mutex);
    ctx_.clip.keep->contents.emplace();
    ctx_.clip.keep->contents->dir = dir.path();
    ctx_.clip.keep->contents->hashes = std::make_shared<tolva::SyncedHashes>(dir.path());
  }
  add_entry("b", {{"ev", "state"}, {"state", "on"}});
  add_entry("a", {{"ev", "state"}, {"retry", 5}, {"state", "wait"}, {"why", "连不上"}});

  std::vector<json> listing = act("keeps", "", 1);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0], (json{{"ok", true},
                              {"peers",
                               {{{"peer", "a"}, {"retry", 5}, {"state", "wait"}, {"why", "连不上"}},
                                {{"peer", "b"}, {"state", "on"}}}}}));

  // A follower gets the acceptance and the stored status; removing the entry ends it.
  bool removed = false;
  std::vector<json> watched =
      act("watch", "b", 3, [&] { removed = tolva::unkeep_peer(*ctx_.clip.keep, "b"); });
  EXPECT_TRUE(removed);
  ASSERT_EQ(watched.size(), 3u);
  EXPECT_EQ(watched[0], (json{{"ok", true}}));
  EXPECT_EQ(watched[1], (json{{"ev", "state"}, {"state", "on"}}));
  EXPECT_EQ(watched[2], (json{{"ev", "end"}, {"ok", true}, {"why", "同步关了"}}));
  EXPECT_EQ(json::parse(slurp(dir.path() / "tolva.json"))["clip_keep"], (json{"a", "c"}));
  EXPECT_FALSE(tolva::SyncedHashes(dir.path()).get("b"));

  // A listed peer without an entry is still dropped from the file.
  std::vector<json> again = act("unkeep", "c", 1);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], (json{{"found", false}, {"ok", true}}));
  EXPECT_EQ(json::parse(slurp(dir.path() / "tolva.json"))["clip_keep"], (json{"a"}));
}

}  // namespace
