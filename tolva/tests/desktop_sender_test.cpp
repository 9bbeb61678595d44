// Tests of the frame sender's order, pipeline switches and ends, the audio forwarder's choice
// between datagrams and the stream, and the viewer's frame reader.
#include "tolva/desktop/desktop_sender.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using tolva::FrameFeedPtr;
using vq::Result;
using vq::desktop::EncodedFrame;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

EncodedFrame frame(std::string_view name, std::uint64_t seq) {
  EncodedFrame f;
  f.payload = std::make_shared<const std::vector<std::uint8_t>>(bytes(name));
  f.seq = seq;
  f.width = 640;
  f.height = 480;
  return f;
}

// Frame channels with their frames ready at once; then the end, or nothing more while the
// fixture keeps their senders.
struct Feeds {
  FrameFeedPtr make(std::vector<std::string> names, bool ends = false) {
    auto [tx, rx] = vq::aio::make_channel<EncodedFrame>(names.size());
    std::uint64_t seq = 0;
    for (auto& n : names) tx.try_send(frame(n, ++seq));
    if (!ends) open.push_back(std::move(tx));
    return tolva::pipeline_feed(std::move(rx));
  }
  std::vector<vq::aio::Sender<EncodedFrame>> open;
};

// What the sender wrote, one entry per Typed frame: "c:<json>", "a:<packet>", "v:<payload>".
struct Recorder {
  std::vector<std::string> written;
  std::function<void(const std::string&)> on_write;  // runs before the write completes
  std::optional<vq::Error> fail_with;
};

asio::awaitable<Result<void>> record_write(Recorder* r, std::uint8_t kind,
                                           std::span<const std::uint8_t> payload) {
  if (r->fail_with) co_return *r->fail_with;
  std::string entry;
  if (kind == vq::msg::kFrameControl) {
    entry = "c:" + std::string(payload.begin(), payload.end());
  } else if (kind == vq::msg::kFrameAudio) {
    entry = "a:" + std::string(payload.begin(), payload.end());
  } else {
    auto header = vq::desktop::parse_frame_header(payload);
    entry = "v:" + (header ? std::string(header->payload.begin(), header->payload.end()) : "?");
  }
  r->written.push_back(entry);
  if (r->on_write) r->on_write(entry);
  // A write takes a turn of the runtime, so other tasks move meanwhile.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return Result<void>{};
}

tolva::FrameWrite writer(Recorder& r) {
  return [&r](std::uint8_t kind, std::span<const std::uint8_t> payload) {
    return record_write(&r, kind, payload);
  };
}

