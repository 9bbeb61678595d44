// The requesting side over a scripted transport (retries, permits, shutdown, tie-breaks, chunk
// fan-out), its caches and path functions, and its operations against the real serving loop.
#include "vq-fs/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "vq-fs/errors.hpp"
#include "vq-fs/serve.hpp"
#include "vq-fs/volume.hpp"

namespace vq::fs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The payload defaults to the shared empty one, not to a null pointer, just as read_fs_data gives
// for a payload of length zero.
FsCallReply reply(FsResp r, FsData d = empty_data()) { return FsCallReply{std::move(r), d}; }
// The mode is 0644 whatever the kind, directories and links included; the other fields keep their
// defaults.
Attr kind_attr(Kind k, std::uint64_t size = 0) {
  Attr a;
  a.kind = k;
  a.size = size;
  a.mode = 0644;
  return a;
}

// A transport whose answers a test scripts; it counts what it is sent and how many calls are
// in flight at once.
struct Script {
  using Answer =
      std::function<asio::awaitable<Result<FsCallReply>>(const FsReq&, const FsData&, int attempt)>;
  // Must be set before the first request, since calling an empty std::function throws. Replace it
  // only while no call is in flight: a scripted coroutine lambda reads its captures out of the
  // closure stored here for as long as it is suspended.
  Answer answer;
  // Guards `sent`, `in_flight` and `peak` while calls run. Tests also read `sent` without it,
  // either on the thread that runs io_ or after that run has ended.
  std::mutex m;
  std::vector<FsReq> sent;
  int in_flight = 0;
  // Highest `in_flight` since the test last set it to 0.
  int peak = 0;
  std::vector<int> peaks_at_start;

  // The returned function holds `this`, so the Script must stay where it is and outlive each FsCtx
  // that was given the transport.
  FsTransport transport() {
    return [this](const FsReq& r, const FsData& d) -> asio::awaitable<Result<FsCallReply>> {
      int n = 0;
      {
        // The lock is confined to this block and released before the co_await below: an answer may
        // stay suspended for long, and one of the scripts takes `m` itself.
        std::lock_guard lk(m);
        sent.push_back(r);
        // The attempt number counts every request sent so far, from 1, whatever its operation; it
        // is not the attempt of one call. A test that clears `sent` starts it again at 1.
        n = static_cast<int>(sent.size());
        peak = std::max(peak, ++in_flight);
      }
      Result<FsCallReply> got = co_await answer(r, d, n);
      {
        std::lock_guard lk(m);
        --in_flight;
      }
      co_return got;
    };
  }
  std::vector<std::string> ops() {
    std::lock_guard lk(m);
    std::vector<std::string> out;
    for (const FsReq& r : sent) out.push_back(std::string(FsReq::variant_names[r.index()]));
    return out;
  }
};

// A timer on the coroutine's own executor: the one thread inside io_.run() goes on with the other
// calls meanwhile, where a thread sleep would stall them all.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Gives each test a fresh FsCtx over the scripted transport, runs coroutines to their end on the
// test's own thread, and collects the log so that messages can be counted.
class Client : public ::testing::Test {
 protected:
  Client() {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    sink_->set_pattern("%n %l %v");
    saved_ = spdlog::default_logger();
    // Made the default with debug lines let through before the test body runs, so that count()
    // finds in captured_ what the calls logged.
    auto logger = std::make_shared<spdlog::logger>("test", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::debug);
    // Served puts its own transport in this place, since its constructor runs after this one.
    ctx_.transport = script_.transport();
  }
  // The sink writes to captured_ by reference. The default logger has to let go of it here, before
  // the members are destroyed, or a later log line would go to a dead stream.
  ~Client() override {
    spdlog::set_default_logger(saved_);
    spdlog::set_level(spdlog::level::info);
  }
  // io_.run() returns once no work is left, not once `work` is done, so detached calls and timers
  // that it started are drained as well. done.get() then gives the result or rethrows what the
  // coroutine threw.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::future<T> done = asio::co_spawn(io_, std::move(work), asio::use_future);
    io_.run();
    // A context that ran out of work counts as stopped, and its next run() would return at once;
    // tests that call run() several times need this.
    io_.restart();
    return done.get();
  }
  // Counts over everything logged since the fixture was built, as nothing clears captured_. The
  // search resumes one byte after each hit, so overlapping hits count too.
  std::size_t count(const std::string& text) {
    const std::string all = captured_.str();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  asio::io_context io_;
  Script script_;
  // Its transport points to script_; declared after it, this member is destroyed first.
  FsCtx ctx_;
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> saved_;
};

// A failure of the transport, as opposed to an `Err` reply: the engine retries this one, while an
// `Err` is the peer's answer and ends the call.
asio::awaitable<Result<FsCallReply>> broken() {
  co_return Error::io(IoKind::connection_reset, "连接断了");
}
// Lets a script that is a plain lambda hand back an awaitable. The parameters are taken by value
// because the body starts only when it is awaited, after the lambda that called it has returned.
asio::awaitable<Result<FsCallReply>> answered(FsResp r, FsData d = empty_data()) {
  co_return reply(std::move(r), d);
}

TEST(Engine, LimitsTextsAndBackoff) {
  MountOpts opts;
  // 20 s and 1 s per 16 KiB: 1048576 / 16384 = 64 makes 84 s, 65536 makes 20 + 4, and 8192 is half
  // a step, which shows as 20.5 without rounding.
  EXPECT_EQ(timeout_text(attempt_limit(opts, 1048576)), "84 秒没回");
  EXPECT_EQ(timeout_text(attempt_limit(opts, 65536)), "24 秒没回");
  EXPECT_EQ(timeout_text(attempt_limit(opts, 8192)), "20.5 秒没回");
  EXPECT_EQ(timeout_text(attempt_limit(opts, 0)), "20 秒没回");
  std::chrono::milliseconds b(50);
  std::vector<long> waits;
  // The wait doubles up to a ceiling of one second: after 800 comes 1000 instead of 1600, and it
  // stays there.
  for (int i = 0; i < 7; ++i, b = next_backoff(b)) waits.push_back(b.count());
  EXPECT_EQ(waits, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000}));
  const Bytes big(65536), small(65535);
  // A read counts by the length it asks for although it carries no payload, a write by its
  // payload. Other requests count as 0 even when a payload is passed along.
  EXPECT_EQ(request_size(FsReq{req::Read{"a", 0, 65535}}, empty_data()), 65535u);
  EXPECT_EQ(request_size(FsReq{req::Write{"a", 0}}, std::make_shared<const Bytes>(big)), 65536u);
  EXPECT_EQ(request_size(FsReq{req::Stat{"a"}}, std::make_shared<const Bytes>(big)), 0u);
}

