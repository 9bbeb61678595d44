// Tests of the vehicle link records, the track frame record and the clock filter.
#include "vq-net/msg_link.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "vq-net/tests/memory_stream.hpp"

namespace vq::msg {
namespace {

constexpr std::uint64_t link_u64_max = std::numeric_limits<std::uint64_t>::max();

Status sample_status() {
  Status s;
  s.uptime_s = 12;
  s.video_frames = 30;
  s.video_bytes = 123456;
  s.video_dropped = 1;
  s.joy_relayed = 50;
  s.joy_stale = 2;
  s.joy_acks = 48;
  s.rtt_ms = 17;
  s.offset_us = -25;
  s.path = "lan";
  return s;
}

struct CtlCase {
  const char* name;
  Ctl ctl;
  std::string json;   // what the writer emits
  std::string debug;  // the text form used in log lines
};

std::vector<CtlCase> ctl_cases() {
  Status bare = sample_status();
  bare.path.reset();
  return {
      {"ping", ctl::Ping{1700000000000000}, R"({"t":"ping","t1":1700000000000000})",
       "Ping { t1: 1700000000000000 }"},
      {"pong", ctl::Pong{1, 2, 3}, R"({"t":"pong","t1":1,"t2":2,"t3":3})",
       "Pong { t1: 1, t2: 2, t3: 3 }"},
      {"video_open", ctl::VideoOpen{"front", 1280, 720, 30, 2000},
       R"({"t":"video_open","track":"front","w":1280,"h":720,"fps":30,"kbps":2000})",
       R"(VideoOpen { track: "front", w: 1280, h: 720, fps: 30, kbps: 2000 })"},
      {"video_close", ctl::VideoClose{"front"}, R"({"t":"video_close","track":"front"})",
       R"(VideoClose { track: "front" })"},
      {"keyframe", ctl::Keyframe{"rear"}, R"({"t":"keyframe","track":"rear"})",
       R"(Keyframe { track: "rear" })"},
      {"video_ack", ctl::VideoAck{"front", 7, link_u64_max},
       R"({"t":"video_ack","track":"front","n":7,"t3":18446744073709551615})",
       R"(VideoAck { track: "front", n: 7, t3: 18446744073709551615 })"},
      {"joy_open", ctl::JoyOpen{}, R"({"t":"joy_open"})", "JoyOpen"},
      {"joy_close", ctl::JoyClose{}, R"({"t":"joy_close"})", "JoyClose"},
      {"status_with_path", ctl::Status{sample_status()},
       R"({"t":"status","uptime_s":12,"video_frames":30,"video_bytes":123456,)"
       R"("video_dropped":1,"joy_relayed":50,"joy_stale":2,"joy_acks":48,"rtt_ms":17,)"
       R"("offset_us":-25,"path":"lan"})",
       R"(Status(Status { uptime_s: 12, video_frames: 30, video_bytes: 123456, )"
       R"(video_dropped: 1, joy_relayed: 50, joy_stale: 2, joy_acks: 48, rtt_ms: 17, )"
       R"(offset_us: -25, path: Some("lan"), signal: None }))"},
      {"status_without_path_and_signal", ctl::Status{bare},
       R"({"t":"status","uptime_s":12,"video_frames":30,"video_bytes":123456,)"
       R"("video_dropped":1,"joy_relayed":50,"joy_stale":2,"joy_acks":48,"rtt_ms":17,)"
       R"("offset_us":-25})",
       R"(Status(Status { uptime_s: 12, video_frames: 30, video_bytes: 123456, )"
       R"(video_dropped: 1, joy_relayed: 50, joy_stale: 2, joy_acks: 48, rtt_ms: 17, )"
       R"(offset_us: -25, path: None, signal: None }))"},
  };
}

class CtlRoundTrip : public ::testing::TestWithParam<CtlCase> {};

TEST_P(CtlRoundTrip, WritesReadsAndShows) {
  const CtlCase& c = GetParam();
  Result<std::string> json = rec::to_json(c.ctl);
  ASSERT_TRUE(json) << json.error().text();
  EXPECT_EQ(*json, c.json);
  Result<Ctl> back = rec::from_json<Ctl>(*json);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, c.ctl);
  EXPECT_EQ(rec::debug_text(c.ctl), c.debug);
}

INSTANTIATE_TEST_SUITE_P(AllVariants, CtlRoundTrip, ::testing::ValuesIn(ctl_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CtlRead, AcceptsWhatOtherWritersMaySend) {
  Status with_signal = sample_status();
  with_signal.path.reset();
  with_signal.signal = "4G -80dBm";
  struct Case {
    std::string json;
    Ctl want;
  } cases[] = {
      // Unit variants ignore every other member.
      {R"({"t":"joy_open","x":1})", ctl::JoyOpen{}},
      {R"({"x":[1,{"y":null}],"t":"joy_close"})", ctl::JoyClose{}},
      // The tag may stand anywhere; unknown members are skipped.
      {R"({"track":"a","extra":true,"t":"keyframe"})", ctl::Keyframe{"a"}},
      {R"( {"t3":3,"t2":2,"t":"pong","t1":1} )", ctl::Pong{1, 2, 3}},
      {R"({"t":"status","uptime_s":12,"video_frames":30,"video_bytes":123456,)"
       R"("video_dropped":1,"joy_relayed":50,"joy_stale":2,"joy_acks":48,"rtt_ms":17,)"
       R"("offset_us":-25,"path":null,"signal":"4G -80dBm"})",
       ctl::Status{with_signal}},
  };
  for (const Case& c : cases) {
    Result<Ctl> got = rec::from_json<Ctl>(c.json);
    ASSERT_TRUE(got) << c.json << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(CtlRead, RefusesMalformedRecords) {
  const std::string status_tail =
      R"("video_frames":0,"video_bytes":0,"video_dropped":0,"joy_relayed":0,)"
      R"("joy_stale":0,"joy_acks":0,"rtt_ms":0,"offset_us":0})";
  struct Case {
    std::string json;
    std::string error_part;
  } cases[] = {
      {R"({"t":"video_open","track":"a","w":1,"h":1,"kbps":1})", "missing field `fps`"},
      {R"({"t":"pong","t1":1,"t2":2})", "missing field `t3`"},
      {R"({"t":"video_ack","n":1,"t3":1})", "missing field `track`"},
      {R"({"t":"status","uptime_s":-1,)" + status_tail, "expected u64"},
      {R"({"t":"status","uptime_s":1,"offset_us":1.5})", "expected i64"},
      {R"({"t":"video_open","track":"a","w":4294967296,"h":1,"fps":1,"kbps":1})", "expected u32"},
      {R"({"t":"ping","t1":1.0})", "expected u64"},
      {R"({"t":"ping","t1":null})", "invalid type: null"},
      {R"({"t1":1})", "missing field `t`"},
      {R"({"t":"ping","t":"ping","t1":1})", "duplicate field `t`"},
      {R"({"t":"Ping","t1":1})",
       "unknown variant `Ping`, expected one of `ping`, `pong`, `video_open`, `video_close`, "
       "`keyframe`, `video_ack`, `joy_open`, `joy_close`, `status`"},
      {R"({"t":"ping","t1":1} x)", "trailing characters"},
  };
  for (const Case& c : cases) {
    Result<Ctl> got = rec::from_json<Ctl>(c.json);
    ASSERT_FALSE(got) << c.json;
    EXPECT_NE(got.error().text().find(c.error_part), std::string::npos)
        << c.json << " gave " << got.error().text();
  }
}

TEST(VideoTrackHeader, WritesTrackThenCodec) {
  Result<std::string> json = rec::to_json(VideoTrackHeader{"front"});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"track":"front","codec":"h264"})");
  Result<VideoTrackHeader> back = rec::from_json<VideoTrackHeader>(R"({"codec":"h264"})");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().text(), "missing field `track` at line 1 column 16");
}

TEST(TrackFrame, HeaderBytesAreBigEndianInTableOrder) {
  const std::vector<std::uint8_t> payload{0x00, 0x00, 0x00, 0x01, 0x65};
  TrackFrame frame;
  frame.number = 1;
  frame.source_time = 0x0102030405060708;
  frame.capture_time = 0x1112131415161718;
  frame.send_time = 0xF1F2F3F4F5F6F7F8;
  frame.flags = track_flag_key | track_flag_sps;
  frame.payload = payload;
  Result<std::vector<std::uint8_t>> bytes = encode_track_frame(frame);
  ASSERT_TRUE(bytes);
  const std::vector<std::uint8_t> want{
      0x00, 0x00, 0x00, 0x26,                          // 33 + 5
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,  // frame number
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // source time
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,  // capture time
      0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8,  // send time
      0x03,                                            // key frame with SPS
      0x00, 0x00, 0x00, 0x01, 0x65};
  EXPECT_EQ(*bytes, want);
}

TEST(TrackFrame, WrittenWholeInOneWrite) {
  struct Case {
    std::size_t payload;
    std::uint8_t flags;
  } cases[] = {{1000, 0}, {0, track_flag_key}, {70000, track_flag_key | track_flag_sps}};
  for (const Case& c : cases) {
    boost::asio::io_context io;
    test::MemoryStream stream(io.get_executor());
    std::vector<std::uint8_t> payload(c.payload, 0xAB);
    TrackFrame frame{9, 1, 2, 3, c.flags, payload};
    auto done = test::run_task(io, write_track_frame(stream, frame));
    ASSERT_TRUE(done);
    ASSERT_TRUE(*done) << done->error().text();
    const auto& out = stream.written();
    ASSERT_EQ(out.size(), 37 + c.payload);
    EXPECT_EQ(stream.write_requests(), std::vector<std::size_t>{37 + c.payload});
    const std::uint32_t length = (std::uint32_t{out[0]} << 24) | (std::uint32_t{out[1]} << 16) |
                                 (std::uint32_t{out[2]} << 8) | out[3];
    EXPECT_EQ(length, 33 + c.payload);
    EXPECT_EQ(out[36], c.flags);
  }
}

TEST(TrackFrame, WriteErrorIsReported) {
  boost::asio::io_context io;
  test::MemoryStream stream(io.get_executor());
  stream.fail_next_write(boost::asio::error::connection_reset);
  std::vector<std::uint8_t> payload(10, 1);
  auto done = test::run_task(io, write_track_frame(stream, TrackFrame{1, 0, 0, 0, 0, payload}));
  ASSERT_TRUE(done);
  ASSERT_FALSE(*done);
  EXPECT_EQ(done->error().kind(), IoKind::connection_reset);
}

TEST(ClockSample, KeepsConsistentExchangesOnly) {
  constexpr std::uint64_t half = std::uint64_t{1} << 63;
  struct Case {
    const char* name;
    std::uint64_t t1, t2, t3, t4;
    std::optional<ClockSample> want;
  } cases[] = {
      {"peer ahead", 1000, 1600, 1620, 1100, ClockSample{560, 80}},
      {"peer behind", 5000, 2050, 2060, 5100, ClockSample{-2995, 90}},
      {"odd sum rounds toward zero", 0, 0, 0, 3, ClockSample{-1, 3}},
      {"no handling time", 10, 15, 15, 20, ClockSample{0, 10}},
      {"t4 before t1", 100, 150, 150, 99, std::nullopt},
      {"t3 before t2", 100, 150, 149, 200, std::nullopt},
      {"handling longer than the round trip", 100, 150, 260, 200, std::nullopt},
      // The peer's clock wrapped past 2^64 while ours did not.
      {"peer wrapped", link_u64_max - 99, 5, 10, link_u64_max - 49, ClockSample{82, 45}},
      // The sums leave the 64-bit range: they wrap before the difference is halved.
      {"sums wrap to zero", 0, half, half, 0, ClockSample{0, 0}},
      {"sums wrap below zero", half, link_u64_max, link_u64_max, half, ClockSample{-1, 0}},
      {"peer times at the signed maximum", 0, half - 1, half - 1, 0, ClockSample{-1, 0}},
      {"own clock near the top", link_u64_max - 10, 3, 4, link_u64_max, ClockSample{9, 9}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(clock_sample(c.t1, c.t2, c.t3, c.t4), c.want) << c.name;
  }
}

TEST(ClockFilter, SmallestDelayOfTheLastEightWins) {
  ClockFilter filter;
  EXPECT_EQ(filter.offset(), std::nullopt);
  EXPECT_EQ(filter.to_local(5000, 777), 777u) << "without samples the own clock is used";

  filter.add({100, 5});  // best so far, and the oldest
  for (std::int64_t i = 0; i < 7; ++i) filter.add({200 + i, 50 - static_cast<std::uint64_t>(i)});
  EXPECT_EQ(filter.offset(), 100);
  filter.add({300, 43});  // the ninth sample pushes out the first
  EXPECT_EQ(filter.offset(), 300);
  filter.add({400, 43});  // equal delay: the older one stays
  EXPECT_EQ(filter.offset(), 300);
}

TEST(ClockFilter, ConvertsPeerTimesAndClampsToRange) {
  struct Case {
    std::int64_t offset;
    std::uint64_t peer_time;
    std::uint64_t want;
  } cases[] = {
      {560, 10000, 9440},
      {-2995, 10000, 12995},
      {560, 100, 0},                            // would be before 1970
      {INT64_MIN, link_u64_max, link_u64_max},  // would pass 2^64
      {INT64_MAX, 0, 0},
  };
  for (const Case& c : cases) {
    ClockFilter filter;
    filter.add({c.offset, 1});
    EXPECT_EQ(filter.to_local(c.peer_time, 1), c.want) << c.offset << " " << c.peer_time;
  }
}

}  // namespace
}  // namespace vq::msg
