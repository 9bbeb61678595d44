// App desktop sessions over an in-memory socket pair against a fake source: the reply, records,
// acknowledgements, the frame messages, audio hand-over, input and the ends of a session.
#include "tolva/desktop/app_desktop.hpp"

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vq-desktop/wire.hpp"
#include "vq-net/msg.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Socket = asio::local::stream_protocol::socket;
using vq::Result;
using vq::msg::TaggedFrame;

#define CO_ASSERT(cond)                          \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> b) { return b; }
tolva::HubPayload shared(std::vector<std::uint8_t> b) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(b));
}

struct FakeSource {
  FakeSource() : source(std::make_shared<tolva::AppSource>()) {
    source->hub = tolva::new_hub({}, false);
    source->size = [] { return std::pair<std::uint32_t, std::uint32_t>{320, 240}; };
    source->input = [this](std::string_view r) { input.emplace_back(r); };
  }
  void with_mic() {
    source->mic = [this](std::optional<tolva::AudioPacketSender> tx) {
      mic_calls += tx ? 'S' : '0';
      mic = std::move(tx);
    };
  }
  std::shared_ptr<tolva::AppSource> source;
  std::vector<std::string> input;
  std::string mic_calls;
  std::optional<tolva::AudioPacketSender> mic;
};

// The viewer's end of the stream.
struct ViewerEnd {
  Socket& sock;

  asio::awaitable<std::string> reply() {
    auto body = co_await vq::msg::read_msg_body(sock, 65536);
    co_return body&&* body ? **body : std::string("(none)");
  }
  asio::awaitable<std::optional<TaggedFrame>> frame() {
    auto f = co_await vq::msg::read_tagged_frame(sock);
    if (!f) co_return std::nullopt;
    co_return *f;
  }
  // The next control record; video and audio frames on the way are passed over.
  asio::awaitable<json> record(std::string_view t) {
    for (;;) {
      std::optional<TaggedFrame> f = co_await frame();
      if (!f) co_return json();
      if (f->kind != vq::msg::kFrameControl) continue;
      json r = json::parse(f->payload.begin(), f->payload.end());
      if (r["t"] == t) co_return r;
    }
  }
  asio::awaitable<std::optional<TaggedFrame>> of_kind(std::uint8_t kind) {
    for (;;) {
      std::optional<TaggedFrame> f = co_await frame();
      if (!f || f->kind == kind) co_return f;
    }
  }
  asio::awaitable<void> send(std::string_view text) {
    const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size()};
    static_cast<void>(co_await vq::msg::write_tagged_frame(sock, vq::msg::kFrameControl, bytes));
  }
  // Answered in order, so every record sent before has been handled.
  asio::awaitable<void> barrier() {
    co_await send(R"({"t":"ping","c":"barrier"})");
    for (;;) {
      json r = co_await record("pong");
      if (r.is_null() || r["c"] == "barrier") co_return;
    }
  }
};

struct SessionSetup {
  bool view_only = true;
  bool room = false;
  std::string source_name = "camera";
};

// Runs one session against the viewer's script; the session's result.
Result<void> run_session(FakeSource& fake, const SessionSetup& setup,
                         std::function<asio::awaitable<void>(ViewerEnd&)> script,
                         std::shared_ptr<tolva::AppSources> tables = nullptr) {
  asio::io_context io;
  Socket host(io), viewer(io);
  asio::local::connect_pair(host, viewer);
  if (!tables) tables = std::make_shared<tolva::AppSources>();
  tolva::AppDesktopParams p;
  p.io.write = [&host](std::span<const std::uint8_t> b) { return vq::msg::write_all(host, b); };
  p.io.read_frame = [&host] { return vq::msg::read_tagged_frame(host); };
  p.from = "甲机";
  p.source_name = setup.source_name;
  p.label = "摄像头";
  p.source = fake.source;
  p.view_only = setup.view_only;
  p.room = setup.room;
  p.fps = 90;
  p.max_width = 1280;
  p.sources = tables;
  std::optional<Result<void>> result;
  bool script_done = false;
  asio::co_spawn(io, tolva::serve_app_desktop(std::move(p)),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) std::rethrow_exception(e);
                   result = std::move(r);
                   // The stream ends with the session, as the peer dispatch leaves it.
                   boost::system::error_code ec;
                   host.close(ec);
                   if (script_done) io.stop();
                 });
  ViewerEnd end{viewer};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await script(end);
        boost::system::error_code ec;
        viewer.shutdown(Socket::shutdown_send, ec);
        // Read on to the end so that the session's writes never stall.
        while (co_await end.frame()) {
        }
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        script_done = true;
        if (result) io.stop();
      });
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(result.has_value()) << "the session did not end";
  return result ? *result : Result<void>(vq::Error::msg("(hung)"));
}