TEST(Engine, ErrnoErrorIsReadBack) {
  // 1 and 13 share text and kind, yet each has to be read back as its own number. 39 stands for
  // the numbers without a text of their own, which get the plain "error".
  for (const auto& [n, text, kind] :
       {std::tuple{1, "Permission denied (os error 1)", IoKind::permission_denied},
        {13, "Permission denied (os error 13)", IoKind::permission_denied},
        {2, "No such file or directory (os error 2)", IoKind::not_found},
        {5, "I/O error (os error 5)", IoKind::other},
        {20, "Not a directory (os error 20)", IoKind::other},
        {28, "No space left on device (os error 28)", IoKind::other},
        {30, "Read-only file system (os error 30)", IoKind::other},
        {110, "Timed out (os error 110)", IoKind::other},
        {39, "error (os error 39)", IoKind::other}}) {
    const Error e = errno_error(n);
    EXPECT_EQ(e.message(), text);
    EXPECT_EQ(e.kind(), kind) << n;
    EXPECT_EQ(io_error_errno(e), n);
  }
}

TEST_F(Client, RetriesWithBackoffThenGivesUpWith110) {
  // Long enough for seven attempts. Leaving aside the time that the attempts take, they start at
  // 0, 50, 150, 350, 750, 1550 and 2550 ms; an eighth would be due only at 3550 ms.
  ctx_.opts.max_wait = 3s;
  std::vector<FsClock::time_point> at;
  script_.answer = [&](const FsReq&, const FsData&, int) {
    at.push_back(FsClock::now());
    return broken();
  };
  Called<FsCallReply> got = run(fs_request_engine(ctx_, FsReq{req::Stat{"x/y"}}, nullptr));
  // 110 is the engine's own number for having waited too long; the transport's error kind,
  // connection_reset, shows only in the log texts.
  EXPECT_EQ(got.err(), 110);
  EXPECT_TRUE(got.retried);
  ASSERT_GE(at.size(), 7u);
  const long want[] = {50, 100, 200, 400, 800, 1000};
  for (std::size_t i = 0; i < 6; ++i) {
    // Only a lower bound, so that a busy machine that wakes late does not fail the check.
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]).count(),
              want[i])
        << i;
  }
  // One line when the outage begins and one when the call gives up, although at least seven
  // attempts failed in between.
  EXPECT_EQ(count("目录映射：请求发不出去（连接断了），挂起重试，最多等 3 秒"), 1u);
  EXPECT_EQ(count("目录映射：x/y 等了 3 秒还是发不出去（连接断了），回错误"), 1u);
  // Giving up ends the call, not the outage: the context still counts as reconnecting because no
  // reply has come since.
  EXPECT_TRUE(ctx_.reconnecting);
}

TEST_F(Client, OutageLogsOnceAndRecoveryOnceForManyCalls) {
  std::atomic<bool> down{true};
  script_.answer = [&](const FsReq&, const FsData&, int) {
    return down ? broken() : answered(FsResp{resp::Ok{}});
  };
  auto many = [&]() -> asio::awaitable<std::vector<bool>> {
    std::vector<aio::OneShotReceiver<Called<Unit>>> rx;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 10; ++i) {
      auto [tx, r] = aio::make_oneshot<Called<Unit>>(ex);
      rx.push_back(std::move(r));
      // Captures nothing on purpose. The closure dies at the end of this iteration while its
      // coroutine goes on, so a capture would dangle; parameters live in the coroutine's frame,
      // and ctx_ outlives run().
      auto one = [](FsCtx& c, aio::OneShotSender<Called<Unit>> done) -> asio::awaitable<void> {
        FsReq q{req::Fsync{"f", false}};
        Called<Unit> got = co_await call_ok(c, std::move(q));
        done.send(std::move(got));
      };
      asio::co_spawn(ex, one(ctx_, std::move(tx)), asio::detached);
    }
    // By now the attempts at about 0, 50 and 150 ms have failed in each call. The next ones, at
    // about 350 ms, find the peer back.
    co_await sleep_for(300ms);
    down = false;
    std::vector<bool> out;
    for (auto& r : rx) {
      // The limit keeps a lost call from hanging the test: the variant then holds something other
      // than a Called, get_if gives null and the entry becomes false.
      auto got = co_await r.receive(10s);
      auto* c = std::get_if<Called<Unit>>(&got);
      // `retried` is required as well, as it proves that the call lived through the outage and was
      // not merely sent after it.
      out.push_back(c != nullptr && c->ok() && c->retried);
    }
    co_return out;
  };
  EXPECT_EQ(run(many()), std::vector<bool>(10, true));
  // Ten calls failed several times each, yet the outage belongs to the shared context and is
  // announced once. 30 s is the limit when opts are left alone.
  EXPECT_EQ(count("挂起重试，最多等 30 秒"), 1u);
  EXPECT_EQ(count("目录映射：对方又连上了，挂起的请求接着做"), 1u);
}

// A peer that comes back but refuses every request (a restart forgot the one-time password
// that let the mount in) is named as such, not as a recovery.
TEST_F(Client, ARefusalAfterTheOutageSaysAPasswordIsNeeded) {
  std::atomic<bool> down{true};
  script_.answer = [&](const FsReq&, const FsData&, int) {
    return down ? broken() : answered(FsResp{resp::Err{13}});
  };
  auto outage = [&]() -> asio::awaitable<std::int32_t> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = aio::make_oneshot<Called<Unit>>(ex);
    auto one = [](FsCtx& c, aio::OneShotSender<Called<Unit>> done) -> asio::awaitable<void> {
      FsReq q{req::Fsync{"f", false}};
      Called<Unit> got = co_await call_ok(c, std::move(q));
      done.send(std::move(got));
    };
    asio::co_spawn(ex, one(ctx_, std::move(tx)), asio::detached);
    // Three attempts have failed by then, at about 0, 50 and 150 ms; the one at about 350 ms gets
    // the refusal.
    co_await sleep_for(200ms);
    down = false;
    auto got = co_await rx.receive(10s);
    auto* c = std::get_if<Called<Unit>>(&got);
    // -1 marks a wait that ended without a result, so that it cannot be taken for an error number.
    co_return c != nullptr ? c->err() : -1;
  };
  // The refusal is a reply, so it ends the call with its own number; the call does not go on
  // retrying until 110.
  EXPECT_EQ(run(outage()), 13);
  EXPECT_EQ(count("目录映射：对方又连上了，挂起的请求接着做"), 0u);
  EXPECT_EQ(count("目录映射：对方又连上了，可是不让挂了（没有权限）"), 1u);
}

