// Argument parsing of the commands: what each command line sends, and what it refuses before
// anything is sent.
#include "vqs/commands.hpp"

#include <gtest/gtest.h>

#include "vq-net/record_json.hpp"
#include "vqs/copy.hpp"

namespace vqs {
namespace {

using nlohmann::json;

// The JSON a record is sent as.
template <class T>
json sent(const T& record) {
  return json::parse(*vq::rec::to_json(record));
}

template <class T>
Result<tolva::IpcReq> to_ipc(Result<T> r) {
  if (!r) return r.error();
  return tolva::IpcReq(std::move(*r));
}

// Runs a parser and gives either its JSON or its error text.
template <class F>
std::string outcome(F&& f) {
  auto r = f();
  if (!r) return "error: " + r.error().message();
  return sent(*r).dump();
}

TEST(GuiCommands, OperationsAndRefusals) {
  struct Case {
    std::string word;
    Args args;
    std::string want;  // the GuiOp JSON, or "error: …"
  };
  const Case cases[] = {
      {"click",
       {"10", "20", "--right", "--double"},
       R"({"button":2,"double":true,"op":"click","x":10,"y":20})"},
      {"click", {"--right", "10", "20"}, "error: X 要是整数"},
      {"click", {"10"}, "error: click 要 Y"},
      {"move", {}, "error: move 要 X"},
      {"scroll", {"0", "-3"}, R"({"dx":0.0,"dy":-3.0,"op":"scroll"})"},
      {"scroll", {"1.5", "0"}, R"({"dx":1.5,"dy":0.0,"op":"scroll"})"},
      {"scroll", {"3"}, "error: scroll 要 DX DY"},
      {"scroll", {"a", "1"}, "error: DX DY 要是数"},
      {"type", {}, "error: type 要文字"},
      {"key", {}, "error: key 要键，比如 Return、ctrl+c"},
      {"screenshot", {"-R", "1, 2,3 ,4"}, R"({"op":"screenshot","region":[1,2,3,4]})"},
      {"screenshot", {"-R", "1,2,3"}, "error: -R 要 x,y,w,h"},
      {"info", {"-R"}, "error: -R 要 x,y,w,h"},
      {"info", {"-R", "1,2,3,x"}, "error: invalid digit found in string"},
  };
  for (const auto& c : cases) {
    std::string got = outcome([&]() -> Result<vq::msg::GuiOp> {
      auto options = scan_gui_options(c.args);
      if (!options) return options.error();
      return build_gui_op(c.word, c.args, *options);
    });
    EXPECT_EQ(got, c.want) << c.word;
  }
  struct Display {
    Args args;
    std::string display;
  };
  const Display displays[] = {{{"-d", "0"}, "@0"},
                              {{"-d", ":0"}, ":0"},
                              {{"-d", "@x"}, "@x"},
                              {{"-d", ""}, "@"},
                              {{"-d"}, ""}};
  for (const auto& d : displays) EXPECT_EQ(scan_gui_options(d.args)->display, d.display);
  EXPECT_EQ(scan_gui_options({"-o", "a.png", "-o"})->out, std::nullopt);
  EXPECT_EQ(image_extension({0xFF, 0xD8, 0xFF, 0}), "jpg");
  EXPECT_EQ(image_extension({0xFF, 0xD8}), "png");
}

TEST(PeerCommands, VpnMountUnforwardDesktop) {
  struct Case {
    Args args;
    std::string want;
  };
  const Case vpn[] = {
      {{"up", "--bypass", "10.0.0.0/8"}, "error: --bypass 只在经对方上网（--exit）时用"},
      {{"up", "--exit", "--bypass", "10.0.0.0/8", "--route", "192.168.1.0/24"},
       R"({"bypass":["10.0.0.0/8"],"exit":true,"op":"vpn","peer":"P","routes":["192.168.1.0/24"],"tun_fd":null,"up":true})"},
      {{"down"}, R"({"exit":false,"op":"vpn","peer":"P","routes":[],"tun_fd":null,"up":false})"},
      {{"up", "--route"}, "error: --route 后面要网段"},
      {{"sideways"},
       "error: 用法：vqs <ID> vpn up [--exit [--bypass 网段]...] [--route 网段]... 或 vqs <ID> vpn "
       "down"},
      {{"up", "--x"},
       "error: 不认识 --x（vqs <ID> vpn up [--exit [--bypass 网段]...] [--route 网段]...）"},
  };
  for (const auto& c : vpn) {
    EXPECT_EQ(outcome([&] { return to_ipc(parse_vpn_args("P", c.args)); }), c.want);
  }
  auto mount = [](Args a) { return parse_mount_args("P", a); };
  EXPECT_EQ(mount({":/data", "d:\\"})->local, "D:");
  EXPECT_EQ(mount({":/data", "*:"})->local, "*:");
  EXPECT_EQ(mount({":/data", "./data"})->local, (fs::current_path() / "data").string());
  EXPECT_EQ(mount({":/data", "./data"})->path, "/data");
  EXPECT_EQ(mount({"/data", "X:"}).error().message(),
            "对方目录前面要加冒号：vqs <ID> mount :/data ./data");
  EXPECT_EQ(mount({":/data", ""}).error().message(), "cannot make an empty path absolute");
  EXPECT_EQ(*unforward_listen({"8080"}), "127.0.0.1:8080");
  EXPECT_EQ(*unforward_listen({"0.0.0.0:8080"}), "0.0.0.0:8080");
  auto desktop = parse_desktop_args({"--view-only", "--display", ":1", "--no-open"});
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(desktop->view_only && desktop->no_open);
  EXPECT_EQ(desktop->display, ":1");
  EXPECT_EQ(parse_desktop_args({"--display"}).error().message(), "--display 后面要显示名");
}

TEST(Forward, Specifications) {
  struct Case {
    std::string spec;
    std::string want;
  };
  const Case cases[] = {
      {"8080:80",
       R"({"host":"127.0.0.1","listen":"127.0.0.1:8080","op":"forward","peer":"P","port":80})"},
      {"8080:db.local:5432",
       R"({"host":"db.local","listen":"127.0.0.1:8080","op":"forward","peer":"P","port":5432})"},
      {":80", R"({"host":"127.0.0.1","listen":"127.0.0.1:","op":"forward","peer":"P","port":80})"},
      {"8080:+80",
       R"({"host":"127.0.0.1","listen":"127.0.0.1:8080","op":"forward","peer":"P","port":80})"},
      {"a:b:c:d", "error: forward 要 <本地口>:[主机:]<口>，实际是 a:b:c:d"},
      {"8080", "error: forward 要 <本地口>:[主机:]<口>，实际是 8080"},
      {"", "error: forward 要 <本地口>:[主机:]<口>，实际是 "},
      {"8080:-80", "error: invalid digit found in string"},
      {"8080:", "error: cannot parse integer from empty string"},
      {"8080:65536", "error: number too large to fit in target type"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return to_ipc(parse_forward_spec("P", c.spec, false)); }), c.want)
        << c.spec;
  }
  auto kept = parse_forward_spec("P", "8080:80", true);
  EXPECT_EQ(sent(tolva::IpcReq(*kept)).value("keep", false), true);
  EXPECT_EQ(
      format_forward_started(*kept),
      "转发 127.0.0.1:8080 → P 的 127.0.0.1:80（在后台，记进了 tolva.json：tolva 重启后自动建好；"
      "vqs P unforward 8080 才停）\n");
}

