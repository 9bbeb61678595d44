// Tests of remote input events: reading viewers' payloads, writing, and held-key names.
#include "vq-net/msg_input.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using vq::msg::InputEvent;
namespace ie = vq::msg::input_event;

template <class T>
std::string input_error_of(const vq::Result<T>& r) {
  return r ? std::string("(read)") : r.error().text();
}

struct GoodRead {
  const char* what;
  std::string_view json;
  InputEvent want;
};

TEST(InputEventTest, Reads) {
  const GoodRead cases[] = {
      {"move", R"({"t":"move","x":0.5,"y":0.25})", ie::Move{0.5f, 0.25f}},
      {"move, members in another order with an extra one",
       R"({"y":0.25,"extra":[1,{"a":null}],"x":0.5,"t":"move"})", ie::Move{0.5f, 0.25f}},
      {"move with integers", R"({"t":"move","x":1,"y":0})", ie::Move{1.0f, 0.0f}},
      {"move off the display", R"({"t":"move","x":-3.5,"y":2e0})", ie::Move{-3.5f, 2.0f}},
      {"move_rel with only dx", R"({"t":"move_rel","dx":3})", ie::MoveRel{3.0f, 0.0f}},
      {"move_rel empty", R"({"t":"move_rel"})", ie::MoveRel{0.0f, 0.0f}},
      {"wheel empty", R"({"t":"wheel"})", ie::Wheel{0.0f, 0.0f}},
      {"wheel fraction", R"({"t":"wheel","dy":0.1})", ie::Wheel{0.0f, 0.1f}},
      {"button", R"({"t":"button","button":2,"down":true})", ie::Button{2, true}},
      {"button 255 up", R"({"t":"button","down":false,"button":255})", ie::Button{255, false}},
      {"button beyond forward still reads", R"({"t":"button","button":7,"down":true})",
       ie::Button{7, true}},
      {"key with only down", R"({"t":"key","down":true})", ie::Key{"", "", true, std::nullopt}},
      {"key rep null", R"({"t":"key","code":"KeyA","key":"a","down":true,"rep":null})",
       ie::Key{"KeyA", "a", true, std::nullopt}},
      {"key first press", R"({"t":"key","code":"KeyA","key":"a","down":true,"rep":false})",
       ie::Key{"KeyA", "a", true, false}},
      {"key repeat", R"({"t":"key","code":"KeyA","key":"a","down":true,"rep":true})",
       ie::Key{"KeyA", "a", true, true}},
      {"text", R"({"t":"text","text":"你好 \"x\"\n"})", ie::Text{"你好 \"x\"\n"}},
      {"release_all with an extra member", R"({"t":"release_all","x":1})", ie::ReleaseAll{}},
      {"release_all ignores even a malformed known name",
       R"({"x":"y","x":null,"down":5,"t":"release_all"})", ie::ReleaseAll{}},
      {"unknown member twice", R"({"t":"wheel","z":1,"z":2})", ie::Wheel{0.0f, 0.0f}},
      {"trailing line feed", "{\"t\":\"wheel\"}\n", ie::Wheel{}},
      {"whitespace around", " \t\r\n{\"t\":\"wheel\"}  \r\n\t", ie::Wheel{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<InputEvent>(c.json);
    ASSERT_TRUE(r) << input_error_of(r);
    EXPECT_EQ(*r, c.want) << vq::rec::debug_text(*r);
  }
}

TEST(InputEventTest, HugeNumbersReadAsInfinity) {
  auto r = vq::rec::from_json<InputEvent>(R"({"t":"move","x":1e40,"y":-1e40})");
  ASSERT_TRUE(r) << input_error_of(r);
  const auto& m = std::get<ie::Move>(*r);
  EXPECT_EQ(m.x, std::numeric_limits<float>::infinity());
  EXPECT_EQ(m.y, -std::numeric_limits<float>::infinity());

  // The largest f32 stays finite; a tiny number becomes 0.
  r = vq::rec::from_json<InputEvent>(R"({"t":"wheel","dx":3.4028234663852886e38,"dy":1e-50})");
  ASSERT_TRUE(r) << input_error_of(r);
  EXPECT_EQ(std::get<ie::Wheel>(*r).dx, std::numeric_limits<float>::max());
  EXPECT_EQ(std::get<ie::Wheel>(*r).dy, 0.0f);
}

