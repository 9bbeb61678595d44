// The byte-stream exports against a stand-in for a daemon of this process.
#include "tolva-ffi/ipc_stream.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tolva-ffi/ffi_core.hpp"
#include "tolva-ffi/tolva_ffi.h"
#include "tolva/core/pipe.hpp"

namespace {

namespace asio = boost::asio;
using tolva::CtlStream;

// ---- the stand-in daemon -----------------------------------------------------------------------

using Script = std::function<asio::awaitable<void>(CtlStream)>;

// Serves each in-process connection with the script queued for it.
class StandIn {
 public:
  StandIn() : work_(io_.get_executor()) {
    queue_ = tolva::register_in_process_listener(io_.get_executor());
    asio::co_spawn(io_, accept(queue_, this), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandIn() {
    tolva::close_in_process_listener(*queue_);
    work_.reset();
    io_.stop();
    thread_.join();
  }

  void next(Script script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }

 private:
  static asio::awaitable<void> accept(std::shared_ptr<tolva::InProcessQueue> queue, StandIn* self) {
    for (;;) {
      std::optional<CtlStream> s = co_await tolva::next_in_process(*queue);
      if (!s) co_return;
      Script script;
      {
        std::lock_guard lock(self->mutex_);
        if (self->scripts_.empty()) continue;
        script = std::move(self->scripts_.front());
        self->scripts_.pop_front();
      }
      asio::co_spawn(self->io_, script(std::move(*s)), asio::detached);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<tolva::InProcessQueue> queue_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<Script> scripts_;
};

StandIn& stand_in() {
  static StandIn daemon;
  return daemon;
}

asio::awaitable<void> echo(CtlStream s) {
  std::vector<std::uint8_t> buf(4096);
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n),
                                               asio::as_tuple(asio::use_awaitable));
    if (wec) co_return;
  }
}

// Sends the bytes, then ends the stream from its side.
asio::awaitable<void> send_and_end(CtlStream s, std::string bytes) {
  co_await asio::async_write(s, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

// Neither reads nor writes for a minute.
asio::awaitable<void> idle([[maybe_unused]] CtlStream s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(1));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Sends `first`; once a byte comes back, sends `second` and waits for the end.
asio::awaitable<void> two_parts(CtlStream s, std::string first, std::string second) {
  co_await asio::async_write(s, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  char c = 0;
  auto [ec, n] =
      co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  co_await asio::async_write(s, asio::buffer(second), asio::as_tuple(asio::use_awaitable));
  co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
}

// Reads to the end, then writes until the client's end is gone, and reports that.
asio::awaitable<void> until_gone(CtlStream s, std::shared_ptr<std::promise<void>> gone) {
  char buf[64];
  for (;;) {
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
  }
  for (;;) {
    auto [ec, n] =
        co_await asio::async_write(s, asio::buffer("x", 1), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  gone->set_value();
}

std::int64_t open_with(Script script) {
  stand_in().next(std::move(script));
  char err[256] = {};
  const std::int64_t h = tolva_ipc_open("/nonexistent/tolva-test", err, sizeof err);
  EXPECT_GE(h, 1) << err;
  return h;
}

std::int64_t write_text(std::int64_t h, std::string_view text) {
  return tolva_ipc_write(h, reinterpret_cast<const std::uint8_t*>(text.data()),
                         static_cast<std::int64_t>(text.size()));
}

// Reads until `n` bytes came or the stream ended.
std::string read_exactly(std::int64_t h, std::size_t n) {
  std::string out;
  std::uint8_t buf[4096];
  while (out.size() < n) {
    const std::int64_t got =
        tolva_ipc_read(h, buf, static_cast<std::int64_t>(std::min(sizeof buf, n - out.size())));
    if (got <= 0) break;
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(got));
  }
  return out;
}

// ---- a recording post function ------------------------------------------------------------------

struct Posted {
  std::int32_t kind = 0;
  std::int64_t value = 0;
  std::string bytes;
};

struct PostLog {
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::int64_t, std::vector<Posted>> by_port;
  std::int64_t refusing_port = -1;  // posts to it are recorded but refused
};

PostLog& posts() {
  static PostLog log;
  return log;
}

bool record_post(std::int64_t port, void* raw) {
  const auto* m = static_cast<const tolva::ffi::PortMessage*>(raw);
  Posted p;
  p.kind = m->kind;
  if (m->kind == 3) p.value = m->value.as_int64;
  if (m->kind == 7) {
    EXPECT_EQ(m->value.as_typed_data.type, 2);
    p.bytes.assign(reinterpret_cast<const char*>(m->value.as_typed_data.values),
                   static_cast<std::size_t>(m->value.as_typed_data.length));
  }
  PostLog& log = posts();
  bool accepted = true;
  {
    std::lock_guard lock(log.mutex);
    log.by_port[port].push_back(std::move(p));
    accepted = port != log.refusing_port;
  }
  log.cv.notify_all();
  return accepted;
}

// The records of a port once `done` holds for them (the test's own timeout ends a hang).
std::vector<Posted> wait_posts(std::int64_t port,
                               const std::function<bool(const std::vector<Posted>&)>& done) {
  PostLog& log = posts();
  std::unique_lock lock(log.mutex);
  log.cv.wait(lock, [&] { return done(log.by_port[port]); });
  return log.by_port[port];
}

bool ends_with_null(const std::vector<Posted>& v) { return !v.empty() && v.back().kind == 0; }

std::string joined_bytes(const std::vector<Posted>& v) {
  std::string out;
  for (const Posted& p : v) {
    if (p.kind == 7) out += p.bytes;
  }
  return out;
}

class IpcStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(posts().mutex);
      posts().by_port.clear();
      posts().refusing_port = -1;
    }
    tolva_ipc_set_post(reinterpret_cast<void*>(&record_post));
  }
};

// ---- the tests ----------------------------------------------------------------------------------

TEST_F(IpcStreamTest, OpenChecksTheDirectoryAndFailedOpensTakeNoHandle) {
  const std::int64_t first = open_with(echo);
  struct Case {
    const char* dir;
    const char* text;
  };
  for (const Case& c :
       {Case{nullptr, "目录是空指针"}, Case{"\xFF", "目录不是 UTF-8"}, Case{"", "目录是空的"}}) {
    char err[64];
    std::memset(err, 'z', sizeof err);
    EXPECT_EQ(tolva_ipc_open(c.dir, err, sizeof err), -1);
    EXPECT_STREQ(err, c.text);
  }
  const std::int64_t second = open_with(echo);
  EXPECT_EQ(second, first + 1);
  tolva_ipc_close(first);
  tolva_ipc_close(second);
}

TEST_F(IpcStreamTest, BlockingCallsRefuseBadArgumentsAndLeaveTheStreamAlone) {
  const std::int64_t h = open_with(echo);
  ASSERT_EQ(write_text(h, "hello"), 5);
  std::uint8_t buf[8];
  struct ReadCase {
    std::uint8_t* buf;
    std::int64_t cap;
  };
  for (const ReadCase& c : {ReadCase{buf, 0}, ReadCase{buf, -3}, ReadCase{nullptr, 8}}) {
    EXPECT_EQ(tolva_ipc_read(h, c.buf, c.cap), -1);
  }
  EXPECT_EQ(tolva_ipc_read(h + 1000, buf, sizeof buf), -1);
  struct WriteCase {
    const std::uint8_t* data;
    std::int64_t len;
    std::int64_t want;
  };
  const std::uint8_t some[3] = {'a', 'b', 'c'};
  for (const WriteCase& c :
       {WriteCase{nullptr, 3, -1}, WriteCase{some, -1, -1}, WriteCase{nullptr, 0, 0}}) {
    EXPECT_EQ(tolva_ipc_write(h, c.data, c.len), c.want);
  }
  EXPECT_EQ(tolva_ipc_write(h + 1000, some, 3), -1);
  // The refused calls took nothing: the echo still holds exactly "hello".
  EXPECT_EQ(read_exactly(h, 5), "hello");
  ASSERT_EQ(write_text(h, "!"), 1);
  EXPECT_EQ(read_exactly(h, 1), "!");
  tolva_ipc_close(h);
  tolva_ipc_close(h);  // a second close does nothing
  EXPECT_EQ(write_text(h, "x"), -1);
}

TEST_F(IpcStreamTest, TheDaemonsEndReadsAsZeroUntilClosed) {
  const std::int64_t h = open_with([](CtlStream s) { return send_and_end(std::move(s), "bye"); });
  EXPECT_EQ(read_exactly(h, 3), "bye");
  std::uint8_t buf[8];
  EXPECT_EQ(tolva_ipc_read(h, buf, sizeof buf), 0);
  EXPECT_EQ(tolva_ipc_read(h, buf, sizeof buf), 0);
  // The daemon's end is gone: writes fail (more than the buffer, so that none is merely
  // buffered), a reader task ends at once, and the handle still closes normally.
  const std::vector<std::uint8_t> big(2 * tolva::kInProcessBufferBytes, 1);
  EXPECT_EQ(tolva_ipc_write(h, big.data(), static_cast<std::int64_t>(big.size())), -1);
  ASSERT_EQ(tolva_ipc_write_port(h, big.data(), static_cast<std::int64_t>(big.size()), 23), 0);
  const std::vector<Posted> w = wait_posts(23, [](const auto& v) { return !v.empty(); });
  EXPECT_EQ(w[0].kind, 3);
  EXPECT_EQ(w[0].value, -1);
  ASSERT_EQ(tolva_ipc_read_port(h, 21), 0);
  EXPECT_EQ(wait_posts(21, ends_with_null).size(), 1u);
  tolva_ipc_close(h);
}

TEST_F(IpcStreamTest, CloseEndsWaitingReadsWritesAndReaderTasks) {
  const std::int64_t h = open_with(idle);
  ASSERT_EQ(tolva_ipc_read_port(h, 22), 0);
  auto reading = std::async(std::launch::async, [h] {
    std::uint8_t buf[16];
    return tolva_ipc_read(h, buf, sizeof buf);
  });
  // More than the in-memory buffer holds, with nobody reading on the other side.
  auto writing = std::async(std::launch::async, [h] {
    std::vector<std::uint8_t> big(4 * tolva::kInProcessBufferBytes, 7);
    return tolva_ipc_write(h, big.data(), static_cast<std::int64_t>(big.size()));
  });
  // Whether the calls are still waiting when the close comes or start after it, they fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  tolva_ipc_close(h);
  EXPECT_EQ(reading.get(), -1);
  EXPECT_EQ(writing.get(), -1);
  const std::vector<Posted> got = wait_posts(22, ends_with_null);
  EXPECT_EQ(got.size(), 1u);
}

TEST_F(IpcStreamTest, PortsCarryChunksAndWriteOutcomes) {
  const std::int64_t h = open_with(echo);
  ASSERT_EQ(tolva_ipc_read_port(h, 31), 0);
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  ASSERT_EQ(tolva_ipc_write_port(h, abc, 3, 32), 0);
  ASSERT_EQ(tolva_ipc_write_port(h, nullptr, 0, 33), 0);
  auto one_int = [](const std::vector<Posted>& v) { return !v.empty(); };
  std::vector<Posted> w = wait_posts(32, one_int);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, 3);
  EXPECT_EQ(w[0].value, 3);
  w = wait_posts(33, one_int);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].kind, 3);
  EXPECT_EQ(w[0].value, 0);
  wait_posts(31, [](const std::vector<Posted>& v) { return joined_bytes(v) == "abc"; });
  tolva_ipc_close(h);
  const std::vector<Posted> r = wait_posts(31, ends_with_null);
  EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const Posted& p) { return p.kind == 0; }), 1);
}