TEST(LocalCommands, WakeSerialConfig) {
  auto wake = [](Args a) { return outcome([&] { return to_ipc(parse_wake_args(a)); }); };
  EXPECT_EQ(wake({"wake", "AA"}), R"({"op":"wake","peer":"AA","port":0})");
  EXPECT_EQ(wake({"wake", "AA", "--port", "7", "--port", "8"}),
            R"({"op":"wake","peer":"AA","port":7})");
  EXPECT_EQ(wake({"wake"}), "error: 用法：vqs wake <ID 或 MAC> [--port 9]");
  EXPECT_EQ(wake({"wake", "--port", "7"}), "error: 用法：vqs wake <ID 或 MAC> [--port 9]");
  EXPECT_EQ(wake({"wake", "AA", "--port"}), "error: --port 后面要口");
  EXPECT_EQ(wake({"wake", "AA", "--port", "70000"}), "error: --port 后面要口");

  auto serial = [](Args a) { return parse_serial_args("P", a); };
  auto s = serial({"COM3", "115200", "--local", "ttyV0"});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->baud, 115200u);
  EXPECT_EQ(s->local, (fs::current_path() / "ttyV0").string());
  EXPECT_EQ(serial({"COM3"})->local, "");
  EXPECT_EQ(serial({"COM3", "--local"}).error().message(), "--local 后面要本机路径");
  EXPECT_EQ(serial({"COM3", "--local", ""}).error().message(),
            "cannot make an empty path absolute");
  for (std::string bad : {"fast", "4294967296", "--json"}) {
    EXPECT_EQ(serial({"COM3", bad}).error().message(),
              "不认识的参数 " + bad + "（vqs <ID> serial <对方串口> [波特率] [--local 本机路径]）");
  }
  EXPECT_EQ(serial({"--local", "x"}).error().message(),
            "不认识的参数 x（vqs <ID> serial <对方串口> [波特率] [--local 本机路径]）");

  struct Case {
    Args args;
    std::string patch;  // the patch JSON, "read" for none, or "error: …"
  };
  const Case config[] = {
      {{}, "read"},
      {{"--json"}, "read"},
      {{"ask", "--json", "on"}, R"({"accept_click":true})"},
      {{"otp", "关"}, R"({"accept_otp":false})"},
      {{"ask", "ON"}, "error: 要写 on 或 off"},
      {{"ask"}, "error: 要写 on 或 off"},
      {{"port", "65535"}, R"({"port":65535})"},
      {{"port", "+80"}, R"({"port":80})"},
      {{"port", "65536"}, "error: 口要是 0～65535 的数（0 = 随便挑）"},
      {{"port", "-1"}, "error: 口要是 0～65535 的数（0 = 随便挑）"},
      {{"port", ""}, "error: 口要是 0～65535 的数（0 = 随便挑）"},
      {{"term-keep", "1.5"}, R"({"term_keep":1.5})"},
      {{"term-keep", "inf"}, R"({"term_keep":null})"},
      {{"term-keep", "x"}, "error: 要写分钟数（0 = 一断就挂）"},
      {{"name"}, R"({"name":""})"},
      {{"name", "My", "PC"}, R"({"name":"My PC"})"},
      {{"name", "a\x1b]0;x\x07"},
       "error: 名字里不能有控制字符（换行、Esc 这类）或改文字方向的字符"},
      {{"name", "a\nb"}, "error: 名字里不能有控制字符（换行、Esc 这类）或改文字方向的字符"},
      {{"name", "in\u202Etxt", "x"},
       "error: 名字里不能有控制字符（换行、Esc 这类）或改文字方向的字符"},
      {{"name", "名字\u00a0😀"}, "{\"name\":\"名字\u00a0😀\"}"},
      {{"feature", "shell", "yes"}, R"({"features":{"shell":true}})"},
      {{"feature"},
       "error: 哪个功能？desktop call file clip shell vpn exit fwd mount serial usb joy"},
      {{"feature", "x", "on"},
       "error: 不认识功能「x」：desktop call file clip shell vpn exit fwd mount serial usb joy"},
      {{"export"}, "read"},
      {{"export", "list"}, "read"},
      {{"export", "mv"}, "error: 不认识「mv」：vqs config export [add <目录> [ro] | rm <目录>]"},
      {{"export", "add"}, "error: 要写目录：vqs config export add <目录>"},
  };
  for (const auto& c : config) {
    auto plan = plan_config(c.args);
    std::string got = !plan         ? "error: " + plan.error().message()
                      : plan->patch ? plan->patch->dump()
                                    : "read";
    EXPECT_EQ(got, c.patch) << ::testing::PrintToString(c.args);
  }
  EXPECT_TRUE(plan_config({"frob"}).error().message().starts_with(
      "不认识「frob」：vqs config [name <名字>"));
}

