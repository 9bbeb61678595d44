// The viewer's session and receive loop against scripted peers: a desktop session over an
// in-memory duplex, and a daemon of this process that answers `open` as the test says.
#include "tolva-ffi/viewer_session.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "tolva-ffi/tolva_ffi.h"
#include "tolva-ffi/viewer.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/record_json.hpp"

namespace tolva::ffi {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

void put_be(Bytes& out, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A video frame message: the 34-byte header, then the picture.
Bytes video(std::uint8_t flags, std::uint64_t seq, const Bytes& picture, std::uint16_t w = 64,
            std::uint16_t h = 32, std::uint64_t send_us = 0, std::uint64_t capture_us = 0,
            std::uint32_t encode_us = 0) {
  Bytes out{1, flags};
  put_be(out, w, 2);
  put_be(out, h, 2);
  put_be(out, seq, 8);
  put_be(out, capture_us, 8);
  put_be(out, encode_us, 4);
  put_be(out, send_us, 8);
  out.insert(out.end(), picture.begin(), picture.end());
  return out;
}

const Bytes kH264{0, 0, 0, 1, 0x41, 0x9A};
const Bytes kJpeg{0xFF, 0xD8, 0xFF, 0xE0};

template <class T>
std::optional<T> wait_future(std::future<T>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    return std::nullopt;
  }
  return f.get();
}

bool wait_done(std::future<void>& f) {
  if (f.wait_for(kPatience) != std::future_status::ready) {
    ADD_FAILURE() << "no answer in time";
    return false;
  }
  f.get();
  return true;
}

bool wait_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

asio::awaitable<vq::Result<void>> peer_write(CtlStream& s, std::uint8_t kind, Bytes payload) {
  co_return co_await vq::msg::write_tagged_frame(s, kind, payload);
}

// The next control record that is not a ping; none at the end of the stream.
asio::awaitable<std::optional<std::string>> peer_record(CtlStream& s) {
  for (;;) {
    auto f = co_await vq::msg::read_tagged_frame(s);
    if (!f || !*f) co_return std::nullopt;
    if ((*f)->kind != vq::msg::kFrameControl) continue;
    std::string text((*f)->payload.begin(), (*f)->payload.end());
    if (text.starts_with(R"({"t":"ping")")) continue;
    co_return text;
  }
}

asio::awaitable<std::optional<vq::msg::TaggedFrame>> peer_frame(CtlStream& s) {
  auto f = co_await vq::msg::read_tagged_frame(s);
  if (!f || !*f) co_return std::nullopt;
  co_return std::move(**f);
}

asio::awaitable<void> drop_stream(CtlStream& s) {
  s = CtlStream();
  co_return;
}

ViewParts fresh_parts() {
  return ViewParts{std::make_shared<FrameSlot>(), std::make_shared<ViewerStatus>(),
                   std::make_shared<EventQueue>(), std::make_shared<RecorderSlot>(),
                   std::make_shared<std::atomic<bool>>(false)};
}

// The receive loop on the client end of a duplex; the test plays the desktop session.
class ReceiveLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    pair_ = make_duplex(ex_, ex_);
    auto [out, out_rx] = OutQueue::make();
    out_ = std::move(out);
    out_rx_ = std::move(out_rx);
    auto [decode, decode_rx] = DecodeQueue::make();
    decode_rx_ = std::move(decode_rx);
    ended_ = asio::co_spawn(
        ex_, receive_loop(pair_.client, out_rx_, out_, std::move(decode), pending_, parts_),
        asio::use_future);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    if (!ended_checked_) {
      auto dropped = asio::co_spawn(ex_, drop_stream(pair_.server), asio::use_future);
      wait_done(dropped);
      wait_future(ended_);
    }
    work_.reset();
    runner_.join();
  }

  void send(std::uint8_t kind, Bytes payload) {
    auto f =
        asio::co_spawn(ex_, peer_write(pair_.server, kind, std::move(payload)), asio::use_future);
    auto r = wait_future(f);
    ASSERT_TRUE(r && *r);
  }
  void send_json(std::string_view text) { send(vq::msg::kFrameControl, bytes_of(text)); }
  std::string next_record() {
    auto f = asio::co_spawn(ex_, peer_record(pair_.server), asio::use_future);
    auto r = wait_future(f);
    return r && *r ? **r : std::string("<end>");
  }
  // Sends a video frame and waits for its acknowledgement, so that everything sent before it
  // has been taken.
  void video_acked(std::uint8_t flags, std::uint64_t seq, const Bytes& picture,
                   std::uint64_t send_us = 0) {
    send(vq::msg::kFrameVideo, video(flags, seq, picture, 64, 32, send_us));
    EXPECT_EQ(next_record(), R"({"t":"ack","n":)" + std::to_string(seq) + "}");
  }
  std::vector<std::string> events() {
    std::lock_guard lock(parts_.events->mutex);
    return {parts_.events->texts.begin(), parts_.events->texts.end()};
  }
  std::string end_text() {
    ended_checked_ = true;
    auto r = wait_future(ended_);
    if (!r) return "<still running>";
    return *r ? std::string("<no failure>") : r->error().text();
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  asio::any_io_executor ex_ = asio::make_strand(io_);
  DuplexPair pair_;
  ViewParts parts_ = fresh_parts();
  OutQueue::Sender out_;
  OutQueue::Receiver out_rx_;
  DecodeQueue::Receiver decode_rx_;
  std::shared_ptr<std::atomic<std::uint64_t>> pending_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::future<vq::Result<void>> ended_;
  bool ended_checked_ = false;
  std::thread runner_;
};

