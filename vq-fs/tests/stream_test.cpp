// The bytes of an exchange, the limits of both sides, the requesting side's call and the serving
// loop, over a socket pair whose far end the test drives by hand.
#include "vq-fs/stream.hpp"

#include <poll.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "vq-fs/serve.hpp"

namespace vq::fs {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

// Most significant byte first; each cast keeps only the low eight bits of its shifted value.
// be32(2097153), which is 0x00200001, gives 0x00, 0x20, 0x00, 0x01.
Bytes be32(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The prefix counts the body's bytes and leaves out its own four: frame("{nope") is 0, 0, 0, 5 and
// then the five characters.
Bytes frame(const std::string& body) {
  Bytes out = be32(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The left operand is taken by value, so a chain such as frame(x) + be32(0) + Bytes{1} keeps
// appending to one moved buffer. Bytes is only an alias of std::vector, so the operator is found
// because its callers sit inside this namespace, not through its arguments.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The near end runs coroutines on its own thread; the far end is a blocking socket.
class Pair : public ::testing::Test {
 protected:
  // far_io_ is never run: it exists only because a socket needs a context, and the far end uses
  // blocking calls alone. The process-wide default logger is swapped for one that writes into
  // captured_, which log_text() reads.
  Pair() : near_(io_), far_(far_io_) {
    asio::local::connect_pair(near_, far_);
    log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured_);
    log_->set_pattern("%n %l %v");
    saved_ = spdlog::default_logger();
    auto logger = std::make_shared<spdlog::logger>("test", log_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::debug);  // the level target loggers are made with
  }
  // The default logger outlives the test while its sink writes into captured_, a member of this
  // fixture, so the saved logger must be put back before the members go. The level is set to info
  // whatever it was before.
  ~Pair() override {
    spdlog::set_default_logger(saved_);
    spdlog::set_level(spdlog::level::info);
  }

  // Runs one coroutine to its end while the test's thread blocks. The spawn comes before the
  // thread starts, because run() on a context without work returns at once. restart() must follow
  // each run(), or the next call's run() would do nothing. Anything the far end must do meanwhile
  // needs its own thread, or has to be written beforehand and fit the socket's buffer.
  template <class T>
  T run(asio::awaitable<T> work) {
    std::future<T> done = asio::co_spawn(io_, std::move(work), asio::use_future);
    std::thread t([this] {
      io_.run();
      io_.restart();
    });
    T out = done.get();
    // The result can be ready before the thread has reached restart(); joining here keeps the next
    // call from spawning onto a context that is still winding down.
    t.join();
    return out;
  }

  // Blocks until the socket has taken every byte, so a payload too large for its buffer has to be
  // sent from a second thread while the near end reads.
  void send(const Bytes& bytes) { asio::write(far_, asio::buffer(bytes)); }
  // Ends only the far end's sending direction: the near end reads an end of stream, yet its answer
  // can still be collected with drain().
  void end_far() { far_.shutdown(Socket::shutdown_send); }
  // Everything the near end writes until it ends its direction.
  Bytes drain() {
    Bytes out;
    boost::system::error_code ec;
    std::uint8_t buf[65536];
    while (true) {
      const std::size_t n = far_.read_some(asio::buffer(buf), ec);
      // The bytes are kept before the error is looked at; at the end of the stream n is 0 and
      // nothing is added. Any other error ends the loop in the same way.
      out.insert(out.end(), buf, buf + n);
      if (ec) break;
    }
    return out;
  }
  std::string log_text() { return captured_.str(); }

  // Order matters here: the contexts are built before the sockets that use them and destroyed
  // after them, and captured_ likewise outlives this fixture's own hold on the sink.
  asio::io_context io_;
  asio::io_context far_io_;
  Socket near_;
  Socket far_;
  std::ostringstream captured_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_;
  std::shared_ptr<spdlog::logger> saved_;
};

FsData data_of(std::size_t n, std::uint8_t fill = 7) {
  return std::make_shared<const Bytes>(n, fill);
}

TEST_F(Pair, EmptyPayloadsAreFourZeroBytes) {
  const FsReq stat{req::Stat{"a"}};
  ASSERT_TRUE(run(write_fs_frame(near_, stat, empty_data())));
  const FsResp ok{resp::Ok{}};
  // A default-constructed FsData must give the same four zero bytes as empty_data(), not a crash
  // or a shorter frame.
  ASSERT_TRUE(run(write_fs_frame(near_, ok, FsData())));
  near_.shutdown(Socket::shutdown_send);
  EXPECT_EQ(drain(),
            frame(R"({"op":"stat","path":"a"})") + be32(0) + frame(R"({"r":"ok"})") + be32(0));
}

TEST_F(Pair, PayloadLimitIsCheckedBeforeAnyByteIsRead) {
  // The full 2 MiB does not fit the socket's buffer, so sending it on this thread would block
  // before the reader had started.
  std::thread writer([&] { send(be32(kFsDataMax) + Bytes(kFsDataMax, 1)); });
  Result<FsData> whole = run(read_fs_data(near_));
  writer.join();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ((*whole)->size(), kFsDataMax);

  send(be32(kFsDataMax + 1) + Bytes{42});
  Result<FsData> too_long = run(read_fs_data(near_));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text(), "数据太长：2097153 字节");
  EXPECT_EQ(too_long.error().kind(), IoKind::invalid_data);
  std::uint8_t next = 0;
  // Besides showing where the reader stopped, this takes the stray byte off the stream, so the
  // next length prefix starts at a frame boundary.
  asio::read(near_, asio::buffer(&next, 1));
  EXPECT_EQ(next, 42);  // the payload's first byte is still unread

  // Five bytes are announced and two arrive before the end, which must be an error and not a short
  // payload.
  send(be32(5) + Bytes{1, 2});
  end_far();
  Result<FsData> cut = run(read_fs_data(near_));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), IoKind::unexpected_eof);
}

