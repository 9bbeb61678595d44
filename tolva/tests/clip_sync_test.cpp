// The records of a clipboard exchange, and the sync loop against a scripted peer over an
// in-memory duplex with an in-memory clipboard.
#include "tolva/clip/clip_sync.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/clip/clip_report.hpp"
#include "vq-asio/task.hpp"
#include "vq-desktop/clipboard.hpp"
#include "vq-net/msg.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tolva::ClipDir;
using tolva::ClipSyncEvent;
using tolva::ClipTransferReporter;
using vq::Result;
using vq::msg::ClipContent;
using vq::msg::ClipImage;
using vq::msg::ClipMsg;
using vq::msg::ClipProgress;
using vq::msg::ClipText;

// ---- records ----------------------------------------------------------------------------------

struct Recorded {
  ClipTransferReporter reporter;
  tolva::ClipRecordReceiver rx;
  Recorded() {
    auto [tx, r] = vq::aio::make_channel<json>(vq::aio::unbounded);
    reporter.records = std::move(tx);
    rx = std::move(r);
  }
  std::vector<json> take() {
    std::vector<json> out;
    for (auto t = rx.try_receive(); t.item; t = rx.try_receive()) out.push_back(*t.item);
    return out;
  }
};

TEST(ClipRecords, ProgressAtTheStartPerWholePercentAndAtTheEnd) {
  struct Case {
    std::uint64_t total, step;
    std::size_t records;
  };
  // 1,000,000 bytes in 65,536-byte pieces: every piece moves the percentage (16 pieces and the
  // start); in 1,000-byte steps one record per percent, 0 to 100.
  const Case cases[] = {{1000000, 65536, 17}, {1000000, 1000, 101}};
  for (const Case& c : cases) {
    Recorded r;
    for (std::uint64_t done = 0;; done = std::min(done + c.step, c.total)) {
      report_progress(r.reporter, ClipDir::out, ClipProgress{500, 500, done, c.total});
      if (done == c.total) break;
    }
    const std::vector<json> got = r.take();
    ASSERT_EQ(got.size(), c.records) << c.step;
    EXPECT_EQ(got.front(), (json{{"ev", "progress"},
                                 {"dir", "out"},
                                 {"w", 500},
                                 {"h", 500},
                                 {"done", 0},
                                 {"total", c.total}}));
    EXPECT_EQ(got.back()["done"], c.total);
    std::set<std::uint64_t> percents;
    for (const json& j : got) percents.insert(j["done"].get<std::uint64_t>() * 100 / c.total);
    EXPECT_EQ(percents.size(), got.size()) << c.step;
  }
  Recorded zero;
  report_progress(zero.reporter, ClipDir::in, ClipProgress{0, 0, 0, 0});
  ASSERT_EQ(zero.take().size(), 1u);
  EXPECT_EQ(zero.reporter.slots[1].published_percent, 100u);
}

TEST(ClipRecords, DoneStaleAndFailed) {
  Recorded r;
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "é";
  report_done(r.reporter, ClipDir::in, ClipText{long_text});
  // A received image never reported by progress has 0 bytes; one that was has its total.
  const ClipImage image{1, 1, {1, 2, 3, 4}};
  report_done(r.reporter, ClipDir::in, image);
  report_progress(r.reporter, ClipDir::out, ClipProgress{1, 1, 0, 77});
  report_done(r.reporter, ClipDir::out, image);
  report_done(r.reporter, ClipDir::out, vq::msg::ClipEmpty{});
  report_stale(r.reporter);
  report_failed(r.reporter, ClipDir::out, "不行");
  const std::vector<json> got = r.take();
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[0]["bytes"], 600);
  EXPECT_EQ(got[0]["text"].get<std::string>().size(), 400u);
  EXPECT_EQ(got[0]["kind"], "text");
  const std::string sha = "9f64a747e1b97f131fabb6b447296c9b6f0201e79fb3c5356e6c77e89b6a806a";
  EXPECT_EQ(got[1], (json{{"ev", "done"},
                          {"dir", "in"},
                          {"kind", "image"},
                          {"w", 1},
                          {"h", 1},
                          {"bytes", 0},
                          {"rgba", 4},
                          {"sha256", sha}}));
  EXPECT_EQ(got[2]["ev"], "progress");
  EXPECT_EQ(got[3]["bytes"], 77);
  EXPECT_EQ(got[4].dump(), R"({"dir":"out","ev":"done","kind":"empty"})");
  EXPECT_EQ(got[5].dump(), R"({"dir":"in","ev":"done","kind":"stale"})");
  EXPECT_EQ(got[6].dump(), R"({"dir":"out","ev":"failed","why":"不行"})");
}

