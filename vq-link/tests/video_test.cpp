// The test source's ffmpeg command line, the cutting of raw H.264 into access units against a
// plain rescan, the frame gate's drops, and real ffmpeg tracks when ffmpeg is installed.
#include "vq-link/video.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vq::link {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

TEST(FfmpegArgs, RatesAndBuffersFollowTheRequest) {
  struct Case {
    TrackRequest req;
    std::string size, gop, rate, buf;
  } cases[] = {
      {{"a", 320, 240, 0, 50}, "testsrc2=size=320x240:rate=1", "2", "100k", "100k"},
      {{"b", 1280, 720, 30, 2000}, "testsrc2=size=1280x720:rate=30", "60", "2000k", "66k"},
      {{"c", 640, 480, 500, 4000}, "testsrc2=size=640x480:rate=500", "1000", "4000k", "10k"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> want = {
        "ffmpeg",     "-hide_banner", "-loglevel",
        "error",      "-re",          "-f",
        "lavfi",      "-i",           c.size,
        "-c:v",       "libx264",      "-preset",
        "ultrafast",  "-tune",        "zerolatency",
        "-profile:v", "baseline",     "-pix_fmt",
        "yuv420p",    "-bf",          "0",
        "-g",         c.gop,          "-keyint_min",
        c.gop,        "-x264-params", "aud=1:repeat-headers=1:sliced-threads=0",
        "-b:v",       c.rate,         "-maxrate",
        c.rate,       "-bufsize",     c.buf,
        "-f",         "h264",         "-"};
    EXPECT_EQ(ffmpeg_args(c.req), want) << c.req.track;
  }
}

// ---- cutting ----------------------------------------------------------------------------------

// What the cutter should find, by a literal reading of the rules: every read, the whole pending
// buffer is scanned again from its start.
struct PlainCutter {
  Bytes pending;
  AccessUnit current;
  std::uint64_t clock = 0;

  std::vector<AccessUnit> feed(const Bytes& bytes) {
    std::vector<AccessUnit> done;
    pending.insert(pending.end(), bytes.begin(), bytes.end());
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 <= pending.size(); ++i) {
      if (pending[i] == 0 && pending[i + 1] == 0 && pending[i + 2] == 1) {
        starts.push_back(i + 3);
        i += 2;
      }
    }
    if (starts.size() < 2) return done;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      std::size_t b = starts[k], e = starts[k + 1] - 3;
      while (e > b && pending[e - 1] == 0) --e;
      if (e == b) continue;
      const std::uint8_t type = pending[b] & 0x1F;
      if (type == 9) {
        if (!current.data.empty()) done.push_back(current);
        current = AccessUnit{};
        continue;
      }
      if (current.time == 0) current.time = ++clock;
      current.key |= type == 5;
      current.ps |= type == 7;
      current.data.insert(current.data.end(), {0, 0, 0, 1});
      current.data.insert(current.data.end(), pending.begin() + b, pending.begin() + e);
    }
    pending.erase(pending.begin(), pending.begin() + (starts.back() - 3));
    return done;
  }
};

bool same(const std::vector<AccessUnit>& a, const std::vector<AccessUnit>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].data != b[i].data || a[i].key != b[i].key || a[i].ps != b[i].ps) return false;
  }
  return true;
}

std::vector<AccessUnit> cut_in(const Bytes& stream, std::vector<std::size_t> cuts) {
  std::uint64_t clock = 0;
  AccessUnitCutter cutter([&clock] { return ++clock; });
  std::vector<AccessUnit> out;
  std::size_t from = 0;
  cuts.push_back(stream.size());
  for (std::size_t to : cuts) {
    auto got = cutter.feed(std::span(stream.data() + from, to - from));
    out.insert(out.end(), got.begin(), got.end());
    from = to;
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes sc4 = {0, 0, 0, 1};
const Bytes sc3 = {0, 0, 1};
const Bytes aud = {0x09, 0xf0};
const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0x00};  // ends in a zero byte of its own
const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
const Bytes idr = {0x65, 0x88, 0x84, 0x00, 0x21};
const Bytes slice = {0x41, 0x9a, 0x00, 0x00, 0x03, 0x01};

TEST(AccessUnitCutter, CutsAtDelimitersWhateverTheStartCodes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;  // expected data
    std::vector<std::pair<bool, bool>> flags;
  };
  const Bytes first = join({sc4, {0x67, 0x42, 0xc0, 0x1e}, sc4, pps, sc4, idr});
  const Bytes second = join({sc4, slice});
  const Case cases[] = {
      {"four-byte start codes",
       join({sc4, aud, sc4, sps, sc4, pps, sc4, idr, sc4, aud, sc4, slice, sc4, aud, sc4, slice}),
       {first, second},
       {{true, true}, {false, false}}},
      {"three-byte start codes",
       join({sc3, aud, sc3, sps, sc3, pps, sc3, idr, sc3, aud, sc3, slice, sc3, aud, sc3, slice}),
       {first, second},
       {{true, true}, {false, false}}},
      {"leading garbage",
       join({{0x12, 0x00, 0x00, 0x34, 0x00}, sc4, aud, sc3, slice, sc4, aud, sc4, slice}),
       {second},
       {{false, false}}},
      {"unfinished unit discarded",
       join({sc4, aud, sc4, slice, sc4, aud, sc4, idr, sc4, slice}),
       {second},
       {{false, false}}},
      {"zero runs between units",
       join({sc4, aud, {0, 0}, sc4, slice, {0, 0, 0}, sc4, aud, sc4, slice}),
       {second},
       {{false, false}}},
  };
  for (const Case& c : cases) {
    const std::vector<AccessUnit> whole = cut_in(c.stream, {});
    ASSERT_EQ(whole.size(), c.units.size()) << c.name;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(whole[i].data, c.units[i]) << c.name << " unit " << i;
      EXPECT_EQ(whole[i].key, c.flags[i].first) << c.name;
      EXPECT_EQ(whole[i].ps, c.flags[i].second) << c.name;
      EXPECT_NE(whole[i].time, 0u);
    }
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      PlainCutter plain;
      std::vector<AccessUnit> want =
          plain.feed(Bytes(c.stream.begin(), c.stream.begin() + static_cast<long>(cut)));
      auto rest = plain.feed(Bytes(c.stream.begin() + static_cast<long>(cut), c.stream.end()));
      want.insert(want.end(), rest.begin(), rest.end());
      const std::vector<AccessUnit> got = cut_in(c.stream, {cut});
      EXPECT_TRUE(same(got, want)) << c.name << " cut at " << cut;
      EXPECT_TRUE(same(got, whole)) << c.name << " cut at " << cut;
    }
  }
}

