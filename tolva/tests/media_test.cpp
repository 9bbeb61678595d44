// Audio sessions: the frame reader in front of a speaker, the local sources with their settings
// and their dropping when the session is slow, and both sides of a session over loopback QUIC with
// scripted devices.
#include "tolva/media/media.hpp"

#include <atomic>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tolva/auth/auth_admit.hpp"
#include "tolva/tests/loopback_pair.hpp"
#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"
#include "vq-net/msg_reply.hpp"
#include "vq-net/tests/log_capture.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using tolva::test::must;
using vq::Result;
using Frame = vq::msg::TaggedFrame;

// The bytes are the characters alone, with no terminating zero, so "xx" gives a payload of exactly
// two bytes, which the byte counts further down rely on.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// A real audio packet: header and a tiny Opus payload.
std::vector<std::uint8_t> audio_packet(std::uint32_t seq) {
  vq::desktop::AudioPacket p;
  p.data = {0xf8, 0xff, 0xfe};  // an Opus frame of silence
  p.seq = seq;
  // One packet covers 960 samples. The tests below divide by the same number: a tone of 96000
  // frames makes 100 packets and one of 9600 makes ten.
  p.samples = 960;
  p.channels = 1;
  return vq::desktop::encode_audio_packet(p);
}

// Hands out the scripted frames, then the end of the stream; counts the reads.
struct ScriptedRead {
  // Both members are shared pointers because reader() copies them into the function it returns.
  // The test can go on looking at the queue and the count after it has handed the reader away.
  std::shared_ptr<std::deque<Frame>> frames = std::make_shared<std::deque<Frame>>();
  std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);
  // Copied by value when reader() is called, so it has to be set before that. Changing it later
  // has no effect on a reader already handed out.
  bool endless = false;  // audio frames for ever instead of the end

  // The coroutine reaches its captures through the returned function object, so whoever awaits a
  // read must keep that object alive until the read completes.
  tolva::TaggedRead reader() const {
    return [f = frames, n = reads,
            endless = endless]() -> asio::awaitable<Result<std::optional<Frame>>> {
      // Counted before the outcome is known, so the read that reports the end of the stream counts
      // as well.
      ++*n;
      // The sequence number is the read count, so it starts at 1. This branch never waits, which
      // means only the consumer can slow the reads down.
      if (endless) co_return std::optional<Frame>(Frame{0x12, audio_packet(n->load())});
      if (f->empty()) co_return std::optional<Frame>();
      Frame next = std::move(f->front());
      f->pop_front();
      co_return std::optional<Frame>(std::move(next));
    };
  }
};

// Expects the task to have been joined or run to its end: an unfinished task gives false, as does
// one with a failure, and value() is looked at only after both checks. An error result also puts
// its text into the test output.
bool task_ok(const vq::aio::Task<Result<void>>& t) {
  if (!t.finished() || t.failure()) return false;
  const Result<void>& r = t.value();
  if (!r) ADD_FAILURE() << r.error().text();
  return r.has_value();
}

// An io_context that ran out of work stays stopped, and a further run would return at once without
// restart(). The duration is an upper limit: the call comes back earlier when no work is left.
void run_for(asio::io_context& io, std::chrono::milliseconds d) {
  io.restart();
  io.run_for(d);
}

TEST(SpawnPlayer, QueuesAudioFramesInOrderAndClosesAtTheEnd) {
  asio::io_context io;
  ScriptedRead script;
  const auto a = audio_packet(1);
  const auto b = audio_packet(2);
  *script.frames = {Frame{0x11, bytes_of("{\"t\":\"x\"}")}, Frame{0x12, a}, Frame{0x10, {1, 2}},
                    Frame{0x12, b}, Frame{0x12, {}}};
  // Of the five scripted frames only the three of kind 0x12 may come out. The 0x11 and 0x10 frames
  // have to be skipped without ending the player or disturbing the order.
  tolva::AudioPacketReceiver rx = tolva::spawn_player(io.get_executor(), script.reader());
  run_for(io, std::chrono::milliseconds(50));
  std::vector<std::vector<std::uint8_t>> got;
  for (;;) {
    auto t = rx.try_receive();
    // No item can mean an empty queue or a closed one. Checking closed here proves that the end of
    // the stream closed the queue and that the test did not simply look too early.
    if (!t.item) {
      EXPECT_TRUE(t.closed);
      break;
    }
    got.push_back(*t.item);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], a);
  EXPECT_EQ(got[1], b);
  EXPECT_TRUE(got[2].empty());  // an empty audio frame is still passed on
}

