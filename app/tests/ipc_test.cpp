// Local channels over the stand-in library: exact reads from posted chunks, the limits, closing,
// refused services, and the one-shot exchanges on the pool.
#include "app/core/ipc.hpp"

#include <condition_variable>
#include <mutex>

#include <QFile>
#include <gtest/gtest.h>

#include "app/core/json_qt.hpp"
#include "app/core/native.hpp"
#include "app/core/pool.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::Stub;

QCoro::Task<std::optional<QByteArray>> takeOf(ByteQueue& q, qint64 n) {
  co_return co_await q.take(n);
}
QCoro::Task<std::optional<QByteArray>> someOf(ByteQueue& q, qint64 n) {
  co_return co_await q.some(n);
}

TEST(ByteQueue, TakeAndSomeCutChunksExactly) {
  ByteQueue q;
  q.add(QByteArray("abcdefghij"));
  EXPECT_EQ(*run(someOf(q, 4)), "abcd");
  EXPECT_EQ(*run(someOf(q, 100)), "efghij");
  q.add(QByteArray("1234"));
  q.add(QByteArray());
  q.add(QByteArray("5678"));
  EXPECT_EQ(*run(takeOf(q, 6)), "123456");
  EXPECT_EQ(q.count(), 2);
  q.end();
  EXPECT_EQ(run(takeOf(q, 3)), std::nullopt);
  EXPECT_EQ(q.count(), 2) << "a short read leaves the bytes queued";
  EXPECT_EQ(*run(takeOf(q, 0)), QByteArray()) << "take (0) answers at once, also at the end";
  EXPECT_EQ(*run(someOf(q, 10)), "78");
  EXPECT_EQ(run(someOf(q, 10)), std::nullopt);
}

TEST(ByteQueue, AWaitingReaderGetsLaterChunks) {
  ByteQueue q;
  std::optional<QByteArray> got;
  bool done = false;
  auto reader = [](ByteQueue& queue, std::optional<QByteArray>& out,
                   bool& flag) -> QCoro::Task<void> {
    out = co_await queue.take(5);
    flag = true;
  };
  reader(q, got, done);
  q.add(QByteArray("ab"));
  EXPECT_FALSE(test::waitUntil([&] { return done; }, std::chrono::milliseconds(50)));
  q.add(QByteArray("cdef"));
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(*got, "abcde");
}

// A daemon whose every request gets the response.
Json answering(const Json& response, const char* op = "x") {
  return Json{{"daemon", true}, {"ops", {{op, response}}}};
}

QCoro::Task<std::shared_ptr<IpcConn>> opened(QString dir, Json first) {
  std::shared_ptr<IpcConn> conn = co_await IpcConn::open(dir);
  conn->send(first);
  co_return conn;
}

TEST(IpcConn, StreamEndingInsideTheLengthGivesNull) {
  Stub stub(answering({{"$hex", "0000"}}));
  auto conn = run(opened(stub.dir(), {{"op", "x"}}));
  EXPECT_EQ(run(conn->msg()), std::nullopt);
}

TEST(IpcConn, MessagesFramesAndRawBytes) {
  Stub stub(answering({{"$frames", Json::array({{{"a", 1}}, Json::array({1, 2})})},
                       {"$hex", "11000000036162630a0b"}}));
  auto conn = run(opened(stub.dir(), {{"op", "x"}}));
  EXPECT_EQ(*run(conn->msg()), (Json{{"a", 1}}));
  EXPECT_EQ(*run(conn->any(100)), Json::array({1, 2}));
  const auto frame = run(conn->readFrame());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 0x11);
  EXPECT_EQ(frame->second, "abc");
  EXPECT_EQ(*run(conn->some(100)), QByteArray("\x0a\x0b"));
  EXPECT_EQ(run(conn->readFrame()), std::nullopt);
}