TEST(AppDesktopSession, RepliesThenStatisticsAndPongs) {
  FakeSource fake;
  fake.source->extra = [] { return json{{"mode", "前"}, {"w", 1}}; };
  Result<void> r = run_session(fake, {}, [&](ViewerEnd& v) -> asio::awaitable<void> {
    EXPECT_EQ(co_await v.reply(), R"({"ok":true,"why":"摄像头"})");
    std::optional<TaggedFrame> first = co_await v.frame();
    CO_ASSERT(first && first->kind == vq::msg::kFrameControl);
    EXPECT_EQ(std::string(first->payload.begin(), first->payload.end()),
              R"({"cap":{"backend":"android-app","h":240,"mode":"前","source":"camera",)"
              R"("viewers":1,"w":1},"dropped":{"layer":0,"wait":0},"t":"stats"})");
    const std::pair<const char*, json> pings[] = {{R"({"t":"ping","c":123})", 123},
                                                  {R"({"t":"ping"})", nullptr},
                                                  {R"({"c":[1],"t":"ping"})", json::array({1})}};
    for (const auto& [ping, c] : pings) {
      co_await v.send(ping);
      json pong = co_await v.record("pong");
      EXPECT_EQ(pong["c"], c) << ping;
      EXPECT_TRUE(pong["s"].is_number_unsigned()) << ping;
      EXPECT_EQ(pong.size(), 3u);
    }
  });
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
}

TEST(AppDesktopSession, RelayBackendOnlyForRelayNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay:甲机/screen", "relay"}, {"relay", "android-app"}, {"camera", "android-app"}};
  for (const auto& [name, backend] : cases) {
    FakeSource fake;
    SessionSetup setup;
    setup.source_name = name;
    run_session(fake, setup, [&](ViewerEnd& v) -> asio::awaitable<void> {
      co_await v.reply();
      json stats = co_await v.record("stats");
      EXPECT_EQ(stats["cap"]["backend"], backend) << name;
      EXPECT_EQ(stats["cap"]["source"], name);
    });
  }
}

TEST(AppDesktopSession, OnlyNonNegativeIntegerAcksRelease) {
  FakeSource fake;
  tolva::Hub& hub = *fake.source->hub;
  auto in_flight = [&] {
    std::lock_guard lk(hub.lock);
    return hub.viewers.empty() ? 0 : hub.viewers[0].in_flight.size();
  };
  run_session(fake, {}, [&](ViewerEnd& v) -> asio::awaitable<void> {
    co_await v.reply();
    for (int i = 0; i < 3; ++i)
      tolva::broadcast_single_layer(hub, 1, 2, i == 0, false, shared({9}));
    for (int i = 0; i < 3; ++i) CO_ASSERT(co_await v.of_kind(vq::msg::kFrameVideo));
    for (const char* ack : {R"({"t":"ack","n":-1})", R"({"t":"ack","n":"5"})",
                            R"({"t":"ack","n":1.5})", R"({"t":"ack"})"}) {
      co_await v.send(ack);
    }
    co_await v.barrier();
    EXPECT_EQ(in_flight(), 3u);
    co_await v.send(R"({"t":"ack","n":2})");
    co_await v.barrier();
    EXPECT_EQ(in_flight(), 1u);
  });
}