TEST(AccessUnitCutter, StartCodeSplitAcrossThreeReadsIsFoundOnce) {
  const Bytes stream = join({sc4, aud, sc4, slice, sc4, aud, sc4, slice});
  for (std::size_t a = 0; a <= stream.size(); ++a) {
    for (std::size_t b = a; b <= stream.size(); ++b) {
      const auto got = cut_in(stream, {a, b});
      ASSERT_EQ(got.size(), 1u) << a << " " << b;
      EXPECT_EQ(got[0].data, join({sc4, slice}));
    }
  }
}

TEST(FrameGate, FullQueueDropsUntilAKeyFrameThatCountsThem) {
  std::vector<VideoFrame> queue;
  bool full = false;
  bool closed = false;
  auto try_send = [&](VideoFrame f) {
    if (closed) return vq::aio::Sent::closed;
    if (full) return vq::aio::Sent::full;
    queue.push_back(std::move(f));
    return vq::aio::Sent::placed;
  };
  FrameGate gate;
  auto unit = [](bool key) { return AccessUnit{{1, 2, 3}, 7, key, key}; };
  using O = FrameGate::Outcome;
  EXPECT_EQ(gate.offer(unit(true), try_send), O::sent);
  full = true;
  EXPECT_EQ(gate.offer(unit(false), try_send), O::dropped);  // queue full
  full = false;
  EXPECT_EQ(gate.offer(unit(false), try_send), O::dropped);  // room again, but no key frame
  EXPECT_EQ(gate.offer(unit(false), try_send), O::dropped);
  EXPECT_EQ(gate.offer(unit(true), try_send), O::sent);
  EXPECT_EQ(gate.offer(unit(false), try_send), O::sent);
  closed = true;
  EXPECT_EQ(gate.offer(unit(true), try_send), O::closed);
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].dropped, 0u);
  EXPECT_EQ(queue[1].dropped, 3u);
  EXPECT_TRUE(queue[1].key);
  EXPECT_EQ(queue[1].time_a, 7u);
  EXPECT_EQ(queue[1].time_b, 7u);
  EXPECT_EQ(queue[2].dropped, 0u);
}

TEST(NoVideoSource, RefusesEveryTrack) {
  auto source = make_no_video_source();
  auto opened = source->open({"t", 320, 240, 10, 100});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "这台车没有视频");
}

// ---- real ffmpeg -----------------------------------------------------------------------------

bool alive(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::optional<int> ffmpeg_pid() {
  // Our own child only: other tests and users run ffmpeg too.
  const std::string command = "pgrep -P " + std::to_string(::getpid()) + " -x ffmpeg";
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  int pid = 0;
  const int n = std::fscanf(p, "%d", &pid);
  ::pclose(p);
  if (n != 1) return std::nullopt;
  return pid;
}

TEST(TestSource, FfmpegMissingFailsToStart) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent", 1);
  asio::io_context io;
  auto source = make_test_source(io.get_executor());
  auto opened = source->open({"t", 320, 240, 10, 100});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "起 ffmpeg");
  ASSERT_NE(opened.error().cause(), nullptr);
  EXPECT_EQ(opened.error().cause()->message(), std::strerror(ENOENT));
}

TEST(TestSource, TrackDeliversAccessUnitsAndItsFfmpegGoesWithTheQueue) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ffmpeg";
  asio::io_context io;
  auto source = make_test_source(io.get_executor());
  auto opened = source->open({"t", 320, 240, 10, 100});
  ASSERT_TRUE(opened) << opened.error().text();
  std::vector<VideoFrame> frames;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (frames.size() < 5) {
          auto f = co_await opened->receive();
          if (!f) break;
          frames.push_back(std::move(*f));
        }
        io.stop();
      },
      [](std::exception_ptr) {});
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_TRUE(frames[0].key);
  EXPECT_TRUE(frames[0].ps);
  for (const VideoFrame& f : frames) {
    ASSERT_GE(f.data.size(), 5u);
    EXPECT_EQ(Bytes(f.data.begin(), f.data.begin() + 4), sc4);
    EXPECT_NE(f.time_a, 0u);
    for (std::size_t i = 0; i + 4 < f.data.size(); ++i) {
      if (f.data[i] == 0 && f.data[i + 1] == 0 && f.data[i + 2] == 0 && f.data[i + 3] == 1) {
        EXPECT_NE(f.data[i + 4] & 0x1F, 9) << "a delimiter was delivered";
      }
    }
  }
  std::optional<int> pid = ffmpeg_pid();
  ASSERT_TRUE(pid);
  // Dropping the queue ends the track at its next delivery, and the child with it.
  *opened = vq::aio::Receiver<VideoFrame>();
  io.restart();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (alive(*pid) && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(alive(*pid)) << "ffmpeg still runs";
}

}  // namespace
}  // namespace vq::link