TEST(IpcConn, LimitsAreCheckedBeforeTheBodyIsRead) {
  struct Case {
    const char* hex;
    std::function<QCoro::Task<void>(std::shared_ptr<IpcConn>)> read;
    const char* why;
  };
  const Case cases[] = {
      {"0000000b", [](auto c) -> QCoro::Task<void> { co_await c->any(10); }, "消息太大：11 字节"},
      {"04000001", [](auto c) -> QCoro::Task<void> { co_await c->msg(); },
       "消息太大：67108865 字节"},
      {"1101000001", [](auto c) -> QCoro::Task<void> { co_await c->readFrame(); }, "帧太大"},
      {"000000025b5d", [](auto c) -> QCoro::Task<void> { co_await c->msg(); },
       "消息不是 JSON 对象"},
  };
  for (const Case& c : cases) {
    // The body never comes: a reader that waited for it would not end.
    Stub stub(answering({{"$hex", c.hex}, {"$hold", true}}));
    auto conn = run(opened(stub.dir(), {{"op", "x"}}));
    try {
      run(c.read(conn));
      ADD_FAILURE() << c.hex;
    } catch (const WireError& e) {
      EXPECT_STREQ(e.what(), c.why);
    }
    conn->close();
  }
}

TEST(IpcConn, CloseEndsWaitsAndLaterWrites) {
  Stub stub(answering({{"$hold", true}}));
  auto conn = run(opened(stub.dir(), {{"op", "x"}}));
  std::optional<Json> got = Json("not yet");
  bool done = false;
  auto reader = [](std::shared_ptr<IpcConn> c, std::optional<Json>& out,
                   bool& flag) -> QCoro::Task<void> {
    out = co_await c->msg();
    flag = true;
  };
  reader(conn, got, done);
  EXPECT_FALSE(test::waitUntil([&] { return done; }, std::chrono::milliseconds(50)));
  conn->close();
  conn->close();
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(conn->write("x"));
  EXPECT_FALSE(run(conn->writeAsync("x")));
  EXPECT_EQ(stub.log("close").size(), 1u);
}

TEST(IpcConn, AsyncWritesReachTheStream) {
  Stub stub(answering({{"$hold", true}}));
  auto conn = run(opened(stub.dir(), {{"op", "x"}}));
  EXPECT_TRUE(run(conn->writeAsync("\x01\x02")));
  EXPECT_TRUE(run(conn->sendAsync({{"k", 1}})));
  EXPECT_TRUE(conn->frame(0x20, "FJOY"));
  EXPECT_TRUE(run(conn->writeAsync(QByteArray())));
  std::vector<std::string> hex;
  for (const Json& w : stub.log("write")) hex.push_back(w["hex"]);
  EXPECT_EQ(hex,
            (std::vector<std::string>{"0102", "000000077b226b223a317d", "2000000004464a4f59"}));
  conn->close();
}

TEST(IpcConn, RefusedServiceClosesTheChannel) {
  Stub stub({{"daemon", true},
             {"ops",
              {{"open:desktop", {{"ok", false}, {"why", "要密码"}, {"auth", "password"}}},
               {"open:list", {{"ok", true}, {"why", "只读"}}},
               {"open", {{"$none", true}}}}}});
  try {
    run(IpcConn::service(stub.dir(), "123456789", {{"svc", "desktop"}}));
    ADD_FAILURE() << "not refused";
  } catch (const Refused& r) {
    EXPECT_EQ(r.why, "要密码");
    EXPECT_TRUE(r.needPassword());
    EXPECT_FALSE(r.denied());
  }
  EXPECT_EQ(stub.log("close").size(), 1u);
  auto accepted = run(IpcConn::service(stub.dir(), "123456789", {{"svc", "list"}, {"path", "/"}}));
  EXPECT_EQ(accepted->why(), "只读");
  try {
    run(IpcConn::service(stub.dir(), "123456789", {{"svc", "get"}, {"path", "/f"}}));
    ADD_FAILURE() << "not refused";
  } catch (const Refused& r) {
    EXPECT_EQ(r.why, "后台没回就关了");
    EXPECT_EQ(r.auth, std::nullopt);
  }
  // A request that is no peer request is refused before it is sent.
  try {
    run(IpcConn::service(stub.dir(), "123456789", {{"svc", "file"}}));
    ADD_FAILURE() << "not refused";
  } catch (const Refused& r) {
    EXPECT_NE(r.why.indexOf("file"), -1) << r.why.toStdString();
    EXPECT_EQ(r.auth, std::nullopt);
  }
  const std::vector<Json> opens = stub.requests("open");
  ASSERT_EQ(opens.size(), 3u);
  // The desktop request as the daemon reads it, its defaults written out.
  EXPECT_EQ(opens[0], jsonOf(ipc::Open{"123456789", vq::msg::req::Desktop{}}));
  EXPECT_EQ(opens[0]["req"]["svc"], "desktop");
  accepted->close();
}