TEST(AppDesktopSession, FrameMessagesCarryTheViewersNumbersAndTheCachedConfiguration) {
  FakeSource fake;
  tolva::Hub& hub = *fake.source->hub;
  const auto sps = bytes({0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3});
  const auto idr = bytes({0, 0, 0, 1, 0x65, 4, 5, 6});
  const auto own = bytes({0, 0, 1, 0x27, 7, 0, 0, 1, 0x25, 8});  // an SPS of its own
  const auto p_frame = bytes({0, 0, 0, 1, 0x41, 9});
  run_session(fake, {}, [&](ViewerEnd& viewer) -> asio::awaitable<void> {
    co_await viewer.reply();
    tolva::broadcast_frame(hub, 1000, 1500, true, false, 0, 2, shared(idr));  // 1: no config yet
    tolva::broadcast_frame(hub, 2000, 1000, false, false, 1, 2, shared(p_frame));  // 2
    tolva::broadcast_frame(hub, 3000, 3000, false, true, 0, 1, shared(sps));       // 3: not shown
    tolva::broadcast_frame(hub, 4000, 4100, true, false, 0, 2, shared(idr));       // 4
    tolva::broadcast_frame(hub, 5000, 5000, true, false, 0, 2, shared(own));       // 5
    struct Want {
      std::uint64_t seq;
      std::uint8_t flags;
      std::vector<std::uint8_t> payload;
      std::uint32_t encode_us;
    };
    std::vector<std::uint8_t> joined = sps;
    joined.insert(joined.end(), idr.begin(), idr.end());
    const Want want[] = {{1, 0x01 | 0x10, idr, 500},
                         {2, 0x04 | 0x10, p_frame, 0},
                         {4, 0x03 | 0x10, joined, 100},
                         {5, 0x03 | 0x10, own, 0}};
    for (const Want& w : want) {
      std::optional<TaggedFrame> f = co_await viewer.of_kind(vq::msg::kFrameVideo);
      CO_ASSERT(f);
      auto h = vq::desktop::parse_frame_header(f->payload);
      CO_ASSERT(h);
      EXPECT_EQ(h->seq, w.seq);
      EXPECT_EQ(h->flags, w.flags) << w.seq;
      EXPECT_EQ(h->width, 320);
      EXPECT_EQ(h->height, 240);
      EXPECT_EQ(h->encode_us, w.encode_us) << w.seq;
      EXPECT_EQ(std::vector<std::uint8_t>(h->payload.begin(), h->payload.end()), w.payload)
          << w.seq;
    }
  });
}

TEST(AppDesktopSession, AudioFromTheSourcesMicrophone) {
  FakeSource fake;
  fake.with_mic();
  SessionSetup setup;
  setup.room = true;
  run_session(fake, setup, [&](ViewerEnd& v) -> asio::awaitable<void> {
    co_await v.reply();
    for (int i = 0; i < 2; ++i) {
      co_await v.send(R"({"t":"audio","on":true})");
      EXPECT_EQ((co_await v.record("audio")).dump(),
                R"({"on":true,"source":"mic","t":"audio","via":"stream"})");
    }
    EXPECT_EQ(fake.mic_calls, "S");
    CO_ASSERT(fake.mic);
    fake.mic->try_send({1, 2, 3});
    std::optional<TaggedFrame> audio = co_await v.of_kind(vq::msg::kFrameAudio);
    CO_ASSERT(audio);
    EXPECT_EQ(audio->payload, bytes({1, 2, 3}));
    for (int i = 0; i < 2; ++i) {
      co_await v.send(R"({"t":"audio","on":false})");
      EXPECT_EQ((co_await v.record("audio")).dump(), R"({"on":false,"t":"audio"})");
    }
    EXPECT_EQ(fake.mic_calls, "S0");
  });

  FakeSource silent;
  run_session(silent, {}, [&](ViewerEnd& v) -> asio::awaitable<void> {
    co_await v.reply();
    co_await v.send(R"({"t":"audio","on":true})");
    EXPECT_EQ((co_await v.record("audio")).dump(),
              R"({"on":false,"t":"audio","why":"这台设备还不能传声音"})");
  });
}

TEST(AppDesktopSession, InputReachesTheSourceOnlyFromAControllingViewer) {
  const char* const records[] = {R"({"t":"click","x":1,  "y":2})", R"({"x":1})", "[1]",
                                 R"({"t":"room","members":["乙机"]})", "not json"};
  for (bool view_only : {true, false}) {
    SCOPED_TRACE(view_only ? "view only" : "controlling");
    FakeSource fake;
    SessionSetup setup;
    setup.view_only = view_only;
    Result<void> r = run_session(fake, setup, [&](ViewerEnd& v) -> asio::awaitable<void> {
      co_await v.reply();
      for (const char* rec : records) co_await v.send(rec);
      co_await v.barrier();
    });
    EXPECT_TRUE(r);
    const std::vector<std::string> want =
        view_only ? std::vector<std::string>{}
                  : std::vector<std::string>{records[0], records[1], records[2], records[3],
                                             R"({"t":"release_all"})"};
    EXPECT_EQ(fake.input, want);
  }
}

