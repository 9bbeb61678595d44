// Tests of the written forms of the capture, audio and display records.
#include "tolva/desktop/desktop_stats.hpp"

#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tolva::DisplayInfo;

TEST(DesktopStats, CaptureStatsWrittenCompactInNameOrder) {
  vq::desktop::CaptureStats s;
  s.backend = "xshm";
  s.encoder = "openh264";
  s.src_width = 3840;
  s.src_height = 2160;
  s.width = 1920;
  s.height = 1080;
  s.frames = 1;
  s.keyframes = 2;
  s.bytes = std::numeric_limits<std::uint64_t>::max();
  s.grabs = 4;
  s.grab_us = 5;
  s.encodes = 6;
  s.convert_us = 7;
  s.encode_us = 8;
  s.gated = 9;
  s.unchanged = 10;
  s.encoder_skipped = 11;
  s.inflight = 12;
  EXPECT_EQ(tolva::capture_stats_json(s).dump(),
            R"({"backend":"xshm","bytes":18446744073709551615,"convert_us":7,"encode_us":8,)"
            R"("encoder":"openh264","encoder_skipped":11,"encodes":6,"frames":1,"gated":9,)"
            R"("grab_us":5,"grabs":4,"height":1080,"inflight":12,"keyframes":2,)"
            R"("src_height":2160,"src_width":3840,"unchanged":10,"width":1920})");

  // Zero and empty members are written all the same.
  EXPECT_EQ(tolva::capture_stats_json(vq::desktop::CaptureStats{}).dump(),
            R"({"backend":"","bytes":0,"convert_us":0,"encode_us":0,"encoder":"",)"
            R"("encoder_skipped":0,"encodes":0,"frames":0,"gated":0,"grab_us":0,"grabs":0,)"
            R"("height":0,"inflight":0,"keyframes":0,"src_height":0,"src_width":0,)"
            R"("unchanged":0,"width":0})");
}

TEST(DesktopStats, StatsRecordWithoutPipelineOrAudio) {
  // The session's `stats` record: `cap` is null without a pipeline, `audio` only while on.
  json stats{{"t", "stats"}, {"cap", tolva::capture_stats_json(std::nullopt)}};
  EXPECT_EQ(stats.dump(), R"({"cap":null,"t":"stats"})");

  const vq::audio::AudioStats a{"monitor of 内置", 3, 400, 0, 17};
  stats["audio"] = tolva::audio_stats_json(a);
  EXPECT_EQ(stats.dump(), R"({"audio":{"bytes":400,"dropped":0,"encode_us":17,"packets":3,)"
                          R"("source":"monitor of 内置"},"cap":null,"t":"stats"})");
  EXPECT_EQ(tolva::capture_stats_json(std::optional(vq::desktop::CaptureStats{})),
            tolva::capture_stats_json(vq::desktop::CaptureStats{}));
}

TEST(DesktopStats, DisplayRecords) {
  const std::vector<DisplayInfo> list = {
      {"DISPLAY2", "DISPLAY2", 0, 0, 1920, 1080, true, false},
      {"DISPLAY1", "Left", -1280, -1024, 1280, 1024, false, false},
      {"ALL", "", std::numeric_limits<std::int32_t>::min(), 0, 4294967295u, 0, false, true},
  };
  EXPECT_EQ(tolva::displays_json(list).dump(),
            R"([{"all":false,"height":1080,"id":"DISPLAY2","name":"DISPLAY2","primary":true,)"
            R"("width":1920,"x":0,"y":0},)"
            R"({"all":false,"height":1024,"id":"DISPLAY1","name":"Left","primary":false,)"
            R"("width":1280,"x":-1280,"y":-1024},)"
            R"({"all":true,"height":0,"id":"ALL","name":"","primary":false,)"
            R"("width":4294967295,"x":-2147483648,"y":0}])");
  EXPECT_EQ(tolva::displays_json({}).dump(), "[]");
  // Converting through nlohmann gives the same objects.
  EXPECT_EQ(json(list), tolva::displays_json(list));
}

}  // namespace