TEST(IpcConn, OpenWithoutDaemonIsRefusedWithTheLibrarysText) {
  Stub stub(Json{{"open_error", "连本机的 tolva 3 秒没连上"}});
  try {
    run(IpcConn::open(stub.dir()));
    ADD_FAILURE() << "opened";
  } catch (const Refused& r) {
    EXPECT_EQ(r.why, "连本机的 tolva 3 秒没连上");
  }
}

TEST(OneShot, RequestAnswers) {
  struct Case {
    Json response;
    Json answer;
  };
  const Case cases[] = {
      {{{"ok", true}, {"x", 1}}, {{"ok", true}, {"x", 1}}},
      {{{"$frames", Json::array({Json::array({1, "a"})})}},
       {{"ok", true}, {"list", Json::array({1, "a"})}}},
      {{{"$none", true}}, {{"ok", false}, {"why", "后台没回就关了"}}},
      {{{"$hex", "04000001"}}, {{"ok", false}, {"why", "Bad state: 消息太大：67108865 字节"}}},
      {{{"$frames", Json::array({7})}}, {{"ok", false}, {"why", "后台回的不是 JSON 对象：7"}}},
  };
  for (const Case& c : cases) {
    Stub stub(answering(c.response, "status"));
    EXPECT_EQ(test::get(ipcRequest(stub.dir(), ipc::Status{})), c.answer) << c.response;
    EXPECT_EQ(stub.log("close").size(), 1u) << "the channel is closed in every case";
  }
  Stub none;
  const Json noDaemon = test::get(ipcRequest(none.dir(), ipc::Status{}));
  EXPECT_EQ(noDaemon, (Json{{"ok", false},
                            {"why", "连不上本机的 tolva（" + none.dir().toStdString() +
                                        "/tolva.sock）：Connection refused (os error 111)"},
                            {"no_daemon", true}}));
  const Json broken = test::get(ipcRequest(none.dir(), ipc::Status{}));
  EXPECT_TRUE(isTrue(broken, "no_daemon"));
}

TEST(OneShot, ListDir) {
  const Json entries1 = Json::array({{{"name", "a"}, {"kind", "dir"}}});
  const Json entries2 = Json::array({{{"name", "b"}, {"kind", "file"}}});
  struct Case {
    Json frames;
    Json answer;
  };
  const Case cases[] = {
      {Json::array({{{"ok", true}},
                    {{"t", "entries"}, {"entries", entries1}},
                    {{"t", "progress"}},
                    {{"t", "entries"}, {"entries", entries2}},
                    {{"t", "end"}, {"path", "/home/u"}, {"parent", "/home"}}}),
       {{"ok", true},
        {"path", "/home/u"},
        {"parent", "/home"},
        {"entries", Json::array({entries1[0], entries2[0]})}}},
      {Json::array({{{"ok", true}},
                    {{"t", "entries"}, {"entries", entries1}},
                    {{"t", "entries"}, {"entries", entries2}}}),
       {{"ok", false}, {"why", "没收到结束就断了"}}},
      {Json::array({{{"ok", true}}, {{"t", "error"}, {"why", "没有这个目录"}}}),
       {{"ok", false}, {"why", "没有这个目录"}}},
      {Json::array({{{"ok", false}, {"why", "不让看"}, {"auth", "denied"}}}),
       {{"ok", false}, {"why", "不让看"}, {"auth", "denied"}}},
      {Json::array(), {{"ok", false}, {"why", "后台没回就关了"}}},
  };
  for (const Case& c : cases) {
    Stub stub(answering({{"$frames", c.frames}}, "open:list"));
    EXPECT_EQ(test::get(listDir(stub.dir(), "123456789", "~")), c.answer) << c.frames;
    const std::vector<Json> sent = stub.requests("open");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["req"], (Json{{"svc", "list"}, {"path", "~"}}));
  }
  Stub none;
  const Json noDaemon = test::get(listDir(none.dir(), "1", "~"));
  EXPECT_FALSE(noDaemon.contains("no_daemon"));
  EXPECT_FALSE(isTrue(noDaemon, "ok"));
}

TEST(OneShot, CheckServiceAsksAndEnds) {
  Stub stub(answering(
      {{"$frames", Json::array({{{"ok", true}, {"why", nullptr}}})}, {"$hold", true}}, "open:fwd"));
  EXPECT_EQ(test::get(checkService(stub.dir(), "123456789",
                                   {{"svc", "fwd"}, {"host", "127.0.0.1"}, {"port", 22}})),
            (Json{{"ok", true}, {"why", nullptr}}));
  EXPECT_EQ(stub.log("close").size(), 1u);
}

