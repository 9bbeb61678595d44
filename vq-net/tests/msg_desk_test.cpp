// The desktop stream's control records: their exact texts both ways and the lenient reading.
#include "vq-net/msg_desk.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/tests/record_checks.hpp"

namespace {

using nlohmann::json;
using vq::msg::DeskFromHost;
using vq::msg::DeskFromViewer;
namespace host = vq::msg::desk_host;
namespace viewer = vq::msg::desk_viewer;

struct HostCase {
  DeskFromHost record;
  std::string text;
  bool reads_back = true;  // a refusal's null `a` reads as none
};

TEST(DeskFromHost, ExactTextsAndBack) {
  host::Config config{{"text", "av1"}, "h264",      true, "primary", 15, 2000, 1920, true,
                      "windows",       std::nullopt};
  host::Config refused = config;
  refused.ok = false;
  refused.why = "没有显示器 DISPLAY9";
  host::Privacy refusal;
  refusal.a = json(nullptr);
  refusal.why = "只看的会话不能做这个";
  host::BlockInput blocked;
  blocked.dry = false;
  blocked.ok = true;
  blocked.on = true;
  const std::vector<HostCase> cases = {
      {config,
       R"({"caps":["text","av1"],"codec":"h264","codec_auto":true,"display":"primary","fps":15,)"
       R"("kbps":2000,"max_width":1920,"ok":true,"os":"windows","t":"config","why":null})"},
      {refused,
       R"({"caps":["text","av1"],"codec":"h264","codec_auto":true,"display":"primary","fps":15,)"
       R"("kbps":2000,"max_width":1920,"ok":false,"os":"windows","t":"config",)"
       R"("why":"没有显示器 DISPLAY9"})"},
      {host::Displays{"DISPLAY1", json::array({json{{"id", "DISPLAY1"}, {"x", -5}}}), {}},
       R"({"cur":"DISPLAY1","list":[{"id":"DISPLAY1","x":-5}],"t":"displays"})"},
      {host::Displays{"primary", json::array(), "列不出来"},
       R"({"cur":"primary","list":[],"t":"displays","why":"列不出来"})"},
      {host::Stats{{}, nullptr}, R"({"cap":null,"t":"stats"})"},
      {host::Stats{json{{"source", "src"}}, json{{"encoder", "jpeg"}, {"bytes", 7}}},
       R"({"audio":{"source":"src"},"cap":{"bytes":7,"encoder":"jpeg"},"t":"stats"})"},
      {host::Pong{5, 1700000000000000u}, R"({"c":5,"s":1700000000000000,"t":"pong"})"},
      {host::Pong{nullptr, 1u}, R"({"c":null,"s":1,"t":"pong"})"},
      {host::Audio{false, {}, {}, {}}, R"({"on":false,"t":"audio"})"},
      {host::Audio{false, {}, {}, "没声卡"}, R"({"on":false,"t":"audio","why":"没声卡"})"},
      {host::Audio{true, "mon", "dgram", {}},
       R"({"on":true,"source":"mon","t":"audio","via":"dgram"})"},
      {host::ClipFiles{{}, true, std::vector<std::string>{"/a", "/b"}, {}, {}},
       R"({"ok":true,"paths":["/a","/b"],"t":"clip_files"})"},
      {host::ClipFiles{{}, true, {}, 2, {}}, R"({"ok":true,"set":2,"t":"clip_files"})"},
      {host::ClipFiles{json(nullptr), false, {}, {}, "不行"},
       R"({"a":null,"ok":false,"t":"clip_files","why":"不行"})", false},
      {host::ClipWatch{true, true, {}}, R"({"ok":true,"on":true,"t":"clip_watch"})"},
      {host::ClipWatch{false, false, "x"}, R"({"ok":false,"on":false,"t":"clip_watch","why":"x"})"},
      {host::ClipCopied{10, 2, {"/d"}},
       R"({"bytes":10,"files":2,"path":["/d"],"t":"clip_copied"})"},
      {host::Chat{"你好"}, R"({"t":"chat","text":"你好"})"},
      {host::ChatAck{true, {}}, R"({"ok":true,"t":"chat_ack"})"},
      {host::ChatAck{false, "空的"}, R"({"ok":false,"t":"chat_ack","why":"空的"})"},
      {host::Action{"lock", "LockWorkStation", false, true, {}},
       R"({"a":"lock","done":"LockWorkStation","dry":false,"ok":true,"t":"action"})"},
      {host::Action{7, {}, {}, false, "只看"}, R"({"a":7,"ok":false,"t":"action","why":"只看"})"},
      {refusal, R"({"a":null,"ok":false,"t":"privacy","why":"只看的会话不能做这个"})", false},
      {blocked, R"({"dry":false,"ok":true,"on":true,"t":"block_input"})"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::msg::desk_host_text(c.record), c.text);
    if (c.reads_back) {
      EXPECT_EQ(vq::test::read<DeskFromHost>(c.text), c.record);
    }
  }
}

// Every text the host sends has always been cut to valid UTF-8 the way nlohmann's writer does.
TEST(DeskFromHost, TextsThatAreNotUtf8AsTheSortedWriterReplacedThem) {
  const std::vector<std::string> texts = {
      "a\xff"
      "b",
      "\xe4\xb8"
      "A",
      "\xe4\xb8",
      "\xed\xa0\x80x",
      "\xf0\x9f\x98z",
      "\xc0\xaf",
      "\xe0\x80\x80",
      "\xf4\x90\x80\x80",
      "\x80\x80",
      "\xf0\x9f\x98\x80\xe4",
      "中文",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(testing::PrintToString(t));
    const json expected{
        {"t", "clip_copied"}, {"bytes", 0}, {"files", 0}, {"path", json::array({t, "ok"})}};
    const std::string want = expected.dump(-1, ' ', false, json::error_handler_t::replace);
    EXPECT_EQ(vq::msg::desk_host_text(host::ClipCopied{0, 0, {t, "ok"}}), want);
    // Inside free JSON values as well, keys included.
    const json cap{{t, t}};
    const json stats{{"t", "stats"}, {"cap", cap}};
    EXPECT_EQ(vq::msg::desk_host_text(host::Stats{{}, cap}),
              stats.dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

// What a viewer reads: stats, pong and audio whatever their members hold.
TEST(DeskFromHost, ViewerReadsStatsPongAndAudioLeniently) {
  struct Case {
    std::string text;
    DeskFromHost want;
  };
  const std::vector<Case> cases = {
      {R"({"t":"stats"})", host::Stats{{}, nullptr}},
      {R"({"t":"stats","cap":[1],"audio":"x"})", host::Stats{json("x"), json::array({1})}},
      {R"({"t":"pong"})", host::Pong{nullptr, nullptr}},
      {R"({"t":"pong","c":1.5,"s":-3})", host::Pong{1.5, -3}},
      {R"({"t":"audio"})", host::Audio{}},
      {R"({"t":"audio","on":"true","via":5,"source":null})", host::Audio{}},
      {R"({"t":"audio","on":true,"why":["x"]})", host::Audio{true, {}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::test::read<DeskFromHost>(c.text), c.want);
    EXPECT_EQ(*vq::rec::from_value<DeskFromHost>(json::parse(c.text)), c.want);
  }
  EXPECT_FALSE(vq::rec::from_json<DeskFromHost>(R"({"t":"something_new"})"));
}

struct ViewerCase {
  DeskFromViewer record;
  std::string text;
};

TEST(DeskFromViewer, ExactTextsAndBack) {
  viewer::Config kbps;
  kbps.kbps = 3000;
  viewer::Config all{30, 1280, 500, "jpeg", false, "DISPLAY2"};
  viewer::Privacy privacy;
  privacy.on = true;
  const std::vector<ViewerCase> cases = {
      {viewer::Ack{12}, R"({"t":"ack","n":12})"},
      {viewer::KeyFrame{}, R"({"t":"key"})"},
      {viewer::Ping{1700000000000001u}, R"({"t":"ping","c":1700000000000001})"},
      {viewer::Audio{{}, true, {}}, R"({"t":"audio","on":true})"},
      {viewer::Audio{96, false, 4}, R"({"t":"audio","kbps":96,"on":false,"sid":4})"},
      {kbps, R"({"t":"config","kbps":3000})"},
      {all, R"({"t":"config","fps":30,"max_width":1280,"kbps":500,"codec":"jpeg",)"
            R"("codec_auto":false,"display":"DISPLAY2"})"},
      {viewer::Displays{}, R"({"t":"displays"})"},
      {viewer::Touch{0, "down", 0.5, 0.25},
       R"({"t":"touch","id":0,"phase":"down","x":0.5,"y":0.25})"},
      {viewer::ClipWatch{true}, R"({"t":"clip_watch","on":true})"},
      {viewer::ClipFiles{{}, json::array({"/a"})}, R"({"t":"clip_files","set":["/a"]})"},
      {viewer::Chat{"在吗"}, R"({"t":"chat","text":"在吗"})"},
      {viewer::Action{json("lock")}, R"({"t":"action","a":"lock"})"},
      {privacy, R"({"t":"privacy","on":true})"},
  };
  for (const ViewerCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::msg::desk_viewer_text(c.record), c.text);
    EXPECT_EQ(vq::test::read<DeskFromViewer>(c.text), c.record);
  }
  // The navigation key stays out of what a host reads.
  const vq::msg::DeskNav nav = viewer::Nav{"power_menu"};
  EXPECT_EQ(*vq::rec::to_json(nav), R"({"t":"nav","k":"power_menu"})");
  EXPECT_FALSE(vq::rec::from_json<DeskFromViewer>(*vq::rec::to_json(nav)));
}

// A host has always skipped a member of the wrong type and kept the rest of the record.
TEST(DeskFromViewer, HostSkipsBadMembers) {
  viewer::Config config;
  config.fps = 30;
  config.codec_auto = false;
  viewer::BlockInput block;
  block.a = json(7);
  const std::vector<ViewerCase> cases = {
      {viewer::Ack{}, R"({"t":"ack","n":-1})"},
      {viewer::Ack{}, R"({"t":"ack","n":1.5})"},
      {viewer::Ack{}, R"({"t":"ack","n":"3"})"},
      {viewer::Ack{UINT64_MAX}, R"({"t":"ack","n":18446744073709551615})"},
      {config,
       R"({"t":"config","fps":30,"kbps":-5,"max_width":true,"codec":7,"codec_auto":false})"},
      {viewer::Audio{{}, false, {}}, R"({"t":"audio","on":"true","sid":-7,"kbps":96.5})"},
      {viewer::Touch{{}, {}, 1, {}}, R"({"t":"touch","id":-1,"x":1,"y":null,"phase":1})"},
      {viewer::Chat{}, R"({"t":"chat","text":12})"},
      {viewer::Ping{}, R"({"t":"ping"})"},
      {viewer::ClipWatch{}, R"({"t":"clip_watch","on":1})"},
      {viewer::Action{}, R"({"t":"action","a":null})"},
      {block, R"({"t":"block_input","on":"yes","a":7})"},
      {viewer::KeyFrame{}, R"({"t":"key","x":[1,{}]})"},
  };
  for (const ViewerCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::test::read<DeskFromViewer>(c.text), c.record);
    const vq::Result<DeskFromViewer> from_value =
        vq::rec::from_value<DeskFromViewer>(json::parse(c.text));
    ASSERT_TRUE(from_value) << from_value.error().text();
    EXPECT_EQ(*from_value, c.record);
  }
}

TEST(DeskFromViewer, WhatIsNoControlRecord) {
  const char* texts[] = {
      R"({"t":"move","x":0.5,"y":0.5})",  // an input event
      R"({"t":"something_new"})",        R"({"t":5})", R"({"n":1})", R"([1,2])",
  };
  for (const char* t : texts) {
    EXPECT_FALSE(vq::rec::from_value<DeskFromViewer>(json::parse(t))) << t;
  }
}

// The members a host reads without the tag, as the settings and touch readers take them.
TEST(DeskFromViewer, PlainMembersWithoutTheTag) {
  EXPECT_EQ(*vq::rec::from_value<viewer::Config>(json::parse(R"({"max_width":0})")),
            (viewer::Config{{}, 0, {}, {}, {}, {}}));
  EXPECT_EQ(*vq::rec::from_value<viewer::Touch>(json::parse(R"({"x":-0.5,"y":2,"phase":"up"})")),
            (viewer::Touch{{}, "up", -0.5, 2}));
  EXPECT_FALSE(vq::rec::from_value<viewer::Touch>(json::parse(R"("down")")));
}

}  // namespace
