// The message frame and the depth-limited parse of outside JSON.
#include "app/core/wire_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "app/core/native.hpp"

namespace tolva::ui {
namespace {

TEST(Wire, EmptyMapIsSixBytes) {
  const QByteArray frame = Native::encodeMsg(Json::object());
  EXPECT_EQ(frame, QByteArray::fromHex("000000027b7d"));
}

TEST(Wire, FrameKeepsBuildOrder) {
  const Json key = {{"t", "key"}, {"code", "KeyA"}, {"key", "a"}, {"down", true}, {"rep", false}};
  const QByteArray frame = Native::encodeMsg(key);
  const std::string body = R"({"t":"key","code":"KeyA","key":"a","down":true,"rep":false})";
  EXPECT_EQ(frame.mid(4).toStdString(), body);
  EXPECT_EQ(readBe32(reinterpret_cast<const unsigned char*>(frame.constData())), body.size());
}

TEST(Wire, NestingUpToTheLimitParses) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    std::string text;
    for (int i = 0; i < kMaxJsonDepth - 1; ++i) text += open;
    text += "[1]";
    for (int i = 0; i < kMaxJsonDepth - 1; ++i) text += close;
    EXPECT_NO_THROW(parseJson(text)) << open;
    EXPECT_THROW(
        {
          try {
            parseJson(open + text + close);
          } catch (const WireError& e) {
            EXPECT_STREQ(e.what(), "JSON 嵌套超过 64 层");
            throw;
          }
        },
        WireError)
        << open;
  }
}

TEST(Wire, HostileNestingIsRefusedEarly) {
  // A million brackets would take the default parse deep into recursion on destruction.
  EXPECT_THROW(parseJson(std::string(1'000'000, '[')), WireError);
}

TEST(Wire, BrokenTextFails) {
  for (const char* text : {"", "{", "{\"a\":}", "\xff", "[1,]"}) {
    EXPECT_THROW(parseJson(text), WireError) << text;
  }
}

}  // namespace
}  // namespace tolva::ui