TEST(SpawnPlayer, StopsReadingWhileItsQueueIsFullAndEndsWhenTheReceiverGoes) {
  asio::io_context io;
  ScriptedRead script;
  script.endless = true;
  // Held in an optional so that the test can destroy the receiver midway with reset() while the
  // reader is still waiting on its queue.
  std::optional<tolva::AudioPacketReceiver> rx(
      tolva::spawn_player(io.get_executor(), script.reader()));
  run_for(io, std::chrono::milliseconds(100));
  // 64 queued and one more read that waits for room.
  EXPECT_EQ(script.reads->load(), 65);
  // Taking one packet frees one slot. The waiting packet moves into it and the player reads
  // exactly once more, so the count goes from 65 to 66.
  ASSERT_TRUE(rx->try_receive().item);
  run_for(io, std::chrono::milliseconds(50));
  EXPECT_EQ(script.reads->load(), 66);
  rx.reset();
  run_for(io, std::chrono::milliseconds(50));
  // The count after the receiver has gone is taken as it is. What matters is that it no longer
  // grows, although the endless script would always have another frame.
  const int at_close = script.reads->load();
  run_for(io, std::chrono::milliseconds(50));
  EXPECT_EQ(script.reads->load(), at_close);
  EXPECT_EQ(io.run_for(std::chrono::milliseconds(10)), 0u);  // the reader has ended
}

// A device capture that remembers what it was asked for; its source plays a tone of `frames`
// frames as fast as it is read.
struct RecordingDevices {
  std::shared_ptr<std::vector<std::tuple<std::uint32_t, std::uint8_t, bool>>> asked =
      std::make_shared<std::vector<std::tuple<std::uint32_t, std::uint8_t, bool>>>();
  // Copied into the capture function when devices() is called, so a test that wants a shorter tone
  // sets it first.
  std::size_t frames = 96000;

  tolva::AudioDevices devices() const {
    tolva::AudioDevices d;
    d.start_capture = [asked = asked, frames = frames](std::uint32_t kbps, std::uint8_t channels,
                                                       bool mic) {
      // Recorded before the capture is started, in the order kbps, channels, mic. An empty list
      // therefore proves that no capture was even asked for.
      asked->emplace_back(kbps, channels, mic);
      // Only the source at the far end is fake. The packets still come out of start_audio_capture,
      // so tests can parse them and check channels and sequence numbers.
      return vq::audio::start_audio_capture(
          kbps, channels, mic,
          [frames](vq::audio::Source, std::uint8_t ch,
                   std::uint32_t) -> Result<std::unique_ptr<vq::audio::AudioSource>> {
            return vq::audio::make_fake_source({.channels = ch, .frames = frames});
          });
    };
    d.start_playback = [] {
      return vq::audio::start_playback([](vq::audio::PullSamples pull, std::uint32_t) {
        return Result<std::unique_ptr<vq::audio::AudioSink>>(
            vq::audio::make_fake_sink(std::move(pull)));
      });
    };
    return d;
  }
};