// Runs the sender until it ends; whatever else waits is dropped with the context.
Result<void> run_sender(asio::io_context& io, tolva::FrameWrite write, FrameFeedPtr frames,
                        tolva::SenderInputs inputs) {
  std::optional<Result<void>> out;
  asio::co_spawn(io, tolva::frame_sender(std::move(write), std::move(frames), std::move(inputs)),
                 [&](std::exception_ptr e, Result<void> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  while (!out && io.run_one() > 0) {
  }
  return out.value_or(Result<void>(vq::Error::msg("never ended")));
}

TEST(DesktopFrameSender, ControlThenAudioThenVideo) {
  asio::io_context io;
  tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
  Feeds feeds;
  Recorder r;
  q.outlets.control.try_send(R"({"t":"c1"})");
  q.outlets.audio.try_send(bytes("a1"));
  // Records that arrive while a frame waits still go first.
  r.on_write = [&](const std::string& entry) {
    if (entry == R"(c:{"t":"c1"})") q.outlets.control.try_send(R"({"t":"c2"})");
    if (entry == "v:f1") {
      q.outlets.audio.try_send(bytes("a2"));
      q.outlets.control.try_send(R"({"t":"c3"})");
    }
    if (entry == "v:f2") q.outlets.control.reset();  // ends the sender
  };
  Result<void> end = run_sender(io, writer(r), feeds.make({"f1", "f2"}), std::move(q.inputs));
  EXPECT_TRUE(end.has_value());
  const std::vector<std::string> want = {
      R"(c:{"t":"c1"})", R"(c:{"t":"c2"})", "a:a1", "v:f1", R"(c:{"t":"c3"})", "a:a2", "v:f2"};
  EXPECT_EQ(r.written, want);
}

TEST(DesktopFrameSender, SwitchesChangeTheFrameSource) {
  asio::io_context io;
  tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
  Feeds feeds;
  Recorder r;
  // Detached before its frames were taken: the old pipeline's frames never go out, records do.
  FrameFeedPtr none;
  q.outlets.switches.try_send(std::move(none));
  q.outlets.control.try_send(R"({"t":"c1"})");
  r.on_write = [&](const std::string& entry) {
    if (entry == R"(c:{"t":"c1"})") {
      q.outlets.audio.try_send(bytes("a1"));
      q.outlets.switches.try_send(feeds.make({"new1"}));
    }
    if (entry == "v:new1") q.outlets.switches.reset();  // a closed switch queue ends it too
  };
  Result<void> end = run_sender(io, writer(r), feeds.make({"old1", "old2"}), std::move(q.inputs));
  EXPECT_TRUE(end.has_value());
  const std::vector<std::string> want = {R"(c:{"t":"c1"})", "a:a1", "v:new1"};
  EXPECT_EQ(r.written, want);
}

TEST(DesktopFrameSender, EndsOfTheSender) {
  {
    // The attached pipeline ends by itself.
    asio::io_context io;
    tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
    Feeds feeds;
    Recorder r;
    Result<void> end = run_sender(io, writer(r), feeds.make({"f1"}, true), std::move(q.inputs));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text(), "采集停了");
    EXPECT_EQ(end.error().kind(), vq::IoKind::other);
    EXPECT_EQ(r.written, std::vector<std::string>{"v:f1"});
  }
  {
    // A failed write ends it with that error.
    asio::io_context io;
    tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
    Feeds feeds;
    Recorder r;
    r.fail_with = vq::Error::io(vq::IoKind::broken_pipe, "Broken pipe (os error 32)");
    q.outlets.control.try_send(R"({"t":"c1"})");
    Result<void> end = run_sender(io, writer(r), feeds.make({}), std::move(q.inputs));
    ASSERT_FALSE(end.has_value());
    EXPECT_EQ(end.error().text(), "Broken pipe (os error 32)");
  }
  {
    // A closed audio queue is no end: control records still go out.
    asio::io_context io;
    tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
    Recorder r;
    q.outlets.audio.reset();
    q.outlets.control.try_send(R"({"t":"c1"})");
    r.on_write = [&](const std::string&) { q.outlets.control.reset(); };
    Result<void> end = run_sender(io, writer(r), nullptr, std::move(q.inputs));
    EXPECT_TRUE(end.has_value());
    EXPECT_EQ(r.written, std::vector<std::string>{R"(c:{"t":"c1"})"});
  }
}

TEST(DesktopFrameSender, FullControlQueueDropsRecords) {
  asio::io_context io;
  tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
  int placed = 0;
  for (int i = 0; i < 40; ++i)
    placed += q.outlets.control.try_send("{}") == vq::aio::Sent::placed ? 1 : 0;
  EXPECT_EQ(placed, static_cast<int>(tolva::kControlQueue));
}

TEST(DesktopAudio, DatagramPayloadLimits) {
  EXPECT_EQ(tolva::max_datagram_payload(std::optional<std::size_t>()), std::nullopt);
  EXPECT_EQ(tolva::max_datagram_payload(std::optional<std::size_t>(0)), 0u);
  EXPECT_EQ(tolva::max_datagram_payload(std::optional<std::size_t>(1200)), 1199u);

  struct Case {
    std::size_t packet;
    std::optional<std::size_t> max_payload;
    bool dgram;
  };
  // A packet of L bytes needs a datagram of 1 + 4 + L bytes.
  const Case cases[] = {{100, std::nullopt, false},
                        {100, 104, true},
                        {100, 103, false},
                        {100, 0, false},
                        {0, 4, true},
                        {0, 3, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::audio_fits_datagram(c.packet, c.max_payload), c.dgram)
        << c.packet << " in " << c.max_payload.value_or(0);
  }
}

class FakeAudio final : public tolva::AudioFeed {
 public:
  explicit FakeAudio(std::vector<std::size_t> opus_sizes) {
    std::uint32_t seq = 0;
    for (std::size_t n : opus_sizes) {
      vq::desktop::AudioPacket p;
      p.data.assign(n, static_cast<std::uint8_t>(seq));
      p.seq = seq++;
      p.samples = 960;
      p.channels = 2;
      packets_.push_back(std::move(p));
    }
  }
  asio::awaitable<std::optional<vq::desktop::AudioPacket>> next() override {
    if (packets_.empty()) co_return std::nullopt;
    vq::desktop::AudioPacket p = std::move(packets_.front());
    packets_.pop_front();
    co_return p;
  }

 private:
  std::deque<vq::desktop::AudioPacket> packets_;
};

// Each packet asks for the limit once; the limits are taken in turn.
class FakeLink final : public tolva::DatagramLink {
 public:
  explicit FakeLink(std::deque<std::optional<std::size_t>> limits) : limits_(std::move(limits)) {}
  std::optional<std::size_t> max_payload() const override {
    auto v = limits_.front();
    if (limits_.size() > 1) limits_.pop_front();
    return v;
  }
  void send(std::uint8_t kind, std::span<const std::uint8_t> payload) override {
    sent.emplace_back(kind, std::vector<std::uint8_t>(payload.begin(), payload.end()));
  }
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> sent;

 private:
  mutable std::deque<std::optional<std::size_t>> limits_;
};

TEST(DesktopAudio, ForwarderChoosesPerPacket) {
  asio::io_context io;
  tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
  // Opus packets of 100 bytes are audio packets of 120: they need a payload of 124.
  auto link = std::make_shared<FakeLink>(std::deque<std::optional<std::size_t>>{124, 123, 1199});
  bool done = false;
  asio::co_spawn(
      io,
      tolva::audio_forwarder(std::make_shared<FakeAudio>(std::vector<std::size_t>{100, 100, 100}),
                             q.outlets.audio, link, 0x01020304),
      [&](std::exception_ptr, Result<void>) { done = true; });
  io.run();
  ASSERT_TRUE(done);
  ASSERT_EQ(link->sent.size(), 2u);
  for (const auto& [kind, body] : link->sent) {
    EXPECT_EQ(kind, tolva::kAudioDatagram);
    ASSERT_EQ(body.size(), 4u + 120u);
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.begin() + 4),
              (std::vector<std::uint8_t>{1, 2, 3, 4}));
    auto packet = vq::desktop::parse_audio_packet(std::span(body).subspan(4));
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->sample_rate, 48000u);
  }
  EXPECT_EQ(vq::desktop::parse_audio_packet(std::span(link->sent[0].second).subspan(4))->seq, 0u);
  EXPECT_EQ(vq::desktop::parse_audio_packet(std::span(link->sent[1].second).subspan(4))->seq, 2u);
  // The one that did not fit went to the stream.
  auto rest = q.inputs.audio.try_receive();
  ASSERT_TRUE(rest.item.has_value());
  EXPECT_EQ(vq::desktop::parse_audio_packet(*rest.item)->seq, 1u);
  EXPECT_FALSE(q.inputs.audio.try_receive().item.has_value());
}