TEST_F(IpcStreamTest, PortCallsNeedAHandleAPostFunctionAndUsableBytes) {
  const std::int64_t h = open_with(echo);
  const std::uint8_t abc[3] = {'a', 'b', 'c'};
  EXPECT_EQ(tolva_ipc_read_port(h + 1000, 41), -1);
  EXPECT_EQ(tolva_ipc_write_port(h + 1000, abc, 3, 41), -1);
  EXPECT_EQ(tolva_ipc_write_port(h, abc, -1, 41), -1);
  EXPECT_EQ(tolva_ipc_write_port(h, nullptr, 2, 41), -1);
  tolva_ipc_set_post(nullptr);
  EXPECT_EQ(tolva_ipc_read_port(h, 41), -1);
  EXPECT_EQ(tolva_ipc_write_port(h, abc, 3, 41), -1);
  tolva_ipc_set_post(reinterpret_cast<void*>(&record_post));
  {
    std::lock_guard lock(posts().mutex);
    EXPECT_EQ(posts().by_port.count(41), 0u);
  }
  tolva_ipc_close(h);
}

TEST_F(IpcStreamTest, ARefusedPostStopsTheReader) {
  {
    std::lock_guard lock(posts().mutex);
    posts().refusing_port = 51;
  }
  const std::int64_t h =
      open_with([](CtlStream s) { return two_parts(std::move(s), "one", "two"); });
  ASSERT_EQ(tolva_ipc_read_port(h, 51), 0);
  const std::vector<Posted> got = wait_posts(51, ends_with_null);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, "one");
  // The reader took nothing more: what the daemon sends now reaches a blocking read.
  ASSERT_EQ(write_text(h, "x"), 1);
  EXPECT_EQ(read_exactly(h, 3), "two");
  tolva_ipc_close(h);
}