TEST(OpenAudioSource, PicksTheDeviceAndItsSettingsByName) {
  asio::io_context io;
  struct Case {
    std::string source;
    // The expected kbps, channels and mic flag, or nothing where the name is refused and no device
    // may be started.
    std::optional<std::tuple<std::uint32_t, std::uint8_t, bool>> asked;
    std::string error;
  };
  // An empty name means the microphone, at 32 and one channel, while the system sound gets 64 and
  // two channels. Names are matched exactly, so "MIC" is refused and the error repeats it as it
  // was written.
  const std::vector<Case> cases = {
      {"", std::tuple<std::uint32_t, std::uint8_t, bool>{32, 1, true}, ""},
      {"mic", std::tuple<std::uint32_t, std::uint8_t, bool>{32, 1, true}, ""},
      {"system", std::tuple<std::uint32_t, std::uint8_t, bool>{64, 2, false}, ""},
      {"MIC", std::nullopt, "不认得声音来源 MIC（mic / system）"},
      {"speaker", std::nullopt, "不认得声音来源 speaker（mic / system）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // A new recorder for each case, so that the expected size of one counts this case's capture
    // alone.
    RecordingDevices rec;
    auto tables = std::make_shared<tolva::AppSources>();  // no "camera" source published
    auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(tolva::kAudioSourceQueue);
    Result<tolva::AudioSourceHandle> handle = tolva::open_audio_source(
        c.source, std::move(tx), tolva::AudioSourceHost{io.get_executor(), tables, rec.devices()});
    if (!c.error.empty()) {
      ASSERT_FALSE(handle);
      EXPECT_EQ(handle.error().text(), c.error);
      EXPECT_TRUE(rec.asked->empty());
      EXPECT_TRUE(rx.try_receive().closed);  // the sender went with the failure
      continue;
    }
    ASSERT_TRUE(handle) << handle.error().text();
    ASSERT_EQ(rec.asked->size(), 1u);
    EXPECT_EQ(rec.asked->front(), *c.asked);
    // With no "camera" source in the tables the microphone falls back to the device, and the
    // handle must say so.
    EXPECT_FALSE(handle->app_mic());
  }
}

TEST(OpenAudioSource, ADeviceCaptureDropsTheNewestPacketsWhileTheSessionIsSlow) {
  asio::io_context io;
  RecordingDevices rec;  // 100 packets of 20 ms, read without pause
  // Nothing is taken from rx until the capture has ended, which plays the part of the slow
  // session. The queue fills up, and the rest of the 100 packets finds no room.
  auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(tolva::kAudioSourceQueue);
  Result<tolva::AudioSourceHandle> handle = tolva::open_audio_source(
      "system", std::move(tx), tolva::AudioSourceHost{io.get_executor(), nullptr, rec.devices()});
  ASSERT_TRUE(handle) << handle.error().text();
  // The capture ends after its tone; the forwarder then ends and closes the channel.
  for (int i = 0; i < 15; ++i) run_for(io, std::chrono::milliseconds(100));
  std::vector<std::uint32_t> seqs;
  for (;;) {
    auto t = rx.try_receive();
    if (!t.item) {
      EXPECT_TRUE(t.closed);
      break;
    }
    auto view = vq::desktop::parse_audio_packet(*t.item);
    ASSERT_TRUE(view);
    // The "system" source is captured with two channels, and that has to show in the encoded
    // packets as well as in the request to the device.
    EXPECT_EQ(view->channels, 2);
    seqs.push_back(view->seq);
  }
  ASSERT_EQ(seqs.size(), tolva::kAudioSourceQueue);
  // The first packets stayed, without a gap: the newest gave way.
  EXPECT_LE(seqs.front(), 1u);
  // Starting at 0, the numbers must run 0, 1, 2 and so on. Had older packets been pushed out to
  // make room, the first number would be higher; had packets been lost in between, there would be
  // a jump.
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[0] + i);
}

