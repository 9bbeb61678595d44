// The voice assistant's command record: its exact texts both ways and the session's lenient
// reading of what else comes.
#include "vq-net/msg_assistant.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/tests/record_checks.hpp"

namespace {

using nlohmann::json;
using vq::msg::AssistantCommand;

struct CommandCase {
  AssistantCommand record;
  std::string text;
};

// What the application sends, byte for byte, and that the session gets the command back.
TEST(AssistantCommand, ExactTextsAndBack) {
  const std::vector<CommandCase> cases = {
      {{"monitor", true}, R"({"cmd":"monitor","on":true})"},
      {{"monitor", false}, R"({"cmd":"monitor","on":false})"},
      {{"pause", true}, R"({"cmd":"pause","on":true})"},
      {{"interject", false}, R"({"cmd":"interject","on":false})"},
      {{"abort", false}, R"({"cmd":"abort","on":false})"},
      {{"暂停", true}, R"({"cmd":"暂停","on":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vq::test::write(c.record), c.text);
    EXPECT_EQ(vq::test::read<AssistantCommand>(c.text), c.record);
    EXPECT_EQ(*vq::rec::from_value<AssistantCommand>(json::parse(c.text)), c.record);
  }
}

// A switch that is not the bool true is off, a name that is no text is none, an unknown name
// comes through for the session to ignore, and other members are skipped.
TEST(AssistantCommand, LenientReading) {
  const std::vector<CommandCase> cases = {
      {{"pause", false}, R"({"cmd":"pause"})"},
      {{"pause", false}, R"({"cmd":"pause","on":1})"},
      {{"pause", false}, R"({"cmd":"pause","on":"true"})"},
      {{"pause", false}, R"({"cmd":"pause","on":null})"},
      {{"monitor", false}, R"({"on":[true],"cmd":"monitor"})"},
      {{"nothing", true}, R"({"cmd":"nothing","on":true})"},
      {{"Pause", true}, R"({"cmd":"Pause","on":true})"},
      {{"", true}, R"({"cmd":5,"on":true})"},
      {{"", false}, R"({"cmd":null})"},
      {{"", false}, R"({})"},
      {{"abort", false}, R"({"cmd":"abort","t":"x","why":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const vq::Result<AssistantCommand> r =
        vq::rec::from_value<AssistantCommand>(json::parse(c.text));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, c.record);
  }
}

// A value that is no object is no command; the session still answers it with its state.
TEST(AssistantCommand, WhatIsNoCommand) {
  for (const char* t : {R"("pause")", "null", "true", "[]", R"([{"cmd":"pause"}])", "7"}) {
    EXPECT_FALSE(vq::rec::from_value<AssistantCommand>(json::parse(t))) << t;
  }
}

}  // namespace