TEST_F(ReceiveLoop, PingsFirstAndWritesQueuedTextsUnchanged) {
  auto f = asio::co_spawn(ex_, peer_frame(pair_.server), asio::use_future);
  auto first = wait_future(f);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->kind, vq::msg::kFrameControl);
  const auto ping = nlohmann::json::parse((*first)->payload);
  EXPECT_EQ(ping["t"], "ping");
  EXPECT_TRUE(ping["c"].is_number_unsigned());
  EXPECT_GT(ping["c"].get<std::uint64_t>(), 1'600'000'000'000'000u);

  out_.try_send(R"({"t":"move","x":0.5,"y":0.25})");
  out_.try_send("not json at all");
  EXPECT_EQ(next_record(), R"({"t":"move","x":0.5,"y":0.25})");
  EXPECT_EQ(next_record(), "not json at all");
}

TEST_F(ReceiveLoop, AcknowledgesValidVideoAndNamesTheCodec) {
  struct Case {
    std::uint8_t flags;
    Bytes picture;
    std::string codec;
    bool av1;
  };
  const std::vector<Case> cases = {
      {0x01, kH264, "h264", false},
      {0x40, Bytes{0x12, 0x00}, "av1", true},
      {0x80, Bytes{1, 2, 3}, "jpeg", false},
      {0x00, kJpeg, "jpeg", false},  // JPEG bytes without the flag
      {0x41, kJpeg, "av1", true},    // the AV1 flag wins
  };
  std::uint64_t seq = 100;
  for (const Case& c : cases) {
    // Too short, or not a video header: ignored and not acknowledged.
    send(vq::msg::kFrameVideo, Bytes(34, 1));
    Bytes wrong_type = video(c.flags, 1, c.picture);
    wrong_type[0] = 2;
    send(vq::msg::kFrameVideo, wrong_type);
    video_acked(c.flags, ++seq, c.picture);
    {
      std::lock_guard lock(parts_.status->mutex);
      EXPECT_EQ(parts_.status->codec, c.codec) << int(c.flags);
      EXPECT_EQ(parts_.status->width, 64u);
      EXPECT_EQ(parts_.status->height, 32u);
    }
    // It passed the gate whole, and nothing else went to the decoder.
    std::size_t skipped = 0;
    std::optional<DecodeMsg> m = next_picture(decode_rx_, skipped);
    ASSERT_TRUE(m);
    EXPECT_EQ(skipped, 0u);
    EXPECT_EQ(m->picture, c.picture);
    EXPECT_EQ(m->av1, c.av1);
    pending_->fetch_sub(1);  // as the decode thread does
  }
  std::lock_guard lock(parts_.status->mutex);
  EXPECT_EQ(parts_.status->frames, cases.size());
  EXPECT_EQ(parts_.status->keyframes, 2u);
  EXPECT_EQ(parts_.status->frame_window.size(), cases.size());
  EXPECT_EQ(parts_.status->frame_window.back().second, 34 + kJpeg.size());
  EXPECT_TRUE(parts_.status->net_ms.empty());  // no clock pair yet
  EXPECT_EQ(pending_->load(), 0u);
}