TEST(OpenAudioSource, TheMicrophoneOfTheAppsCameraSourceComesFirst) {
  asio::io_context io;
  auto tables = std::make_shared<tolva::AppSources>();
  auto camera = std::make_shared<tolva::AppSource>();
  // One entry for each call of the app's microphone function: true when it was given a sender,
  // false when the sender was taken away.
  auto mic_calls = std::make_shared<std::vector<bool>>();
  // Keeps the sender the app was given, so that the test can send packets in the camera's place.
  // It becomes empty again when the function is called without one.
  auto camera_mic = std::make_shared<std::optional<tolva::AudioPacketSender>>();
  camera->mic = [mic_calls, camera_mic](std::optional<tolva::AudioPacketSender> to) {
    mic_calls->push_back(to.has_value());
    *camera_mic = std::move(to);
  };
  // Being published under the name "camera" is what makes open_audio_source prefer this microphone
  // to the device.
  tolva::publish_app_source(*tables, "camera", camera);
  RecordingDevices rec;
  auto [tx, rx] = vq::aio::make_channel<std::vector<std::uint8_t>>(tolva::kAudioSourceQueue);
  Result<tolva::AudioSourceHandle> handle = tolva::open_audio_source(
      "mic", std::move(tx), tolva::AudioSourceHost{io.get_executor(), tables, rec.devices()});
  ASSERT_TRUE(handle) << handle.error().text();
  EXPECT_TRUE(handle->app_mic());
  EXPECT_TRUE(rec.asked->empty());
  // The call was made during open_audio_source itself, as the io_context has not run yet.
  ASSERT_EQ(*mic_calls, std::vector<bool>{true});
  // The camera's packets reach the session through the app's forwarder.
  ASSERT_EQ((*camera_mic)->try_send(audio_packet(7)), vq::aio::Sent::placed);
  // The packet does not go straight into rx. The forwarder needs the io_context to run before it
  // can pass it on.
  run_for(io, std::chrono::milliseconds(50));
  auto t = rx.try_receive();
  ASSERT_TRUE(t.item);
  EXPECT_EQ(*t.item, audio_packet(7));
  // The app is told to stop before release() returns, since the next check runs nothing in
  // between. That call also drops the sender kept in camera_mic.
  handle->release();
  EXPECT_EQ(*mic_calls, (std::vector<bool>{true, false}));
  // The forwarder has to run once more to notice that its sender is gone. Only then does the
  // session's channel close.
  run_for(io, std::chrono::milliseconds(50));
  EXPECT_TRUE(rx.try_receive().closed);
}

TEST(RequestWhat, NamesTheSystemSoundApart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "audio:listen"}, {"mic", "audio:listen"}, {"system", "audio:listen:system"}};
  for (const auto& [source, what] : cases) {
    EXPECT_EQ(tolva::request_what(vq::msg::Req{vq::msg::req::Audio{"listen", source}}), what)
        << source;
  }
  // For "play" the source is left out of the name, even when it says "system".
  EXPECT_EQ(tolva::request_what(vq::msg::Req{vq::msg::req::Audio{"play", "system"}}), "audio:play");
}

// ---- sessions -------------------------------------------------------------------------------

asio::awaitable<std::optional<json>> next_record(tolva::CtlStream& control) {
  Result<std::optional<std::string>> body = co_await vq::msg::read_msg_body(control, 65536);
  // A read error and an orderly end both become nullopt, so callers can loop until nothing comes.
  // A test that must tell the two apart cannot use this helper.
  if (!body || !*body) co_return std::nullopt;
  co_return json::parse(**body);
}

// Drives audio_client against a peer the test plays on the other end of a QUIC connection.
class AudioSession : public tolva::test::LoopbackPair {
 protected:
  // Opens a stream on `conn`, sends the request and reads the reply, as open_peer_stream does.
  static tolva::AudioPeerOpener opener(vq::net::Connection conn, std::shared_ptr<int> calls) {
    return
        [conn, calls](std::string, vq::msg::Req req) -> asio::awaitable<tolva::PeerStreamResult> {
          ++*calls;
          vq::net::Stream s = must(co_await conn.open_bi());
          // A new QUIC stream becomes visible to the other side only once something is sent on it,
          // so this write is also what lets accept_request get past accept_bi.
          must(co_await vq::msg::write_msg(s, req));
          auto reply = must(co_await vq::msg::read_msg<vq::msg::Reply>(s));
          // A stream that ends without a reply counts as a refusal with an empty reason.
          if (!reply || !reply->ok) {
            co_return tolva::PeerRefusal{reply ? reply->why.value_or("") : "", std::nullopt, true};
          }
          // An accepting reply uses why as well: there it names the source, such as "mic", and is
          // passed on to audio_client.
          co_return tolva::PeerStream{std::move(s), reply->why, "B"};
        };
  }

