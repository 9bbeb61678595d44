// Agent requests: canonical forms, required fields and the one-value body rule.
#include "tolva/core/agent_req.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vq-net/tests/record_checks.hpp"

namespace {

using tolva::AgentReq;
namespace agent_req = tolva::agent_req;
namespace gui_op = vq::msg::gui_op;
using vq::test::read;
using vq::test::read_error;
using vq::test::write;

struct AgentForm {
  AgentReq value;
  std::string json;
};

TEST(AgentReq, CanonicalFormsRoundTrip) {
  const AgentForm forms[] = {
      {agent_req::Desktop{"42", "laptop", "", true, 30, 1920, 0, {}},
       R"({"req":"desktop","peer":"42","name":"laptop","display":"","view_only":true,"fps":30,"max_width":1920,"layers":0,"codecs":[]})"},
      {agent_req::Desktop{"42", "n", "\\\\.\\DISPLAY1", false, 60, 0, 2, {"av1", "h264"}},
       R"({"req":"desktop","peer":"42","name":"n","display":"\\\\.\\DISPLAY1","view_only":false,"fps":60,"max_width":0,"layers":2,"codecs":["av1","h264"]})"},
      {agent_req::Gui{"0", vq::msg::GuiOp(gui_op::Click{640, 360, 0, false})},
       R"({"req":"gui","display":"0","op":{"op":"click","x":640,"y":360,"button":0,"double":false}})"},
      {agent_req::ClipGet{0}, R"({"req":"clip_get","seq":0})"},
      {agent_req::ClipSet{}, R"({"req":"clip_set"})"},
      {agent_req::ClipFiles{}, R"({"req":"clip_files"})"},
      {agent_req::ClipSetFiles{{"/tmp/a"}}, R"({"req":"clip_set_files","paths":["/tmp/a"]})"},
      {agent_req::Info{}, R"({"req":"info"})"},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(write(f.value), f.json);
    EXPECT_EQ(read<AgentReq>(f.json), f.value) << f.json;
  }
}

TEST(AgentReq, ReaderRules) {
  // Defaults of the last two desktop fields; a body followed by a line feed still reads.
  EXPECT_EQ(
      read<AgentReq>(
          R"({"req":"desktop","peer":"1","name":"n","display":"","view_only":false,"fps":1,"max_width":2})"
          "\n"),
      AgentReq(agent_req::Desktop{"1", "n", "", false, 1, 2, 0, {}}));
  EXPECT_EQ(read<AgentReq>(R"({"x":[1],"req":"info"})"), AgentReq(agent_req::Info{}));
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"req":"desktop","peer":"1","name":"n","display":"","view_only":false,"fps":1})",
       "missing field `max_width`"},
      {R"({"req":"desktop","fps":1})", "missing field `peer`"},
      {R"({"req":"desktop","peer":"1","name":"n","display":"","view_only":false,"fps":1,"max_width":2,"layers":null})",
       "invalid type: null, expected u32"},
      {R"({"req":"clip_get","seq":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"req":"clip_set_files"})", "missing field `paths`"},
      {R"({"req":"gui","display":"0","op":{"op":"Move","x":1,"y":2}})",
       "unknown variant `Move`, expected one of `info`, `screenshot`, `click`, `move`, `type`, "
       "`key`, `scroll`"},
      {R"({"req":"info"}x)", "trailing characters at line 1 column 15"},
      {R"({"req":"shell"})",
       "unknown variant `shell`, expected one of `desktop`, `gui`, `clip_get`, `clip_set`, "
       "`clip_files`, "
       "`clip_set_files`, `info` at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<AgentReq>(c.json), c.error) << c.json;
}

}  // namespace