TEST(ClipRecords, ConnectionLossNamesHowFarEachPictureGot) {
  Recorded r;
  report_connection_lost(r.reporter, "断线");
  EXPECT_TRUE(r.take().empty());  // nothing in flight
  report_progress(r.reporter, ClipDir::in, ClipProgress{1024, 1024, 40960, 4194304});
  report_progress(r.reporter, ClipDir::out, ClipProgress{10, 10, 0, 400});
  r.take();
  report_connection_lost(r.reporter, "对方关了");
  std::vector<json> got = r.take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (json{{"ev", "failed"},
                          {"dir", "out"},
                          {"why", "图片 10×10 传到 0 B / 400 B 停了：对方关了"}}));
  EXPECT_EQ(got[1]["why"], "图片 1024×1024 传到 40 KB / 4.0 MB 停了：对方关了");
  report_progress(r.reporter, ClipDir::in, ClipProgress{8, 8, 1, 2});
  r.take();
  const std::string cut = "图片 8×8 只收到 1 / 2 就断了（对方关了）";
  report_connection_lost(r.reporter, cut);
  got = r.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["why"], cut);
  // After the writer has gone, records are dropped and nothing fails.
  r.rx = tolva::ClipRecordReceiver();
  report_done(r.reporter, ClipDir::in, ClipText{"x"});
}

// ---- the loop -----------------------------------------------------------------------------------

class ClipLoopTest : public ::testing::Test {
 protected:
  // The loop runs on `loop_end` of a duplex; the test body plays the peer on the other end.
  void run(std::optional<tolva::ClipStartPoint> start,
           std::function<asio::awaitable<void>(tolva::CtlStream& peer)> script) {
    bool done = false;
    std::exception_ptr failure;
    auto ex = io_.get_executor();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          tolva::DuplexPair pair = tolva::make_duplex(ex, ex);
          tolva::CtlStream loop_end = std::move(pair.server);
          tolva::ClipAccess access{
              clip_, [this] { return seq_; }, pool_.get_executor(), nullptr, {}};
          tolva::ClipSyncCallback record = [this](const ClipSyncEvent& e) { events_.push_back(e); };
          vq::aio::Task<Result<void>> loop = vq::aio::Task<Result<void>>::spawn(
              ex, tolva::clip_apply_incoming(loop_end, access, start, record));
          co_await script(pair.client);
          pair.client = tolva::CtlStream();  // the peer goes away
          co_await loop.join();
          result_ = loop.value();
        },
        [&](std::exception_ptr e) {
          failure = e;
          done = true;
        });
    io_.run_for(std::chrono::seconds(30));
    ASSERT_TRUE(done) << "the script did not finish";
    if (failure) std::rethrow_exception(failure);
  }

  static asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  // The next record the loop wrote.
  static asio::awaitable<ClipMsg> next(tolva::CtlStream& peer) {
    Result<std::optional<ClipMsg>> m = co_await vq::msg::read_msg<ClipMsg>(peer);
    if (!m || !*m) throw std::runtime_error("no record from the loop");
    co_return std::move(**m);
  }

  std::vector<ClipSyncEvent::Kind> kinds() const {
    std::vector<ClipSyncEvent::Kind> out;
    for (const ClipSyncEvent& e : events_) {
      if (e.kind != ClipSyncEvent::Kind::progress) out.push_back(e.kind);
    }
    return out;
  }

  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<vq::desktop::MemoryClipboard> clip_ = vq::desktop::make_memory_clipboard();
  std::optional<std::uint32_t> seq_ = 1;
  std::vector<ClipSyncEvent> events_;
  std::optional<Result<void>> result_;
};

// A unique text per case: the version state is the process's.
std::string fresh(const char* what) {
  static int n = 0;
  return std::string(what) + " " + std::to_string(++n) + " " + std::to_string(vq::msg::now_ms());
}