TEST_F(Pair, CallFailsAsTheServingSideEnds) {
  struct Case {
    Bytes reply;
    std::string text;  // empty: unexpected end of some other wording
  };
  // The cuts move through the reply: nothing at all, half a length prefix, a whole record with no
  // payload length, and one payload byte of three. The first two count as no reply and have a
  // fixed wording; for the others only the error kind is checked.
  const Case cases[] = {
      {{}, "对方没回复就关了流"},
      {{0, 0}, "对方没回复就关了流"},
      {frame(R"({"r":"ok"})"), ""},
      {frame(R"({"r":"ok"})") + be32(3) + Bytes{1}, ""},
  };
  for (const Case& c : cases) {
    Socket near(io_);
    Socket far(far_io_);
    asio::local::connect_pair(near, far);
    asio::write(far, asio::buffer(c.reply));
    far.shutdown(Socket::shutdown_send);
    const FsReq hello{req::Hello{}};
    Result<FsCallReply> got = run(fs_call(near, hello, empty_data()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), IoKind::unexpected_eof);
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().text(), c.text);
    }
    // The request went out whole and the direction was ended after it.
    Bytes sent;
    boost::system::error_code ec;
    std::uint8_t buf[256];
    // near is still open at this point, so this loop reaches its end only because the call itself
    // ended its sending direction.
    while (!ec) {
      const std::size_t n = far.read_some(asio::buffer(buf), ec);
      sent.insert(sent.end(), buf, buf + n);
    }
    EXPECT_EQ(sent, frame(R"({"op":"hello"})") + be32(0));
  }
}

TEST_F(Pair, CallReturnsErrRepliesAndKeepsTheRecordLimit) {
  // An error number from the peer is a successful call: the reply carries 13 and its payload is
  // kept. Only failures of the exchange itself become errors.
  send(frame(R"({"r":"err","errno":13})") + be32(2) + Bytes{9, 8});
  const FsReq w{req::Write{"f", 3}};
  Result<FsCallReply> got = run(fs_call(near_, w, data_of(3)));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->reply, err_reply(13));
  EXPECT_EQ(*got->data, (Bytes{9, 8}));
  EXPECT_EQ(drain(), frame(R"({"op":"write","path":"f","offset":3})") + be32(3) + Bytes(3, 7));

  for (std::size_t body : {kFsRecordMax, kFsRecordMax + 1}) {
    Socket near(io_);
    Socket far(far_io_);
    asio::local::connect_pair(near, far);
    std::string text = R"({"r":"ok","pad":")";
    // The 2 leaves room for the closing quote and brace. For a body of 65536 the opening text is
    // 17 bytes, so 65517 letters are added, and 17 + 65517 + 2 is 65536 exactly.
    text += std::string(body - text.size() - 2, 'x') + "\"}";
    Bytes reply = frame(text) + be32(0);
    // The error code is taken and ignored, because closing near may break off this write; the
    // throwing form would end the process from inside the thread.
    std::thread writer([&] {
      boost::system::error_code ec;
      asio::write(far, asio::buffer(reply), ec);
    });
    const FsReq stat{req::Stat{""}};
    Result<FsCallReply> r = run(fs_call(near, stat, empty_data()));
    near.close();  // a writer still blocked fails now
    writer.join();
    if (body == kFsRecordMax) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->reply, FsResp{resp::Ok{}});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "消息太大：65537 字节");
    }
  }
}

