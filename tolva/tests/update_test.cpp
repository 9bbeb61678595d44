// Tests of the update check: version order, the delay variable, manifests, one check with its
// parallel fetches, the pacing of checks, the server-version watcher and the switch-off.
#include "tolva/daemon/update.hpp"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/account/web.hpp"
#include "tolva/tests/web_test_server.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using vq::test::LogCapture;
using Clock = std::chrono::steady_clock;

TEST(VersionNewer, Table) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // A part that is not a plain number counts as 0. In 1.0.29-rc1 the last part is therefore 0,
  // which only equals 1.0.0, while against 0.9 the first part already decides, 1 over 0. Blanks
  // around a part and a leading plus are accepted, so 1.+1 reads as 1.1.
  const Case cases[] = {
      {"1.0.29", "1.0.28", true},
      {"1.0.28", "1.0.29", false},
      {"1.0.28", "1.0.28.0", false},
      {"1.0.28.0", "1.0.28", false},
      {"1.0.28.1", "1.0.28", true},
      {"1.0.29-rc1", "1.0.0", false},
      {"1.0.29-rc1", "0.9", true},
      {" 1 . 0 . 30 ", "1.0.28", true},
      {"V2", "0", false},
      {"1.+1", "1.0.5", true},
      {"1.10", "1.9", true},
      {"", "0.0", false},
      {"18446744073709551616", "1", false},  // overflow reads as 0
  };
  for (const Case& c : cases)
    EXPECT_EQ(tolva::version_newer(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(UpdateDelay, Table) {
  // The fallback of 60 seconds covers an unset variable, an empty one and any text here that does
  // not read as a number: a minus sign, blanks on either side, a lone plus, too many digits, a
  // stray byte. Zero is a valid delay and must not fall back.
  const std::vector<std::pair<std::optional<std::string>, long>> cases = {
      {std::nullopt, 60},
      {"", 60},
      {"0", 0},
      {"+30", 30},
      {"30", 30},
      {"abc", 60},
      {"-5", 60},
      {" 30", 60},
      {"30 ", 60},
      {"+", 60},
      {"99999999999999999999", 60},
      {std::string("3\xff"), 60},
  };
  for (const auto& [text, secs] : cases) {
    // An unset variable and an empty one expect the same 60, so the failure text spells out the
    // unset case to tell them apart.
    EXPECT_EQ(tolva::update_delay(text).count(), secs) << text.value_or("(unset)");
  }
}

TEST(ReadManifest, Table) {
  // Holds more than a record keeps: a null member, a download for a second system and an unknown
  // member, none of which may reach the result.
  const json full = {
      {"version", "1.0.29"},   {"files", {{"windows", "https://x/tolva.exe"}, {"linux", "l"}}},
      {"date", "2024-05-01"},  {"notes", nullptr},
      {"page", {{"zh", "p"}}}, {"other", 1}};
  // What remains of the full manifest: the windows address moves up to "url", and "current" is the
  // running version passed to the call, not something read from the manifest.
  const json record = {{"version", "1.0.29"},
                       {"url", "https://x/tolva.exe"},
                       {"current", "1.0.28"},
                       {"date", "2024-05-01"},
                       {"page", {{"zh", "p"}}}};
  struct Case {
    const char* name;
    json manifest;
    std::optional<json> out;
  };
  const std::vector<Case> cases = {
      {"newer with url", full, record},
      {"same version", {{"version", "1.0.28.0"}, {"files", {{"windows", "u"}}}}, std::nullopt},
      {"no files", {{"version", "1.0.29"}}, std::nullopt},
      {"no windows member", {{"version", "1.0.29"}, {"files", {{"linux", "u"}}}}, std::nullopt},
      {"url not text", {{"version", "1.0.29"}, {"files", {{"windows", 1}}}}, std::nullopt},
      {"version not text", {{"version", 2}, {"files", {{"windows", "u"}}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tolva::read_manifest(c.manifest, "windows", "1.0.28"), c.out);
  }
}

// ---- one check -------------------------------------------------------------------------------

struct Answer {
  // Time the fetch waits before answering. Different values fix the order in which parallel
  // fetches finish.
  std::chrono::milliseconds after;
  vq::Result<json> result;
};

// A fetch that answers each URL after its own time.
tolva::ManifestFetch scripted(std::map<std::string, Answer> answers) {
  // The captured map belongs to the closure, not to the coroutine's frame, so the closure has to
  // stay alive until its fetches have finished. A call like check_once(scripted(...)) meets this,
  // since the temporary lives to the end of the statement and the loop runs inside it.
  return [answers = std::move(answers)](std::string url) -> asio::awaitable<vq::Result<json>> {
    // Throws for a URL that is not in the script, so a test also notices a fetch it did not
    // expect.
    const Answer& a = answers.at(url);
    asio::steady_timer t(co_await asio::this_coro::executor, a.after);
    co_await t.async_wait(asio::use_awaitable);
    co_return a.result;
  };
}

// Runs one whole check on a loop of its own. The slot and the `logged` value belong to the caller,
// so a test can pass them to several checks and see what carries over from one to the next.
vq::Result<void> check_once(const tolva::ManifestFetch& fetch, tolva::UpdateSlot& slot,
                            std::optional<std::string>& logged,
                            std::vector<std::string> urls = {"a", "b"}) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io, tolva::run_update_check(std::move(urls), fetch, "windows", "1.0.28", slot, logged),
      asio::use_future);
  // Returns when the loop has no work left, so the future is ready by the time get() is called.
  // Calling get() first would block forever, as nothing else drives the loop.
  io.run();
  return fut.get();
}

const json kNewer = {{"version", "1.0.29"}, {"files", {{"windows", "https://x/w.exe"}}}};

TEST(RunUpdateCheck, FirstUsableAnswerWins) {
  tolva::UpdateSlot slot;
  std::optional<std::string> logged;
  // The failure arrives at 1 ms and the good manifest at 30 ms, so the check has to keep waiting
  // after the first answer has failed.
  const auto fetch = scripted({{"a", {1ms, vq::Error::msg("a down")}}, {"b", {30ms, kNewer}}});
  ASSERT_TRUE(check_once(fetch, slot, logged));
  ASSERT_TRUE(slot.get());
  EXPECT_EQ((*slot.get())["url"], "https://x/w.exe");
}

TEST(RunUpdateCheck, Failures) {
  struct Case {
    const char* name;
    Answer a, b;
    std::string error;
  };
  // With two failures the one that finishes later is reported: a at 1 ms and b at 30 ms give "b
  // down", and swapped times give "a down". In the last row both fetches succeed, but neither
  // answer has a version, so the check reports an error of its own.
  const std::vector<Case> cases = {
      {"last error wins",
       {1ms, vq::Error::msg("a down")},
       {30ms, vq::Error::msg("b down")},
       "b down"},
      {"last error wins, other order",
       {30ms, vq::Error::msg("a down")},
       {1ms, vq::Error::msg("b down")},
       "a down"},
      {"no version", {1ms, json{{"v", 1}}}, {30ms, json("text")}, "清单里没有 version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tolva::UpdateSlot slot;
    // Filled beforehand to show that a failed check leaves an earlier record alone, unlike a check
    // that finds no newer version, which empties the slot.
    slot.set(json{{"version", "1.0.30"}});
    std::optional<std::string> logged;
    vq::Result<void> r = check_once(scripted({{"a", c.a}, {"b", c.b}}), slot, logged);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(slot.get(), json({{"version", "1.0.30"}}));  // kept
  }
  tolva::UpdateSlot slot;
  std::optional<std::string> logged;
  // Without URLs there is no fetch error to pass on, so the check has its own text for having
  // heard from nobody.
  vq::Result<void> none = check_once(scripted({}), slot, logged, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "两边都没回");
}

TEST(RunUpdateCheck, NotNewerEmptiesTheSlotAndNewIsLoggedOnce) {
  LogCapture log;
  tolva::UpdateSlot slot;
  std::optional<std::string> logged;
  const auto newer = scripted({{"a", {1ms, kNewer}}});
  ASSERT_TRUE(check_once(newer, slot, logged, {"a"}));
  // The same slot and `logged` go in again; that is how the second check can know that this
  // version was already announced.
  ASSERT_TRUE(check_once(newer, slot, logged, {"a"}));
  const std::string line = "有新版本 1.0.29（本机 1.0.28）：https://x/w.exe\n";
  const std::string text = log.text();
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // The first and the last occurrence are the same, so the line is there exactly once. The check
  // above is needed too, because two failed searches would also compare equal.
  EXPECT_EQ(text.find(line), text.rfind(line)) << text;

  // Has a usable download but the running version, so the version alone is what empties the slot.
  const auto same =
      scripted({{"a", {1ms, json{{"version", "1.0.28"}, {"files", kNewer["files"]}}}}});
  ASSERT_TRUE(check_once(same, slot, logged, {"a"}));
  EXPECT_FALSE(slot.get());
}

// The daemon's checker offers the download for the system it runs on, and nothing when the
// manifest has none for it.
TEST(CheckForUpdate, OffersThisSystemsDownload) {
  struct Case {
    const char* what;
    json files;
    std::optional<std::string> url;
  };
  // The expected address is the linux one, so this table holds on a Linux machine; the platform
  // option keeps its default on purpose.
  const Case cases[] = {
      {"both systems",
       {{"windows", "https://x/tolva.exe"}, {"linux", "https://x/tolva.tar.gz"}},
       "https://x/tolva.tar.gz"},
      {"only another system", {{"windows", "https://x/tolva.exe"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tolva::UpdateSlot slot;
    vq::net::WakeSignal notify;
    int fetched = 0;
    tolva::UpdateCheckOptions options;  // the daemon's platform
    options.running = "1.0.28";
    options.delay = 0ms;
    options.urls = [] { return std::vector<std::string>{"a"}; };
    // Counts its calls and captures by reference. The loop is declared after everything the
    // coroutine uses and is destroyed first, so a checker still suspended at the end of a round
    // goes away before the things it refers to.
    options.fetch = [&](std::string) -> asio::awaitable<vq::Result<json>> {
      ++fetched;
      co_return json{{"version", "1.0.29"}, {"files", c.files}};
    };
    // A record already there shows that a manifest without this system's download empties it.
    const json before = {{"version", "1.0.27"}};
    slot.set(before);
    asio::io_context io;
    asio::co_spawn(io, tolva::check_for_update(options, slot, notify), asio::detached);
    // Both rows change the slot, one to a new record and one to empty, so a difference from
    // `before` marks the end of the check. Short slices let the loop stop soon after that, and the
    // deadline keeps a broken checker from hanging the test.
    for (auto deadline = Clock::now() + 10s; slot.get() == before && Clock::now() < deadline;) {
      io.run_for(10ms);
    }
    ASSERT_EQ(fetched, 1);
    const std::optional<json> record = slot.get();
    if (c.url) {
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["url"], *c.url);
    } else {
      EXPECT_FALSE(record);
    }
  }
}

// ---- pacing ----------------------------------------------------------------------------------

struct Checks {
  // One entry per fetch. As counting() gives a single URL, that is also one entry per check.
  std::vector<Clock::time_point> at;
};

tolva::UpdateCheckOptions counting(Checks& checks, std::chrono::milliseconds delay,
                                   std::chrono::milliseconds min_gap) {
  tolva::UpdateCheckOptions o;
  o.running = "1.0.28";
  o.delay = delay;
  // Far longer than the tests run, so a second check within a test must come from a notification,
  // not from the regular period.
  o.period = 1h;
  o.min_gap = min_gap;
  o.urls = [] { return std::vector<std::string>{"a"}; };
  o.fetch = [&checks](std::string) -> asio::awaitable<vq::Result<json>> {
    checks.at.push_back(Clock::now());
    // Equal to the running version, so nothing is offered and the tests see the timing alone.
    co_return json{{"version", "1.0.28"}};
  };
  return o;
}

TEST(CheckForUpdate, NotificationEndsTheInitialDelay) {
  Checks checks;
  tolva::UpdateSlot slot;
  vq::net::WakeSignal notify;
  asio::io_context io;
  asio::co_spawn(io, tolva::check_for_update(counting(checks, 1h, 0ms), slot, notify),
                 asio::detached);
  // The loop has not run yet, so the checker is not waiting at this point. The signal must be kept
  // until it does, or the one-hour delay would outlast the 10 s deadline.
  notify.notify();
  for (auto deadline = Clock::now() + 10s; checks.at.empty() && Clock::now() < deadline;) {
    io.run_for(10ms);
  }
  EXPECT_EQ(checks.at.size(), 1u);
}

TEST(CheckForUpdate, RequestsDuringTheGapAmountToOneCheckAfterIt) {
  Checks checks;
  tolva::UpdateSlot slot;
  vq::net::WakeSignal notify;
  asio::io_context io;
  const auto start = Clock::now();
  asio::co_spawn(io, tolva::check_for_update(counting(checks, 0ms, 400ms), slot, notify),
                 asio::detached);
  // Waits on the loop until `n` checks were made, with room for a loaded machine.
  auto run_until = [&](std::size_t n) {
    for (auto deadline = Clock::now() + 10s; checks.at.size() < n && Clock::now() < deadline;) {
      io.run_for(10ms);
    }
  };
  run_until(1);
  ASSERT_EQ(checks.at.size(), 1u);  // a delay of 0 checks at once
  // Both requests are made without running the loop in between and fall inside the 400 ms gap, so
  // they must merge into one check when the gap is over.
  notify.notify();
  notify.notify();
  run_until(2);
  ASSERT_EQ(checks.at.size(), 2u);
  io.run_for(600ms);  // a second check for the second request would come 400 ms after the first
  EXPECT_EQ(checks.at.size(), 2u);
  EXPECT_GE(checks.at[1] - checks.at[0], 400ms);
  EXPECT_GE(checks.at[0], start);
}

// ---- the server's version --------------------------------------------------------------------

TEST(FollowServerVersion, AsksOnlyForNewerUnknownVersions) {
  LogCapture log;
  tolva::UpdateSlot slot;
  slot.set(json{{"version", "1.0.30"}});
  vq::net::WakeSignal notify;
  asio::io_context io;
  // Held in an optional so that the sender can be destroyed in the middle of the test, which is
  // how the watcher learns that no more versions will come.
  auto watch = std::make_optional<vq::net::LatestVersionTx>();
  auto done =
      asio::co_spawn(io, tolva::follow_server_version(watch->subscribe(), "1.0.28", slot, notify),
                     asio::use_future);
  // First gives the watcher time to handle what was published, then looks at the signal with a
  // wait of zero, which tells whether it is set without waiting for a later one.
  auto asked = [&] {
    io.run_for(30ms);
    bool woken = false;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { woken = co_await notify.wait(0ms); }, asio::detached);
    io.run_for(30ms);
    return woken;
  };
  EXPECT_FALSE(asked());  // nothing announced yet
  watch->publish("1.0.28");
  EXPECT_FALSE(asked());
  watch->publish("1.0.30");
  EXPECT_FALSE(asked());  // the slot already holds it
  watch->publish("1.0.31");
  EXPECT_TRUE(asked());
  EXPECT_NE(log.text().find("服务器说官网有新版本 1.0.31（本机 1.0.28）：马上去官网拿清单"),
            std::string::npos);
  watch.reset();  // the node dropped
  io.run_for(30ms);
  // A wait of zero only looks: the watcher must have finished by itself once its sender was gone.
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
}

TEST(StartUpdateCheck, SwitchedOffEvenByAnEmptyValue) {
  ::setenv(tolva::kNoUpdateCheckVar, "", 1);
  asio::io_context io;
  vq::net::LatestVersionTx watch;
  tolva::start_update_check(io.get_executor(), watch.subscribe(),
                            std::make_shared<tolva::UpdateCheck>());
  // poll() runs whatever is ready and returns how many handlers ran, so 0 shows that nothing was
  // queued on the loop. The variable has to be set before the start, and its mere presence counts,
  // not its value.
  EXPECT_EQ(io.poll(), 0u);  // neither task was started
  ::unsetenv(tolva::kNoUpdateCheckVar);
}

// A whole check through the HTTPS client against a loopback manifest server.
TEST(RunUpdateCheck, ManifestOverHttps) {
  if (std::getenv("TOLVA_CFG_NETNS") == nullptr) {
    GTEST_SKIP() << "no private network namespace (run tolva/tests/cfg_netns_test.sh)";
  }
  const auto& certs = tolva::test::trusted_test_certs();
  tolva::test::WebTestServer server(&certs, [](const std::string&) {
    return tolva::test::Script{tolva::test::json_reply(
        200,
        R"({"version":"1.0.29","files":{"windows":"https://dl/x.exe","linux":"https://dl/x.tgz"},"notes":"n"})")};
  });
  tolva::test::WebTestServer broken(&certs, [](const std::string&) {
    return tolva::test::Script{tolva::test::json_reply(503, "{}")};
  });
  const std::string good =
      "https://127.0.0.1:" + std::to_string(server.port()) + "/tolva-latest.json";
  ::setenv(tolva::kUpdateUrlVar, good.c_str(), 1);
  tolva::UpdateSlot slot;
  vq::net::WakeSignal notify;
  tolva::UpdateCheckOptions options;  // built-in fetch; the URL comes from the variable
  options.delay = 0ms;
  asio::io_context io;
  asio::co_spawn(io, tolva::check_for_update(options, slot, notify), asio::detached);
  // Up to 100 slices of 50 ms, so about 5 s at most for the TLS connection and the answer.
  for (int i = 0; i < 100 && !slot.get(); ++i) io.run_for(50ms);
  ::unsetenv(tolva::kUpdateUrlVar);
  ASSERT_TRUE(slot.get());
  // The running version is left at its default here, so "current" follows that default and this
  // text has to change along with it. The manifest gives no date or page, and the record then has
  // no such members.
  EXPECT_EQ(*slot.get(), json({{"version", "1.0.29"},
                               {"url", "https://dl/x.tgz"},
                               {"current", "1.0.28"},
                               {"notes", "n"}}));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(server.requests()[0].starts_with("GET /tolva-latest.json HTTP/1.1\r\n"));

  // Parallel URLs: a failing one does not hide the other.
  std::optional<std::string> logged;
  // A slot of its own, as the record from the first half would otherwise make the last expectation
  // pass.
  tolva::UpdateSlot second;
  auto fut = asio::co_spawn(io,
                            tolva::run_update_check(
                                {"https://localhost:" + std::to_string(broken.port()) + "/x", good},
                                [](std::string url) { return tolva::get_json(std::move(url)); },
                                "windows", "1.0.28", second, logged),
                            asio::use_future);
  // Driven in slices instead of with run(), because the checker started above may still be waiting
  // on this loop and would keep run() from returning.
  for (int i = 0; i < 100 && fut.wait_for(0s) != std::future_status::ready; ++i) io.run_for(50ms);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  vq::Result<void> r = fut.get();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_TRUE(second.get());
}

}  // namespace