  // The request the requester sent, after which the test answers for the host.
  static asio::awaitable<std::pair<vq::net::Stream, vq::msg::req::Audio>> accept_request(
      vq::net::Connection conn) {
    vq::net::Stream s = must(co_await conn.accept_bi());
    auto req = must(co_await vq::msg::read_msg<vq::msg::Req>(s));
    EXPECT_TRUE(req && std::holds_alternative<vq::msg::req::Audio>(*req));
    vq::msg::req::Audio audio = std::get<vq::msg::req::Audio>(*req);
    // The stream is moved into the pair. Callers use it by reference, so they have to keep the
    // pair for as long as they talk on the stream.
    co_return std::pair<vq::net::Stream, vq::msg::req::Audio>{std::move(s), std::move(audio)};
  }

  // The payload is taken by value and so lives in the coroutine until the write is done. The
  // stream is only referenced and must outlive the call.
  static asio::awaitable<void> send_frame(vq::net::Stream& s, std::uint8_t kind,
                                          std::vector<std::uint8_t> payload) {
    must(co_await vq::msg::write_tagged_frame(s, kind, payload));
  }
};

TEST_F(AudioSession, ListenPlaysWhatTheHostSendsCountsItAndEndsWithTheHost) {
  RecordingDevices rec;
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    tolva::DuplexPair control = tolva::make_duplex(ex, ex);
    auto calls = std::make_shared<int>(0);
    tolva::AudioClientDeps deps{opener(c.out, calls), {ex, nullptr, rec.devices()}};
    // The session runs as a task of its own because it waits for a reply that this coroutine sends
    // further down. Awaiting it here would never finish.
    auto session = vq::aio::Task<Result<void>>::spawn(
        ex, tolva::audio_client("B", "listen", control.server, std::move(deps)));

    auto accepted = co_await accept_request(c.in);
    vq::net::Stream& host = accepted.first;
    const vq::msg::req::Audio& req = accepted.second;
    EXPECT_EQ(req.op, "listen");
    EXPECT_EQ(req.source, "");  // the requester never asks for the system sound
    const vq::msg::Resp accept{true, std::string("mic")};
    must(co_await vq::msg::write_msg(host, accept));
    std::optional<json> first = co_await next_record(control.client);
    // The ASSERT macros of gtest use a plain return, which a coroutine does not allow, hence
    // CO_ASSERT.
    CO_ASSERT(first);
    EXPECT_EQ(*first, json({{"ok", true}}));
    // A first counter record arrives before any audio was sent, so a client can show zero at once.
    std::optional<json> at_once = co_await next_record(control.client);
    CO_ASSERT(at_once);
    EXPECT_EQ((*at_once)["packets"], 0);

    // A control record is not audio; an unplayable audio frame still counts.
    const std::vector<std::uint8_t> control_record = bytes_of("{\"t\":\"x\"}");
    const std::vector<std::uint8_t> garbage = bytes_of("xx");
    const std::vector<std::uint8_t> packet = audio_packet(1);
    co_await send_frame(host, 0x11, control_record);
    co_await send_frame(host, 0x12, garbage);
    co_await send_frame(host, 0x12, packet);
    // The two bytes of "xx" plus one encoded packet. The control record adds nothing to either
    // counter.
    const std::uint64_t expect_bytes = 2 + audio_packet(1).size();
    json last = json::object();
    // How many counter records come in between depends on timing, for instance one at 1 packet or
    // none, so the test reads on until both frames are counted.
    while (last.value("packets", 0) < 2) {
      std::optional<json> r = co_await next_record(control.client);
      CO_ASSERT(r);
      last = *r;
    }
    EXPECT_EQ(last, json({{"packets", 2}, {"bytes", expect_bytes}}));
    // Ends only the host's sending direction; the test can still read the requester's end from the
    // same stream.
    host.finish();
    // The requester's end follows, and then the end of the control connection.
    Result<std::optional<Frame>> end = co_await vq::msg::read_tagged_frame(host);
    EXPECT_TRUE(end && !*end);
    while (co_await next_record(control.client)) {
    }
    co_await session.join();
    EXPECT_TRUE(task_ok(session));
    EXPECT_EQ(*calls, 1);
  });
}

