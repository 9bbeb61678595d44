// The one parse of outside JSON (the nesting limit, error texts, repeated keys) and the writer of
// texts that are not UTF-8.
#include "vq-net/json_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Builds depth opening marks, the inner text and depth closing marks: nested(2, '[', ']') gives
// [[]] and nested(2, '{', '}') gives {"a":{"a":1}}.
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += open == '{' ? std::string("{\"a\":") : "[";
  // An array may stay empty, but a key needs a value, so the innermost object gets 1 by default.
  out += inner.empty() ? (open == '{' ? "1" : "") : inner;
  for (std::size_t i = 0; i < depth; ++i) out += close;
  return out;
}

struct DepthCase {
  std::string text;
  bool ok;
};

TEST(ParseJson, NestingLimit) {
  const std::string too_deep = "JSON 嵌套超过 64 层";
  // Arrays and objects count alike, and the enclosing object is a level of its own: with 63 arrays
  // inside it the text has 64 levels and passes, with 64 it has 65 and fails. The last text is
  // never closed, yet must fail for its depth and not for its syntax.
  const DepthCase cases[] = {
      {nested(64, '[', ']'), true},
      {nested(65, '[', ']'), false},
      {nested(64, '{', '}'), true},
      {nested(65, '{', '}'), false},
      {"{\"t\":\"config\",\"x\":" + nested(63, '[', ']') + "}", true},
      {"{\"t\":\"config\",\"x\":" + nested(64, '[', ']') + "}", false},
      // 100,000 deep: refused at the 65th level, before the rest is read.
      {"{\"t\":\"config\",\"x\":" + nested(100000, '[', ']') + "}", false},
      {std::string(200000, '['), false},
  };
  for (const DepthCase& c : cases) {
    vq::Result<json> parsed = vq::parse_json(c.text);
    // Only the size is printed on failure, as some of these texts are 200,000 characters or
    // longer.
    EXPECT_EQ(parsed.has_value(), c.ok) << c.text.size();
    // error() is read only when parsing did fail; an unexpected success has already been reported
    // by the check above.
    if (!c.ok && !parsed) {
      EXPECT_EQ(parsed.error().text(), too_deep);
    }
    // This form has no error text and signals every failure by a discarded value, so the limit has
    // to be checked here too.
    EXPECT_EQ(vq::parse_json_or_discarded(c.text).is_discarded(), !c.ok);
    vq::Result<nlohmann::ordered_json> ordered = vq::parse_json_ordered(c.text);
    EXPECT_EQ(ordered.has_value(), c.ok) << c.text.size();
    if (!c.ok && !ordered) {
      EXPECT_EQ(ordered.error().text(), too_deep);
    }
  }
}

TEST(ParseJson, SameValuesAsTheLibrary) {
  // The numbers include the largest unsigned and the smallest signed 64-bit integer, which would
  // lose digits if they were read as doubles. The others cover white space around the value, an
  // escaped character, a repeated key and values that are neither object nor array.
  const char* const texts[] = {
      R"({"b":[1,-2,3.5,1e300,18446744073709551615,-9223372036854775808],"a":{"x":null}})",
      " \t\r\n[true,false,\"中文\\u00e9\\n\",{}] \n",
      R"("just a string")",
      R"({"k":1,"k":2})",
      "0",
  };
  for (const char* text : texts) {
    vq::Result<json> parsed = vq::parse_json(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, json::parse(text)) << text;
    vq::Result<nlohmann::ordered_json> ordered = vq::parse_json_ordered(text);
    ASSERT_TRUE(ordered) << text;
    EXPECT_EQ(*ordered, nlohmann::ordered_json::parse(text)) << text;
  }
  // The ordered form keeps the sender's order of members, the last of repeated keys in the
  // place of the first.
  EXPECT_EQ(vq::parse_json_ordered(R"({"z":1,"a":{"y":2,"b":3},"z":4})")->dump(),
            R"({"z":4,"a":{"y":2,"b":3}})");
}

TEST(ParseJson, ErrorsAreTheParsersOwn) {
  // In order: nothing at all, an object left open, a missing comma, a trailing comma, a word cut
  // short, a missing colon and a byte that is not UTF-8.
  const char* const texts[] = {"", "{", R"({"a":1} x)", "[1,]", "nul", "{\"a\" 1}", "\"\xff\""};
  for (const char* text : texts) {
    vq::Result<json> parsed = vq::parse_json(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().text().find("parse error"), std::string::npos)
        << parsed.error().text();
    // Both forms must give the same message, so callers can switch between them without a change
    // in what users see.
    EXPECT_EQ(vq::parse_json_ordered(text).error().text(), parsed.error().text());
  }
}

TEST(ParseJson, RepeatedKeys) {
  // By default a repeated key is no error and the last value wins.
  EXPECT_EQ(*vq::parse_json(R"({"token":"a","token":"b"})"), json({{"token", "b"}}));
  vq::Result<json> refused =
      vq::parse_json(R"({"email":"x","token":"a","token":"b"})", vq::RepeatedKeys::refused);
  ASSERT_FALSE(refused);
  // The message names the key that was repeated, not the first key of the object.
  EXPECT_EQ(refused.error().text(), "JSON 里的键 \"token\" 出现了两次");
  // Repeats are looked for in nested objects too, but per object: the next case has "k" once in
  // "a" and once in "b" and is accepted.
  EXPECT_FALSE(vq::parse_json(R"({"a":{"k":1,"k":1}})", vq::RepeatedKeys::refused));
  EXPECT_TRUE(vq::parse_json(R"({"a":{"k":1},"b":{"k":1}})", vq::RepeatedKeys::refused));
  EXPECT_FALSE(vq::parse_json_ordered(R"({"k":1,"k":1})", vq::RepeatedKeys::refused));
}

TEST(JsonText, TextsThatAreNotUtf8AreWrittenLossily) {
  struct Case {
    json value;
    std::string text;
  };
  // Bad bytes in keys and in values become U+FFFD (EF BF BD), one for each byte: the cut sequence
  // E2 82 gives two of them. Valid text around them is kept, and members come out sorted by key,
  // so "files" precedes "ok".
  const Case cases[] = {
      {json{{"ok", true}, {"files", {"caf\xe9.txt", "b"}}},
       "{\"files\":[\"caf\xEF\xBF\xBD.txt\",\"b\"],\"ok\":true}"},
      {json{{"a\xff", {{"t", "x\xe2\x82"}}}},
       "{\"a\xEF\xBF\xBD\":{\"t\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\"}}"},
      {json{{"n", 1.5}, {"t", "中文\n"}}, R"({"n":1.5,"t":"中文\n"})"},
  };
  for (const Case& c : cases) {
    const std::string text = vq::json_text(c.value);
    EXPECT_EQ(text, c.text);
    // Always a text that reads back.
    EXPECT_TRUE(vq::parse_json(text)) << text;
  }
  const json valid = {{"x", {1, 2.25, "é", nullptr}}};
  // For valid text the result must be byte for byte the library's own dump, so the lossy path
  // changes nothing else.
  EXPECT_EQ(vq::json_text(valid), valid.dump());
}

}  // namespace