TEST_F(Client, ErrRepliesEndAtOnceAndTypedCallsCheckTheKind) {
  script_.answer = [&](const FsReq& r, const FsData&, int) {
    if (std::holds_alternative<req::Stat>(r)) return answered(FsResp{resp::Err{2}});
    // A wrong kind of reply for both typed calls below: call_ok(Fsync) gets an AttrReply, and
    // call_attr(Unlink) gets the Ok that is answered to everything else.
    if (std::holds_alternative<req::Fsync>(r)) return answered(FsResp{resp::AttrReply{}});
    return answered(FsResp{resp::Ok{}});
  };
  Called<Attr> missing = run(call_attr(ctx_, FsReq{req::Stat{"m"}}));
  EXPECT_EQ(missing.err(), 2);
  EXPECT_FALSE(missing.retried);
  // A reply that is neither `Err` nor the expected kind becomes 5. The same Ok that fails
  // call_attr on the next line is a success for call_ok on the one after it.
  EXPECT_EQ(run(call_ok(ctx_, FsReq{req::Fsync{"f", false}})).err(), 5);
  EXPECT_EQ(run(call_attr(ctx_, FsReq{req::Unlink{"f"}})).err(), 5);
  EXPECT_EQ(run(call_ok(ctx_, FsReq{req::Unlink{"f"}})).err(), 0);
  // Four calls, four requests: neither an error number nor a reply of the wrong kind is sent
  // again.
  EXPECT_EQ(script_.sent.size(), 4u);
}

TEST_F(Client, TimedOutAttemptIsRetried) {
  // Far below the two seconds that the first answer takes, so attempt 1 runs out of time; attempt
  // 2 is answered at once. A timeout is retried just like a broken connection.
  ctx_.opts.attempt_timeout = 200ms;
  script_.answer = [&](const FsReq&, const FsData&, int n) -> asio::awaitable<Result<FsCallReply>> {
    if (n == 1) co_await sleep_for(2000ms);
    co_return reply(FsResp{resp::Ok{}});
  };
  Called<Unit> got = run(call_ok(ctx_, FsReq{req::Unlink{"f"}}));
  EXPECT_TRUE(got.ok());
  EXPECT_TRUE(got.retried);
  EXPECT_EQ(count("目录映射：请求发不出去（0.2 秒没回），挂起重试"), 1u);
}

// The first answer of a write comes after the time limit, and that attempt lands on the peer
// late; its resend and a second write to the same range went through meanwhile: the file holds
// the second write. Writes to other ranges and paths do not wait.
TEST_F(Client, AResentWriteNeverPassesALaterOne) {
  ctx_.opts.attempt_timeout = 200ms;
  std::map<std::string, std::string> files;
  std::vector<std::string> landed;
  // Holds attempt 1 back far beyond its limit of 200 ms, until the scenario lets it go.
  aio::ShutdownWatch release_first;
  script_.answer = [&](const FsReq& r, const FsData& d,
                       int n) -> asio::awaitable<Result<FsCallReply>> {
    const auto& w = std::get<req::Write>(r);
    // All below this line is the landing on the peer. `landed` therefore gives the order in which
    // writes took effect, not the order in which they were sent.
    if (n == 1) co_await release_first.wait();
    std::string& f = files[w.path];
    const std::string text(d->begin(), d->end());
    // Bytes skipped by a write beyond the end show as '.', so a gap can be told from written data.
    if (f.size() < w.offset + text.size()) f.resize(w.offset + text.size(), '.');
    f.replace(w.offset, text.size(), text);
    landed.push_back(w.path + "@" + std::to_string(w.offset) + "=" + text);
    co_return reply(FsResp{resp::Written{static_cast<std::uint32_t>(text.size()), Attr{}}});
  };
  // A coroutine lambda reads its captures through its closure. This one, `second` and `scenario`
  // are locals of the test, so their closures outlive run().
  auto write = [&](std::string path, std::uint64_t offset,
                   std::string text) -> asio::awaitable<Called<FsCallReply>> {
    FsReq request{req::Write{std::move(path), offset}};
    FsData data = std::make_shared<const Bytes>(text.begin(), text.end());
    Called<FsCallReply> got = co_await fs_request_engine(ctx_, std::move(request), std::move(data));
    co_return got;
  };
  auto second = [&](aio::OneShotSender<Called<FsCallReply>> done) -> asio::awaitable<void> {
    Called<FsCallReply> got = co_await write("f", 2, "new!");
    done.send(std::move(got));
  };
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> events;
    // Succeeds through its resend while attempt 1 still hangs in the script: from here on "old!"
    // can land a second time at any moment.
    Called<FsCallReply> first = co_await write("f", 0, "old!");
    events.push_back(first.ok() && first.retried ? "first resent" : "first?");
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = aio::make_oneshot<Called<FsCallReply>>(ex);
    // Range 2 to 6 overlaps the 0 to 4 of the first write, so this one has to wait for the late
    // attempt. It is spawned and not awaited, because only this scenario can release that attempt.
    asio::co_spawn(ex, second(std::move(tx)), asio::detached);
    // Elsewhere in the file and in another file: not held up by the late attempt.
    Called<FsCallReply> apart = co_await write("f", 8, "zz");
    Called<FsCallReply> other = co_await write("g", 0, "gg");
    events.push_back(apart.ok() && other.ok() ? "others through" : "others?");
    // The two writes elsewhere are through. What is still pending is the late attempt of the first
    // write and the second write behind it.
    events.push_back(ctx_.changes.pending() == 2 ? "second waits" : "second?");
    release_first.set();
    auto got = co_await rx.receive(10s);
    auto* done = std::get_if<Called<FsCallReply>>(&got);
    events.push_back(done != nullptr && done->ok() ? "second done" : "second?");
    co_return events;
  };
  EXPECT_EQ(run(scenario()), (std::vector<std::string>{"first resent", "others through",
                                                       "second waits", "second done"}));
  // "old!" at 0 and "zz" at 8 make "old!....zz"; the late "old!" changes nothing, and "new!" at 2
  // then gives "olnew!..zz". Had the late attempt landed last, it would read "old!w!..zz".
  EXPECT_EQ(files["f"], "olnew!..zz");
  EXPECT_EQ(landed.back(), "f@2=new!");
  EXPECT_EQ(ctx_.changes.pending(), 0u);
}