TEST_F(AudioSession, ClosingTheControlConnectionHangsUp) {
  RecordingDevices rec;
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    tolva::DuplexPair control = tolva::make_duplex(ex, ex);
    tolva::AudioClientDeps deps{opener(c.out, std::make_shared<int>(0)),
                                {ex, nullptr, rec.devices()}};
    auto session = vq::aio::Task<Result<void>>::spawn(
        ex, tolva::audio_client("B", "listen", control.server, std::move(deps)));
    auto accepted = co_await accept_request(c.in);
    vq::net::Stream& host = accepted.first;
    const vq::msg::Resp accept{true, std::string("mic")};
    must(co_await vq::msg::write_msg(host, accept));
    // Taking the ok record and the first counter record makes sure the session is under way before
    // the client hangs up.
    CO_ASSERT(co_await next_record(control.client));
    CO_ASSERT(co_await next_record(control.client));
    control.client.shutdown_send();
    // The host sees the requester's side end while it still sends.
    Result<std::optional<Frame>> end = co_await vq::msg::read_tagged_frame(host);
    EXPECT_TRUE(end && !*end);
    co_await session.join();
    // Hanging up is a normal way to end a session, so the task has to succeed.
    EXPECT_TRUE(task_ok(session));
  });
}

// The daemon's end of a control connection whose client hangs up on cue: from then on a write
// fails as on a socket whose client has gone, and the read side sees the end only after that,
// one of the two orders in which a busy daemon notices a client closing its socket.
class HangingUpEnd final : public tolva::CtlStream::Impl {
 public:
  HangingUpEnd(tolva::CtlStream inner, std::shared_ptr<std::optional<tolva::CtlStream>> client,
               std::shared_ptr<std::atomic<bool>> hung_up)
      : inner_(std::move(inner)), client_(std::move(client)), hung_up_(std::move(hung_up)) {}

  tolva::CtlStream::executor_type executor() const override { return inner_.get_executor(); }
  void read(asio::mutable_buffer b, tolva::CtlStream::IoHandler h) override {
    inner_.async_read_some(b, std::move(h));
  }
  void write(asio::const_buffer b, tolva::CtlStream::IoHandler h) override {
    // Looked at on each write, so the switch takes effect with the first write after the test sets
    // the flag. Reads are passed through all the time.
    if (!hung_up_->load()) {
      inner_.async_write_some(b, std::move(h));
      return;
    }
    // The client's end is destroyed only inside the failing write. Doing it when the flag is set
    // would let the read side see the end first, which is the other order.
    client_->reset();  // now the read side ends too
    // The handler is posted because an asynchronous operation must not call its handler from
    // within the call that starts it.
    asio::post(inner_.get_executor(), [h = std::move(h)]() mutable {
      std::move(h)(asio::error::broken_pipe, std::size_t{0});
    });
  }
  void shutdown_send() override { inner_.shutdown_send(); }
  void reset() override { inner_.reset(0); }

 private:
  tolva::CtlStream inner_;
  // Shared with the test, which reads its records through it. After the first failing write it is
  // empty, and the test may no longer use it.
  std::shared_ptr<std::optional<tolva::CtlStream>> client_;
  std::shared_ptr<std::atomic<bool>> hung_up_;
};

TEST_F(AudioSession, AHangUpNoticedByACounterRecordIsStillAHangUp) {
  RecordingDevices rec;
  vq::test::LogCapture logs;
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    tolva::DuplexPair duplex = tolva::make_duplex(ex, ex);
    auto client = std::make_shared<std::optional<tolva::CtlStream>>(std::move(duplex.client));
    auto hung_up = std::make_shared<std::atomic<bool>>(false);
    tolva::CtlStream server(
        std::make_unique<HangingUpEnd>(std::move(duplex.server), client, hung_up));
    tolva::AudioClientDeps deps{opener(c.out, std::make_shared<int>(0)),
                                {ex, nullptr, rec.devices()}};
    auto session = vq::aio::Task<Result<void>>::spawn(
        ex, tolva::audio_client("B", "listen", server, std::move(deps)));
    auto accepted = co_await accept_request(c.in);
    const vq::msg::Resp accept{true, std::string("mic")};
    must(co_await vq::msg::write_msg(accepted.first, accept));
    CO_ASSERT(co_await next_record(**client));
    CO_ASSERT(co_await next_record(**client));
    // The test sends no audio and leaves the client alone from here on, so it is the session's own
    // counter record that runs into the broken pipe.
    hung_up->store(true);  // the next counter record finds the client gone
    co_await session.join();
    EXPECT_TRUE(task_ok(session));
  });
  // The log must hold the ordinary closing line, for peer B with 0 packets, although the session
  // learned of the hang-up from a failed write.
  const std::string text = logs.text();
  EXPECT_NE(text.find("听对方的麦克风结束：B（0 包）\n"), std::string::npos) << text;
}