TEST_F(IpcStreamTest, TwoReaderTasksShareTheChunks) {
  const std::string text(3 * tolva::ffi::kChunkBytes / 2, 'q');
  const std::int64_t h =
      open_with([text](CtlStream s) { return send_and_end(std::move(s), text); });
  ASSERT_EQ(tolva_ipc_read_port(h, 61), 0);
  ASSERT_EQ(tolva_ipc_read_port(h, 62), 0);
  const std::vector<Posted> a = wait_posts(61, ends_with_null);
  const std::vector<Posted> b = wait_posts(62, ends_with_null);
  EXPECT_EQ(joined_bytes(a).size() + joined_bytes(b).size(), text.size());
  tolva_ipc_close(h);
}

// EXITING stays set for the process: this runs in a child of its own.
void close_all_scenario() {
  auto fail = [](const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::_Exit(1);
  };
  tolva_ipc_set_post(reinterpret_cast<void*>(&record_post));
  auto gone = std::make_shared<std::promise<void>>();
  std::future<void> gone_seen = gone->get_future();
  stand_in().next([gone](CtlStream s) { return until_gone(std::move(s), gone); });
  char err[64] = {};
  const std::int64_t h = tolva_ipc_open("/nonexistent/tolva-test", err, sizeof err);
  if (h < 1) fail(err);
  if (tolva_ipc_read_port(h, 71) != 0) fail("read_port");
  tolva_ipc_close_all();
  if (tolva_ipc_open("/nonexistent/tolva-test", err, sizeof err) != -1) fail("open after exit");
  if (std::string(err) != "程序在退出") fail(err);
  // The stream is freed once its reader task has ended; by then the task posted or did not.
  gone_seen.wait();
  std::lock_guard lock(posts().mutex);
  if (!posts().by_port[71].empty()) fail("posted after exit");
  if (tolva_ipc_read_port(h, 72) != -1) fail("closed handle");
  std::_Exit(0);
}

TEST(IpcStreamExitDeathTest, CloseAllEndsOpeningAndPosting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(close_all_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