TEST_F(ReceiveLoop, PicturesCarryTheirHeaderTimesAndArrival) {
  struct Case {
    std::uint64_t seq;
    std::uint64_t capture_us;
    std::uint32_t encode_us;
    std::uint64_t send_us;
  };
  const Case cases[] = {
      {7, 1'700'000'000'000'000, 12'345, 1'700'000'000'020'000},
      {8, 0, 0, 0},
      {0x0102030405060708, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFF, 0x1122334455667788},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = vq::desktop::unix_time_us();
    send(vq::msg::kFrameVideo,
         video(0x01, c.seq, kH264, 64, 32, c.send_us, c.capture_us, c.encode_us));
    EXPECT_EQ(next_record(), R"({"t":"ack","n":)" + std::to_string(c.seq) + "}");
    std::size_t skipped = 0;
    std::optional<DecodeMsg> m = next_picture(decode_rx_, skipped);
    const std::uint64_t after = vq::desktop::unix_time_us();
    ASSERT_TRUE(m);
    pending_->fetch_sub(1);
    EXPECT_EQ(m->times.frame_seq, c.seq);
    EXPECT_EQ(m->times.capture_us, c.capture_us);
    EXPECT_EQ(m->times.encode_us, c.encode_us);
    EXPECT_EQ(m->times.send_us, c.send_us);
    EXPECT_GE(m->times.received_us, before);
    EXPECT_LE(m->times.received_us, after);
    EXPECT_EQ(m->times.decoded_us, 0u);
  }
}

TEST_F(ReceiveLoop, KeyFrameGateDropsAndAsksOncePerSecond) {
  pending_->store(3);
  video_acked(0x00, 1, kH264);
  EXPECT_EQ(next_record(), R"({"t":"key"})");
  video_acked(0x00, 2, kH264);  // still waiting; no second request within the second
  pending_->store(0);
  video_acked(0x00, 3, kH264);  // the wait goes on although the decoder caught up
  video_acked(0x01, 4, kH264);  // a key frame ends it
  video_acked(0x00, 5, kH264);
  {
    std::lock_guard lock(parts_.status->mutex);
    EXPECT_EQ(parts_.status->frames, 5u);
    EXPECT_EQ(parts_.status->keyframes, 1u);
    EXPECT_EQ(parts_.status->frame_window.size(), 5u);
  }
  EXPECT_EQ(pending_->load(), 2u);
  std::size_t skipped = 0;
  auto key = next_picture(decode_rx_, skipped);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->key);
  auto after = next_picture(decode_rx_, skipped);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->key);
}

