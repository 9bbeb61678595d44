// The recorder thread: starting and stopping, key-frame requests, the status the view shows, and
// whole recordings of real H.264, AV1 and Opus streams read back by ffprobe and ffmpeg.
#include "tolva-ffi/recorder.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tolva-ffi/tests/mp4_file.hpp"
#include "vq-desktop/audio/opus.hpp"
#include "vq-desktop/capture.hpp"
#include "vq-desktop/encode.hpp"
#include "vq-desktop/wire.hpp"

// Passed to posix_spawnp below, so that the tools it starts inherit this process's environment.
extern char** environ;

namespace tolva::ffi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::Bytes;
using test::hex;

constexpr const char* kKeyText = R"({"t":"key"})";

// Ends when receive() gives an empty result. Both references must outlive the coroutine; drain
// manages that by keeping them alive until run() has returned.
asio::awaitable<void> collect(OutQueue::Receiver& rx, std::vector<std::string>& out) {
  while (auto t = co_await rx.receive()) out.push_back(std::move(*t));
}

// Everything sent so far; every sender must be gone.
std::vector<std::string> drain(OutQueue::Receiver& rx) {
  // A private io_context runs just this one coroutine, so run() returns as soon as collect has
  // finished and the vector is complete.
  asio::io_context io;
  std::vector<std::string> out;
  asio::co_spawn(io, collect(rx, out), asio::detached);
  io.run();
  return out;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tolva-rec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto [tx, rx] = OutQueue::make();
    out_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void TearDown() override {
    // The recorder must be stopped before its directory is deleted. Tests that have already
    // stopped it come through here again, which leaves the last status as it was.
    stop_recording(slot_, last_);
    fs::remove_all(dir_);
  }

  std::int32_t start(const fs::path& path, bool audio_on) {
    return viewer_record(slot_, last_, out_, audio_on, path.c_str());
  }
  void send(int kind, Bytes bytes, bool on = false) {
    // Kind 0 carries a video message and kind 1 a sound packet. Kind 2 switches sound, with no
    // bytes and only the flag set.
    slot_.send(RecorderMsg{kind, std::move(bytes), on});
  }
  // Stops, drops our sender and returns what went to the desktop session.
  std::vector<std::string> stop_and_drain() {
    // Stopping comes first so that the recorder can send nothing more, and out_ goes next because
    // drain needs every sender gone. A test cannot call start() after this.
    stop_recording(slot_, last_);
    out_.reset();
    return drain(rx_);
  }
  nlohmann::json rec() { return rec_json(slot_, last_); }

  // Waits for the thread to settle on a failure; no time is asserted.
  nlohmann::json wait_until_stopped() {
    // Polls up to 1000 times, 10 ms apart, so about 10 s at most. A null status counts as not
    // settled yet. When time runs out the current status is returned and the caller's own checks
    // fail, instead of the test hanging.
    for (int i = 0; i < 1000; ++i) {
      nlohmann::json j = rec();
      if (j.is_object() && !j["recording"].get<bool>()) return j;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return rec();
  }

  fs::path dir_;
  RecorderSlot slot_;
  LastRecording last_;
  OutQueue::Sender out_;
  OutQueue::Receiver rx_;
};

// A 32 by 32 picture whose H.264 slice byte 0x65 has 5 in its low five bits, the type of an IDR
// slice. With params set, the sequence and picture parameter sets (types 7 and 8) come along;
// without them the recorder has to know them from an earlier key frame.
Bytes key_frame(std::uint64_t t, bool params) {
  return test::video_message(0x01, 32, 32, t,
                             params ? test::h264_picture(hex("6742"), hex("68ce"), 0x65)
                                    : test::h264_picture({}, {}, 0x65));
}
// Here the slice byte is 0x41, type 1, an ordinary slice that cannot start a file.
Bytes inter_frame(std::uint64_t t) {
  return test::video_message(0x00, 32, 32, t, test::h264_picture({}, {}, 0x41));
}
// 960 samples at 48000 per second last 20 ms, which is why consecutive packets are stamped 20'000
// microseconds apart.
Bytes sound(std::uint32_t seq, std::uint64_t t) {
  return test::audio_packet(2, 960, 48000, seq, t, 3);
}

TEST_F(Recording, PathArgumentsThatStop) {
  EXPECT_TRUE(rec().is_null());
  // The byte 0xff never occurs in UTF-8, so this path is not valid text. It must act like a null
  // or empty path: stop the recording and still return 0.
  const std::string invalid = "\xff\xfe.mp4";
  for (const char* path : {static_cast<const char*>(nullptr), "", invalid.c_str()}) {
    ASSERT_EQ(start(dir_ / "a.mp4", false), 0);
    EXPECT_TRUE(slot_.running());
    EXPECT_EQ(viewer_record(slot_, last_, out_, false, path), 0);
    EXPECT_FALSE(slot_.running());
    // The status keeps the path of the recording that just ended, not the argument that stopped
    // it.
    const nlohmann::json j = rec();
    EXPECT_EQ(j["path"], (dir_ / "a.mp4").string());
    EXPECT_EQ(j["recording"], false);
    // Nothing running: stopping again leaves the last status alone.
    EXPECT_EQ(viewer_record(slot_, last_, out_, false, path), 0);
    EXPECT_EQ(rec(), j);
  }
  // Each start asked for a key frame.
  EXPECT_EQ(stop_and_drain(), std::vector<std::string>(3, kKeyText));
}

TEST_F(Recording, KeyRequestsAtMostOncePerSecond) {
  // Both cases send the same messages, which give two wishes for a key frame. With a still clock
  // the start and the first sound each send a request and the second sound is held back, giving 2.
  // With 1000 ms per reading the second sound may ask again, giving 3. The start's own request
  // does not hold back the first wish.
  struct Case {
    const char* name;
    std::chrono::milliseconds step;  // how far the clock moves per reading
    std::size_t keys;                // including the one the start sends
  };
  const Case cases[] = {{"within a second", std::chrono::milliseconds(0), 2},
                        {"a second apart", std::chrono::milliseconds(1000), 3}};
  for (const Case& c : cases) {
    auto [tx, rx] = OutQueue::make();
    RecorderSlot slot;
    LastRecording last;
    // The time point is shared because the clock function is handed to the recorder: copies of the
    // lambda advance the same time, and it lives as long as any of them.
    auto t = std::make_shared<Clock::time_point>(Clock::now());
    // The index of the case, 0 or 1, names a subdirectory that does not exist yet, so the recorder
    // has to create it.
    const fs::path base = dir_ / std::to_string(&c - cases) / "a.mp4";
    ASSERT_EQ(start_recording(slot, last, tx, false, base.c_str(),
                              [t, step = c.step] { return *t += step; }),
              0);
    // Sound in a file without audio wants a key frame; a key frame far from that sound opens
    // another file without audio, and the next sound wants one again.
    const std::uint64_t t0 = 1'000'000;
    slot.send({0, key_frame(t0, true)});
    slot.send({1, sound(1, t0 + 10'000)});
    // This key frame is 10 s after the first, while each sound trails its key frame by only 10 ms.
    // It brings no parameter sets, so the second file depends on those seen in the first key
    // frame.
    slot.send({0, key_frame(t0 + 10'000'000, false)});
    slot.send({1, sound(2, t0 + 10'010'000)});
    stop_recording(slot, last);
    tx.reset();
    EXPECT_EQ(drain(rx), std::vector<std::string>(c.keys, kKeyText)) << c.name;
    ASSERT_TRUE(last.status);
    EXPECT_EQ(last.status->files.size(), 2U) << c.name;
    EXPECT_FALSE(last.status->audio) << c.name;
  }
}

TEST_F(Recording, EverythingQueuedBeforeStopIsWritten) {
  ASSERT_EQ(start(dir_ / "a.mp4", true), 0);
  EXPECT_EQ(rec()["recording"], true);
  const std::uint64_t t0 = 2'000'000;
  constexpr int kFrames = 300;
  // Covers 6 s of media, 300 pictures 20 ms apart with a sound at each, sent without any pacing so
  // that a backlog can build up before the stop.
  for (int i = 0; i < kFrames; ++i) {
    const std::uint64_t t = t0 + static_cast<std::uint64_t>(i) * 20'000;
    send(0, i == 0 ? key_frame(t, true) : inter_frame(t));
    send(1, sound(static_cast<std::uint32_t>(i + 1), t));
  }
  // No wait is needed before reading the file and the counters, because stopping returns only
  // after the queue has been written out.
  stop_recording(slot_, last_);
  const nlohmann::json j = rec();
  const Bytes file = test::read_file(dir_ / "a.mp4");
  EXPECT_EQ(j["files"], nlohmann::json::array({(dir_ / "a.mp4").string()}));
  EXPECT_EQ(j["frames"], kFrames);
  EXPECT_EQ(j["audio_packets"], kFrames);
  // The byte count must match the size on disk, so it includes the container's own boxes as well
  // as the samples.
  EXPECT_EQ(j["bytes"], file.size());
  EXPECT_EQ(j["audio"], true);
  EXPECT_EQ(j["recording"], false);
  EXPECT_TRUE(j["error"].is_null());
  std::size_t video = 0, audio = 0;
  // Track 1 is video and anything else counts as audio. Summing samples over all fragments shows
  // that the last, partly filled one was written too.
  for (const auto& f : test::fragments(file)) (f.track == 1 ? video : audio) += f.samples.size();
  EXPECT_EQ(video, static_cast<std::size_t>(kFrames));
  EXPECT_EQ(audio, static_cast<std::size_t>(kFrames));

  // A new recording shows fresh counters at once.
  ASSERT_EQ(start(dir_ / "b.mp4", false), 0);
  // Read before any picture is sent, so a counter or file name left over from a.mp4 would show
  // here.
  const nlohmann::json fresh = rec();
  EXPECT_EQ(fresh["path"], (dir_ / "b.mp4").string());
  EXPECT_EQ(fresh["frames"], 0);
  EXPECT_EQ(fresh["files"], nlohmann::json::array());
  EXPECT_EQ(fresh["recording"], true);
  stop_recording(slot_, last_);
  EXPECT_EQ(rec()["path"], (dir_ / "b.mp4").string());
}

TEST_F(Recording, WriteFailureStopsTheThreadButNotTheSlot) {
  // A plain file stands where the recorder needs a directory. Creating a directory beneath it
  // fails even for root, which a permission bit would not ensure.
  const fs::path blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  ASSERT_EQ(start(blocker / "a.mp4", false), 0);
  send(0, key_frame(1'000'000, true));
  const nlohmann::json j = wait_until_stopped();
  EXPECT_EQ(j["recording"], false);
  ASSERT_TRUE(j["error"].is_string());
  // rfind with position 0 tests for a prefix. Only the action and the path are pinned; the
  // system's own error text after them may vary.
  EXPECT_EQ(j["error"].get<std::string>().rfind("建目录 " + blocker.string() + "：", 0), 0U);
  // After a failure the status says recording is false while the slot still counts as running, and
  // an explicit stop is needed to clear it.
  EXPECT_TRUE(slot_.running());
  send(0, key_frame(2'000'000, true));  // dropped
  stop_recording(slot_, last_);
  ASSERT_TRUE(last_.status);
  EXPECT_EQ(last_.status->error, j["error"].get<std::string>());
  // Neither the picture that hit the failure nor the one sent afterwards is counted.
  EXPECT_EQ(last_.status->frames, 0U);
}

TEST(RecordingStatusJson, Members) {
  RecordingStatus s;
  s.path = "/r/a.mp4";
  s.files = {"/r/a.mp4", "/r/a-2.mp4"};
  s.frames = 3;
  s.bytes = 4096;
  s.audio_packets = 5;
  s.audio = true;
  s.recording = true;
  // nlohmann::json keeps object keys sorted, so the expected text is alphabetical and not in the
  // order of assignment. An unset error still appears, as null.
  EXPECT_EQ(recording_status_json(s).dump(),
            R"({"audio":true,"audio_packets":5,"bytes":4096,"error":null,)"
            R"("files":["/r/a.mp4","/r/a-2.mp4"],"frames":3,"path":"/r/a.mp4","recording":true})");
  s.error = "建 /r/a.mp4：Permission denied (os error 13)";
  EXPECT_EQ(recording_status_json(s)["error"], *s.error);
}

// ---- whole recordings read back by ffmpeg ------------------------------------------------------

struct ToolRun {
  // Stays -1 when the pipe or the program could not be started, and is also -1 when a signal ended
  // it.
  int status = -1;
  std::string output;  // stdout and stderr together
};

// Runs a program found on PATH with a fixed argument list.
ToolRun run_tool(std::vector<std::string> args) {
  ToolRun r;
  int fds[2];
  if (::pipe(fds) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error both go into the pipe's write end, and the child drops the
  // read end.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  // The pointers refer to the strings in args, which is taken by value and so stays alive and
  // writable here. The list must end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // End of file arrives only because the parent has closed its own write end. Reading comes
    // before waitpid, since a child that filled the pipe would block while the parent waited for
    // it.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
      r.output.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(fds[0]);
  return r;
}

// A program that is missing gives a nonzero status, so it counts as absent.
bool tool_present(const char* name) { return run_tool({name, "-version"}).status == 0; }

// "codec_type:codec_name:width:height" per stream; audio streams without size.
std::vector<std::string> probe_streams(const fs::path& file) {
  const ToolRun r = run_tool({"ffprobe", "-v", "error", "-show_streams", file.string()});
  EXPECT_EQ(r.status, 0) << r.output;
  std::vector<std::string> out;
  std::string type, name, width, height;
  std::size_t at = 0;
  // A last line without a newline is handled too: find gives npos, substr stops at the end of the
  // text, and the position moves to the end.
  while (at < r.output.size()) {
    const std::size_t end = r.output.find('\n', at);
    const std::string line = r.output.substr(at, end - at);
    at = end == std::string::npos ? r.output.size() : end + 1;
    // The key must begin the line and be followed by "=", so "width" matches "width=320" but not
    // "coded_width=320".
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string k = std::string(key) + "=";
      if (line.rfind(k, 0) == 0) return line.substr(k.size());
      return std::nullopt;
    };
    if (auto v = value("codec_type")) type = *v;
    if (auto v = value("codec_name")) name = *v;
    if (auto v = value("width")) width = *v;
    if (auto v = value("height")) height = *v;
    // The entry is built at the closing mark, so the order of the fields does not matter, for
    // example "video:h264:320:180" or "audio:opus". Clearing the values keeps one stream's fields
    // out of the next.
    if (line == "[/STREAM]") {
      out.push_back(type == "video" ? type + ":" + name + ":" + width + ":" + height
                                    : type + ":" + name);
      type = name = width = height = "";
    }
  }
  return out;
}

struct Sources {
  std::unique_ptr<vq::desktop::CaptureBackend> capture;
  vq::desktop::Encoder video;
  vq::audio::Encoder audio;
};

TEST(WholeRecording, RealStreamsReadBackByFfmpeg) {
  if (!tool_present("ffprobe") || !tool_present("ffmpeg")) {
    GTEST_SKIP() << "ffprobe and ffmpeg are needed (scripts/setup.sh installs them)";
  }
  struct Case {
    const char* name;
    vq::desktop::Codec codec;
    const char* codec_name;
  };
  const Case cases[] = {{"h264", vq::desktop::Codec::h264, "h264"},
                        {"av1", vq::desktop::Codec::av1, "av1"}};
  for (const Case& c : cases) {
    char tmpl[] = "/tmp/tolva-rec-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    const fs::path base = dir / "a.mp4";

    auto capture = vq::desktop::open_synthetic_capture({.width = 320, .height = 180});
    auto video = vq::desktop::new_encoder(30, 800, 0, 1, c.codec);
    ASSERT_TRUE(video) << video.error().text();
    // The later check of the probed codec name only makes sense if the encoder really uses the
    // codec that was asked for.
    ASSERT_EQ(video->codec(), c.codec);
    auto audio = vq::audio::opus_encoder_new(48000, 2, 64);
    ASSERT_TRUE(audio) << audio.error().text();

    RecorderSlot slot;
    LastRecording last;
    auto [tx, rx] = OutQueue::make();
    ASSERT_EQ(viewer_record(slot, last, tx, false, base.c_str()), 0);

    // 2 s of pictures at 30 per second; sound is switched on after 1 s and the host answers
    // the recorder's wish with a key frame a little later.
    const std::uint64_t t0 = vq::desktop::unix_time_us();
    std::uint64_t next_audio_us = t0 + 1'000'000;
    std::uint32_t audio_seq = 0;
    std::vector<std::int16_t> pcm(2 * vq::audio::frame_samples);
    bool switched = false;
    for (std::uint64_t i = 0; i < 60; ++i) {
      const std::uint64_t t = t0 + i * 33'333;
      // Sends every packet due by this picture's time. At picture 31, t is 1'033'323 past t0, so
      // the packets at 1'000'000 and 1'020'000 go out and the one at 1'040'000 waits.
      while (switched && next_audio_us <= t) {
        for (std::size_t k = 0; k < vq::audio::frame_samples; ++k) {
          // Counts samples across packets, so the 440 Hz tone continues without a jump: the second
          // packet starts at sample 960.
          const double n = static_cast<double>(audio_seq * 960 + k);
          const double x = std::sin(2 * M_PI * 440 * n / 48000);
          pcm[2 * k] = pcm[2 * k + 1] = static_cast<std::int16_t>(8000 * x);
        }
        auto packet = vq::audio::opus_encode_frame(*audio, pcm);
        ASSERT_TRUE(packet);
        vq::desktop::AudioPacket p{Bytes(packet->begin(), packet->end()), next_audio_us,
                                   ++audio_seq, vq::audio::frame_samples, 2};
        slot.send({1, vq::desktop::encode_audio_packet(p)});
        next_audio_us += 20'000;
      }
      // Picture 30 is stamped 999'990 microseconds after t0. Sound is switched on after the loop
      // above, so the first packets follow with picture 31.
      if (i == 30) {
        slot.send({2, {}, true});
        switched = true;
      }
      auto picture = capture->grab();
      ASSERT_TRUE(picture);
      // Picture 36, about 1.2 s in, is the host's answer to the request for a key frame. It is
      // where the second file, the one with sound, can begin.
      const bool key = i == 0 || i == 36;
      auto encoded = vq::desktop::encode_picture(*video, *picture, key, t / 1000, false, false);
      ASSERT_TRUE(encoded) << encoded.error().text();
      // The encoder may give no frame for a picture; that picture is then skipped and its sequence
      // number stays unused.
      if (!encoded->has_value()) continue;
      vq::desktop::VideoFrame& f = **encoded;
      vq::desktop::EncodedFrame frame;
      frame.payload = std::make_shared<const Bytes>(std::move(f.payload));
      frame.capture_us = t;
      frame.seq = i + 1;
      frame.width = f.width;
      frame.height = f.height;
      frame.codec = f.codec;
      frame.key = f.key ? 1 : 0;
      slot.send({0, vq::desktop::encode_frame_header(frame, t)});
    }
    stop_recording(slot, last);
    tx.reset();
    const std::vector<std::string> keys = drain(rx);
    // One request comes from the start and one from switching the sound on.
    EXPECT_EQ(keys, std::vector<std::string>(2, kKeyText)) << c.name;

    ASSERT_TRUE(last.status) << c.name;
    const RecordingStatus& s = *last.status;
    // The error is dereferenced only when the check fails, since gtest evaluates the streamed
    // message only then, so an empty optional is not read.
    EXPECT_FALSE(s.error) << *s.error;
    ASSERT_EQ(s.files, (std::vector<std::string>{base.string(), (dir / "a-2.mp4").string()}))
        << c.name;
    EXPECT_TRUE(s.audio);
    EXPECT_GT(s.audio_packets, 0U);
    // The first file was opened with sound off and must hold video alone, while the second has
    // both streams.
    const std::string video_stream = std::string("video:") + c.codec_name + ":320:180";
    EXPECT_EQ(probe_streams(base), std::vector<std::string>{video_stream}) << c.name;
    EXPECT_EQ(probe_streams(dir / "a-2.mp4"),
              (std::vector<std::string>{video_stream, "audio:opus"}))
        << c.name;
    for (const fs::path& f : {base, dir / "a-2.mp4"}) {
      // Decodes the whole file and discards the result. At this log level ffmpeg prints only
      // errors, so the output must be empty as well as the status 0, because it can report
      // decoding errors and still exit with 0.
      const ToolRun r = run_tool({"ffmpeg", "-v", "error", "-i", f.string(), "-f", "null", "-"});
      EXPECT_EQ(r.status, 0) << c.name;
      EXPECT_EQ(r.output, "") << c.name << " " << f;
    }
    fs::remove_all(dir);
  }
}

}  // namespace
}  // namespace tolva::ffi