TEST_F(Client, AChangeHeldUpTooLongIsNotSent) {
  ctx_.opts.attempt_timeout = 100ms;
  // Bounds the wait behind an earlier change too, not only the retries: the rename below gives up
  // after 300 ms without one attempt.
  ctx_.opts.max_wait = 300ms;
  aio::ShutdownWatch never;
  script_.answer = [&](const FsReq&, const FsData&, int n) -> asio::awaitable<Result<FsCallReply>> {
    if (n == 1) co_await never.wait();
    co_return reply(FsResp{resp::Ok{}});
  };
  auto scenario = [&]() -> asio::awaitable<std::vector<std::int32_t>> {
    FsReq unlink{req::Unlink{"f"}};
    // Attempt 1 hangs and times out after 100 ms, the resend is answered with Ok, so this returns
    // 0 while the first attempt is still out.
    Called<Unit> removed = co_await call_ok(ctx_, std::move(unlink));
    // Its first attempt still hangs: a rename of the same path may not go.
    const std::size_t sent = script_.sent.size();
    const std::int32_t renamed = co_await rename_path(ctx_, "f", "g", true);
    const auto more = static_cast<std::int32_t>(script_.sent.size() - sent);
    // Lets the hanging attempt end inside run(), while the local `never` that it waits on is still
    // alive.
    never.set();
    co_return std::vector<std::int32_t>{removed.err(), renamed, more};
  };
  EXPECT_EQ(run(scenario()), (std::vector<std::int32_t>{0, 110, 0}));
  // The 300 ms limit shows as 0 here, since this text gives whole seconds. The reason in brackets
  // names the earlier change, not a transport error.
  EXPECT_EQ(count("目录映射：f 等了 0 秒还是发不出去（同一文件前面的改动还没有结果），回错误"), 1u);
}

TEST_F(Client, PermitsForLargeTransfersOnly) {
  aio::ShutdownWatch gate;
  // A value that no answer can produce with four permits, so a script that never ran would show.
  std::atomic<std::size_t> free_seen{99};
  script_.answer = [&](const FsReq& r, const FsData&, int) -> asio::awaitable<Result<FsCallReply>> {
    // Read while the request is being answered, hence while it holds its permit, if it takes one.
    free_seen = ctx_.transfer_permits.available();
    if (!std::holds_alternative<req::Stat>(r)) co_await gate.wait();
    co_return reply(FsResp{resp::Data{}});
  };
  auto scenario = [&]() -> asio::awaitable<std::vector<std::string>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> events;
    gate.set();
    FsData none = empty_data();
    FsReq small{req::Read{"a", 0, 65535}};
    co_await fs_request_engine(ctx_, std::move(small), none);
    events.push_back("65535 free " + std::to_string(free_seen));
    FsReq large{req::Read{"a", 0, 65536}};
    co_await fs_request_engine(ctx_, std::move(large), none);
    events.push_back("65536 free " + std::to_string(free_seen));
    co_return events;
  };
  // The limit lies at 65536 bytes: one byte less takes no permit and leaves all four free, while
  // 65536 takes one and leaves three.
  EXPECT_EQ(run(scenario()), (std::vector<std::string>{"65535 free 4", "65536 free 3"}));

  // Four large reads hold every permit: a fifth waits, a stat goes through.
  aio::ShutdownWatch hold;
  script_.answer = [&](const FsReq& r, const FsData&, int) -> asio::awaitable<Result<FsCallReply>> {
    if (!std::holds_alternative<req::Stat>(r)) co_await hold.wait();
    co_return reply(std::holds_alternative<req::Stat>(r) ? FsResp{resp::AttrReply{}}
                                                         : FsResp{resp::Data{}});
  };
  auto crowd = [&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<aio::OneShotReceiver<Called<FsCallReply>>> rx;
    for (int i = 0; i < 5; ++i) {
      auto [tx, r] = aio::make_oneshot<Called<FsCallReply>>(ex);
      rx.push_back(std::move(r));
      auto one = [](FsCtx& c,
                    aio::OneShotSender<Called<FsCallReply>> done) -> asio::awaitable<void> {
        FsReq q{req::Read{"big", 0, 1048576}};
        FsData none = empty_data();
        Called<FsCallReply> got = co_await fs_request_engine(c, std::move(q), none);
        done.send(std::move(got));
      };
      asio::co_spawn(ex, one(ctx_, std::move(tx)), asio::detached);
    }
    co_await sleep_for(100ms);
    std::vector<std::size_t> seen;
    seen.push_back(script_.sent.size());  // four sent, the fifth waits for a permit
    FsReq stat{req::Stat{"s"}};
    Called<Attr> st = co_await call_attr(ctx_, std::move(stat));
    // 0 marks a failed stat. Otherwise this is the number of requests sent, now five: four reads
    // and the stat, with the fifth read still waiting.
    seen.push_back(st.ok() ? script_.sent.size() : 0);
    hold.set();
    for (auto& r : rx) co_await r.receive(10s);
    seen.push_back(script_.sent.size());
    co_return seen;
  };
  // The two reads of the first half are in `sent` already and would shift the counts.
  script_.sent.clear();
  // Four reads, then the stat as fifth, then the last read as sixth once `hold` lets the others
  // give their permits back.
  EXPECT_EQ(run(crowd()), (std::vector<std::size_t>{4, 5, 6}));
  EXPECT_EQ(ctx_.transfer_permits.available(), 4u);
}

TEST_F(Client, ReleaseEndsBackoffAndLaterCallsWithoutSending) {
  script_.answer = [&](const FsReq&, const FsData&, int) { return broken(); };
  auto scenario = [&]() -> asio::awaitable<std::pair<std::int32_t, long>> {
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = aio::make_oneshot<Called<FsCallReply>>(ex);
    auto one = [](FsCtx& c, aio::OneShotSender<Called<FsCallReply>> done) -> asio::awaitable<void> {
      FsReq q{req::Stat{"x"}};
      FsData none = empty_data();
      Called<FsCallReply> got = co_await fs_request_engine(c, std::move(q), none);
      done.send(std::move(got));
    };
    asio::co_spawn(ex, one(ctx_, std::move(tx)), asio::detached);
    // Attempts start at about 0, 50, 150, 350, 750 and 1550 ms, so the wait under way would last
    // until about 2550 ms. An answer within 500 ms of the release can only come from cutting it
    // short.
    co_await sleep_for(1600ms);  // in its 1 s wait by now
    const auto released = FsClock::now();
    ctx_.release();
    auto got = co_await rx.receive(10s);
    const long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(FsClock::now() - released).count();
    co_return std::pair{std::get<Called<FsCallReply>>(got).err(), ms};
  };
  auto [err, ms] = run(scenario());
  EXPECT_EQ(err, 5);
  EXPECT_LT(ms, 500);
  const std::size_t sent = script_.sent.size();
  // The context stays released: a new call gets 5 at once, and the unchanged count below shows
  // that the transport was not asked.
  EXPECT_EQ(run(call_ok(ctx_, FsReq{req::Unlink{"f"}})).err(), 5);
  EXPECT_EQ(script_.sent.size(), sent);
}

