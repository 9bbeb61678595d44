// The terminal frame handling against a scripted peer over a socket pair.
#include "vqs/shell.hpp"

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "vqs/tests/scripted_daemon.hpp"

namespace vqs {
namespace {

namespace asio = boost::asio;
using testing::Socket;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> be32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  return {static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u)};
}

// The reader thread holds the channel until it has seen the end of its input; the io_context
// must outlive it.
void wait_reader_gone(const std::shared_ptr<InputChannel>& channel) {
  for (int i = 0; i < 500 && channel.use_count() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

struct Pair {
  asio::io_context io;
  Socket peer{io};
  CtlStream client;
  Pair() {
    Socket c(io);
    asio::local::connect_pair(c, peer);
    client = tolva::socket_stream(std::move(c));
  }
};

struct Captured {
  std::string out;
  std::string err;
  OutputSink out_sink() {
    return [this](std::string_view d) -> Result<void> {
      out += d;
      return {};
    };
  }
  OutputSink err_sink() {
    return [this](std::string_view d) -> Result<void> {
      err += d;
      return {};
    };
  }
};

// A pipe whose write end a thread fills with `data` and then closes.
int input_pipe(std::string data) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread([fd = fds[1], data] {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd, data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    close(fd);
  }).detach();
  return fds[0];
}

// Input that the reader takes before the runtime has anything else to do still arrives: handing
// it over must not leave the runtime stopped before it starts.
TEST(OneShot, InputReadBeforeTheRuntimeRuns) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "k", 1), 1);
  close(fds[1]);
  auto channel = spawn_stdin_reader(io.get_executor(), fds[0], 16);
  int unread = 1;
  while (ioctl(fds[0], FIONREAD, &unread) == 0 && unread > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Time for the reader to hand the chunk and the end over.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        while (true) {
          auto [ec, chunk] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec || chunk.empty()) {
            ended = !ec;
            break;
          }
          got += chunk;
        }
      },
      asio::detached);
  io.run();
  wait_reader_gone(channel);
  close(fds[0]);
  EXPECT_EQ(got, "k");
  EXPECT_TRUE(ended);
}

TEST(OneShot, RelaysInputOutputAndExitCode) {
  Pair p;
  Captured cap;
  const std::string input(200 * 1024, 'x');
  auto channel = spawn_stdin_reader(p.io.get_executor(), input_pipe(input), 64 * 1024);
  std::vector<vq::msg::TaggedFrame> received;
  asio::co_spawn(
      p.io,
      [&]() -> Task<void> {
        // Read input frames up to the end of input, then answer.
        while (true) {
          auto f = co_await vq::msg::read_tagged_frame(p.peer);
          if (!f || !*f) break;
          received.push_back(**f);
          if ((*f)->kind == kFrameInputEnd) break;
        }
        co_await vq::msg::write_tagged_frame(p.peer, kFrameOutput, bytes("out"));
        co_await vq::msg::write_tagged_frame(p.peer, kFrameErrorOutput, bytes("err"));
        co_await vq::msg::write_tagged_frame(p.peer, 9, bytes("ignored"));
        co_await vq::msg::write_tagged_frame(p.peer, kFrameExit, bytes("abc"));
        co_await vq::msg::write_tagged_frame(p.peer, kFrameExit, be32(7));
      },
      asio::detached);
  auto done =
      asio::co_spawn(p.io, run_command_session(p.client, channel, cap.out_sink(), cap.err_sink()),
                     asio::use_future);
  p.io.run();
  CmdResult r = done.get();
  wait_reader_gone(channel);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 7);
  EXPECT_EQ(cap.out, "out");
  EXPECT_EQ(cap.err, "err");
  ASSERT_GE(received.size(), 5u);
  std::size_t total = 0;
  for (std::size_t i = 0; i + 1 < received.size(); ++i) {
    EXPECT_EQ(received[i].kind, kFrameInput);
    EXPECT_LE(received[i].payload.size(), 64u * 1024);
    total += received[i].payload.size();
  }
  EXPECT_EQ(total, input.size());
  EXPECT_EQ(received.back().kind, kFrameInputEnd);
  EXPECT_TRUE(received.back().payload.empty());
}

