// Tests of a desktop session's settings, codec choice, records and the reading of the viewer's
// messages.
#include "tolva/desktop/desktop_settings.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using tolva::CaptureConfig;
using tolva::Codec;
using tolva::DisplayInfo;

struct CodecCase {
  std::vector<std::string> codecs;
  std::uint32_t layers;
  bool av1_ok;
  Codec want;
};

TEST(DesktopSettings, CodecChoice) {
  const CodecCase cases[] = {
      {{"av1", "h264"}, 2, true, Codec::h264},  // layers need H.264
      {{"av1", "h264"}, 1, true, Codec::av1},
      {{"vp9", "jpeg", "h264"}, 1, true, Codec::jpeg},  // unknown names are skipped
      {{}, 0, true, Codec::h264},
      {{"av1"}, 1, false, Codec::h264},  // TOLVA_NO_AV1
      {{"av1", "jpeg"}, 1, false, Codec::jpeg},
      {{"AV1", "JPEG"}, 1, true, Codec::h264},  // case matters
      {{"jpeg"}, 5, true, Codec::h264},
  };
  for (const CodecCase& c : cases) {
    EXPECT_EQ(tolva::choose_codec(c.codecs, c.layers, c.av1_ok), c.want)
        << json(c.codecs).dump() << " layers " << c.layers << " av1 " << c.av1_ok;
  }
}

TEST(DesktopSettings, NoAv1EvenWhenSetEmpty) {
  ::setenv("TOLVA_NO_AV1", "", 1);
  EXPECT_EQ(tolva::choose_codec({"av1"}, 1), Codec::h264);
  ::unsetenv("TOLVA_NO_AV1");
  EXPECT_EQ(tolva::choose_codec({"av1"}, 1), Codec::av1);
}

struct StartCase {
  std::uint32_t fps, max_width, layers;
  std::vector<std::string> codecs;
  // expected
  std::uint32_t fps_out, max_width_out, layers_out;
  Codec codec;
  std::uint32_t keyframe_ms;
};

TEST(DesktopSettings, SettingsFromTheRequest) {
  const StartCase cases[] = {
      {0, 0, 0, {}, 15, 1920, 1, Codec::h264, 5000},
      {240, 0, 0, {"jpeg"}, 60, 1920, 1, Codec::jpeg, 0},
      {30, 0, 0, {"av1"}, 30, 0, 1, Codec::av1, 0},  // AV1 without a width: no limit
      {30, 1280, 0, {"av1"}, 30, 1280, 1, Codec::av1, 0},
      {0, 100000, 0, {}, 15, 100000, 1, Codec::h264, 5000},  // the request's width is kept
      {0, 0, 9, {"av1"}, 15, 1920, 4, Codec::h264, 5000},
  };
  for (const StartCase& c : cases) {
    vq::msg::req::Desktop req;
    req.fps = c.fps;
    req.max_width = c.max_width;
    req.layers = c.layers;
    req.codecs = c.codecs;
    const CaptureConfig s = tolva::initial_settings("DISPLAY1", req, true);
    SCOPED_TRACE(json(c.codecs).dump() + " fps " + std::to_string(c.fps));
    EXPECT_EQ(s.display, "DISPLAY1");
    EXPECT_EQ(s.fps, c.fps_out);
    EXPECT_EQ(s.max_width, c.max_width_out);
    EXPECT_EQ(s.layers, c.layers_out);
    EXPECT_EQ(s.codec, c.codec);
    EXPECT_EQ(s.keyframe_interval_ms, c.keyframe_ms);
    EXPECT_EQ(s.kbps, 2000u);
    EXPECT_EQ(s.inflight_limit, 3u);
    EXPECT_TRUE(s.codec_auto);
  }
}

struct ConfigCase {
  const char* message;
  std::uint32_t layers;
  bool av1_ok;
  // expected, against the current settings below
  std::uint32_t fps, max_width, kbps;
  Codec codec;
  bool codec_auto;
  bool codec_named;
  std::optional<std::string> display;
};