TEST_F(Client, ResentNamespaceChangesAcceptTheSecondOutcome) {
  // The first attempt fails on the way back; the resend finds the work done.
  std::map<std::string, FsResp> second = {{"create", FsResp{resp::Err{17}}},
                                          {"unlink", FsResp{resp::Err{2}}},
                                          {"rename", FsResp{resp::Err{2}}}};
  // Counted apart from the script's attempt number, which the stats advance as well.
  int attempts = 0;
  script_.answer = [&](const FsReq& r, const FsData&, int n) {
    const std::string op(FsReq::variant_names[r.index()]);
    if (op == "stat") {
      const auto& p = std::get<req::Stat>(r).path;
      // Only the very first request finds "new" absent, so that the create goes out. Later stats
      // of it find a file.
      if (p == "new" && n == 1) return answered(FsResp{resp::Err{2}});
      return answered(FsResp{resp::AttrReply{kind_attr(Kind::file)}});
    }
    // Each changing operation here is sent exactly twice: its odd attempt breaks, and its even one
    // gets the error that a repeated change meets.
    if (++attempts % 2 == 1) return broken();
    return answered(second.at(op));
  };
  OpenArgs make;
  make.may_create = true;
  make.disposition = 2;
  auto made = run(open_or_create(ctx_, "new", make));
  ASSERT_TRUE(std::holds_alternative<Opened>(made)) << std::get<1>(made);
  // 17 on a resend is taken as the work of the call's own first attempt, so the file counts as
  // newly made.
  EXPECT_FALSE(std::get<Opened>(made).existed);
  EXPECT_EQ(run(delete_on_cleanup(ctx_, "gone", false)), 0);
  EXPECT_EQ(run(rename_path(ctx_, "from", "to", true)), 0);
  // A lookup, the create and its resend, a stat after the 17; the unlink twice, its 2 being
  // accepted as it is; the rename twice, followed by a stat before its 2 passes as success.
  EXPECT_EQ(script_.ops(), (std::vector<std::string>{"stat", "create", "create", "stat", "unlink",
                                                     "unlink", "rename", "rename", "stat"}));
}

// The kernel asks to create a name only after its own lookup found nothing there: the create goes
// out without a lookup of its own, and one that finds the name taken after all opens what is
// there.
TEST_F(Client, ACreateAfterTheKernelsLookupSendsNoLookupOfItsOwn) {
  script_.answer = [&](const FsReq& r, const FsData&, int) {
    // Here 17 comes on the first attempt, with no resend before it, so the name belongs to
    // somebody else.
    if (const auto* c = std::get_if<req::Create>(&r); c && c->path == "taken") {
      return answered(FsResp{resp::Err{17}});
    }
    if (std::holds_alternative<req::Create>(r) || std::holds_alternative<req::Stat>(r) ||
        std::holds_alternative<req::Open>(r)) {
      return answered(FsResp{resp::AttrReply{kind_attr(Kind::file, 3)}});
    }
    return answered(FsResp{resp::AttrReply{kind_attr(Kind::dir)}});
  };
  OpenArgs file = open_args(O_CREAT | O_WRONLY, 0644);
  file.known_missing = true;
  auto made = run(open_or_create(ctx_, "new", file));
  ASSERT_TRUE(std::holds_alternative<Opened>(made)) << std::get<1>(made);
  EXPECT_FALSE(std::get<Opened>(made).existed);
  OpenArgs dir = open_args(O_CREAT | O_EXCL | O_DIRECTORY, 0755);
  dir.known_missing = true;
  EXPECT_TRUE(std::holds_alternative<Opened>(run(open_or_create(ctx_, "d", dir))));
  // Unlike a 17 after a resend, this one must report the file as existing already.
  auto raced = run(open_or_create(ctx_, "taken", file));
  ASSERT_TRUE(std::holds_alternative<Opened>(raced)) << std::get<1>(raced);
  EXPECT_TRUE(std::get<Opened>(raced).existed);
  // By call: "create" for "new", "mkdir" for "d", where O_DIRECTORY chose the operation, and
  // "create", "stat", "open" for "taken". No stat comes before a create.
  EXPECT_EQ(script_.ops(), (std::vector<std::string>{"create", "mkdir", "create", "stat", "open"}));
}

TEST_F(Client, WritesReportWhatLandedAndReadsStopAtTheEnd) {
  const std::size_t file = 5 << 19;  // 2.5 MiB
  script_.answer = [&](const FsReq& r, const FsData& d,
                       int) -> asio::awaitable<Result<FsCallReply>> {
    co_await sleep_for(20ms);  // so the batch is in flight together
    if (const auto* w = std::get_if<req::Write>(&r)) {
      // The middle one of three chunks fails, while those before and after it succeed.
      if (w->path == "bad" && w->offset == kChunk) co_return reply(FsResp{resp::Err{28}});
      if (w->path == "bad0") co_return reply(FsResp{resp::Err{28}});
      co_return reply(FsResp{resp::Written{static_cast<std::uint32_t>(d->size()), Attr{}}});
    }
    const auto& rd = std::get<req::Read>(r);
    // A read that crosses the end gives what is there, and one that starts beyond it gives an
    // empty payload, not an error.
    const std::size_t n = rd.offset >= file ? 0 : std::min<std::size_t>(rd.len, file - rd.offset);
    co_return reply(FsResp{resp::Data{}}, std::make_shared<const Bytes>(n, 1));
  };
  FsData three = std::make_shared<const Bytes>(3 * kChunk, 2);
  // Only the unbroken stretch from the start counts: chunk 0 landed and chunk 1 failed, so the
  // result is one chunk although chunk 2 landed too. With nothing before the failure, as on the
  // next line, the error number is returned.
  EXPECT_EQ(std::get<std::uint64_t>(run(write_range(ctx_, "bad", 0, three, false, false))), kChunk);
  EXPECT_EQ(std::get<std::int32_t>(run(write_range(ctx_, "bad0", 0, three, false, false))), 28);
  script_.sent.clear();
  script_.peak = 0;
  auto got = run(read_range(ctx_, "f", 0, 3 * kChunk));
  EXPECT_EQ(std::get<Bytes>(got).size(), file);
  EXPECT_EQ(script_.sent.size(), 3u);
  // All three requests overlapped; the delay in the script keeps the first from finishing before
  // the last has started.
  EXPECT_EQ(script_.peak, 3);
  script_.sent.clear();
  script_.peak = 0;
  auto ten = run(read_range(ctx_, "f", 0, 10 * kChunk));
  EXPECT_EQ(std::get<Bytes>(ten).size(), file);  // the first short chunk ends it
  script_.sent.clear();
  script_.peak = 0;
}