TEST(OneShot, EndsWithoutCodeOrWithPeerText) {
  struct Case {
    std::vector<vq::msg::TaggedFrame> frames;
    std::string error;
  };
  const Case cases[] = {
      {{{kFrameOutput, bytes("partial")}}, "连接断了，没拿到退出码"},
      {{{kFrameFailure, bytes("bad \xff")}}, "bad \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Pair p;
    Captured cap;
    asio::co_spawn(
        p.io,
        [&]() -> Task<void> {
          auto first = co_await vq::msg::read_tagged_frame(p.peer);  // kind 2 at once: no input
          EXPECT_TRUE(first && *first && (*first)->kind == kFrameInputEnd);
          for (const auto& f : c.frames)
            co_await vq::msg::write_tagged_frame(p.peer, f.kind, f.payload);
          p.peer.close();
        },
        asio::detached);
    auto done =
        asio::co_spawn(p.io, run_command_session(p.client, nullptr, cap.out_sink(), cap.err_sink()),
                       asio::use_future);
    p.io.run();
    CmdResult r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(Interactive, FramesSizeChangesAndEnd) {
  Pair p;
  Captured cap;
  // Input stays open: the size is polled only while the keyboard can still type.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "ls\r", 3), 3);
  auto channel = spawn_stdin_reader(p.io.get_executor(), fds[0], 16 * 1024);
  ConsoleSize size{80, 24};
  int polls = 0;
  auto size_now = [&] {
    // The window grows after the first poll.
    return ++polls > 1 ? ConsoleSize{100, 30} : size;
  };
  std::vector<vq::msg::TaggedFrame> received;
  asio::co_spawn(
      p.io,
      [&]() -> Task<void> {
        bool got_input = false;
        bool got_resize = false;
        while (!(got_input && got_resize)) {
          auto f = co_await vq::msg::read_tagged_frame(p.peer);
          if (!f || !*f) co_return;
          received.push_back(**f);
          got_input = got_input || (*f)->kind == kFrameInput;
          got_resize = got_resize || (*f)->kind == kFrameResize;
        }
        co_await vq::msg::write_tagged_frame(p.peer, kFrameOutput, bytes("hi"));
        co_await vq::msg::write_tagged_frame(p.peer, kFrameErrorOutput, bytes("not shown"));
        co_await vq::msg::write_tagged_frame(p.peer, kFrameExit, bytes("abc"));
        co_await vq::msg::write_tagged_frame(p.peer, kFrameExit, be32(3));
      },
      asio::detached);
  auto done = asio::co_spawn(
      p.io, run_pty_session(p.client, channel, cap.out_sink(), size_now, size), asio::use_future);
  p.io.run();
  Result<SessionEnd> end = done.get();
  close(fds[1]);
  wait_reader_gone(channel);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, SessionEnd::Kind::exit);
  EXPECT_EQ(end->code, 3);
  EXPECT_EQ(cap.out, "hi");
  std::string typed;
  int resizes = 0;
  for (const auto& f : received) {
    if (f.kind == kFrameInput) typed += std::string(f.payload.begin(), f.payload.end());
    if (f.kind == kFrameResize) {
      ++resizes;
      EXPECT_EQ(f.payload, (std::vector<std::uint8_t>{0, 100, 0, 30}));
    }
  }
  EXPECT_EQ(typed, "ls\r");
  EXPECT_EQ(resizes, 1);
}

// Keys are read on the runtime's own thread: nothing is taken from the keyboard before the
// runtime runs, the keys then arrive in order, and closing the channel ends the watch, so that the
// runtime has nothing left to wait for. A regular file (no epoll) is read by the reader thread.
TEST(Interactive, KeyboardReadOnTheRuntimeThread) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    int read_end = -1;
    int write_end = -1;
    if (terminal) {
      ASSERT_EQ(openpty(&write_end, &read_end, nullptr, nullptr, nullptr), 0);
      termios raw{};
      ASSERT_EQ(tcgetattr(read_end, &raw), 0);
      cfmakeraw(&raw);
      ASSERT_EQ(tcsetattr(read_end, TCSANOW, &raw), 0);
    } else {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      read_end = fds[0];
      write_end = fds[1];
    }
    asio::io_context io;
    auto channel = watch_keyboard(io.get_executor(), read_end, 16);
    ASSERT_EQ(write(write_end, "ab", 2), 2);
    int unread = 0;
    for (int i = 0; i < 500 && unread < 2; ++i) {
      ASSERT_EQ(ioctl(read_end, FIONREAD, &unread), 0);
      if (unread < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(unread, 2) << "read before the runtime ran";
    std::string got;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          while (got.size() < 3) {
            auto [ec, chunk] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
            if (ec || chunk.empty()) break;
            got += chunk;
            if (got == "ab") {
              EXPECT_EQ(write(write_end, "c", 1), 1);
            }
          }
          channel->close();
        },
        asio::detached);
    io.run();  // returns only once the watch has ended
    EXPECT_EQ(got, "abc");
    close(read_end);
    close(write_end);
  }

  char path[] = "/tmp/vqs-keys-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  ASSERT_EQ(write(file, "xyz", 3), 3);
  ASSERT_EQ(lseek(file, 0, SEEK_SET), 0);
  asio::io_context io;
  auto channel = watch_keyboard(io.get_executor(), file, 16);
  std::string got;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        for (;;) {
          auto [ec, chunk] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
          if (ec || chunk.empty()) {
            ended = !ec;
            break;
          }
          got += chunk;
        }
      },
      asio::detached);
  io.run();
  wait_reader_gone(channel);
  close(file);
  EXPECT_EQ(got, "xyz");
  EXPECT_TRUE(ended);
}