TEST(DesktopAudio, WithoutDatagramsEveryPacketGoesOnTheQueueOrIsDropped) {
  for (bool with_link : {false, true}) {
    asio::io_context io;
    tolva::SenderQueues q = tolva::make_sender_queues(io.get_executor());
    std::shared_ptr<tolva::DatagramLink> link;
    if (with_link) link = std::make_shared<FakeLink>(std::deque<std::optional<std::size_t>>{{}});
    asio::co_spawn(
        io,
        tolva::audio_forwarder(std::make_shared<FakeAudio>(std::vector<std::size_t>(20, 50)),
                               q.outlets.audio, link, 7),
        [](std::exception_ptr, Result<void>) {});
    io.run();
    std::size_t queued = 0;
    while (q.inputs.audio.try_receive().item) ++queued;
    EXPECT_EQ(queued, tolva::kAudioQueue) << "link " << with_link;
  }
}

TEST(DesktopFrameReader, QueuesFramesThenTheErrorOnceOrTheEnd) {
  for (bool fails : {false, true}) {
    asio::io_context io;
    auto wake = std::make_shared<vq::aio::Notify>(io.get_executor());
    int reads = 0;
    const int frames = 6;
    tolva::FrameRead read = [&]() -> asio::awaitable<Result<std::optional<vq::msg::TaggedFrame>>> {
      ++reads;
      if (reads <= frames) {
        co_return std::optional(
            vq::msg::TaggedFrame{vq::msg::kFrameControl, bytes(std::to_string(reads))});
      }
      if (fails) co_return vq::Error::io(vq::IoKind::invalid_data, "帧太大");
      co_return std::optional<vq::msg::TaggedFrame>();
    };
    tolva::FrameReader reader = tolva::spawn_frame_reader(io.get_executor(), read, wake);
    io.poll();
    // Four wait in the queue; the fifth was read and waits for room.
    EXPECT_EQ(reads, 5);
    std::vector<std::string> got;
    std::optional<std::string> error;
    for (;;) {
      auto t = reader.frames.try_receive();
      if (t.closed) break;
      if (!t.item) {
        io.run_one();
        continue;
      }
      if (!*t.item) {
        EXPECT_FALSE(error.has_value()) << "error queued twice";
        error = t.item->error().text();
      } else {
        got.emplace_back((*t.item)->payload.begin(), (*t.item)->payload.end());
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
    EXPECT_EQ(error, fails ? std::optional<std::string>("帧太大") : std::nullopt);
    io.run();
    EXPECT_TRUE(reader.task.finished());
  }
}

}  // namespace