TEST_F(Client, TenMebibytesGoAsEightThenTwo) {
  std::vector<int> peaks;
  script_.answer = [&](const FsReq& r, const FsData&, int) -> asio::awaitable<Result<FsCallReply>> {
    co_await sleep_for(30ms);
    {
      std::lock_guard lk(script_.m);
      peaks.push_back(script_.in_flight);
    }
    // Exactly the length asked for, as a shorter chunk would end the read before its second batch.
    co_return reply(FsResp{resp::Data{}},
                    std::make_shared<const Bytes>(std::get<req::Read>(r).len, 3));
  };
  ctx_.transfer_permits.try_lock();  // irrelevant to the count: reads are sized 1 MiB
  auto got = run(read_range(ctx_, "f", 5, 10 * kChunk));
  EXPECT_EQ(std::get<Bytes>(got).size(), 10 * kChunk);
  EXPECT_EQ(script_.sent.size(), 10u);
  // Index 8 is the ninth request, the first of the second batch: it continues where eight chunks
  // from the starting offset 5 end.
  EXPECT_EQ(std::get<req::Read>(script_.sent[8]).offset, 5 + 8 * kChunk);
  // A batch holds at most eight chunks. From 0 of ten chunks it takes eight, from 8 of ten only
  // the two that remain.
  EXPECT_EQ(plan_batch(0, 10 * kChunk).size(), 8u);
  EXPECT_EQ(plan_batch(8 * kChunk, 10 * kChunk).size(), 2u);
}

TEST_F(Client, ChunkResultsComeInOrder) {
  script_.answer = [&](const FsReq& r, const FsData&, int) -> asio::awaitable<Result<FsCallReply>> {
    const auto off = std::get<req::Read>(r).offset;
    // Makes the answers arrive in the order 2, 0, 1, which is neither the order asked for nor its
    // reverse.
    co_await sleep_for(off == 0 ? 200ms : off == 1 ? 300ms : 100ms);
    co_return reply(FsResp{resp::Data{}}, std::make_shared<const Bytes>(1, off));
  };
  auto got = run(run_read_chunks(ctx_, "f", 0, {{0, 1}, {1, 1}, {2, 1}}));
  ASSERT_EQ(got.size(), 3u);
  // Each payload is one byte holding its request's offset, so result i must carry i whatever the
  // order of arrival.
  for (std::uint8_t i = 0; i < 3; ++i) EXPECT_EQ((*std::get<0>(got[i].value).data)[0], i);
}

TEST(Caches, AttributeLifetimeAndBound) {
  AttrCache c;
  // The time is passed in by hand, so the lifetime is tested without sleeping.
  const auto t0 = FsClock::now();
  c.put("a", kind_attr(Kind::file, 1), t0);
  EXPECT_TRUE(c.get("a", t0 + 4900ms));
  // The lifetime excludes its end: at 4.9 s the entry still answers, at exactly 5 s it does not.
  EXPECT_FALSE(c.get("a", t0 + 5000ms));
  EXPECT_EQ(c.size(), 1u);  // an old entry stays until replaced
  // Starts at 1 because "a" already takes one place: 1 + 199,999 makes 200,000.
  for (std::size_t i = 1; i < AttrCache::kMaxEntries; ++i) c.put("p" + std::to_string(i), {}, t0);
  EXPECT_EQ(c.size(), 200000u);
  c.put("q", {}, t0);  // 200,000: kept
  EXPECT_EQ(c.size(), 200001u);
  // The size is checked before the insertion: "q" found 200,000 and went in as one more, "r" finds
  // 200,001, so all goes and "r" is left alone.
  c.put("r", {}, t0);  // more than 200,000: emptied first
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.get("r", t0));
}

TEST(Caches, ForgetPathAndTree) {
  AttrCache c;
  LinkMap l;
  // Names that sort right beside "a/" in byte order: '.' and '-' before '/', '0' after it.
  for (const char* p : {"", "a", "a/b", "a/x", "a/x/y", "ab", "ab/x", "a.b", "a-", "a0", "a0/x"}) {
    c.put(p, {});
    l.store(p, std::string("t"));
  }
  // Drops the path and its parent directory "a", but goes no higher: the root "" is still cached.
  c.forget_path("a/b");
  EXPECT_FALSE(c.get("a/b"));
  EXPECT_FALSE(c.get("a"));
  EXPECT_TRUE(c.get(""));
  // The parent of "ab" is the root, so this time "" goes.
  c.forget_path("ab");
  EXPECT_FALSE(c.get(""));
  // "a" and "" were dropped by the two calls above. They are put back so that finding them gone
  // afterwards says something about forget_tree.
  c.put("a", {});
  c.put("", {});
  c.forget_tree("a");
  l.forget_tree("a");
  for (const char* gone : {"a", "a/x", "a/x/y", ""}) EXPECT_FALSE(c.get(gone)) << gone;
  // "ab" is left out here because forget_path("ab") took it from the cache. The link map never saw
  // that call, so its list below includes "ab".
  for (const char* kept : {"ab/x", "a.b", "a-", "a0", "a0/x"}) EXPECT_TRUE(c.get(kept)) << kept;
  for (const char* gone : {"a", "a/x", "a/x/y"}) EXPECT_FALSE(l.lookup(gone)) << gone;
  for (const char* kept : {"ab", "ab/x", "a.b", "a-", "a0", "a0/x"}) {
    EXPECT_TRUE(l.lookup(kept)) << kept;
  }
}

