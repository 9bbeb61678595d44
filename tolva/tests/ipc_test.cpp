// Control requests: canonical forms, defaults, reader errors and the generic answers.
#include "tolva/core/ipc.hpp"

#include <string>

#include <gtest/gtest.h>

#include "vq-net/tests/record_checks.hpp"

namespace {

using tolva::IpcReq;
namespace ipc = tolva::ipc;
namespace req = vq::msg::req;
namespace rec = vq::rec;
using vq::test::read;
using vq::test::read_error;
using vq::test::write;

struct Form {
  IpcReq value;
  std::string json;
};

// Every operation in its canonical written form; each reads back to the same value.
const Form kForms[] = {
    {ipc::Status{}, R"({"op":"status"})"},
    {ipc::Open{"123456789", req::Ping{}},
     R"({"op":"open","peer":"123456789","req":{"svc":"ping"}})"},
    {ipc::Forward{"42", "127.0.0.1:8080", "127.0.0.1", 80, false},
     R"({"op":"forward","peer":"42","listen":"127.0.0.1:8080","host":"127.0.0.1","port":80})"},
    {ipc::Forward{"42", "127.0.0.1:8080", "db", 5432, true},
     R"({"op":"forward","peer":"42","listen":"127.0.0.1:8080","host":"db","port":5432,"keep":true})"},
    {ipc::Ping{"fp:ab"}, R"({"op":"ping","peer":"fp:ab"})"},
    {ipc::Vpn{"42", true, {}, false, {}, std::nullopt},
     R"({"op":"vpn","peer":"42","up":true,"routes":[],"exit":false,"tun_fd":null})"},
    {ipc::Vpn{"42", true, {"10.0.0.0/8"}, true, {"192.168.0.0/16"}, 7},
     R"({"op":"vpn","peer":"42","up":true,"routes":["10.0.0.0/8"],"exit":true,"bypass":["192.168.0.0/16"],"tun_fd":7})"},
    {ipc::Mount{"42", "/srv", "Z:"}, R"({"op":"mount","peer":"42","path":"/srv","local":"Z:"})"},
    {ipc::Umount{"Z:"}, R"({"op":"umount","local":"Z:"})"},
    {ipc::Mounts{}, R"({"op":"mounts"})"},
    {ipc::Fs{"42", "/srv"}, R"({"op":"fs","peer":"42","path":"/srv"})"},
    {ipc::Forwards{}, R"({"op":"forwards"})"},
    {ipc::Unforward{"127.0.0.1:8080"}, R"({"op":"unforward","listen":"127.0.0.1:8080"})"},
    {ipc::Desktop{"42", "", false},
     R"({"op":"desktop","peer":"42","display":"","view_only":false})"},
    {ipc::Events{}, R"({"op":"events"})"},
    {ipc::Answer{18446744073709551615u, true, false},
     R"({"op":"answer","id":18446744073709551615,"allow":true,"remember":false})"},
    {ipc::Auth{"42", "pw"}, R"({"op":"auth","peer":"42","password":"pw"})"},
    {ipc::Settings{}, R"({"op":"settings","set":null})"},
    {ipc::Settings{nlohmann::json{{"name", "盒子"}, {"port", 0}}},
     R"({"op":"settings","set":{"name":"盒子","port":0}})"},
    {ipc::Probe{"42"}, R"({"op":"probe","peer":"42"})"},
    {ipc::Joy{"42"}, R"({"op":"joy","peer":"42"})"},
    {ipc::Audio{"42", "talk"}, R"({"op":"audio","peer":"42","mode":"talk"})"},
    {ipc::Present{"42", "dir:/tmp"}, R"({"op":"present","peer":"42","what":"dir:/tmp"})"},
    {ipc::Assistant{"42"}, R"({"op":"assistant","peer":"42"})"},
    {ipc::Account{"status", "", ""}, R"({"op":"account","act":"status","email":"","code":""})"},
    {ipc::Serial{"42", "ttyUSB0", 0, ""},
     R"({"op":"serial","peer":"42","port":"ttyUSB0","baud":0,"local":""})"},
    {ipc::Serials{}, R"({"op":"serials"})"},
    {ipc::Unserial{"/dev/pts/3"}, R"({"op":"unserial","local":"/dev/pts/3"})"},
    {ipc::UsbAttach{"42", "1-2"}, R"({"op":"usb_attach","peer":"42","busid":"1-2"})"},
    {ipc::Usbs{}, R"({"op":"usbs"})"},
    {ipc::UsbDetach{"3"}, R"({"op":"usb_detach","which":"3"})"},
    {ipc::UsbInstall{}, R"({"op":"usb_install"})"},
    {ipc::Chat{"42", "你好"}, R"({"op":"chat","peer":"42","text":"你好"})"},
    {ipc::ConnLog{0}, R"({"op":"conn_log","limit":0})"},
    {ipc::Clip{"", "keeps"}, R"({"op":"clip","peer":"","act":"keeps"})"},
    {ipc::Wake{"aa:bb:cc:dd:ee:ff", 0}, R"({"op":"wake","peer":"aa:bb:cc:dd:ee:ff","port":0})"},
    {ipc::Link{"tolva://x?pw=1", ""}, R"({"op":"link","url":"tolva://x?pw=1","token":""})"},
    {ipc::ClipHistory{"", "list", {}, 0, false, 0, ""},
     R"({"op":"clip_history","peer":"","act":"list","ids":[],"limit":0,"full":false,"tz":0,"lang":""})"},
    {ipc::ClipHistory{"42", "del", {1, 2}, 5, true, -480, "en"},
     R"({"op":"clip_history","peer":"42","act":"del","ids":[1,2],"limit":5,"full":true,"tz":-480,"lang":"en"})"},
    {ipc::LocalClip{"set_files", {}}, R"({"op":"local_clip","act":"set_files","paths":[]})"},
    {ipc::UpdateCheck{}, R"({"op":"update_check"})"},
    {ipc::Known{}, R"({"op":"known"})"},
    {ipc::Restart{}, R"({"op":"restart"})"},
    {ipc::LogTail{80}, R"({"op":"log_tail","lines":80})"},
};

TEST(IpcReq, CanonicalFormsRoundTrip) {
  std::size_t seen = 0;
  std::array<bool, IpcReq::variant_names.size()> covered{};
  for (const auto& f : kForms) {
    EXPECT_EQ(write(f.value), f.json);
    EXPECT_EQ(read<IpcReq>(f.json), f.value) << f.json;
    if (!covered[f.value.index()]) ++seen;
    covered[f.value.index()] = true;
  }
  EXPECT_EQ(seen, IpcReq::variant_names.size()) << "an operation has no canonical form here";
}

// Absent fields take their defaults; unknown members are skipped; the tag may stand anywhere.
TEST(IpcReq, ReadsDefaultsAndIgnoresUnknownMembers) {
  const Form cases[] = {
      {ipc::Status{}, R"({"op":"status","x":1})"},
      {ipc::Vpn{"42", true, {}, false, {}, std::nullopt},
       R"({"peer":"42","up":true,"routes":[],"op":"vpn"})"},
      {ipc::Vpn{"42", false, {}, false, {}, std::nullopt},
       R"({"op":"vpn","peer":"42","up":false,"routes":[],"tun_fd":null})"},
      {ipc::Desktop{"42", "", false}, R"({"op":"desktop","peer":"42"})"},
      {ipc::Forward{"42", "127.0.0.1:1", "h", 0, false},
       R"({"op":"forward","peer":"42","listen":"127.0.0.1:1","host":"h","port":0})"},
      {ipc::Answer{7, false, false}, R"({"op":"answer","id":7,"allow":false})"},
      {ipc::Settings{}, R"({"op":"settings"})"},
      {ipc::Settings{}, R"({"op":"settings","set":null})"},
      {ipc::Settings{nlohmann::json(3)}, R"({"op":"settings","set":3})"},
      {ipc::Account{"status", "", ""}, R"({"op":"account","act":"status"})"},
      {ipc::Probe{"42"}, R"({"op":"probe","peer":"42","limit":3})"},
      {ipc::Serial{"42", "COM3", 0, ""}, R"({"op":"serial","peer":"42","port":"COM3"})"},
      {ipc::ConnLog{0}, R"({"op":"conn_log"})"},
      {ipc::Wake{"42", 0}, R"({"op":"wake","peer":"42"})"},
      {ipc::Link{"tolva://x", ""}, R"({"op":"link","url":"tolva://x"})"},
      {ipc::ClipHistory{"", "list", {}, 0, false, -60, "EN"},
       R"({"op":"clip_history","act":"list","tz":-60,"lang":"EN"})"},
      {ipc::LocalClip{"set_files", {}}, R"({"op":"local_clip","act":"set_files"})"},
      {ipc::Clip{"42", "get"}, R"({"op":"clip","peer":"42","act":"get","limit":1})"},
      {ipc::LogTail{0}, R"({"op":"log_tail"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read<IpcReq>(c.json), c.value) << c.json;
  // A `vpn` with empty routes is written back with `exit` false and `tun_fd` null, no `bypass`.
  EXPECT_EQ(write(read<IpcReq>(R"({"op":"vpn","peer":"42","up":true,"routes":[]})")),
            R"({"op":"vpn","peer":"42","up":true,"routes":[],"exit":false,"tun_fd":null})");
}

TEST(IpcReq, ReaderErrors) {
  const std::string all_ops =
      "`status`, `open`, `forward`, `ping`, `vpn`, `mount`, `umount`, `mounts`, `fs`, `forwards`, "
      "`unforward`, `desktop`, `events`, `answer`, `auth`, `settings`, `probe`, `joy`, `audio`, "
      "`present`, `assistant`, `account`, `serial`, `serials`, `unserial`, `usb_attach`, `usbs`, "
      "`usb_detach`, `usb_install`, `chat`, `conn_log`, `clip`, `wake`, `link`, `clip_history`, "
      "`local_clip`, `update_check`, `known`, `restart`, `log_tail`";
  struct Case {
    const char* json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"op":"Status"})",
       "unknown variant `Status`, expected one of " + all_ops + " at line 1 column 14"},
      {R"({"op":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"({"peer":"42"})", "missing field `op` at line 1 column 13"},
      {R"("status")",
       "invalid type: string \"status\", expected internally tagged enum IpcReq at line 1 column "
       "8"},
      {R"({"op":"ping"})", "missing field `peer`"},
      {R"({"op":"ping","peer":"1","peer":"2"})", "duplicate field `peer`"},
      {R"({"op":"ping","peer":123456789})", "invalid type: integer `123456789`, expected a string"},
      {R"({"op":"vpn","peer":"42","up":false})", "missing field `routes`"},
      {R"({"op":"vpn","peer":"42","up":true,"routes":[],"exit":null})",
       "invalid type: null, expected a boolean"},
      {R"({"op":"open","peer":"42"})", "missing field `req`"},
      {R"({"op":"open","peer":"42","req":{"svc":"nope"}})",
       "unknown variant `nope`, expected one of `shell`, `pty`, `term`, `fwd`, `get`, `put`, "
       "`clip`, "
       "`vpn`, `fs`, `gui`, `spawn`, `desktop`, `link`, `joy`, `audio`, `present`, `meet`, `ping`, "
       "`list`, `rm`, `auth`, `web`, `serial`, `usb`, `wake`, `power`"},
      {R"({"op":"forward","peer":"4","listen":"l","host":"h","port":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"op":"forward","peer":"4","listen":"l","host":"h","port":-1})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"op":"forward","peer":"4","listen":"l","host":"h","port":1,"keep":null})",
       "invalid type: null, expected a boolean"},
      {R"({"op":"answer","id":1.5,"allow":true})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"answer","id":-1,"allow":true})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"auth","peer":"42"})", "missing field `password`"},
      {R"({"op":"auth","peer":"1","password":"p","peer":"2"})", "duplicate field `peer`"},
      {R"({"op":"conn_log","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"op":"conn_log","limit":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"op":"wake","peer":"42","port":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"op":"clip_history","act":"list","ids":[-1]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"op":"serial","peer":"42","port":"COM3","baud":null})",
       "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error<IpcReq>(c.json), c.error) << c.json;
}

TEST(IpcReq, DebugTextHidesSecrets) {
  EXPECT_EQ(rec::debug_text(IpcReq(ipc::Auth{"42", "hunter2"})), R"(Auth { peer: "42" })");
  EXPECT_EQ(rec::debug_text(IpcReq(ipc::UsbInstall{})), "UsbInstall");
  EXPECT_EQ(rec::debug_text(IpcReq(ipc::ConnLog{3})), "ConnLog { limit: 3 }");
}

TEST(IpcReq, LocalOpenServesGuiAndOwnCameraOnly) {
  vq::msg::req::Desktop camera;
  camera.display = "camera0";
  vq::msg::req::Desktop screen;
  EXPECT_TRUE(tolva::local_open_allowed(req::Gui{"", vq::msg::GuiOp(vq::msg::gui_op::Info{})}));
  EXPECT_TRUE(tolva::local_open_allowed(camera));
  EXPECT_FALSE(tolva::local_open_allowed(screen));
  EXPECT_FALSE(tolva::local_open_allowed(req::Shell{"ls"}));
}

TEST(IpcAnswers, MountsSortByPathAndForwardsKeepTheirKeys) {
  EXPECT_EQ(tolva::mounts_answer({}).dump(), "[]");
  const auto mounts =
      tolva::mounts_answer({{"/mnt/a-b", "/x", "1", false}, {"/mnt/a/b", "/y", "2", true}});
  EXPECT_EQ(mounts.dump(), R"([{"local":"/mnt/a/b","path":"/y","peer":"2","readonly":true},)"
                           R"({"local":"/mnt/a-b","path":"/x","peer":"1","readonly":false}])");
  EXPECT_EQ(tolva::forwards_answer({{"127.0.0.1:1", "42", "h", 22, true, std::nullopt, 0}}).dump(),
            R"([{"config":true,"host":"h","listen":"127.0.0.1:1","peer":"42","port":22}])");
  EXPECT_EQ(tolva::forwards_answer({{"127.0.0.1:1", "42", "h", 22, false, "refused", 7}}).dump(),
            R"([{"config":false,"error":"refused","error_at":7,"host":"h","listen":"127.0.0.1:1",)"
            R"("peer":"42","port":22}])");
}

}  // namespace