TEST_F(ClipLoopTest, StartPointDelaysTheFirstLookAndSkipsItsOwnDigest) {
  const ClipText known{fresh("known")};
  clip_->copy(known);
  const tolva::ClipStartPoint start{true, vq::msg::clip_content_hash(known)};
  const std::string changed = fresh("changed");
  run(start, [&](tolva::CtlStream& peer) -> asio::awaitable<void> {
    ClipMsg hello = co_await next(peer);
    const auto* opening = std::get_if<vq::msg::clip_msg::Empty>(&hello);
    EXPECT_TRUE(opening && opening->v && opening->v->t >= 1);
    co_await sleep(std::chrono::milliseconds(1200));
    EXPECT_EQ(clip_->reads, 0);  // no read before 1.5 s
    co_await sleep(std::chrono::milliseconds(600));
    EXPECT_EQ(clip_->reads, 1);  // the first look found the known content: nothing sent
    clip_->copy(ClipText{changed});
    seq_ = 2;
    ClipMsg sent = co_await next(peer);
    const auto* text = std::get_if<vq::msg::clip_msg::Text>(&sent);
    EXPECT_TRUE(text && text->text == changed && text->v);
  });
  ASSERT_TRUE(result_);
  EXPECT_EQ(result_->error().text(), "对方关了");
  ASSERT_EQ(kinds(), std::vector{ClipSyncEvent::Kind::transfer});
  EXPECT_EQ(events_[0].dir, ClipDir::out);
}

TEST_F(ClipLoopTest, UndecodablePictureIsANoteAndTheSyncGoesOn) {
  const std::string local = fresh("local");
  const std::string incoming = fresh("incoming");
  clip_->copy(ClipText{fresh("found")});
  run(std::nullopt, [&](tolva::CtlStream& peer) -> asio::awaitable<void> {
    co_await next(peer);  // opening
    // A local change: stamped now and sent at the next tick.
    clip_->copy(ClipText{local});
    seq_ = 2;
    ClipMsg first = co_await next(peer);
    const auto* sent = std::get_if<vq::msg::clip_msg::Text>(&first);
    EXPECT_TRUE(sent && sent->text == local);
    const ClipMsg picture = vq::msg::clip_msg::Image{2, 2, 8, std::nullopt};
    co_await vq::msg::write_msg(peer, picture);
    const std::vector<std::uint8_t> junk(8, 0x55);
    co_await vq::msg::write_all(peer, std::span<const std::uint8_t>(junk));
    // Older than the local content: dropped; then a newer one without a stamp: applied.
    const ClipMsg old = vq::msg::clip_msg::Text{fresh("old"), vq::msg::Ver{1, 0}};
    co_await vq::msg::write_msg(peer, old);
    const ClipMsg next_text = vq::msg::clip_msg::Text{incoming, std::nullopt};
    co_await vq::msg::write_msg(peer, next_text);
    for (int i = 0; i < 100 && clip_->text() != incoming; ++i) {
      co_await sleep(std::chrono::milliseconds(10));
    }
    // The applied content is read back at the next tick and not sent again.
    seq_ = 3;
    co_await sleep(std::chrono::milliseconds(700));
  });
  EXPECT_EQ(clip_->text(), incoming);
  EXPECT_EQ(clip_->writes, std::vector<std::string>{"text:" + incoming});
  using K = ClipSyncEvent::Kind;
  ASSERT_EQ(kinds(), (std::vector{K::transfer, K::note, K::older, K::transfer}));
  EXPECT_EQ(events_.back().dir, ClipDir::in);
  bool note_seen = false;
  for (const ClipSyncEvent& e : events_) {
    if (e.kind != K::note) continue;
    note_seen = true;
    EXPECT_EQ(e.dir, ClipDir::in);
    EXPECT_TRUE(e.text.starts_with("图片解不开：")) << e.text;
  }
  EXPECT_TRUE(note_seen);
  EXPECT_EQ(result_->error().text(), "对方关了");
}

TEST_F(ClipLoopTest, PictureCutOffEndsTheSync) {
  clip_->copy(vq::msg::ClipEmpty{});
  run(std::nullopt, [&](tolva::CtlStream& peer) -> asio::awaitable<void> {
    co_await next(peer);
    const ClipMsg picture = vq::msg::clip_msg::Image{4, 4, 1000, std::nullopt};
    co_await vq::msg::write_msg(peer, picture);
    const std::vector<std::uint8_t> some(10, 1);
    co_await vq::msg::write_all(peer, std::span<const std::uint8_t>(some));
  });
  ASSERT_TRUE(result_ && !*result_);
  EXPECT_NE(result_->error().text().find("就断了"), std::string::npos) << result_->error().text();
  // The progress of the picture reached the callback as received.
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.front().kind, ClipSyncEvent::Kind::progress);
  EXPECT_EQ(events_.front().dir, ClipDir::in);
  EXPECT_TRUE(clip_->writes.empty());
}

}  // namespace