TEST(IntoIoError, KeepsIoErrorsAndWrapsTheRest) {
  const Error denied = Error::io(IoKind::permission_denied, "Permission denied (os error 13)");
  const Error same = into_io_error(denied);
  EXPECT_EQ(same.kind(), IoKind::permission_denied);
  EXPECT_EQ(same.text(), denied.text());
  // An error that is not an I/O error becomes invalid_data, and its context stays in front of the
  // message.
  const Error wrapped = into_io_error(Error::msg("坏 JSON").context("读回复"));
  EXPECT_EQ(wrapped.kind(), IoKind::invalid_data);
  EXPECT_EQ(wrapped.message(), "读回复: 坏 JSON");
}

// ---- the serving loop ------------------------------------------------------------------------

class Serving : public Pair {
 protected:
  // The process id and the test's name keep tests that run at the same time out of each other's
  // folders; remove_all clears what an earlier run with the same id left behind.
  Serving() {
    dir_ = std::filesystem::temp_directory_path() /
           ("vq_fs_serve_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~Serving() override {
    // Waits for work still on the pool before its folder is removed beneath it.
    pool_.join();
    std::filesystem::remove_all(dir_);
  }

  // The stream is dropped after the call, as the daemon does.
  Result<void> serve(bool readonly) {
    Result<void> r =
        run(serve_fs_stream(near_, std::get<ExportRoot>(open_export_root(dir_.string(), readonly)),
                            pool_.get_executor()));
    // The close is also what lets a later drain() finish when serving failed without ending its
    // direction.
    near_.close();
    return r;
  }

  std::filesystem::path dir_;
  asio::thread_pool pool_{1};
};

TEST_F(Serving, EndBeforeARequestIsSuccessWithoutAWord) {
  end_far();
  EXPECT_TRUE(serve(false));
  EXPECT_TRUE(drain().empty());
}

TEST_F(Serving, UnknownOpIsEnosysWithTheDebugLine) {
  send(frame(R"({"op":"chmod","path":"a"})") + be32(0));
  end_far();
  EXPECT_TRUE(serve(false));
  EXPECT_EQ(drain(), frame(R"({"r":"err","errno":38})") + be32(0));
  // The text between the two brackets is not pinned down, so the parts before and after it are
  // searched separately.
  EXPECT_NE(log_text().find("[vq_fs::server] [debug] 目录映射：看不懂的请求（"), std::string::npos)
      << log_text();
  EXPECT_NE(log_text().find("），回 ENOSYS"), std::string::npos);
}

TEST_F(Serving, ABodyThatIsNoJsonIsNotAnswered) {
  send(frame("{nope") + be32(0));
  end_far();
  Result<void> r = serve(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), IoKind::invalid_data);
  EXPECT_TRUE(drain().empty());
}