TEST_F(ReceiveLoop, PongsFillTheClockWindowAndVideoTakesNetDelay) {
  const auto now_us = static_cast<double>(vq::desktop::unix_time_us());
  // From the viewer's future: no pair.
  send_json(R"({"t":"pong","c":)" + std::to_string(now_us + 60e6) + R"(,"s":1})");
  send_json(R"({"t":"pong","c":"1","s":1})");
  video_acked(0x01, 1, kH264);
  {
    std::lock_guard lock(parts_.status->mutex);
    EXPECT_TRUE(parts_.status->clock.empty());
    EXPECT_TRUE(parts_.status->net_ms.empty());
  }
  // Nine pongs, k * 10 s old: the ninth pushes out the first. The peer's clock runs 5 s ahead.
  for (int k = 1; k <= 9; ++k) {
    const double c = now_us - k * 10e6;
    const double s = now_us + 5e6 - k * 5e6;  // the peer's time halfway back
    send_json(R"({"t":"pong","c":)" + std::to_string(static_cast<std::uint64_t>(c)) + R"(,"s":)" +
              std::to_string(static_cast<std::uint64_t>(s)) + "}");
  }
  // Sent 1 s ago by the peer's clock: about 1000 ms plus the offset's error.
  video_acked(0x01, 2, kH264, static_cast<std::uint64_t>(now_us + 5e6 - 1e6));
  std::lock_guard lock(parts_.status->mutex);
  const auto& clock = parts_.status->clock;
  ASSERT_EQ(clock.size(), 8u);
  EXPECT_GE(clock.front().second, 20e6);
  EXPECT_LT(clock.front().second, 30e6);
  EXPECT_GE(clock.back().second, 90e6);
  for (const auto& [offset, rtt] : clock) EXPECT_NEAR(offset, 5e6, 1e6);
  ASSERT_EQ(parts_.status->net_ms.size(), 1u);
  EXPECT_NEAR(parts_.status->net_ms.front(), 1000.0, 1000.0);
  EXPECT_GT(parts_.status->net_ms.front(), 0.0);
}

TEST_F(ReceiveLoop, RecordsAreAppliedOrQueuedAsReceived) {
  send_json(R"({"t":"stats","cap":{"fps":25}})");
  send_json(R"({"t":"config","fps":30,  "codec":"h264"})");
  send_json("{broken");
  send_json(R"({"t":"audio","on":true})");
  send_json(R"({"t":"pong"})");
  send_json(R"([1,2])");
  video_acked(0x01, 1, kH264);
  EXPECT_TRUE(parts_.audio_on->load());
  {
    std::lock_guard lock(parts_.status->mutex);
    EXPECT_EQ(parts_.status->peer, (nlohmann::json{{"fps", 25}}));
  }
  EXPECT_EQ(events(), (std::vector<std::string>{R"({"t":"config","fps":30,  "codec":"h264"})",
                                                R"({"t":"audio","on":true})", "[1,2]"}));

  send_json(R"({"t":"stats"})");
  send_json(R"({"t":"audio","on":"yes"})");
  video_acked(0x01, 2, kH264);
  EXPECT_FALSE(parts_.audio_on->load());
  std::lock_guard lock(parts_.status->mutex);
  EXPECT_TRUE(parts_.status->peer.is_null());
}

TEST_F(ReceiveLoop, AudioPacketsAreCountedWithOrWithoutASpeaker) {
  Bytes packet(vq::desktop::audio_header_len + 1, 0);
  packet[0] = 'A';
  send(vq::msg::kFrameAudio, packet);
  send(vq::msg::kFrameAudio, Bytes(packet.begin(), packet.end() - 1));  // too short
  Bytes not_audio = packet;
  not_audio[0] = 'B';
  send(vq::msg::kFrameAudio, not_audio);
  send(vq::msg::kFrameAudio, packet);
  video_acked(0x01, 1, kH264);
  std::lock_guard lock(parts_.status->mutex);
  EXPECT_EQ(parts_.status->audio_packets, 2u);
  // Without a sound server the speaker fails once and the view goes on.
  if (parts_.status->audio_error) {
    EXPECT_FALSE(parts_.status->audio_error->empty());
  }
}