TEST(Interactive, ClosingLines) {
  struct Case {
    SessionEnd end;
    SessionInfo info;
    bool tty;
    std::string notice;
    int status;
  };
  using K = SessionEnd::Kind;
  const Case cases[] = {
      {{K::exit, 3, ""}, {1, 1800}, true, "", 3},
      {{K::disconnected, 0, ""},
       {5, 1800},
       false,
       "\r\n[连接断了。终端会话 5 在对方那边留 30 分钟：vqs P shell --attach 5 接回去]\n",
       255},
      {{K::disconnected, 0, ""},
       {5, 90},
       false,
       "\r\n[连接断了。终端会话 5 在对方那边留 90 秒：vqs P shell --attach 5 接回去]\n",
       255},
      {{K::disconnected, 0, ""}, {5, 0}, false, "\r\n[连接断了]\n", 255},
      {{K::disconnected, 0, ""}, {std::nullopt, std::nullopt}, false, "\r\n[连接断了]\n", 255},
      {{K::error, 0, "坏了"}, {5, 1}, true, "\r\n[坏了：要接回来 vqs P shell --attach 5]\n", 255},
      {{K::error, 0, "坏了"}, {}, false, "\r\n[坏了]\n", 255},
  };
  for (const auto& c : cases) {
    ShellFinish f = shell_finish(c.end, "P", c.info, c.tty);
    EXPECT_EQ(f.notice, c.notice);
    EXPECT_EQ(f.status, c.status);
    bool want_reset = c.tty && c.end.kind != K::exit;
    EXPECT_EQ(f.reset.size(), want_reset ? 62u : 0u);
  }
  SessionInfo info = parse_session_info(R"({"id": 4, "keep": 1800, "x": 1})");
  EXPECT_EQ(info.id, 4u);
  EXPECT_EQ(info.keep, 1800u);
  EXPECT_FALSE(parse_session_info("not json").id);
  EXPECT_EQ(map_keep_error(Error::msg("对方没回"), true).message(),
            "对方的 tolva 太旧，没有「断开后留着」的终端会话");
  EXPECT_EQ(map_keep_error(Error::msg("对方没回"), false).message(), "对方没回");
}

}  // namespace
}  // namespace vqs