TEST_F(AudioSession, TalkPlaysTheMicrophoneOnTheHostsSpeaker) {
  RecordingDevices rec;
  rec.frames = 48000;  // one second of tone, then the microphone stops
  auto pulls = std::make_shared<std::vector<vq::audio::PullSamples>>();
  // A copy in which only the playback is replaced. Its capture still writes to the same list, so a
  // microphone opened on the host would show up there too.
  tolva::AudioDevices host_devices = rec.devices();
  host_devices.start_playback = [pulls] {
    return vq::audio::start_playback([pulls](vq::audio::PullSamples pull, std::uint32_t) {
      // The pull function is copied before it is moved into the sink, so that the test can draw
      // samples itself later.
      pulls->push_back(pull);
      return Result<std::unique_ptr<vq::audio::AudioSink>>(
          vq::audio::make_fake_sink(std::move(pull)));
    });
  };
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    Conns c = co_await connect();
    tolva::DuplexPair control = tolva::make_duplex(ex, ex);
    tolva::AudioClientDeps deps{opener(c.out, std::make_shared<int>(0)),
                                {ex, nullptr, rec.devices()}};
    auto session = vq::aio::Task<Result<void>>::spawn(
        ex, tolva::audio_client("B", "talk", control.server, std::move(deps)));
    auto accepted = co_await accept_request(c.in);
    vq::net::Stream& host = accepted.first;
    const vq::msg::req::Audio& req = accepted.second;
    // Talking on this side is playing on the other, so the mode "talk" goes out as the request
    // "play".
    EXPECT_EQ(req.op, "play");
    tolva::AudioSourceHost on_host{ex, nullptr, host_devices};
    // Can be awaited directly, as the requester runs in its own task. It returns because the
    // microphone stops after 48000 frames.
    Result<void> served =
        co_await tolva::serve_audio(std::move(host), req.op, req.source, "A", std::move(on_host));
    EXPECT_TRUE(served) << tolva::test::error_of(served);
    co_await session.join();
    std::optional<json> first = co_await next_record(control.client);
    EXPECT_EQ(first, std::optional<json>(json{{"ok", true}}));
    while (co_await next_record(control.client)) {
    }
  });
  // Both sides record into this list, so a single entry means that only the requester opened a
  // microphone.
  ASSERT_EQ(rec.asked->size(), 1u);
  EXPECT_EQ(rec.asked->front(), (std::tuple<std::uint32_t, std::uint8_t, bool>{32, 1, true}));
  // What the host's speaker queued is the tone, not silence.
  ASSERT_EQ(pulls->size(), 1u);
  // The test takes the speaker's place and draws 9600 samples from what is still queued after the
  // session has ended.
  std::vector<std::int16_t> out;
  (*pulls)[0](out, 9600);
  // Opus is lossy, so the samples cannot be compared with the tone one by one. One value other
  // than zero is enough to tell it from silence.
  EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](std::int16_t v) { return v != 0; }));
}