TEST_F(ReceiveLoop, RunningRecorderGetsWholeEncodedFramesButNoJpeg) {
  const std::string path = ::testing::TempDir() + "viewer_loop_rec.mp4";
  LastRecording last;
  ASSERT_EQ(viewer_record(*parts_.recorder, last, out_, false, path.c_str()), 0);
  const Bytes key{0,    0,    0,    1,    0x67, 0x42, 0x00, 0x1F, 0xAA, 0,    0,    0,   1,
                  0x68, 0xCE, 0x38, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84, 0x00};
  // A JPEG picture that would make an H.264 sample if it reached the recorder.
  const Bytes jpeg_like_h264{0xFF, 0xD8, 0xFF, 0, 0, 1, 0x41, 0x9A, 0x02};
  send(vq::msg::kFrameVideo, video(0x01, 1, key));
  send(vq::msg::kFrameVideo, video(0x00, 2, jpeg_like_h264));
  send(vq::msg::kFrameVideo, video(0x00, 3, kH264));
  // The recorder asks for key frames of its own in between.
  std::vector<std::string> acks;
  while (acks.size() < 3) {
    const std::string r = next_record();
    if (r == "<end>") break;
    if (r != R"({"t":"key"})") acks.push_back(r);
  }
  EXPECT_EQ(acks, (std::vector<std::string>{R"({"t":"ack","n":1})", R"({"t":"ack","n":2})",
                                            R"({"t":"ack","n":3})"}));
  stop_recording(*parts_.recorder, last);
  ASSERT_TRUE(last.status);
  EXPECT_EQ(last.status->frames, 2u) << recording_status_json(*last.status).dump();
  EXPECT_FALSE(last.status->error) << *last.status->error;
  for (const std::string& file : last.status->files) std::remove(file.c_str());
}

TEST_F(ReceiveLoop, EndOfStreamEndsTheViewAndClosesTheDecodeQueue) {
  video_acked(0x01, 1, kH264);
  auto dropped = asio::co_spawn(ex_, drop_stream(pair_.server), asio::use_future);
  wait_done(dropped);
  EXPECT_EQ(end_text(), "对方把画面关了");
  {
    std::lock_guard lock(parts_.status->mutex);
    EXPECT_FALSE(parts_.status->lost) << "the session closed the stream itself";
  }
  std::size_t skipped = 0;
  EXPECT_TRUE(next_picture(decode_rx_, skipped));
  EXPECT_FALSE(next_picture(decode_rx_, skipped));
}

TEST_F(ReceiveLoop, AnEndAfterASilenceIsTheConnectionsLoss) {
  video_acked(0x01, 1, kH264);
  {
    std::lock_guard lock(parts_.status->mutex);
    ASSERT_TRUE(parts_.status->heard.has_value());
    parts_.status->heard = std::chrono::steady_clock::now() - kSilentEnd - 1s;
  }
  auto dropped = asio::co_spawn(ex_, drop_stream(pair_.server), asio::use_future);
  wait_done(dropped);
  EXPECT_EQ(end_text(), "连接断了：6 秒没收到对方的任何数据");
  std::lock_guard lock(parts_.status->mutex);
  EXPECT_TRUE(parts_.status->lost);
}

TEST_F(ReceiveLoop, AStreamCutInsideAFrameIsALossAndACleanEndIsNot) {
  video_acked(0x01, 1, kH264);
  {
    std::lock_guard lock(parts_.status->mutex);
    EXPECT_FALSE(parts_.status->lost) << "nothing ended yet";
  }
  // A record's header and part of its body, then the end.
  auto cut = asio::co_spawn(
      ex_,
      [this]() -> asio::awaitable<void> {
        const std::uint8_t half[] = {vq::msg::kFrameControl, 0, 0, 0, 10, '{', '"'};
        co_await asio::async_write(pair_.server, asio::buffer(half), asio::use_awaitable);
        pair_.server = CtlStream();
      },
      asio::use_future);
  wait_done(cut);
  EXPECT_NE(end_text(), "对方把画面关了");
  std::lock_guard lock(parts_.status->mutex);
  EXPECT_TRUE(parts_.status->lost);
}

TEST_F(ReceiveLoop, GoneDecoderEndsTheView) {
  { DecodeQueue::Receiver gone = std::move(decode_rx_); }
  send(vq::msg::kFrameVideo, video(0x01, 1, kH264));
  EXPECT_EQ(end_text(), "解码线程停了");
}