TEST(AppDesktopSession, RoomRecordsAnnounceCallPartners) {
  FakeSource fake;
  auto tables = std::make_shared<tolva::AppSources>();
  SessionSetup setup;
  setup.room = true;
  run_session(
      fake, setup,
      [&](ViewerEnd& v) -> asio::awaitable<void> {
        co_await v.reply();
        co_await v.send(R"({"t":"room","members":["乙机","丙机"],"state":"talking"})");
        co_await v.barrier();
        EXPECT_TRUE(tolva::app_source_fresh(*tables, "乙机"));
        co_await v.send(R"({"t":"room","members":["乙机",5]})");  // not all strings: nobody
        co_await v.barrier();
        EXPECT_FALSE(tolva::app_source_fresh(*tables, "乙机"));
      },
      tables);
  EXPECT_EQ(fake.input, std::vector<std::string>{});
}

TEST(AppDesktopSession, EndsOnAnOversizedFrameOrAClosedHub) {
  FakeSource fake;
  Result<void> r = run_session(fake, {}, [&](ViewerEnd& v) -> asio::awaitable<void> {
    co_await v.reply();
    const std::uint32_t len = vq::msg::kMaxTaggedPayload + 1;
    const std::uint8_t header[] = {vq::msg::kFrameControl, std::uint8_t(len >> 24),
                                   std::uint8_t(len >> 16), std::uint8_t(len >> 8),
                                   std::uint8_t(len)};
    static_cast<void>(co_await vq::msg::write_all(v.sock, header));
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "帧太大");
  EXPECT_EQ(tolva::viewer_count(*fake.source->hub), 0u);

  r = run_session(fake, {}, [&](ViewerEnd& v) -> asio::awaitable<void> {
    co_await v.reply();
    tolva::close_hub(*fake.source->hub);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "采集停了");
}

// What the viewer's stream saw of a session run on two threads: the writes begun on it, and
// those begun once the session had ended, when the stream is gone (the peer dispatch drops it
// then).
struct StreamUse {
  std::atomic<int> writes{0};
  std::atomic<int> late{0};
  std::atomic<bool> ended{false};
  std::shared_ptr<vq::aio::Notify> busy;  // poked by the third write: the session is to end
};

// A send buffer with room, done at once. The write after the one that ends the session is
// caught on its way in until the session has returned (or half a second has passed), as a pump
// running on another thread may be.
asio::awaitable<Result<void>> roomy_write(StreamUse& use) {
  const int n = ++use.writes;
  if (n == 3) use.busy->notify();
  for (int i = 0; n == 4 && i < 100 && !use.ended; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (use.ended) ++use.late;
  co_await asio::post(asio::use_awaitable);
  co_return Result<void>{};
}

// A viewer that sends nothing.
asio::awaitable<Result<std::optional<TaggedFrame>>> silent_read(StreamUse& use) {
  if (use.ended) ++use.late;
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await never.async_wait(asio::use_awaitable);
  co_return std::optional<TaggedFrame>();
}

// Queues frames enough to keep the pump writing, then ends the session while it writes.
asio::awaitable<void> stop_while_writing(std::shared_ptr<tolva::Hub> hub,
                                         std::shared_ptr<vq::aio::Notify> busy) {
  for (std::size_t i = 0; i < tolva::kHubViewerQueue; ++i)
    tolva::broadcast_single_layer(*hub, 1, 2, true, false, shared({9}));
  co_await busy->wait();
}

TEST(AppDesktopSession, NothingTouchesTheStreamAfterTheEnd) {
  asio::io_context io;
  FakeSource fake;
  StreamUse use;
  use.busy = std::make_shared<vq::aio::Notify>(io.get_executor());
  tolva::AppDesktopParams p;
  p.io.write = [&use](std::span<const std::uint8_t>) { return roomy_write(use); };
  p.io.read_frame = [&use] { return silent_read(use); };
  p.from = "甲机";
  p.source_name = "relay:乙机/camera";
  p.label = "摄像头";
  p.source = fake.source;
  p.view_only = true;
  p.fps = 30;
  p.stop = [hub = fake.source->hub, busy = use.busy] { return stop_while_writing(hub, busy); };
  std::optional<Result<void>> result;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        result = co_await tolva::serve_app_desktop(std::move(p));
        use.ended = true;
      },
      [&](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
        io.stop();
      });
  std::thread second([&] { io.run_for(std::chrono::seconds(10)); });
  io.run_for(std::chrono::seconds(10));
  second.join();
  ASSERT_TRUE(result.has_value()) << "the session did not end";
  EXPECT_TRUE(*result);
  EXPECT_GE(use.writes, 4);
  EXPECT_EQ(use.late, 0);
}

TEST(AppDesktopSession, ViewerRecordsParse) {
  using namespace tolva::viewer_record;
  auto parse = [](std::string_view text, bool room = false, std::uint8_t kind = 0x11) {
    return tolva::parse_viewer_record(TaggedFrame{kind, {text.begin(), text.end()}}, room);
  };
  EXPECT_TRUE(std::holds_alternative<Key>(parse(R"({"t":"key"})")));
  EXPECT_EQ(std::get<Ack>(parse(R"({"t":"ack","n":5})")).n, 5u);
  EXPECT_TRUE(std::holds_alternative<Ignored>(parse(R"({"t":"ack","n":-1})")));
  EXPECT_TRUE(std::holds_alternative<Ignored>(parse(R"({"t":"key"})", false, 0x12)));
  EXPECT_TRUE(std::holds_alternative<Ignored>(parse("{")));
  EXPECT_TRUE(std::get<Audio>(parse(R"({"t":"audio","on":true})")).on);
  EXPECT_FALSE(std::get<Audio>(parse(R"({"t":"audio","on":1})")).on);
  EXPECT_EQ(std::get<Input>(parse(R"({"t":5})")).text, R"({"t":5})");
  EXPECT_EQ(std::get<Input>(parse(R"({"t":"room"})")).text, R"({"t":"room"})");
  const Room room = std::get<Room>(parse(R"({"t":"room","members":["a"],"relay":1})", true));
  EXPECT_EQ(room.members, std::vector<std::string>{"a"});
  EXPECT_EQ(room.relay, 1);
  EXPECT_TRUE(room.state.is_null());
  // Nested 100,000 deep: dropped as any malformed record.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const char* kind : {"ping", "room", "ack", "key"}) {
    const std::string text = std::string(R"({"t":")") + kind + R"(","c":)" + deep + "}";
    EXPECT_TRUE(std::holds_alternative<Ignored>(parse(text, true))) << kind;
  }
}

TEST(AppFrameMessage, HeaderFieldsAndSequenceParameterSets) {
  const auto m = tolva::app_frame_message(7, 70000, 90, false, 3, 4, bytes({0, 0, 1, 0x41}), 10, 5);
  auto h = vq::desktop::parse_frame_header(m);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0x3C);  // layer 3 of 4, no key, no SPS, H.264
  EXPECT_EQ(h->width, 65535);
  EXPECT_EQ(h->height, 90);
  EXPECT_EQ(h->seq, 7u);
  EXPECT_EQ(h->capture_us, 10u);
  EXPECT_EQ(h->encode_us, 0u);
  EXPECT_EQ(m.size(), 34u + 4);
  EXPECT_EQ(vq::desktop::parse_frame_header(
                tolva::app_frame_message(1, 1, 1, true, 5, 9, {}, 0, 1ull << 40))
                ->encode_us,
            0xFFFFFFFFu);
  EXPECT_EQ(vq::desktop::parse_frame_header(tolva::app_frame_message(1, 1, 1, true, 5, 9, {}, 0, 0))
                ->flags,
            0x01 | 0x30 | 0x0C);

  const std::pair<std::vector<std::uint8_t>, bool> cases[] = {
      {bytes({0, 0, 1, 0x67}), true},
      {bytes({0, 0, 0, 1, 0x27, 0}), true},
      {bytes({0, 0, 1}), false},
      {bytes({0, 0, 0, 1}), false},
      {bytes({0, 0, 1, 0x65, 0, 0, 1, 0x67}), true},
      {bytes({0x67, 0, 0, 1, 0x68}), false},
      {bytes({0, 0, 2, 0x67}), false},
      {bytes({}), false},
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(tolva::contains_sps(bytes), want) << testing::PrintToString(bytes);
  }
}

}  // namespace