TEST(LocalCommands, ExportChanges) {
  auto change = [](Args args, json current) -> std::string {
    auto plan = plan_config(args);
    if (!plan) return "error: " + plan.error().message();
    auto patch = plan_export_change(*plan, current);
    return patch ? patch->dump() : "error: " + patch.error().message();
  };
  json none{{"ok", true}};
  json some{
      {"exports", {{{"path", "~"}, {"readonly", false}}, {{"path", "/a"}, {"readonly", false}}}}};
  EXPECT_EQ(change({"export", "add", "/srv", "ro"}, none),
            R"({"exports":[{"path":"~","readonly":false},{"path":"/srv","readonly":true}]})");
  EXPECT_EQ(change({"export", "add", "~"}, none), R"({"exports":[{"path":"~","readonly":false}]})");
  EXPECT_EQ(change({"export", "add", "/a", "ro"}, some),
            R"({"exports":[{"path":"~","readonly":false},{"path":"/a","readonly":true}]})");
  EXPECT_EQ(
      change({"export", "add", "~/x"}, some),
      R"({"exports":[{"path":"~","readonly":false},{"path":"/a","readonly":false},{"path":"~/x","readonly":false}]})");
  EXPECT_EQ(change({"export", "rm", "/b"}, some), "error: 允许挂的目录里没有 /b");
  EXPECT_EQ(change({"export", "rm", "/a"}, some), R"({"exports":[{"path":"~","readonly":false}]})");
  EXPECT_EQ(plan_config({"export", "add", "rel"})->export_dir,
            (fs::current_path() / "rel").string());
}