// ---- the session through a daemon of this process ---------------------------------------------

TEST(CodecOffer, FollowsThePreferenceAndTheEnvironment) {
  struct Case {
    const char* preference;
    std::vector<std::string> with_av1;
  };
  const std::vector<Case> cases = {
      {"jpeg", {"jpeg"}}, {"h264", {}},  {"auto", {"av1"}},
      {"av1", {"av1"}},   {"", {"av1"}}, {"vp9", {"av1"}},
  };
  unsetenv("TOLVA_VIEWER_NO_AV1");
  for (const Case& c : cases) EXPECT_EQ(codec_offer(c.preference), c.with_av1) << c.preference;
  setenv("TOLVA_VIEWER_NO_AV1", "", 1);
  for (const Case& c : cases) {
    const std::vector<std::string> want =
        c.with_av1 == std::vector<std::string>{"av1"} ? std::vector<std::string>{} : c.with_av1;
    EXPECT_EQ(codec_offer(c.preference), want) << c.preference;
  }
  unsetenv("TOLVA_VIEWER_NO_AV1");

  SessionArgs args;
  args.peer = "127.0.0.1:4000";
  args.display = "@1";
  args.view_only = true;
  args.codec = "jpeg";
  EXPECT_EQ(*vq::rec::to_json(viewer_open_request(args)),
            R"({"op":"open","peer":"127.0.0.1:4000","req":{"svc":"desktop","display":"@1",)"
            R"("view_only":true,"fps":0,"max_width":0,"codecs":["jpeg"]}})");
  args.codec = "h264";
  args.display = "";
  args.view_only = false;
  EXPECT_EQ(*vq::rec::to_json(viewer_open_request(args)),
            R"({"op":"open","peer":"127.0.0.1:4000","req":{"svc":"desktop","display":"",)"
            R"("view_only":false,"fps":0,"max_width":0}})");
}

std::string framed(std::string_view body) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(body.size() >> (8 * i)));
  return out + std::string(body);
}

// One connection of the fake daemon: the request, the scripted bytes, then every control
// record the viewer writes until its end of the stream.
struct Served {
  nlohmann::json request;
  std::vector<std::string> records;
};

asio::awaitable<Served> serve_one(InProcessQueue& queue, std::string reply, bool drain,
                                  std::shared_ptr<std::atomic<int>> seen) {
  Served served;
  std::optional<CtlStream> s = co_await next_in_process(queue);
  if (!s) co_return served;
  auto req = co_await vq::msg::read_msg_max<nlohmann::json>(*s, 1 << 20);
  if (req && *req) served.request = **req;
  co_await asio::async_write(*s, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  if (!drain) co_return served;
  for (;;) {
    std::optional<std::string> r = co_await peer_record(*s);
    if (!r) break;
    served.records.push_back(std::move(*r));
    ++*seen;
  }
  co_return served;
}

class FakeDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = register_in_process_listener(io_.get_executor());
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    close_in_process_listener(*queue_);
    work_.reset();
    runner_.join();
  }
  std::future<Served> serve(std::string reply, bool drain = true) {
    return asio::co_spawn(io_, serve_one(*queue_, std::move(reply), drain, seen_),
                          asio::use_future);
  }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::shared_ptr<InProcessQueue> queue_;
  std::shared_ptr<std::atomic<int>> seen_ = std::make_shared<std::atomic<int>>(0);
  std::thread runner_;
};

nlohmann::json stats_json(std::int64_t handle) {
  std::vector<char> buf(8192);
  const std::int32_t n = tolva_viewer_stats(handle, buf.data(), static_cast<int>(buf.size()));
  if (n <= 0) return nullptr;
  return nlohmann::json::parse(std::string(buf.data(), static_cast<std::size_t>(n)));
}

bool reaches_state(std::int64_t handle, const std::string& state) {
  return wait_until([&] { return stats_json(handle)["state"] == state; });
}