TEST(Paths, JoinParentNamesAndResolve) {
  const struct {
    const char* dir;
    // A std::string and not a const char*, so that the last case can carry a NUL byte in the
    // middle.
    std::string target;
    std::optional<std::string> want;
  } cases[] = {{"x/y", "../z", "x/z"},        {"x/y", "../../../z", std::nullopt},
               {"x/y", "/etc", std::nullopt}, {"x/y", "./z", "x/y/z"},
               {"", "a//b/", "a/b"},          {"x", "..", ""},
               {"x", "", std::nullopt},       {"x", std::string("a\0b", 3), std::nullopt}};
  // Climbing exactly to the root is allowed, as ".." from "x" gives "". One step further is not:
  // from "x/y" two steps up reach the root and the third gives nothing.
  for (const auto& c : cases) EXPECT_EQ(join_relative(c.dir, c.target), c.want) << c.target;
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("a"), "");
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(valid_entry_name(bad)) << bad;
  EXPECT_TRUE(valid_entry_name("...") && valid_entry_name("a"));

  LinkMap l;
  EXPECT_EQ(std::get<std::string>(l.resolve("a//c")), "a//c");  // empty map: unchanged
  l.store("a", std::string("b"));
  EXPECT_EQ(std::get<std::string>(l.resolve("a/c")), "b/c");
  // No link matches here either, but with a map that is not empty the path is taken apart and
  // joined again, which removes the doubled slash.
  EXPECT_EQ(std::get<std::string>(l.resolve("x//y")), "x/y");
  // An empty target marks a dead link. The link itself stays known, and a path that leads through
  // it resolves to 2.
  l.store("d", std::nullopt);
  EXPECT_EQ(std::get<std::int32_t>(l.resolve("d/e")), 2);
  LinkMap chain;
  // t0/x → t1, t1/x → t2, …: each appended component costs one substitution.
  for (int i = 0; i < 40; ++i)
    chain.store("t" + std::to_string(i) + "/x", "t" + std::to_string(i + 1));
  std::string deep = "t0";
  for (int i = 0; i < 32; ++i) deep += "/x";
  // 32 substitutions are allowed: t0/x becomes t1, t1/x becomes t2, until the last "/x" gives t32.
  // One more component needs a 33rd and ends in 40, although the chain has links left.
  EXPECT_EQ(std::get<std::string>(chain.resolve(deep)), "t32");
  EXPECT_EQ(std::get<std::int32_t>(chain.resolve(deep + "/x")), 40);
}

TEST_F(Client, LinksAreFollowedSevenDeepAndCached) {
  // l1 → l2 → … → l7 → file; l8 chain one longer; self → self.
  script_.answer = [&](const FsReq& r, const FsData&, int) {
    if (const auto* s = std::get_if<req::Stat>(&r)) {
      // Tests for the prefix "d/l", so "d/labs" counts as a link too.
      const bool link = s->path.rfind("d/l", 0) == 0 || s->path == "self";
      return answered(FsResp{resp::AttrReply{kind_attr(link ? Kind::symlink : Kind::file)}});
    }
    const auto& p = std::get<req::Readlink>(r).path;
    std::string target;
    if (p == "self") {
      target = "self";
    } else if (p == "d/labs") {
      target = "/etc/passwd";
    } else {
      // Skips the three characters "d/l": "d/l7" gives 7.
      const int n = std::stoi(p.substr(3));
      // l7 and l15 both lead to "../file", which from "d" is "file". A walk from l1 thus passes
      // seven links and one from l8 passes eight.
      target = n == 7 ? "../file" : n == 15 ? "../file" : "l" + std::to_string(n + 1);
    }
    return answered(FsResp{resp::Data{}},
                    std::make_shared<const Bytes>(target.begin(), target.end()));
  };
  auto seven = run(stat_follow(ctx_, "d/l1"));
  ASSERT_TRUE(std::holds_alternative<Followed>(seven));
  EXPECT_EQ(std::get<Followed>(seven).path, "file");
  const std::size_t sent = script_.sent.size();
  run(stat_follow(ctx_, "d/l1"));
  EXPECT_EQ(script_.sent.size(), sent);  // the link map and the attribute cache answer
  // Eight links, one more than is followed. "self" never reaches an end and is stopped with the
  // same number.
  EXPECT_EQ(std::get<std::int32_t>(run(stat_follow(ctx_, "d/l8"))), 40);
  EXPECT_EQ(std::get<std::int32_t>(run(stat_follow(ctx_, "self"))), 40);
  auto dead = run(stat_follow(ctx_, "d/labs"));
  // An absolute target is not followed. The caller gets the link's own attributes and no error.
  EXPECT_EQ(std::get<Followed>(dead).attr.kind, Kind::symlink);
  const auto known = ctx_.links.lookup("d/labs");
  // Two layers: the outer optional says that the link is known, the empty inner one that it leads
  // nowhere.
  EXPECT_TRUE(known && !*known);  // marked dead
}

TEST_F(Client, CheckDeleteCases) {
  script_.answer = [&](const FsReq& r, const FsData&, int) {
    const auto& p = std::get<req::Readdir>(r).path;
    if (p == "empty")
      return answered(FsResp{resp::Entries{false}}, std::make_shared<const Bytes>(2, '['));
    if (p == "more")
      return answered(FsResp{resp::Entries{true}}, std::make_shared<const Bytes>(2, '['));
    if (p == "odd") return answered(FsResp{resp::Ok{}});
    if (p == "missing") return answered(FsResp{resp::Err{2}});
    // The 40 blanks are no list of entries, and "[[" above is none either: what counts is that the
    // payload is longer than the two bytes of an empty list.
    return answered(FsResp{resp::Entries{false}}, std::make_shared<const Bytes>(40, ' '));
  };
  // A listing of "f" would get the 40 blanks and end in 39, so 0 shows that a file is not listed
  // at all.
  EXPECT_EQ(run(check_delete(ctx_, "f", false)), 0);
  EXPECT_EQ(run(check_delete(ctx_, "", true)), 13);
  EXPECT_EQ(run(check_delete(ctx_, "empty", true)), 0);
  EXPECT_EQ(run(check_delete(ctx_, "full", true)), 39);
  // The payload is as short as that of "empty"; Entries{true} alone makes the directory count as
  // not empty.
  EXPECT_EQ(run(check_delete(ctx_, "more", true)), 39);
  EXPECT_EQ(run(check_delete(ctx_, "odd", true)), 5);
  EXPECT_EQ(run(check_delete(ctx_, "missing", true)), 2);
  ctx_.readonly = true;
  EXPECT_EQ(run(check_delete(ctx_, "f", false)), 30);
}