TEST_F(Serving, AnOversizedPayloadIsNotReadNorAnswered) {
  // No payload byte follows the length. A server that tried to read the payload would report an
  // early end instead of the length error expected below.
  send(frame(R"({"op":"write","path":"a","offset":0})") + be32(kFsDataMax + 1));
  end_far();
  Result<void> r = serve(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "数据太长：2097153 字节");
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(Serving, ReadOnlyRefusesChangesAfterTheWholePayload) {
  const std::string body = R"({"op":"write","path":"a","offset":0})";
  // One MiB is more than the socket is expected to buffer, so the writer finishes only if the
  // server takes in the payload before it refuses with 30 (EROFS).
  Bytes request = frame(body) + be32(1 << 20) + Bytes(1 << 20, 5);
  std::thread writer([&] {
    asio::write(far_, asio::buffer(request));
    end_far();
  });
  Result<void> r = serve(true);
  writer.join();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(drain(), frame(R"({"r":"err","errno":30})") + be32(0));
}

TEST_F(Serving, ReadOnlyRefusalTable) {
  std::filesystem::create_directories(dir_ / "d");
  // refused means exactly the reply with errno 30; false allows any other answer, success or not.
  // Mask 4 asks to read, 6 to read and write. Unlinking a name that does not exist must still give
  // 30, so the read-only check comes before the lookup.
  const struct {
    const char* request;
    bool refused;
  } cases[] = {
      {R"({"op":"open","path":"d","write":false})", false},
      {R"({"op":"open","path":"d","write":false,"truncate":true})", true},
      {R"({"op":"access","path":"d","mask":4})", false},
      {R"({"op":"access","path":"d","mask":6})", true},
      {R"({"op":"unlink","path":"missing"})", true},
      {R"({"op":"fsync","path":"d","datasync":false})", false},
      {R"({"op":"symlink","path":"l"})", true},
      {R"({"op":"setattr","path":"d"})", true},
  };
  for (const auto& c : cases) {
    Socket near(io_);
    Socket far(far_io_);
    asio::local::connect_pair(near, far);
    asio::write(far, asio::buffer(frame(c.request) + be32(0)));
    far.shutdown(Socket::shutdown_send);
    ASSERT_TRUE(run(serve_fs_stream(
        near, std::get<ExportRoot>(open_export_root(dir_.string(), true)), pool_.get_executor())));
    near.close();
    Bytes got;
    boost::system::error_code ec;
    std::uint8_t buf[4096];
    while (!ec) {
      const std::size_t n = far.read_some(asio::buffer(buf), ec);
      got.insert(got.end(), buf, buf + n);
    }
    const bool is_30 = got == frame(R"({"r":"err","errno":30})") + be32(0);
    EXPECT_EQ(is_30, c.refused) << c.request;
  }
}

TEST_F(Serving, RefusedStreamAnswersWithoutWaitingForThePayload) {
  // 2 MiB announced, ten bytes sent, the direction left open: the answer comes all the same.
  send(frame(R"({"op":"write","path":"a","offset":0})") + be32(kFsDataMax) + Bytes(10, 5));
  std::thread ender([&] {
    // Waits up to ten seconds for the answer without consuming it, so drain() still finds it. The
    // direction is ended only afterwards, which means the answer cannot have been prompted by that
    // end.
    pollfd answer{far_.native_handle(), POLLIN, 0};
    ::poll(&answer, 1, 10000);
    end_far();
  });
  Result<void> r = run(fs_read_request(near_, 13));
  ender.join();
  ASSERT_TRUE(r) << r.error().text();
  near_.close();
  EXPECT_EQ(drain(), frame(R"({"r":"err","errno":13})") + be32(0));
}

TEST_F(Serving, ARequestThatDoesNotComeInTimeIsDropped) {
  // The far ends below stay open and silent, so only the clock can stop the wait. The cases stall
  // inside the record on both entry points, then inside the payload after a whole record.
  const FsDeadlines quick{std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  struct Case {
    Bytes sent;
    bool refused;  // through fs_read_request
  } cases[] = {
      {be32(100) + Bytes(10, 'x'), true},
      {be32(100) + Bytes(10, 'x'), false},
      {frame(R"({"op":"write","path":"a","offset":0})") + be32(100) + Bytes(10, 5), false}};
  for (const Case& c : cases) {
    Socket near(io_);
    Socket far(far_io_);
    asio::local::connect_pair(near, far);
    asio::write(far, asio::buffer(c.sent));
    const ExportRoot root = std::get<ExportRoot>(open_export_root(dir_.string(), false));
    Result<void> r = c.refused ? run(fs_read_request(near, 13, quick))
                               : run(serve_fs_stream(near, root, pool_.get_executor(), quick));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "请求 0.2 秒没发完");
    EXPECT_EQ(r.error().kind(), IoKind::timed_out);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(Serving, TheCallReadsARefusalThatLeftItsPayloadUnread) {
  // The serving side answers after the record and stops reading: the call's payload cannot go
  // out whole, its answer is still the refusal.
  std::thread refuser([&] {
    std::uint8_t head[4];
    asio::read(far_, asio::buffer(head));
    // Only the low two bytes of the length are used, which is enough for this short request
    // record.
    Bytes record(static_cast<std::size_t>(head[2]) << 8 | head[3]);
    asio::read(far_, asio::buffer(record));
    asio::write(far_, asio::buffer(frame(R"({"r":"err","errno":13})") + be32(0)));
    far_.close();
  });
  const FsReq write{req::Write{"a", 0}};
  // The 2 MiB payload outgrows the socket's buffer, so the call is still writing when the far end
  // closes. It must go on to read the reply already sent rather than return the write error.
  Result<FsCallReply> got = run(fs_call(near_, write, data_of(kFsDataMax)));
  refuser.join();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(std::get<resp::Err>(got->reply).errno_value, 13);
}

TEST_F(Serving, RefusedStreamWithoutARequestStillHearsTheNumber) {
  end_far();
  ASSERT_TRUE(run(fs_read_request(near_, 2)));
  EXPECT_EQ(drain(), frame(R"({"r":"err","errno":2})") + be32(0));
}

TEST_F(Serving, HandlerRepliesComeWithTheirPayload) {
  ::unsetenv("TOLVA_FS_WIN_CAPS");
  // The extra field x must be ignored: the request is still answered as a plain hello.
  send(frame(R"({"op":"hello","x":[1]})") + be32(0));
  end_far();
  ASSERT_TRUE(serve(false));
  EXPECT_EQ(drain(),
            frame(R"({"r":"hello","caps":["read_file","write_file","changes"]})") + be32(0));
  EXPECT_NE(log_text().find("[vq_fs::server] [debug] 目录映射 Hello"), std::string::npos)
      << log_text();
}

}  // namespace
}  // namespace vq::fs