TEST_F(FakeDaemon, RefusalsLeaveTheViewClosedWithTheirTexts) {
  struct Case {
    std::string reply;
    nlohmann::json error;
    nlohmann::json auth;
  };
  const std::vector<Case> cases = {
      {framed(R"({"ok":false,"why":null,"auth":"password"})"), "对方没让看", "password"},
      {framed(R"({"ok":false,"why":"不给看","auth":5})"), "不给看", nullptr},
      {framed(R"({"ok":false,"auth":true})"), "对方没让看", nullptr},
      {framed(R"({"ok":"true","why":"文字的 true"})"), "文字的 true", nullptr},
      {framed(R"({"ok":"true"})"), "对方没让看", nullptr},
      {framed(R"("ok")"), "对方没让看", nullptr},
      {"", "tolva 没回", nullptr},
      {std::string("\x00\x01\x11\x70", 4), "消息太大：70000 字节", nullptr},
  };
  for (const Case& c : cases) {
    auto served = serve(c.reply, false);
    const std::int64_t h =
        tolva_viewer_open3("/nonexistent/fake", "peer-7", "", 0, 0, "jpeg", nullptr, 0);
    ASSERT_GE(h, 1);
    EXPECT_TRUE(reaches_state(h, "closed")) << c.reply;
    const nlohmann::json st = stats_json(h);
    EXPECT_EQ(st["error"], c.error) << c.reply;
    EXPECT_EQ(st["auth"], c.auth) << c.reply;
    auto got = wait_future(served);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->request["peer"], "peer-7");
    EXPECT_EQ(got->request["req"]["codecs"], nlohmann::json::array({"jpeg"}));
    const std::uint8_t input[] = {'{', '}'};
    EXPECT_EQ(tolva_viewer_input(h, input, 2), -1);  // the view has ended
    tolva_viewer_close(h);
  }
}

TEST_F(FakeDaemon, AcceptedViewWritesEarlierInputBeforeTheAudioRequestAndStopsOnClose) {
  // The daemon is not serving yet: the view is still connecting when the input arrives.
  const std::int64_t h =
      tolva_viewer_open3("/nonexistent/fake", "peer-8", "@2", 1, 1, "h264", nullptr, 0);
  ASSERT_GE(h, 1);
  const std::string input = R"({"t":"key_text","text":"hi"})";
  ASSERT_EQ(tolva_viewer_input(h, reinterpret_cast<const std::uint8_t*>(input.data()),
                               static_cast<std::int64_t>(input.size())),
            0);
  EXPECT_EQ(stats_json(h)["state"], "connecting");
  auto served = serve(framed(R"({"ok":true,"why":"0"})"));
  EXPECT_TRUE(reaches_state(h, "open"));
  ASSERT_TRUE(wait_until([&] { return seen_->load() >= 2; }));
  // Closing cancels the session: the daemon sees the stream end.
  tolva_viewer_close(h);
  auto got = wait_future(served);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->request["req"], (nlohmann::json{{"svc", "desktop"},
                                                 {"display", "@2"},
                                                 {"view_only", true},
                                                 {"fps", 0},
                                                 {"max_width", 0}}));
  ASSERT_GE(got->records.size(), 2u);
  EXPECT_EQ(got->records[0], input);
  EXPECT_EQ(got->records[1], R"({"t":"audio","on":true})");
}

TEST(ViewerSession, NoDaemonClosesWithTheConnectionError) {
  const std::int64_t h =
      tolva_viewer_open3("/nonexistent/nodaemon", "p", "", 0, 0, nullptr, nullptr, 0);
  ASSERT_GE(h, 1);
  EXPECT_TRUE(reaches_state(h, "closed"));
  const std::string error = stats_json(h)["error"];
  EXPECT_TRUE(
      error.starts_with("连不上本机的 tolva（/nonexistent/nodaemon/tolva.sock）：后台没起来？"))
      << error;
  tolva_viewer_close(h);
}

}  // namespace
}  // namespace tolva::ffi
