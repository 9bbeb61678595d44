// The application's frames and its reading of outside JSON over the wire library.
#include "app/core/wire_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "app/core/ipc.hpp"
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

// A control request leaves as the record vqs writes: the tag first, the fields in their order.
TEST(Wire, RequestsAreTheSharedRecords) {
  struct Case {
    IpcReq request;
    std::string body;
  };
  const Case cases[] = {
      {ipc::Status{}, R"({"op":"status"})"},
      {ipc::Auth{"123", "pw"}, R"({"op":"auth","peer":"123","password":"pw"})"},
      {ipc::Forward{"9", "127.0.0.1:5000", "127.0.0.1", 3389, false},
       R"({"op":"forward","peer":"9","listen":"127.0.0.1:5000","host":"127.0.0.1","port":3389})"},
      {ipc::Open{"1", vq::msg::req::Term{"list"}},
       R"({"op":"open","peer":"1","req":{"svc":"term","op":"list","id":0,"cols":0,"rows":0}})"},
  };
  for (const Case& c : cases) {
    const QByteArray frame = Native::encodeMsg(c.request);
    EXPECT_EQ(frame.mid(4).toStdString(), c.body);
    EXPECT_EQ(readBe32(reinterpret_cast<const unsigned char*>(frame.constData())), c.body.size());
    EXPECT_EQ(jsonOf(c.request).dump(), c.body);
  }
  // A peer request built as JSON travels as the Req it reads as, or not at all.
  EXPECT_EQ(jsonOf(openRequest("7", Json{{"svc", "fwd"}, {"host", "h"}, {"port", 22}})).dump(),
            R"({"op":"open","peer":"7","req":{"svc":"fwd","host":"h","port":22}})");
  EXPECT_THROW(openRequest("7", Json{{"svc", "no_such"}}), WireError);
}

TEST(Wire, OutsideJsonKeepsTheSendersOrder) {
  EXPECT_EQ(readJson(R"({"z":1,"a":[true,{"y":null,"b":"中"}]})").dump(),
            R"({"z":1,"a":[true,{"y":null,"b":"中"}]})");
}

TEST(Wire, BrokenOrTooDeepTextFails) {
  for (const std::string& text :
       {std::string(""), std::string("{"), std::string("{\"a\":}"), std::string("\xff"),
        std::string("[1,]"), std::string(1'000'000, '[')}) {
    EXPECT_THROW(readJson(text), WireError) << text.substr(0, 8);
  }
  try {
    readJson(std::string(65, '[') + std::string(65, ']'));
    ADD_FAILURE() << "65 levels parsed";
  } catch (const WireError& e) {
    EXPECT_STREQ(e.what(), "JSON 嵌套超过 64 层");
  }
  EXPECT_NO_THROW(readJson(std::string(64, '[') + std::string(64, ']')));
}

}  // namespace
}  // namespace tolva::ui