// A daemon that took the channel and says nothing (stopped with SIGSTOP): each exchange ends at
// the reply deadline as no daemon, the later ones are answered at once while one tries it, and
// it is used again as soon as it answers.
TEST(OneShot, ASilentDaemonIsNoDaemonAfterTheDeadline) {
  setReplyDeadline(std::chrono::milliseconds(300));
  Stub stub;
  const QString woken = stub.path("woken");
  const auto late = [&](const Json& reply) {
    return Json{{"$after", woken.toStdString()}, {"$frames", Json::array({reply})}};
  };
  stub.write(
      {{"daemon", true},
       {"ops",
        {{"status", late({{"ok", true}, {"server", 1}})}, {"settings", late({{"ok", true}})}}}});
  const Json silent = {
      {"ok", false}, {"why", kNoAnswerText}, {"no_daemon", true}, {"no_answer", true}};
  EXPECT_EQ(test::get(ipcRequest(stub.dir(), ipc::Status{})), silent);
  EXPECT_FALSE(stub.log("close").empty()) << "the silent channel is closed";

  // Far more exchanges than the pool has threads: one waits, the others are answered at once.
  std::vector<QFuture<Json>> many;
  for (int i = 0; i < 100; ++i) many.push_back(ipcRequest(stub.dir(), ipc::Settings{}));
  for (QFuture<Json>& f : many) EXPECT_EQ(test::get(f), silent);
  EXPECT_LT(stub.requests("settings").size(), 10u) << "only the one trying reached the daemon";

  // It answers again: the one trying gets its reply and the rest go through.
  QFile(woken).open(QIODevice::WriteOnly);
  Json back;
  ASSERT_TRUE(test::waitUntil([&] {
    back = test::get(ipcRequest(stub.dir(), ipc::Settings{}));
    return isTrue(back, "ok");
  }));
  EXPECT_EQ(test::get(ipcRequest(stub.dir(), ipc::Status{})), (Json{{"ok", true}, {"server", 1}}));
  setReplyDeadline(kReplyDeadline);
}

// A slow answer of a daemon that answers other requests meanwhile is waited for; once nothing
// at all is heard for the deadline, it ends too. A listing is watched the same way.
TEST(OneShot, ASlowAnswerOfALiveDaemonIsWaitedFor) {
  setReplyDeadline(std::chrono::milliseconds(400));
  Stub stub;
  stub.write(
      {{"daemon", true},
       {"ops",
        {{"probe",
          {{"$after", stub.path("never").toStdString()},
           {"$frames", Json::array({{{"ok", true}}})}}},
         {"open:list", {{"$after", stub.path("never").toStdString()}, {"$frames", Json::array()}}},
         {"status", {{"ok", true}, {"server", 1}}}}}});
  QFuture<Json> slow = ipcRequest(stub.dir(), ipc::Probe{"1"});
  QFuture<Json> listing = listDir(stub.dir(), "1", "~");
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(isTrue(test::get(ipcRequest(stub.dir(), ipc::Status{})), "ok"));
    test::waitUntil([] { return false; }, std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(slow.isFinished()) << "ended although the daemon answered others";
  EXPECT_FALSE(listing.isFinished());
  EXPECT_TRUE(isTrue(test::get(slow), "no_answer"));
  EXPECT_TRUE(isTrue(test::get(listing), "no_answer"));
  setReplyDeadline(kReplyDeadline);
}

// A quit stops the system service while the pool may be full of waits: the service control
// runs on a thread of its own and is not held up behind them.
TEST(OneShot, ServiceControlDoesNotWaitBehindAFullPool) {
  Stub stub({{"service", 1}, {"service_ctl", {{"code", 0}}}});
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<QFuture<void>> blocked;
  for (int i = 0; i < kBlockingThreads * 2; ++i) {
    blocked.push_back(runBlocking([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }));
  }
  EXPECT_EQ(test::get(nativeServiceCtl(2)).code, 0);
  EXPECT_EQ(stub.log("service_ctl").size(), 1u);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  for (QFuture<void>& f : blocked) f.waitForFinished();
}

}  // namespace
}  // namespace tolva::ui