TEST(DesktopSettings, ConfigMessage) {
  const ConfigCase cases[] = {
      {R"({"t":"config"})", 1, true, 15, 1920, 2000, Codec::h264, true, false, std::nullopt},
      {R"({"fps":240,"kbps":1,"max_width":100000})", 1, true, 60, 7680, 100, Codec::h264, true,
       false, std::nullopt},
      {R"({"fps":1,"kbps":99999,"max_width":100})", 1, true, 1, 320, 50000, Codec::h264, true,
       false, std::nullopt},
      {R"({"max_width":0})", 1, true, 15, 0, 2000, Codec::h264, true, false, std::nullopt},
      // wrong types and values are ignored
      {R"({"fps":0,"kbps":-5,"max_width":-1})", 1, true, 15, 1920, 2000, Codec::h264, true, false,
       std::nullopt},
      {R"({"fps":"30","kbps":2.5,"max_width":true,"codec":"AV1","display":7})", 1, true, 15, 1920,
       2000, Codec::h264, true, false, std::nullopt},
      {R"({"codec":"jpeg","codec_auto":false})", 1, true, 15, 1920, 2000, Codec::jpeg, false, true,
       std::nullopt},
      {R"({"codec":"av1","codec_auto":"no"})", 1, true, 15, 1920, 2000, Codec::av1, true, true,
       std::nullopt},
      {R"({"codec":"av1"})", 2, true, 15, 1920, 2000, Codec::h264, true, true, std::nullopt},
      {R"({"codec":"av1"})", 1, false, 15, 1920, 2000, Codec::h264, true, true, std::nullopt},
      // codec_auto alone changes nothing
      {R"({"codec_auto":false})", 1, true, 15, 1920, 2000, Codec::h264, true, false, std::nullopt},
      {R"({"display":"DISPLAY2"})", 1, true, 15, 1920, 2000, Codec::h264, true, false,
       std::string("DISPLAY2")},
      {R"({"display":"DISPLAY1"})", 1, true, 15, 1920, 2000, Codec::h264, true, false,
       std::nullopt},
      {R"({"display":""})", 1, true, 15, 1920, 2000, Codec::h264, true, false, std::nullopt},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.message);
    vq::msg::req::Desktop req;
    req.layers = c.layers;
    const CaptureConfig current = tolva::initial_settings("DISPLAY1", req, true);
    const tolva::SettingsChange ch =
        tolva::read_config_message(json::parse(c.message), current, c.av1_ok);
    EXPECT_EQ(ch.wanted.fps, c.fps);
    EXPECT_EQ(ch.wanted.max_width, c.max_width);
    EXPECT_EQ(ch.wanted.kbps, c.kbps);
    EXPECT_EQ(ch.wanted.codec, c.codec);
    EXPECT_EQ(ch.wanted.keyframe_interval_ms, c.codec == Codec::h264 ? 5000u : 0u);
    EXPECT_EQ(ch.wanted.codec_auto, c.codec_auto);
    EXPECT_EQ(ch.codec_named, c.codec_named);
    EXPECT_EQ(ch.display, c.display);
    EXPECT_EQ(ch.wanted.display, "DISPLAY1");  // changed only once the display is found
    EXPECT_EQ(ch.wanted.layers, current.layers);
    EXPECT_EQ(ch.wanted.inflight_limit, current.inflight_limit);
  }
}