TEST(OneShot, ValueClosedOrExpired) {
  asio::io_context io;
  auto scenario = [&]() -> asio::awaitable<std::vector<std::size_t>> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::size_t> out;
    {
      auto [tx, rx] = aio::make_oneshot<int>(ex);
      tx.send(7);
      auto got = co_await rx.receive(1s);
      // 0 for the right value, and 9 for a wrong value or any other outcome, so it cannot be mixed
      // up with an index.
      out.push_back(got.index() == 0 && std::get<0>(got) == 7 ? 0 : 9);
    }
    {
      auto [tx, rx] = aio::make_oneshot<int>(ex);
      { auto gone = std::move(tx); }
      // The sender was moved into a scope that has ended, so it was destroyed without sending:
      // index 1, distinct from the 2 of a wait that ran out.
      out.push_back((co_await rx.receive(1s)).index());
    }
    auto [tx, rx] = aio::make_oneshot<int>(ex);
    out.push_back((co_await rx.receive(50ms)).index());
    tx.send(8);  // a later wait still gets it
    out.push_back((co_await rx.receive(50ms)).index());
    co_return out;
  };
  auto done = asio::co_spawn(io, scenario(), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), (std::vector<std::size_t>{0, 1, 2, 0}));
}

TEST(ShutdownWatchTest, WakesEveryWaiterAndLaterOnesAtOnce) {
  asio::io_context io;
  aio::ShutdownWatch w;
  int woken = 0;
  // Captures are fine in these coroutines: the closure itself is handed to co_spawn, which keeps
  // it until the coroutine ends.
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await w.wait();
          ++woken;
        },
        asio::detached);
  }
  io.run_for(50ms);
  EXPECT_EQ(woken, 0);
  w.set();
  // The run before may have ended for lack of work, which leaves the context stopped; without a
  // restart the waiters would not be resumed.
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(woken, 3);
  // The watch stays set: this waiter arrives after set() and goes through without a second one.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await w.wait();
        ++woken;
      },
      asio::detached);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(woken, 4);
}

// ---- against the real serving loop -----------------------------------------------------------

class Served : public Client {
 protected:
  Served() {
    // The process id and the test's name keep parallel runs apart. What an earlier process with
    // the same id left behind is removed below.
    dir_ = std::filesystem::temp_directory_path() /
           ("vq_fs_client_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // One socket pair per request, the serving loop on the far end, as one stream per request.
    ctx_.transport = [this](const FsReq& r,
                            const FsData& d) -> asio::awaitable<Result<FsCallReply>> {
      ++requests_;
      auto ex = co_await asio::this_coro::executor;
      auto near = std::make_shared<asio::local::stream_protocol::socket>(ex);
      auto far = std::make_shared<asio::local::stream_protocol::socket>(ex);
      asio::local::connect_pair(*near, *far);
      // Owns the far socket through its parameter, so the socket stays open until the serving side
      // is done, even when the requesting side has finished first.
      auto serve = [](std::shared_ptr<asio::local::stream_protocol::socket> s, ExportRoot root,
                      asio::any_io_executor pool) -> asio::awaitable<void> {
        co_await serve_fs_stream(*s, std::move(root), pool);
      };
      // open_export_root accepts no link on the way, so with a temporary directory that is reached
      // through one it gives an errno and std::get throws.
      ExportRoot root = std::get<ExportRoot>(open_export_root(dir_.string(), false));
      asio::co_spawn(ex, serve(far, std::move(root), pool_.get_executor()), asio::detached);
      // No `lead` is passed: serve_fs_stream expects a stream already positioned after its `Req`,
      // and on this fresh pair the request record comes first.
      Result<FsCallReply> got = co_await fs_call(*near, r, d);
      co_return got;
    };
  }
  ~Served() override {
    // Handlers still on the pool work inside dir_, so they have to end before it is removed.
    pool_.join();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  // Runs the blocking handlers, while both ends of each socket pair are driven by the thread in
  // io_.run().
  asio::thread_pool pool_{2};
  std::atomic<int> requests_{0};
};

TEST_F(Served, WriteReadListAndChangeAttributesThroughTheLoop) {
  // Four chunks, the last of only five bytes, so that the split and the short end are both
  // covered.
  Bytes blob(3 * kChunk + 5);
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31 + 7);
  OpenArgs make;
  make.may_create = true;
  make.write = true;
  auto made = run(open_or_create(ctx_, "big", make));
  ASSERT_TRUE(std::holds_alternative<Opened>(made)) << std::get<1>(made);
  FsData data = std::make_shared<const Bytes>(blob);
  EXPECT_EQ(std::get<std::uint64_t>(run(write_range(ctx_, "big", 0, data, false, false))),
            blob.size());
  // Asks for eight chunks of a file that has a little over three; the result ends with the file
  // and is not padded.
  EXPECT_EQ(std::get<Bytes>(run(read_range(ctx_, "big", 0, 8 * kChunk))), blob);
  for (int i = 0; i < 300; ++i)
    std::ofstream(dir_ / ("n" + std::to_string(i) + std::string(200, 'x')));
  auto listed = run(list_directory(ctx_, ""));
  ASSERT_TRUE(std::holds_alternative<std::vector<DirEntry>>(listed));
  // The 300 files and "big". Their names alone take over 60,000 bytes, and the list has to be
  // complete however many replies it needs.
  EXPECT_EQ(std::get<std::vector<DirEntry>>(listed).size(), 301u);
  EXPECT_EQ(run(set_attributes(ctx_, "big", 1)), 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "big").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // "big" has no write bit left at this point, and the resize is still expected to succeed.
  EXPECT_EQ(run(set_size(ctx_, "big", 10, false)), 0);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "big"), 10u);
  EXPECT_EQ(run(may_delete(ctx_, "", true)), 13);
  EXPECT_EQ(run(rename_path(ctx_, "big", "small", false)), 0);
  EXPECT_EQ(run(delete_on_cleanup(ctx_, "small", false)), 0);
  EXPECT_EQ(std::get<StatFs>(run(free_space(ctx_))).namelen, 255u);
  EXPECT_EQ(run(flush_file(ctx_, "n0" + std::string(200, 'x'))), 0);
  OpenArgs dir;
  dir.may_create = true;
  dir.dir = true;
  EXPECT_TRUE(std::get<Opened>(run(open_or_create(ctx_, "sub", dir))).attr.kind == Kind::dir);
  // "sub" was made by the call just before, hence 17.
  EXPECT_EQ(std::get<std::int32_t>(run(open_or_create(ctx_, "sub", OpenArgs{2}))), 17);
}

}  // namespace
}  // namespace vq::fs
