// Tests of the peer service request, its service names, and the GUI operation it can carry.
#include "vq-net/msg_req.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-net/msg_gui.hpp"
#include "vq-net/tests/record_checks.hpp"

namespace {

using vq::msg::GuiOp;
using vq::msg::LinkHello;
using vq::msg::Req;
namespace req = vq::msg::req;
namespace gui_op = vq::msg::gui_op;
namespace rec = vq::rec;
using vq::test::read;
using vq::test::read_error;
using vq::test::write;

// Reads text and writes it back.
template <class T>
std::string rewrite(const std::string& text) {
  auto value = rec::from_json<T>(text);
  EXPECT_TRUE(value) << text << ": " << (value ? "" : value.error().text());
  return value ? write(*value) : std::string();
}

const char* const kAllServices =
    "`shell`, `pty`, `term`, `fwd`, `get`, `put`, `clip`, `vpn`, `fs`, `gui`, `spawn`, "
    "`desktop`, `link`, `joy`, `audio`, `present`, `meet`, `ping`, `list`, `rm`, `auth`, `web`, "
    "`serial`, `usb`, `wake`, `power`";

struct ReqForm {
  Req value;
  std::string json;
};

// One canonical form per variant at least: the writer's output and what reads back from it.
const ReqForm kReqForms[] = {
    {req::Shell{"ls -l"}, R"({"svc":"shell","cmd":"ls -l"})"},
    {req::Pty{80, 24, "xterm-256color"},
     R"({"svc":"pty","cols":80,"rows":24,"term":"xterm-256color"})"},
    {req::Term{"attach", 7, 120, 40},
     R"({"svc":"term","op":"attach","id":7,"cols":120,"rows":40})"},
    {req::Term{"list"}, R"({"svc":"term","op":"list","id":0,"cols":0,"rows":0})"},
    {req::Fwd{"localhost", 65535}, R"({"svc":"fwd","host":"localhost","port":65535})"},
    {req::Get{"~/a.txt"}, R"({"svc":"get","path":"~/a.txt"})"},
    {req::Put{"下载"}, R"({"svc":"put","path":"下载"})"},
    {req::Clip{"get", std::nullopt}, R"({"svc":"clip","op":"get"})"},
    {req::Clip{"sync", "ab"}, R"({"svc":"clip","op":"sync","since":"ab"})"},
    {req::Vpn{"10.0.0.2", "10.0.0.1", false},
     R"({"svc":"vpn","client_ip":"10.0.0.2","server_ip":"10.0.0.1"})"},
    {req::Vpn{"10.0.0.2", "10.0.0.1", true},
     R"({"svc":"vpn","client_ip":"10.0.0.2","server_ip":"10.0.0.1","exit":true})"},
    {req::Fs{"/srv"}, R"({"svc":"fs","path":"/srv"})"},
    {req::Gui{"0", gui_op::Click{640, 360}},
     R"({"svc":"gui","display":"0",)"
     R"("op":{"op":"click","x":640,"y":360,"button":0,"double":false}})"},
    {req::Spawn{"sleep 9"}, R"({"svc":"spawn","cmd":"sleep 9"})"},
    {req::Desktop{}, R"({"svc":"desktop","display":"","view_only":false,"fps":0,"max_width":0})"},
    {req::Desktop{"camera0", true, 30, 1280, 2, {"av1", "h264"}},
     R"({"svc":"desktop","display":"camera0","view_only":true,"fps":30,"max_width":1280,)"
     R"("layers":2,"codecs":["av1","h264"]})"},
    {req::Link{{"car-1", "1.0.28", true, false}},
     R"({"svc":"link","name":"car-1","ver":"1.0.28","video":true,"joy":false})"},
    {req::Joy{}, R"({"svc":"joy"})"},
    {req::Audio{"listen", ""}, R"({"svc":"audio","op":"listen","source":""})"},
    {req::Present{"dir:/tmp", true}, R"({"svc":"present","what":"dir:/tmp","on":true})"},
    {req::Meet{"room1"}, R"({"svc":"meet","room":"room1"})"},
    {req::Ping{}, R"({"svc":"ping"})"},
    {req::List{"~"}, R"({"svc":"list","path":"~"})"},
    {req::Rm{"~/x"}, R"({"svc":"rm","path":"~/x"})"},
    {req::Auth{}, R"({"svc":"auth"})"},
    {req::Web{"浏览器"}, R"({"svc":"web","client":"浏览器"})"},
    {req::Serial{"open", "/dev/ttyUSB0", 115200},
     R"({"svc":"serial","op":"open","port":"/dev/ttyUSB0","baud":115200})"},
    {req::Usb{"export", "1-1"}, R"({"svc":"usb","op":"export","busid":"1-1"})"},
    {req::Wake{"aa:bb:cc:dd:ee:ff"}, R"({"svc":"wake","target":"aa:bb:cc:dd:ee:ff"})"},
    {req::Power{"press"}, R"({"svc":"power","action":"press"})"},
};

TEST(ReqRecord, CanonicalFormsRoundTrip) {
  for (const auto& f : kReqForms) {
    EXPECT_EQ(write(f.value), f.json);
    auto back = rec::from_json<Req>(f.json);
    ASSERT_TRUE(back) << f.json << ": " << back.error().text();
    EXPECT_EQ(*back, f.value) << f.json;
  }
}

TEST(ReqRecord, ReadingFillsDefaultsAndDropsWhatTheWriterLeavesOut) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"({"cmd":"ls","svc":"shell"})", R"({"svc":"shell","cmd":"ls"})"},
      {R"({"svc":"joy","extra":1,"extra":[2]})", R"({"svc":"joy"})"},
      {R"({"svc":"ping","cmd":null})", R"({"svc":"ping"})"},
      {R"({"svc":"desktop"})",
       R"({"svc":"desktop","display":"","view_only":false,"fps":0,"max_width":0})"},
      {R"({"svc":"desktop","layers":0,"codecs":[]})",
       R"({"svc":"desktop","display":"","view_only":false,"fps":0,"max_width":0})"},
      {R"({"svc":"term","op":"list"})", R"({"svc":"term","op":"list","id":0,"cols":0,"rows":0})"},
      {R"({"svc":"clip","op":"sync","since":null})", R"({"svc":"clip","op":"sync"})"},
      {R"({"svc":"vpn","client_ip":"a","server_ip":"b","exit":false})",
       R"({"svc":"vpn","client_ip":"a","server_ip":"b"})"},
      {R"({"svc":"gui","op":{"op":"info","x":1}})",
       R"({"svc":"gui","display":"","op":{"op":"info"}})"},
      {R"({"svc":"power"})", R"({"svc":"power","action":""})"},
      {R"({"svc":"audio","op":"play"})", R"({"svc":"audio","op":"play","source":""})"},
      {R"({"svc":"serial","op":"list"})", R"({"svc":"serial","op":"list","port":"","baud":0})"},
      {R"({"svc":"usb","op":"list"})", R"({"svc":"usb","op":"list","busid":""})"},
      {R"({"joy":true,"video":false,"ver":"1","name":"n","svc":"link","x":0})",
       R"({"svc":"link","name":"n","ver":"1","video":false,"joy":true})"},
      {" \n{ \"svc\" : \"auth\" }\t\n", R"({"svc":"auth"})"},
      {R"({"svc":"pty","cols":65535,"rows":0,"term":""})",
       R"({"svc":"pty","cols":65535,"rows":0,"term":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite<Req>(c.in), c.out) << c.in;
}