struct InputBadRead {
  const char* what;
  std::string_view json;
  std::string_view error;  // a part of the reader's text
};

TEST(InputEventTest, RefusesMalformed) {
  const InputBadRead cases[] = {
      {"move without y", R"({"t":"move","x":0.5})", "missing field `y`"},
      {"x as text", R"({"t":"move","x":"0.5","y":0})",
       R"(invalid type: string "0.5", expected f32)"},
      {"x null", R"({"t":"move","x":null,"y":0})", "invalid type: null, expected f32"},
      {"x boolean", R"({"t":"move","x":true,"y":0})", "invalid type: boolean `true`, expected f32"},
      {"x twice", R"({"t":"move","x":0,"x":1,"y":0})", "duplicate field `x`"},
      {"wheel dy null", R"({"t":"wheel","dy":null})", "invalid type: null, expected f32"},
      {"button 256", R"({"t":"button","button":256,"down":true})",
       "invalid value: integer `256`, expected u8"},
      {"button -1", R"({"t":"button","button":-1,"down":true})",
       "invalid value: integer `-1`, expected u8"},
      {"button 1.0", R"({"t":"button","button":1.0,"down":true})",
       "invalid type: floating point `1.0`, expected u8"},
      {"button 1.5", R"({"t":"button","button":1.5,"down":true})",
       "invalid type: floating point `1.5`, expected u8"},
      {"button without down", R"({"t":"button","button":2})", "missing field `down`"},
      {"down as a number", R"({"t":"button","button":2,"down":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"bare key: the key-frame request", R"({"t":"key"})", "missing field `down`"},
      {"key code null", R"({"t":"key","code":null,"down":true})",
       "invalid type: null, expected a string"},
      {"key rep as text", R"({"t":"key","down":true,"rep":"yes"})", "expected a boolean"},
      {"text without text", R"({"t":"text"})", "missing field `text`"},
      {"text null", R"({"t":"text","text":null})", "invalid type: null, expected a string"},
      {"tag in the wrong case", R"({"t":"Move","x":0,"y":0})",
       "unknown variant `Move`, expected one of `move`, `move_rel`, `button`, `wheel`, `key`, "
       "`text`, `release_all`"},
      {"no tag", R"({"x":0,"y":0})", "missing field `t`"},
      {"tag twice", R"({"t":"wheel","t":"wheel"})", "duplicate field `t`"},
      {"tag as a number", R"({"t":5})", "invalid type: integer `5`"},
      {"tag null", R"({"t":null})", "invalid type: null"},
      {"second value", R"({"t":"wheel"}{"t":"release_all"})", "trailing characters"},
      {"trailing letter", R"({"t":"wheel"} x)", "trailing characters"},
      {"a string", R"("move")", "invalid type: string \"move\""},
      {"null", "null", "invalid type: null"},
      {"only whitespace", " \n ", "EOF while parsing a value"},
      {"empty", "", "EOF while parsing a value"},
      {"cut short", R"({"t":"move","x":0.5)", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<InputEvent>(c.json);
    ASSERT_FALSE(r) << vq::rec::debug_text(*r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(InputEventTest, ErrorTexts) {
  // Fields of a variant are read after the object: their errors carry no position.
  EXPECT_EQ(input_error_of(vq::rec::from_json<InputEvent>(R"({"t":"key"})")),
            "missing field `down`");
  EXPECT_EQ(
      input_error_of(vq::rec::from_json<InputEvent>(R"({"t":"button","button":256,"down":true})")),
      "invalid value: integer `256`, expected u8");
  EXPECT_EQ(input_error_of(vq::rec::from_json<InputEvent>(R"({"t":"Move","x":0,"y":0})")),
            "unknown variant `Move`, expected one of `move`, `move_rel`, `button`, `wheel`, "
            "`key`, `text`, `release_all` at line 1 column 11");
  EXPECT_EQ(input_error_of(vq::rec::from_json<InputEvent>(R"({"t":"wheel"}{"t":"release_all"})")),
            "trailing characters at line 1 column 14");
}

TEST(InputEventTest, WritesCompactTagFirst) {
  const std::pair<InputEvent, std::string_view> cases[] = {
      {ie::Move{0.5f, 0.25f}, R"({"t":"move","x":0.5,"y":0.25})"},
      {ie::Button{2, true}, R"({"t":"button","button":2,"down":true})"},
      {ie::Key{"ShiftLeft", "Shift", false, std::nullopt},
       R"({"t":"key","code":"ShiftLeft","key":"Shift","down":false})"},
      {ie::Key{"KeyA", "a", true, false},
       R"({"t":"key","code":"KeyA","key":"a","down":true,"rep":false})"},
      {ie::Text{"é\"\n"}, R"({"t":"text","text":"é\"\n"})"},
      {ie::ReleaseAll{}, vq::msg::release_all_json},
  };
  for (const auto& [event, want] : cases) {
    SCOPED_TRACE(want);
    auto json = vq::rec::to_json(event);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, want);
  }
  EXPECT_EQ(vq::msg::release_all_json.size(), 19u);
  // f32 values are written in their shortest form, not widened to f64 digits.
  EXPECT_NE(vq::rec::to_json(InputEvent{ie::Wheel{0.0f, 0.1f}})->find(R"("dy":0.1})"),
            std::string::npos);
}

TEST(InputEventTest, WrittenEventsReadBack) {
  const InputEvent events[] = {
      ie::Move{0.123456f, 1e-7f},    ie::MoveRel{-3.75f, 1e30f},
      ie::Button{255, false},        ie::Wheel{-0.1f, 2.5f},
      ie::Key{"", "ß", true, true},  ie::Key{"Insert", "", false, {}},
      ie::Text{"line\r\n\t\x01 末"}, ie::ReleaseAll{},
  };
  for (const auto& e : events) {
    SCOPED_TRACE(vq::rec::debug_text(e));
    auto json = vq::rec::to_json(e);
    ASSERT_TRUE(json) << json.error().text();
    auto back = vq::rec::from_json<InputEvent>(*json);
    ASSERT_TRUE(back) << input_error_of(back) << " in " << *json;
    EXPECT_EQ(*back, e);
  }
}

TEST(InputEventTest, DebugText) {
  EXPECT_EQ(vq::rec::debug_text(InputEvent{ie::Key{"KeyA", "a", true, false}}),
            R"(Key { code: "KeyA", key: "a", down: true, rep: Some(false) })");
  EXPECT_EQ(vq::rec::debug_text(InputEvent{ie::MoveRel{3.0f, -0.5f}}),
            "MoveRel { dx: 3.0, dy: -0.5 }");
  EXPECT_EQ(vq::rec::debug_text(InputEvent{ie::ReleaseAll{}}), "ReleaseAll");
}

TEST(InputEventTest, HeldKeyName) {
  const std::pair<ie::Key, std::string_view> cases[] = {
      {{"ShiftLeft", "Shift", true, {}}, "ShiftLeft"},
      {{"KeyA", "", true, {}}, "KeyA"},
      {{"", "a", true, {}}, "key:a"},
      {{"", "Unidentified", false, {}}, "key:Unidentified"},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(vq::msg::held_key_name(key), want);
  }
  // Press and release of the same key name the same held key.
  EXPECT_EQ(vq::msg::held_key_name({"", "é", true, false}),
            vq::msg::held_key_name({"", "é", false, {}}));
}

}  // namespace