TEST_F(AudioSession, TheHostAnswersEachRequestOrRefusesIt) {
  struct Case {
    std::string op, source;
    // An accepting reply names the source actually used, so an empty request is answered with
    // "mic". A refusal puts its reason in the same field.
    vq::msg::Resp reply;
    bool frames;
  };
  const std::vector<Case> cases = {
      {"listen", "system", {true, std::string("system")}, true},
      {"listen", "", {true, std::string("mic")}, true},
      {"listen", "MIC", {false, std::string("不认得声音来源 MIC（mic / system）")}, false},
      {"sing", "", {false, std::string("不认得 sing（listen / play）")}, false},
  };
  run([&]() -> asio::awaitable<void> {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    for (const Case& k : cases) {
      SCOPED_TRACE(k.op + "/" + k.source);
      RecordingDevices rec;
      rec.frames = 9600;  // ten packets
      Conns c = co_await connect();
      vq::net::Stream requester = must(co_await c.out.open_bi());
      const vq::msg::Req asked{vq::msg::req::Audio{k.op, k.source}};
      must(co_await vq::msg::write_msg(requester, asked));
      auto accepted = co_await accept_request(c.in);
      vq::net::Stream& host = accepted.first;
      const vq::msg::req::Audio& req = accepted.second;
      tolva::AudioSourceHost on_host{ex, nullptr, rec.devices()};
      // Spawned so that the test can read the reply and the frames while the host is still sending
      // them.
      auto serving = vq::aio::Task<Result<void>>::spawn(
          ex, tolva::serve_audio(std::move(host), req.op, req.source, "A", std::move(on_host)));
      auto reply = must(co_await vq::msg::read_msg<vq::msg::Resp>(requester));
      CO_ASSERT(reply);
      EXPECT_EQ(*reply, k.reply);
      int audio = 0;
      for (;;) {
        Result<std::optional<Frame>> f = co_await vq::msg::read_tagged_frame(requester);
        if (!f || !*f) break;
        if ((*f)->kind == 0x12) ++audio;
      }
      // Only the presence of audio is checked, since a device capture may drop packets when the
      // session is slow. After a refusal there must be none at all.
      EXPECT_EQ(audio > 0, k.frames);
      requester.finish();
      co_await serving.join();
      // This holds for the refused requests too: once the refusal has been sent, serve_audio
      // counts its work as done and returns no error.
      EXPECT_TRUE(task_ok(serving));
    }
  });
}

TEST(AudioClient, RefusesAModeItDoesNotKnowBeforeOpeningAnything) {
  struct Case {
    std::string mode;
    // Nothing here means the mode itself is unknown and the peer must not be contacted; otherwise
    // it is the refusal the peer gives.
    std::optional<tolva::PeerRefusal> peer;
    json answer;
  };
  const std::vector<Case> cases = {
      {"Listen", std::nullopt, {{"ok", false}, {"why", "不认得 Listen（listen / talk）"}}},
      {"", std::nullopt, {{"ok", false}, {"why", "不认得 （listen / talk）"}}},
      {"listen",
       tolva::PeerRefusal{"乙机 要密码", std::string("password"), true},
       {{"ok", false}, {"why", "乙机 要密码"}, {"auth", "password"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    asio::io_context io;
    RecordingDevices rec;
    int opened = 0;
    int played = 0;
    tolva::AudioDevices devices = rec.devices();
    // The old function is copied into inner before the new one is assigned, so inner() calls the
    // original and not this wrapper.
    devices.start_playback = [&played, inner = devices.start_playback] {
      ++played;
      return inner();
    };
    tolva::AudioClientDeps deps;
    deps.open = [&opened, &k](std::string,
                              vq::msg::Req) -> asio::awaitable<tolva::PeerStreamResult> {
      ++opened;
      // Reached only for the case that has a refusal. For an unknown mode the opener must not be
      // called, as the check of opened confirms.
      co_return *k.peer;
    };
    deps.host = {io.get_executor(), nullptr, devices};
    tolva::DuplexPair control = tolva::make_duplex(io.get_executor(), io.get_executor());
    std::optional<json> answer;
    bool ended = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // The refusal reaches the client as a record on the control connection, so audio_client
          // itself still returns success.
          EXPECT_TRUE(co_await tolva::audio_client("B", k.mode, control.server, std::move(deps)));
          answer = co_await next_record(control.client);
          ended = true;
        },
        asio::detached);
    // Returns as soon as no work is left; the five seconds only limit a session that hangs, which
    // ended would then show.
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, k.answer);
    EXPECT_EQ(opened, k.peer ? 1 : 0);
    // The speaker is started once even though the peer refuses, while an unknown mode leaves it
    // untouched.
    EXPECT_EQ(played, k.peer ? 1 : 0);
    EXPECT_TRUE(rec.asked->empty());
  }
}

}  // namespace