TEST(ReqRecord, RefusesMalformedRequests) {
  struct Case {
    const char* in;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"svc":"pty","cols":80,"rows":24})", "missing field `term`"},
      {R"({"svc":"pty","cols":65536,"rows":24,"term":"x"})", "integer `65536`, expected u16"},
      {R"({"svc":"pty","cols":-1,"rows":24,"term":"x"})", "integer `-1`, expected u16"},
      {R"({"svc":"pty","cols":80.0,"rows":24,"term":"x"})", "expected u16"},
      {R"({"svc":"pty","cols":8e1,"rows":24,"term":"x"})", "expected u16"},
      {R"({"svc":"pty","cols":"80","rows":24,"term":"x"})", "expected u16"},
      {R"({"svc":"vpn","client_ip":"a","server_ip":"b","exit":null})", "invalid type: null"},
      {R"({"svc":"desktop","fps":null})", "invalid type: null"},
      {R"({"svc":"desktop","view_only":0})", "expected a boolean"},
      {R"({"svc":"desktop","codecs":"av1"})", "invalid type"},
      {R"({"svc":"term","op":"attach","id":-1})", "expected u64"},
      {R"({"svc":"gui","display":"0"})", "missing field `op`"},
      {R"({"svc":"gui","op":{"op":"Click","x":1,"y":1}})", "unknown variant `Click`"},
      {R"({"svc":"gui","op":"click"})", "invalid type"},
      {R"({"svc":"present","what":"screen"})", "missing field `on`"},
      {R"({"svc":"wake"})", "missing field `target`"},
      {R"({"svc":"shell","cmd":null})", "invalid type: null, expected a string"},
      {R"({"svc":"shell","cmd":"a","cmd":"b"})", "duplicate field `cmd`"},
      {R"({"svc":"shell","svc":"shell","cmd":"a"})", "duplicate field `svc`"},
      {R"({"cmd":"ls"})", "missing field `svc`"},
      {R"({"svc":1,"cmd":"ls"})", "invalid type: integer `1`"},
      {R"({"svc":null})", "invalid type: null"},
      {R"("shell")", "invalid type: string \"shell\""},
      {R"({"svc":"link","name":"n","ver":"1","video":true})", "missing field `joy`"},
      {R"({"svc":"link","name":"n","ver":"1","video":"yes","joy":true})", "expected a boolean"},
      {R"({"svc":"ping"} {})", "trailing characters"},
      {R"({"svc":"ping")", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(read_error<Req>(c.in).find(c.error_part), std::string::npos)
        << c.in << " -> " << read_error<Req>(c.in);
  }
}