TEST(CopyAndPasswords, LocalRefusals) {
  EXPECT_EQ(plan_copy("a", "b").error().message(), "源和目标正好有一个是对方的路径（前面加冒号）");
  EXPECT_EQ(plan_copy(":a", ":b").error().message(),
            "源和目标正好有一个是对方的路径（前面加冒号）");
  auto down = plan_copy(":", "out");
  EXPECT_EQ(down->direction, CopyDirection::download);
  EXPECT_EQ(down->remote, "");
  EXPECT_EQ(plan_copy("in", ":/tmp/x")->remote, "/tmp/x");
  EXPECT_EQ(format_copy_summary(CopyDirection::upload, 1, 1500000, 1500000, 0),
            "上传 1 个文件，1.5 MB，0.0 秒，1500.0 MB/s\n");
  // A resumed file: the rate counts only what went over the wire in this run.
  EXPECT_EQ(format_copy_summary(CopyDirection::download, 1, 1048576000, 24000000, 2),
            "下载 1 个文件，1048.6 MB，2.0 秒，12.0 MB/s\n");
  EXPECT_EQ(format_left_out(0, {}, {}), "");
  tolva::LinkNotes one;
  one.add("ln", "a");
  EXPECT_EQ(
      format_left_out(
          3, {"x\\xffy（名字不是 UTF-8，传不了）", "p\x1b（不是普通文件也不是目录，不传）"}, one),
      "  跳过 x\\xffy（名字不是 UTF-8，传不了）\n"
      "  跳过 p\\x1b（不是普通文件也不是目录，不传）\n"
      "  ……还有 1 项没列出\n"
      "  跳过 ln → a（符号链接，cp 不带）\n"
      "跳过 4 项，没传（见上）\n");
  EXPECT_TRUE(check_password_length("八个中文字符密码"));
  EXPECT_EQ(check_password_length("七个中文字符密").error().message(),
            "密码至少 8 位（别人知道设备 ID 就能来试）");
  EXPECT_TRUE(check_password_length(""));
  EXPECT_FALSE(check_password_length("abc"));
}

}  // namespace
}  // namespace vqs
