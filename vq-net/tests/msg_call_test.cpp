// The call and meeting records: their exact texts both ways, the lenient reading and what each
// reader refuses.
#include "vq-net/msg_call.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/tests/record_checks.hpp"

namespace {

using nlohmann::json;
using vq::msg::CallRoom;
using vq::msg::MeetFromMember;
using vq::msg::ShareControl;
namespace call = vq::msg::call_record;
namespace ctl = vq::msg::share_control;

// nlohmann::json keeps object keys sorted, so a dump of this value gives camera, mic, screen,
// source whatever order is written here. A member added to it must go into kStateText at its
// alphabetical place, or the byte comparison fails.
const json kState = {{"camera", true}, {"mic", false}, {"screen", false}, {"source", "screen"}};
constexpr const char* kStateText =
    R"({"camera":true,"mic":false,"screen":false,"source":"screen"})";

// T is the variant a reader returns, not one alternative, so the equality checks also cover which
// alternative was chosen from `t`.
template <class T>
struct Case {
  T record;
  std::string text;
};

// What the application sends, byte for byte, and that each reader gets the record back.
TEST(CallRecords, ExactTextsAndBack) {
  // An empty `{}` stands for a value that was not given and leaves its member out, while false is
  // written. Camera{false, {}} therefore sends "on":false, but Camera{{}, "video2"} sends no `on`
  // at all.
  const std::vector<Case<ShareControl>> controls = {
      {ctl::Camera{true, {}}, R"({"t":"camera","on":true})"},
      {ctl::Camera{false, {}}, R"({"t":"camera","on":false})"},
      {ctl::Camera{{}, "video2"}, R"({"t":"camera","device":"video2"})"},
      {ctl::Mic{true}, R"({"t":"mic","on":true})"},
      {ctl::Mic{false}, R"({"t":"mic","on":false})"},
      {ctl::Screen{true, "7"}, R"({"t":"screen","on":true,"display":"7"})"},
      {ctl::Screen{false, {}}, R"({"t":"screen","on":false})"},
      {ctl::Screens{}, R"({"t":"screens"})"},
      {ctl::Flip{}, R"({"t":"flip"})"},
      {ctl::Hangup{}, R"({"t":"hangup"})"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.text);
    // The row is read back twice, once from the text and once from a parsed JSON value, so both
    // ways into the reader must agree.
    EXPECT_EQ(vq::test::write(c.record), c.text);
    EXPECT_EQ(vq::test::read<ShareControl>(c.text), c.record);
    EXPECT_EQ(*vq::rec::from_value<ShareControl>(json::parse(c.text)), c.record);
  }

  // The first row gives no relay and its text has no such member. The second puts relay after
  // state, which is the order the text comparison demands.
  const std::vector<Case<CallRoom>> rooms = {
      {call::Room{{"100000001", "200"}, kState, {}},
       std::string(R"({"t":"room","members":["100000001","200"],"state":)") + kStateText + "}"},
      {call::Room{{"100000001"}, kState, json{{"node", "555000555"}, {"room", "ab01"}}},
       std::string(R"({"t":"room","members":["100000001"],"state":)") + kStateText +
           R"(,"relay":{"node":"555000555","room":"ab01"}})"},
  };
  for (const auto& c : rooms) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::test::write(c.record), c.text);
    EXPECT_EQ(*vq::rec::from_value<CallRoom>(json::parse(c.text)), c.record);
  }

  // Held as MeetFromMember so that the variant's own writer is tested, the `t` tag included.
  const MeetFromMember state = call::State{kState};
  const std::string state_text = std::string(R"({"t":"state","state":)") + kStateText + "}";
  EXPECT_EQ(vq::test::write(state), state_text);
  EXPECT_EQ(*vq::rec::from_value<MeetFromMember>(json::parse(state_text)), state);
}

// The daemon has always skipped a member of the wrong type and kept the rest of the record.
TEST(CallRecords, ReadersSkipBadMembers) {
  // What a bad `on` turns into depends on the record. Camera drops it, so "on":1 reads as not
  // given, whereas Screen has a plain switch and "on":"true" reads as false.
  const std::vector<Case<ShareControl>> controls = {
      {ctl::Camera{{}, "video0"}, R"({"t":"camera","on":1,"device":"video0"})"},
      {ctl::Camera{true, {}}, R"({"t":"camera","on":true,"device":5})"},
      {ctl::Camera{}, R"({"t":"camera","on":null})"},
      {ctl::Screen{false, "7"}, R"({"t":"screen","on":"true","display":"7"})"},
      {ctl::Screen{true, {}}, R"({"t":"screen","on":true,"display":7})"},
      {ctl::Screen{}, R"({"t":"screen"})"},
      {ctl::Flip{}, R"({"t":"flip","on":[1,{}]})"},
      {ctl::Hangup{}, R"({"on":true,"t":"hangup"})"},
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.text);
    const vq::Result<ShareControl> r = vq::rec::from_value<ShareControl>(json::parse(c.text));
    // The result is dereferenced on the next line, so a refused record must end the test here,
    // with the reader's reason printed.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.record);
  }

  // One bad element costs the whole list: ["a",5] reads as no members, without keeping "a". State
  // and relay take other JSON values as they come, here 7 and "x", and null counts as not given.
  const std::vector<Case<CallRoom>> rooms = {
      {call::Room{}, R"({"t":"room"})"},
      {call::Room{{}, json(7), {}}, R"({"t":"room","members":["a",5],"state":7})"},
      {call::Room{{}, {}, json("x")}, R"({"t":"room","members":"a","relay":"x","state":null})"},
      {call::Room{{}, {}, {}}, R"({"t":"room","members":[],"relay":null})"},
  };
  for (const auto& c : rooms) {
    SCOPED_TRACE(c.text);
    const vq::Result<CallRoom> r = vq::rec::from_value<CallRoom>(json::parse(c.text));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.record);
  }
  // A state record without its `state` member is still a record and equals a default State.
  EXPECT_EQ(*vq::rec::from_value<MeetFromMember>(json::parse(R"({"t":"state"})")),
            MeetFromMember(call::State{}));
}

// What is no record of its reader: each is ignored where it arrives.
TEST(CallRecords, WhatIsNoRecord) {
  // Mic is stricter than Camera and Screen: without a bool `on` it is refused outright. Tags match
  // by exact case, so "Flip" fails, and a good record inside an array is not unwrapped. A room
  // record belongs to another reader and is refused by this one.
  const char* controls[] = {
      R"({"t":"mic"})",           R"({"t":"mic","on":"yes"})",
      R"({"t":"mic","on":null})", R"({"t":"release_all"})",
      R"({"t":"room"})",          R"({"t":5})",
      R"({"on":true})",           R"("flip")",
      R"([{"t":"flip"}])",        R"({"t":"Flip"})",
  };
  for (const char* t : controls) {
    EXPECT_FALSE(vq::rec::from_value<ShareControl>(json::parse(t))) << t;
  }
  // The tag decides even when the rest would fit: {"members":[]} has a room's member but no `t`.
  const char* rooms[] = {R"({"t":"state"})", R"({"members":[]})", R"({"t":null})", "null"};
  for (const char* t : rooms) EXPECT_FALSE(vq::rec::from_value<CallRoom>(json::parse(t))) << t;
  // A meeting's members record is not something this reader accepts, although it carries a valid
  // text tag.
  const char* states[] = {R"({"t":"members","members":[]})", R"({"state":{}})", R"({"t":1})", "[]"};
  for (const char* t : states) {
    EXPECT_FALSE(vq::rec::from_value<MeetFromMember>(json::parse(t))) << t;
  }
}

}  // namespace