TEST(DesktopSettings, EncoderMismatch) {
  struct Case {
    Codec codec;
    std::optional<std::string> encoder;  // none: no pipeline
    bool mismatch;
  };
  const Case cases[] = {
      {Codec::jpeg, "jpeg", false},   {Codec::jpeg, "openh264", true},
      {Codec::jpeg, "", true},        {Codec::av1, "libaom", false},
      {Codec::av1, "openh264", true}, {Codec::h264, "openh264", false},
      {Codec::h264, "", false},       {Codec::h264, "jpeg", true},
      {Codec::h264, "libaom", true},  {Codec::jpeg, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<vq::desktop::CaptureStats> stats;
    if (c.encoder) {
      stats.emplace();
      stats->encoder = *c.encoder;
    }
    EXPECT_EQ(tolva::encoder_mismatch(c.codec, stats), c.mismatch)
        << tolva::codec_name(c.codec) << " " << c.encoder.value_or("(none)");
  }
}

TEST(DesktopSettings, ConfigRecord) {
  vq::msg::req::Desktop req;
  CaptureConfig s = tolva::initial_settings("primary", req, true);
  EXPECT_EQ(tolva::record_text(tolva::build_config_reply(s, true, std::nullopt)),
            R"({"caps":["text","clip_watch","move_rel","key_rep","av1","jpeg","lock_view"],)"
            R"("codec":"h264","codec_auto":true,"display":"primary","fps":15,"kbps":2000,)"
            R"("max_width":1920,"ok":true,"os":"linux","t":"config","why":null})");
  tolva::set_codec(s, Codec::jpeg);
  s.codec_auto = false;
  EXPECT_EQ(
      tolva::record_text(tolva::build_config_reply(s, false, "没有显示器 DISPLAY9")),
      R"({"caps":["text","clip_watch","move_rel","key_rep","av1","jpeg","lock_view"],)"
      R"("codec":"jpeg","codec_auto":false,"display":"primary","fps":15,"kbps":2000,)"
      R"("max_width":1920,"ok":false,"os":"linux","t":"config","why":"没有显示器 DISPLAY9"})");
}

TEST(DesktopSettings, DisplaysRecord) {
  const std::vector<DisplayInfo> list = {
      {"DISPLAY2", "DISPLAY2", 0, 0, 1920, 1080, true, false},
      {"DISPLAY1", "DISPLAY1", 1920, 0, 1280, 1024, false, false},
  };
  const std::string listed_text =
      R"([{"all":false,"height":1080,"id":"DISPLAY2","name":"DISPLAY2","primary":true,)"
      R"("width":1920,"x":0,"y":0},{"all":false,"height":1024,"id":"DISPLAY1",)"
      R"("name":"DISPLAY1","primary":false,"width":1280,"x":1920,"y":0}])";
  struct Case {
    std::string current;
    vq::Result<std::vector<DisplayInfo>> listed;
    std::string want;
  };
  const Case cases[] = {
      {"DISPLAY1", list, R"({"cur":"DISPLAY1","list":)" + listed_text + R"(,"t":"displays"})"},
      // "primary" and unknown ids show the primary display
      {"primary", list, R"({"cur":"DISPLAY2","list":)" + listed_text + R"(,"t":"displays"})"},
      {"DISPLAY9", std::vector<DisplayInfo>{list[1]},
       R"({"cur":"DISPLAY9","list":[{"all":false,"height":1024,"id":"DISPLAY1",)"
       R"("name":"DISPLAY1","primary":false,"width":1280,"x":1920,"y":0}],"t":"displays"})"},
      {"primary", vq::Error::msg("列不出来"),
       R"({"cur":"primary","list":[],"t":"displays","why":"列不出来"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::record_text(tolva::build_displays_record(c.current, c.listed)), c.want);
  }
}

TEST(DesktopSettings, StatsAndPongRecords) {
  EXPECT_EQ(tolva::record_text(tolva::build_stats_record(std::nullopt, std::nullopt)),
            R"({"cap":null,"t":"stats"})");
  vq::desktop::CaptureStats cap;
  cap.encoder = "jpeg";
  const json with_audio = json::parse(
      tolva::record_text(tolva::build_stats_record(cap, vq::audio::AudioStats{"src", 1, 2, 3, 4})));
  EXPECT_EQ(with_audio["cap"]["encoder"], "jpeg");
  EXPECT_EQ(with_audio["audio"]["source"], "src");

  struct Case {
    const char* ping;
    const char* pong;
  };
  const Case cases[] = {
      {R"({"t":"ping","c":5})", R"({"c":5,"s":1700000000000000,"t":"pong"})"},
      {R"({"t":"ping"})", R"({"c":null,"s":1700000000000000,"t":"pong"})"},
      {R"({"t":"ping","c":{"b":1,"a":"x"}})",
       R"({"c":{"a":"x","b":1},"s":1700000000000000,"t":"pong"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tolva::record_text(tolva::build_pong(json::parse(c.ping), 1700000000000000)), c.pong);
  }
}

TEST(DesktopViewerMessages, InputControlOrNothing) {
  namespace ie = vq::msg::input_event;
  struct Case {
    std::string payload;
    std::optional<vq::msg::InputEvent> input;
    std::optional<std::string> control;  // the record's `t`
  };
  const Case cases[] = {
      {R"({"t":"move","x":0.5,"y":0.25})", vq::msg::InputEvent(ie::Move{0.5f, 0.25f}), {}},
      {R"({"t":"button","button":0,"down":true})", vq::msg::InputEvent(ie::Button{0, true}), {}},
      {R"({"t":"key","code":"KeyA","key":"a","down":true})",
       vq::msg::InputEvent(ie::Key{"KeyA", "a", true, std::nullopt}),
       {}},
      {R"({"t":"text","text":"hé"})", vq::msg::InputEvent(ie::Text{"hé"}), {}},
      {R"({"t":"release_all"})", vq::msg::InputEvent(ie::ReleaseAll{}), {}},
      // the key-frame request is not a key event
      {R"({"t":"key"})", {}, std::string("key")},
      {R"({"t":"ping","c":5})", {}, std::string("ping")},
      {R"({"t":"ack","n":12})", {}, std::string("ack")},
      {R"({"t":"something_new","x":1})", {}, std::string("something_new")},
      // a move with a bad member is no input event, and still a record with a `t`
      {R"({"t":"move","x":"left"})", {}, std::string("move")},
      {"not json", {}, {}},
      {"[1,2]", {}, {}},
      {R"({"c":5})", {}, {}},
      {R"({"t":5})", {}, {}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    tolva::ViewerMessage m = tolva::read_viewer_message(c.payload);
    if (c.input) {
      ASSERT_TRUE(std::holds_alternative<vq::msg::InputEvent>(m));
      EXPECT_EQ(std::get<vq::msg::InputEvent>(m), *c.input);
    } else if (c.control) {
      ASSERT_TRUE(std::holds_alternative<tolva::ControlRecord>(m));
      EXPECT_EQ(std::get<tolva::ControlRecord>(m).t, *c.control);
    } else {
      EXPECT_TRUE(std::holds_alternative<tolva::IgnoredMessage>(m));
    }
  }
}

TEST(DesktopViewerMessages, InvalidUtf8IsReplaced) {
  const std::string payload = "{\"t\":\"ping\",\"c\":\"a\xff\"}";
  tolva::ViewerMessage m = tolva::read_viewer_message(payload);
  ASSERT_TRUE(std::holds_alternative<tolva::ControlRecord>(m));
  EXPECT_EQ(std::get<tolva::ControlRecord>(m).body["c"], "a\xEF\xBF\xBD");
}

// A record nested 100,000 deep is dropped as any malformed one; one within the nesting limit
// (64 levels, the record's own object included) reads on as a known record.
TEST(DesktopViewerMessages, DeepRecordsAreIgnored) {
  struct Case {
    std::size_t depth;  // of the lists inside the record
    bool kept;
  };
  for (const Case& c : {Case{100000, false}, Case{64, false}, Case{63, true}}) {
    const std::string inner = std::string(c.depth, '[') + std::string(c.depth, ']');
    for (const char* key : {"config", "ping"}) {
      SCOPED_TRACE(std::string(key) + " " + std::to_string(c.depth));
      const std::string payload =
          std::string("{\"t\":\"") + key + "\",\"c\":" + inner + ",\"x\":" + inner + "}";
      tolva::ViewerMessage m = tolva::read_viewer_message(payload);
      auto* record = std::get_if<tolva::ControlRecord>(&m);
      EXPECT_EQ(record != nullptr, c.kept);
      // What the session does with a record it keeps.
      if (record != nullptr) (void)tolva::desk_record_of(*record);
    }
  }
}

TEST(DesktopViewerMessages, AckNumbers) {
  struct Case {
    const char* record;
    std::optional<std::uint64_t> n;
  };
  const Case cases[] = {
      {R"({"t":"ack","n":12})", 12},
      {R"({"t":"ack","n":0})", 0},
      {R"({"t":"ack","n":18446744073709551615})", UINT64_MAX},
      {R"({"t":"ack","n":-1})", std::nullopt},
      {R"({"t":"ack","n":1.5})", std::nullopt},
      {R"({"t":"ack","n":"3"})", std::nullopt},
      {R"({"t":"ack"})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(tolva::ack_number(json::parse(c.record)), c.n) << c.record;
}

TEST(DesktopViewerMessages, AudioRecords) {
  struct Case {
    const char* record;
    bool on;
    std::optional<std::uint32_t> sid;
    std::uint32_t kbps;
  };
  const Case cases[] = {
      {R"({"t":"audio","on":true})", true, std::nullopt, 64},
      {R"({"t":"audio","on":true,"kbps":1000})", true, std::nullopt, 256},
      {R"({"t":"audio","on":true,"kbps":3})", true, std::nullopt, 16},
      {R"({"t":"audio","on":true,"kbps":-3})", true, std::nullopt, 64},
      {R"({"t":"audio","on":true,"kbps":96.5})", true, std::nullopt, 64},
      {R"({"t":"audio","on":true,"sid":7})", true, 7u, 64},
      {R"({"t":"audio","on":true,"sid":4294967295})", true, 4294967295u, 64},
      {R"({"t":"audio","on":true,"sid":4294967296})", true, std::nullopt, 64},
      {R"({"t":"audio","on":true,"sid":-7})", true, std::nullopt, 64},
      {R"({"t":"audio","on":"true"})", false, std::nullopt, 64},
      {R"({"t":"audio","on":false,"sid":7})", false, 7u, 64},
      {R"({"t":"audio"})", false, std::nullopt, 64},
  };
  for (const Case& c : cases) {
    const tolva::AudioAsk ask = tolva::read_audio_message(json::parse(c.record));
    EXPECT_EQ(ask.on, c.on) << c.record;
    EXPECT_EQ(ask.sid, c.sid) << c.record;
    EXPECT_EQ(ask.kbps, c.kbps) << c.record;
  }
}

}  // namespace