TEST(ReqRecord, ErrorTexts) {
  struct Case {
    const char* in;
    std::string error;
  };
  const Case cases[] = {
      {R"({"svc":"Shell","cmd":"ls"})", std::string("unknown variant `Shell`, expected one of ") +
                                            kAllServices + " at line 1 column 14"},
      {R"({"svc":"exit"})", std::string("unknown variant `exit`, expected one of ") + kAllServices +
                                " at line 1 column 13"},
      // Errors inside a variant's fields carry no position.
      {R"({"svc":"pty","cols":80,"rows":24})", "missing field `term`"},
      {R"({"svc":"pty","cols":65536,"rows":24,"term":"x"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"svc":"pty","cols":80.0,"rows":24,"term":"x"})",
       "invalid type: floating point `80.0`, expected u16"},
      {R"({"svc":"vpn","client_ip":"a","server_ip":"b","exit":null})",
       "invalid type: null, expected a boolean"},
      {R"({"cmd":"ls"})", "missing field `svc` at line 1 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<Req>(c.in), c.error);
}

TEST(ReqRecord, ServiceNames) {
  auto desktop_on = [](const char* display) {
    req::Desktop d;
    d.display = display;
    return Req{d};
  };
  struct Case {
    Req request;
    const char* service;
  };
  const Case cases[] = {
      {req::Shell{}, "shell"},
      {req::Pty{}, "shell"},
      {req::Term{}, "shell"},
      {req::Spawn{}, "shell"},
      {req::Fwd{}, "fwd"},
      {req::Get{}, "file"},
      {req::Put{}, "file"},
      {req::List{}, "file"},
      {req::Rm{}, "file"},
      {req::Clip{}, "clip"},
      {req::Vpn{"a", "b", false}, "vpn"},
      {req::Vpn{"a", "b", true}, "exit"},
      {req::Fs{}, "mount"},
      {req::Gui{}, "desktop"},
      {req::Desktop{}, "desktop"},
      {desktop_on(":0"), "desktop"},
      {desktop_on("camera"), "call"},
      {desktop_on("camera1"), "call"},
      {desktop_on("cam"), "desktop"},
      {desktop_on("Camera1"), "desktop"},
      {desktop_on("relay:room:alice"), "meet"},
      {desktop_on("relay:room:alice:screen"), "meet"},
      {desktop_on("relay"), "desktop"},
      {req::Link{}, "link"},
      {req::Joy{}, "joy"},
      {req::Audio{"listen", "mic"}, "call"},
      {req::Present{}, "present"},
      {req::Meet{}, "meet"},
      {req::Ping{}, "ping"},
      {req::Auth{}, "auth"},
      {req::Web{}, "web"},
      {req::Serial{}, "serial"},
      {req::Usb{}, "usb"},
      {req::Wake{}, "wake"},
      {req::Power{}, "power"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vq::msg::service_name(c.request), c.service) << rec::debug_text(c.request);
  }
}

TEST(ReqRecord, DebugText) {
  struct Case {
    Req request;
    const char* text;
  };
  const Case cases[] = {
      {req::Shell{"ls \"a\""}, R"(Shell { cmd: "ls \"a\"" })"},
      {req::Joy{}, "Joy"},
      {req::Ping{}, "Ping"},
      {req::Clip{"sync", "ab"}, R"(Clip { op: "sync", since: Some("ab") })"},
      {req::Clip{"get", std::nullopt}, R"(Clip { op: "get", since: None })"},
      {req::Term{"list"}, R"(Term { op: "list", id: 0, cols: 0, rows: 0 })"},
      {req::Desktop{},
       R"(Desktop { display: "", view_only: false, fps: 0, max_width: 0, layers: 0, codecs: [] })"},
      {req::Link{{"car", "1.0.28", true, false}},
       R"(Link(LinkHello { name: "car", ver: "1.0.28", video: true, joy: false }))"},
      {req::Gui{"", gui_op::Click{1, 2, 0, true}},
       R"(Gui { display: "", op: Click { x: 1, y: 2, button: 0, double: true } })"},
      {req::Web{"浏览器"}, R"(Web { client: "浏览器" })"},
      {req::Usb{"list", ""}, R"(Usb { op: "list", busid: "" })"},
  };
  for (const auto& c : cases) EXPECT_EQ(rec::debug_text(c.request), c.text);
}

TEST(LinkHelloRecord, IsTheLinkRequestWithoutItsTag) {
  const LinkHello hello{"car-1", "1.0.28", false, true};
  EXPECT_EQ(write(hello), R"({"name":"car-1","ver":"1.0.28","video":false,"joy":true})");
  // The link request's object with `svc` among its members reads as the bare record too.
  auto read = rec::from_json<LinkHello>(write(Req{req::Link{hello}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, hello);
}

// ---- GUI operations ------------------------------------------------------------------------

struct GuiForm {
  GuiOp value;
  std::string json;
};

const GuiForm kGuiForms[] = {
    {gui_op::Info{}, R"({"op":"info"})"},
    {gui_op::Screenshot{}, R"({"op":"screenshot","region":null})"},
    {gui_op::Screenshot{{{0, 10, 4294967295u, 20}}},
     R"({"op":"screenshot","region":[0,10,4294967295,20]})"},
    {gui_op::Click{640, 360}, R"({"op":"click","x":640,"y":360,"button":0,"double":false})"},
    {gui_op::Click{1, 2, 255, true}, R"({"op":"click","x":1,"y":2,"button":255,"double":true})"},
    {gui_op::Move{4294967295u, 0}, R"({"op":"move","x":4294967295,"y":0})"},
    {gui_op::Type{"你好\n\"x\""}, R"({"op":"type","text":"你好\n\"x\""})"},
    {gui_op::Key{"ctrl+shift+t"}, R"({"op":"key","combo":"ctrl+shift+t"})"},
    {gui_op::Scroll{1.5f, -0.25f}, R"({"op":"scroll","dx":1.5,"dy":-0.25})"},
    // Shortest text that reads back as the same single-precision value.
    {gui_op::Scroll{0.1f, 100.5f}, R"({"op":"scroll","dx":0.1,"dy":100.5})"},
};

TEST(GuiOpRecord, CanonicalFormsRoundTrip) {
  for (const auto& f : kGuiForms) {
    EXPECT_EQ(write(f.value), f.json);
    auto back = rec::from_json<GuiOp>(f.json);
    ASSERT_TRUE(back) << f.json << ": " << back.error().text();
    EXPECT_EQ(*back, f.value) << f.json;
  }
}

TEST(GuiOpRecord, ReadsDefaultsNullsAndAnyNumber) {
  struct Case {
    const char* in;
    GuiOp value;
  };
  const Case cases[] = {
      {R"({"op":"info","region":[1],"x":"y"})", gui_op::Info{}},
      {R"({"x":10,"op":"click","y":20})", gui_op::Click{10, 20, 0, false}},
      {R"({"op":"screenshot"})", gui_op::Screenshot{}},
      {R"({"op":"screenshot","region":null})", gui_op::Screenshot{}},
      {R"({"op":"scroll","dx":1,"dy":-2})", gui_op::Scroll{1.0f, -2.0f}},
      {R"({"op":"scroll","dx":0,"dy":1.5})", gui_op::Scroll{0.0f, 1.5f}},
  };
  for (const auto& c : cases) {
    auto got = rec::from_json<GuiOp>(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.value) << c.in;
  }
}

TEST(GuiOpRecord, RefusesMalformedOperations) {
  struct Case {
    const char* in;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"op":"click","x":10})", "missing field `y`"},
      {R"({"op":"click","x":-1,"y":0})", "expected u32"},
      {R"({"op":"click","x":1.5,"y":0})", "expected u32"},
      {R"({"op":"click","x":4294967296,"y":0})", "expected u32"},
      {R"({"op":"click","x":0,"y":0,"button":256})", "expected u8"},
      {R"({"op":"click","x":0,"y":0,"double":1})", "expected a boolean"},
      {R"({"op":"click","x":0,"y":0,"x":1})", "duplicate field `x`"},
      {R"({"op":"screenshot","region":[1,2,3]})", "invalid length 3"},
      {R"({"op":"screenshot","region":[1,2,3,4,5]})", "invalid length 5"},
      {R"({"op":"screenshot","region":[]})", "invalid length 0"},
      {R"({"op":"screenshot","region":[1,2,3,-4]})", "expected u32"},
      {R"({"op":"screenshot","region":"0,0,1,1"})", "invalid type"},
      {R"({"op":"type","text":null})", "invalid type: null"},
      {R"({"op":"key"})", "missing field `combo`"},
      {R"({"op":"scroll","dx":1})", "missing field `dy`"},
      {R"({"op":"scroll","dx":"1","dy":0})", "invalid type"},
      {R"({"op":"scroll","dx":null,"dy":0})", "invalid type: null"},
      {R"({"x":1})", "missing field `op`"},
      {R"({"op":"Info"})",
       "unknown variant `Info`, expected one of `info`, `screenshot`, `click`, `move`, `type`, "
       "`key`, `scroll`"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(read_error<GuiOp>(c.in).find(c.error_part), std::string::npos)
        << c.in << " -> " << read_error<GuiOp>(c.in);
  }
}

// A NaN or infinity would be written as null, which no reader accepts: the writer refuses it.
TEST(GuiOpRecord, NonFiniteWheelMovementIsRefused) {
  const float inf = std::numeric_limits<float>::infinity();
  const auto nan = rec::to_json(GuiOp{gui_op::Scroll{std::nanf(""), 1.0f}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().text(), "dx 不是有限的数（NaN 或无穷大写不出去）");
  const auto nested = rec::to_json(Req{req::Gui{"", GuiOp{gui_op::Scroll{0.0f, -inf}}}});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "dy 不是有限的数（NaN 或无穷大写不出去）");
}

TEST(GuiOpRecord, DebugText) {
  EXPECT_EQ(rec::debug_text(GuiOp{gui_op::Info{}}), "Info");
  EXPECT_EQ(rec::debug_text(GuiOp{gui_op::Screenshot{{{1, 2, 3, 4}}}}),
            "Screenshot { region: Some([1, 2, 3, 4]) }");
  EXPECT_EQ(rec::debug_text(GuiOp{gui_op::Scroll{1.5f, -1.0f}}), "Scroll { dx: 1.5, dy: -1.0 }");
}

}  // namespace
