// The exact texts the commands print for JSON fixtures of the daemon's and the peer's replies.
#include <gtest/gtest.h>

#include "vqs/commands.hpp"
#include "vqs/copy.hpp"
#include "vqs/shell.hpp"

namespace vqs {
namespace {

using nlohmann::json;

// Feeds hand-written JSON to the functions that build the commands' output and compares mostly
// whole strings, so a changed space or comma fails a test. No daemon is needed, because these
// functions take values and return text. Next to full replies stand empty, partial and wrongly
// typed ones, which fix what is shown for a missing field: a blank, a default, "null" or nothing.
// The small parsers behind the commands, such as log_count and parse_port_list, are checked in the
// same way. The expected times are in UTC.
TEST(StatusReport, FullReply) {
  json r = json::parse(R"({
    "name": "桌机", "local": "192.168.1.5:4000", "app_version": "1.0.28",
    "server": {"id": "123456789", "connected": true, "seen": "1.2.3.4:5"},
    "update": {"url": "https://u"},
    "observed": [{"observer": "s1", "mapped": "1.2.3.4:5"}, {"observer": "s2", "mapped": "1.2.3.4:6"}],
    "mapping_varies": true,
    "bypass": "10.0.0.2", "bypass_fallbacks": 0,
    "lan": [{"id": "9", "name": "笔记本", "addr": "192.168.1.6:4000"}],
    "peers": [{"outgoing": true, "id": "987", "name": "对面", "secs": 42, "idle": false,
               "paths": [{"id": "0", "addr": "9.9.9.9:1", "kind": "relay", "overlay": "tail", "silent": true,
                          "selected": true, "rtt_ms": 12.5,
                          "stats": {"sent_packets": 10, "lost_packets": 1, "congestion_events": 2,
                                    "cwnd": 65535, "bw_kbps": 12345}},
                         {"id": "1", "addr": "a", "kind": "lan", "rtt_ms": 12.0,
                          "stats": {"lost_packets": 1}}],
               "punch": {"rounds": 3}}]
  })");
  // The window is cut down, not rounded: 65535 bytes are just under 64 KB and print as 63. 12345
  // kbit/s print as 12.3 Mbit/s, and a round-trip time of 12.0 loses its decimal. The second
  // path's stats have no sent_packets, and its line shows no loss figures. The star marks the
  // selected path. A bypass_fallbacks of 0 adds no note, while the Defaults test shows the note
  // for 2.
  EXPECT_EQ(
      format_status_report(r),
      "本机 桌机（192.168.1.5:4000）  ID 123456789  服务器 已连  公网 1.2.3.4:5  版本 1.0.28\n"
      "  有新版本 （本机 1.0.28）：https://u\n"
      "  公网映射：s1 看到 1.2.3.4:5、s2 看到 1.2.3.4:6（不一样：这个口的映射随目的地变）\n"
      "  去公网的包绕开代理软件的 TUN，从 10.0.0.2 发\n"
      "  局域网里：9（笔记本）192.168.1.6:4000\n"
      "  → 987（对面）42 秒\n"
      "      * #0 relay（tail）·静 9.9.9.9:1                    12.5 ms  丢 1/10 包，拥塞 2 "
      "次，窗口 63 KB，估 12.3 Mbit/s\n"
      "        #1 lan    a                            12 ms\n"
      "      打洞 3 轮：对方还没给地址\n");
}

// A name or reason from outside reaches the terminal with its controls written out, whichever
// report carries it: the LAN list (anyone on the LAN), peers, ping, the connection log.
TEST(StatusReport, OutsideTextIsEscaped) {
  // The name mixes terminal escape sequences, a line break and U+202E, which reverses the
  // direction of the text after it. Only the control characters are rewritten; the printable rest
  // stays, so the reader can still see what was sent.
  const std::string name = "x\x1b]0;t\x07\x1b[2J\r\n\x1b]52;c;ZWNobyBwd25lZA==\x07\u202e";
  const std::string shown =
      "x\\x1b]0;t\\x07\\x1b[2J\\x0d\\x0a\\x1b]52;c;ZWNobyBwd25lZA==\\x07\\u{202e}";
  // The extra pair of braces around "lan" and "peers" matters: it makes an array holding one
  // object, where one pair fewer would make a plain object.
  json r = {{"name", "本机"},
            {"server", {{"connected", false}, {"error", "why\x1b[2J"}}},
            {"lan", {{{"id", "9\n"}, {"name", name}, {"addr", "a"}}}},
            {"peers", {{{"id", "1"}, {"name", name}, {"secs", 1}}}}};
  // The id and the server's error reason are escaped as well as the name: the line break after the
  // 9 becomes \x0a and cannot start a line of its own.
  EXPECT_EQ(format_status_report(r),
            "本机 本机（）  ID -  服务器 没连上（why\\x1b[2J）  公网 -  版本 -\n"
            "  局域网里：9\\x0a（" +
                shown +
                "）a\n"
                "  ← 1（" +
                shown + "）1 秒\n");
  // A ping reply without times or paths still prints a full line, with zeros for the times and "?"
  // for the path.
  EXPECT_EQ(format_ping_ok("p", json{{"ok", true}, {"peer", {{"name", name}}}}),
            "p（" + shown + "）：建连 0 ms，往返 0.0 ms，走 ?\n");
  EXPECT_EQ(format_ping_failed("p", json{{"ok", false}, {"why", name}}), "p：" + shown + "\n");
  const std::string line =
      format_log_entry(json{{"t", 0}, {"dir", "in"}, {"id", "1"}, {"name", name}, {"path", name}});
  EXPECT_EQ(line, "01-01 00:00:00 ← 1（" + shown + "）用了 [] 0 秒 " + shown + "\n");
}

TEST(StatusReport, Defaults) {
  json r = json::parse(R"({"server": {"connected": false}, "peers": [{"idle": true}], "bypass": "b",
                           "bypass_fallbacks": 2})");
  // A peer without "outgoing" gets the incoming arrow, and a missing "secs" shows as JSON's null.
  // A server that is not connected and gives no error is described as still connecting.
  EXPECT_EQ(
      format_status_report(r),
      "本机 （）  ID -  服务器 没连上（连接中）  公网 -  版本 -\n"
      "  去公网的包绕开代理软件的 TUN，从 b 发（带源地址发失败、退回进 TUN 2 次）\n"
      "  ← （）null 秒，空闲（45 秒没有数据：备用的直连停了心跳，主路、中继 4 秒一次保活）\n");
}

TEST(ConnLog, EntryLines) {
  struct Case {
    json entry;
    std::string line;
  };
  // 86400 seconds are one day after the epoch, hence 01-02. In "via", the known words are
  // translated, "web" is shown as it came and the number 3 is dropped. The second row shows the
  // defaults: a missing "dir" gives the outgoing arrow, unlike in the status report, an empty
  // "claimed" prints nothing and -1 seconds become 0.
  const Case cases[] = {
      {json::parse(R"({"t": 86400, "dir": "in", "id": "1", "name": "甲", "claimed": "乙",
                       "via": ["password", "key", "web", 3], "svcs": ["shell", "file"],
                       "denied": ["vpn", "usb"], "secs": 5, "path": "direct", "live": true})"),
       "01-02 00:00:00 ← 1（甲）自称 乙 凭固定密码、密钥对、web 用了 [shell,file] 被拒 [vpn,usb] 5 "
       "秒 direct（进行中）\n"},
      {json::parse(R"({"claimed": "", "secs": -1})"), "01-01 00:00:00 → （）用了 [] 0 秒 \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_log_entry(c.entry), c.line);
  // Without a number the count is 50. Arguments that do not read as a count are passed over, so
  // "-3" and "x" are skipped and "+7" gives 7.
  EXPECT_EQ(log_count({"log"}), 50u);
  EXPECT_EQ(log_count({"log", "--json", "20"}), 20u);
  EXPECT_EQ(log_count({"log", "-3", "x", "+7"}), 7u);
}

TEST(ConfigView, LinesAndChangeMessages) {
  json r = json::parse(R"({"ok": true, "running_name": "机器", "dir": "/d", "accept_click": false,
    "accept_otp": true, "otp": "123456", "password_set": true, "secret": "key", "allow_ignored": 2,
    "features": {"shell": true, "file": false, "clip": true}, "home": "/home/u",
    "exports": [{"path": "~", "readonly": true}, {"path": "~/x", "readonly": false}],
    "port": 0, "local_port": 4000, "term_keep": 1.5, "server": "s:1"})");
  // The features are split into those that are on, "clip shell", and those that are off, "file".
  // The export "~" is shown together with the home directory's real path. Port 0 means that a port
  // is picked freely, so the line adds the one in use, 4000. A term_keep of 1.5 keeps its
  // fraction.
  EXPECT_EQ(format_config_view(r, "-"),
            "本机 机器  ID -  配置目录 /d\n"
            "谁能连我（四种，可以一起开）：\n"
            "  连接时允许（这边点允许）：关（没有图形界面、没人点的机器上别开）\n"
            "  临时密码（用一次换一个）：开，现在是 123456\n"
            "  固定密码：开（知道它的都能连、什么都能用，对方输一次就记住；改：vqs passwd，关：vqs "
            "passwd --clear）\n"
            "  密钥对：开（拿着同一把的设备互相连不用密码；vqs key 看公钥、vqs key export "
            "导出给自己别的设备，删：vqs key clear）\n"
            "  tolva.json 里以前的授权名单 2 项不再算了\n"
            "  点允许、临时密码进来的能用：clip shell；关着的：file（vqs config feature <功能> "
            "on|off 改）\n"
            "  "
            "这些权限只对点允许和临时密码进来的有效；固定密码和密钥默认全部权限。（同一账号输过密码"
            "的设备也什么都能用）\n"
            "允许挂的目录：家目录（/home/u）（只读）、~/x（只开了 mount 的设备只能挂这些；能用 "
            "file 的设备能挂任何能列出来的目录。改：vqs config export add|rm <目录>）\n"
            "UDP 口：随便挑（现在 4000）  终端断开后留：1.5 分钟  服务器：s:1\n");
  // With few fields given, "name" stands in for the missing "running_name" and the section on
  // exports is left out. Port 7 is shown as fixed, while the missing "local_port" shows as 0.
  json bare = json::parse(R"({"ok": true, "name": "n", "port": 7, "term_keep": 30})");
  std::string view = format_config_view(bare, "42");
  EXPECT_TRUE(view.starts_with("本机 n  ID 42  配置目录 \n"));
  EXPECT_EQ(view.find("允许挂的目录"), std::string::npos);
  EXPECT_TRUE(view.ends_with("UDP 口：固定 7（现在 0）  终端断开后留：30 分钟  服务器：-\n"));

  const std::string hint =
      "系统服务：sudo systemctl restart tolva；用户服务：systemctl --user restart tolva";
  // "restart" in the reply says that some change still waits for a restart, not which one. The
  // text therefore depends on the planned change too: a new name is itself the one waiting, while
  // "otp" works at once and the note speaks of an earlier change.
  json restart{{"restart", true}};
  EXPECT_EQ(format_config_change(*plan_config({"name", "x"}), restart),
            "改好了，设备名 / 固定口要重启后台才生效（" + hint + "）\n");
  EXPECT_EQ(format_config_change(*plan_config({"otp", "on"}), restart),
            "改好了，马上生效\n（之前改的设备名 / 固定口还没生效，要重启后台：" + hint + "）\n");
  EXPECT_EQ(format_config_change(*plan_config({"otp", "on"}), json::object()),
            "改好了，马上生效\n");
  // Without arguments nothing is changed, so nothing is printed even though a restart is pending.
  EXPECT_EQ(format_config_change(*plan_config({}), restart), "");
}

TEST(PeerReplies, PingGuiSpawnVersionAccount) {
  // 40.4 ms is rounded to 40 and 3.26 ms to 3.3. The path shown is the one marked "selected", here
  // the second, not the first in the list.
  EXPECT_EQ(format_ping_ok("1.2.3.4:5", json::parse(R"({"ok": true, "peer": {"name": "对面"},
              "dial_ms": 40.4, "rtt_ms": 3.26, "paths": [{"kind": "lan", "addr": "x", "selected": false},
              {"kind": "direct", "addr": "1.2.3.4:5", "selected": true}]})")),
            "1.2.3.4:5（对面）：建连 40 ms，往返 3.3 ms，走 direct 1.2.3.4:5\n");
  EXPECT_EQ(format_ping_ok("p", json{{"ok", true}}), "p（）：建连 0 ms，往返 0.0 ms，走 ?\n");
  EXPECT_EQ(format_ping_failed("p", json{{"ok", false}, {"why", "连不上"}}), "p：连不上\n");
  EXPECT_EQ(format_ping_failed("p", json{{"ok", false}}), "p：失败\n");
  // The second display shows three ways to fall short: a missing height prints null, a missing
  // position is left out and a name that is a number prints as a blank. A note that is no string
  // still takes up an indented line.
  EXPECT_EQ(format_gui_info(json::parse(R"({"displays": [
              {"index": 0, "width": 1920, "height": 1080, "x": 0, "y": 0, "name": ":0", "all": true, "current": true},
              {"index": 1, "width": 800, "name": 5, "primary": true}], "notes": ["n1", 2]})")),
            "0: 1920×1080+0+0 :0（全部显示器、默认）\n1: 800×null （主）\n  n1\n  \n");
  EXPECT_EQ(format_gui_info(json()), "");
  EXPECT_EQ(format_spawn(json{{"pid", 42}, {"log", "/tmp/l"}}), "spawned pid 42  ·  log: /tmp/l\n");
  EXPECT_EQ(format_daemon_version(json{{"app_version", "1.0"}, {"src_rev", "abc"}}),
            "本机后台 1.0（abc）\n");
  // An empty src_rev drops its brackets and a missing version becomes "?". Only nullopt, on the
  // next line, means that the daemon was not reached.
  EXPECT_EQ(format_daemon_version(json{{"src_rev", ""}}), "本机后台 ?\n");
  EXPECT_EQ(format_daemon_version(std::nullopt), "本机后台没连上\n");
  // An id may be a number or a string, and both are printed without quotes.
  EXPECT_EQ(
      format_devices(json::parse(R"([{"id": 25, "name": "甲", "os": "linux"}, {"id": "abc"}])")),
      "25           甲                        linux\nabc                                   \n");
  EXPECT_EQ(format_mounts(json::array()), "没有挂着的目录\n");
  EXPECT_EQ(format_mounts(
                json::parse(R"([{"local": "/m", "peer": "p", "path": "/d", "readonly": true}])")),
            "/m  ← p 的 /d（只读）\n");
  // The 4 in "sent" is no address and is skipped, and a missing MAC leaves a gap.
  EXPECT_EQ(format_wake("AA", json{{"ok", true}, {"sent", {"1.2.3.255:9", 4}}}),
            "给 AA 发了魔术包：MAC ，发到 1.2.3.255:9\n");
}

TEST(PeerReplies, ForwardSerialUsbLists) {
  // An object in place of the list reads as no forwards and is no error.
  EXPECT_EQ(format_forwards(json::object()), "没有在跑的转发\n");
  EXPECT_EQ(
      format_forwards(json::parse(R"([{"listen": "127.0.0.1:8080", "peer": "p", "host": "h"}])")),
      "127.0.0.1:8080 → p 的 h:null\n");
  // 1700000000 is 14 November, 22:13:20 UTC. The failure gets a line of its own below the forward
  // it belongs to.
  EXPECT_EQ(format_forwards(json::parse(
                R"([{"listen": "127.0.0.1:8080", "peer": "p", "host": "h", "port": 80, )"
                R"("error": "乙 没开「端口转发」功能", "error_at": 1700000000}])")),
            "127.0.0.1:8080 → p 的 h:80\n"
            "  上次连进来的没转过去（11-14 22:13:20）：乙 没开「端口转发」功能\n");
  EXPECT_EQ(format_ports({}, true), "[]\n");
  EXPECT_EQ(format_ports({}, false), "没有串口\n");
  // A path longer than its column is not cut: it pushes the name to the right and keeps one space
  // before it. The by_id path goes last and only when there is one.
  EXPECT_EQ(format_ports({{"/dev/ttyUSB0", "", "FT232R"},
                          {"/dev/serial/by-path/x", "/dev/serial/by-id/y", "n"}},
                         false),
            "/dev/ttyUSB0     FT232R\n/dev/serial/by-path/x n  /dev/serial/by-id/y\n");
  // The keys keep the order path, by_id, name. A default nlohmann object would sort them and put
  // by_id first, as the listing's JSON below is sorted.
  EXPECT_EQ(format_ports({{"a", "b", "c"}}, true),
            "[\n  {\n    \"path\": \"a\",\n    \"by_id\": \"b\",\n    \"name\": \"c\"\n  }\n]\n");
  // "{}" is valid JSON but not a list, so the parser must refuse it and not return an empty list.
  EXPECT_TRUE(parse_port_list("{}").error().message().starts_with("对方回的不对："));
  EXPECT_EQ(parse_port_list(R"([{"path": "a", "by_id": "", "name": "n"}])")->at(0).name, "n");
  // The result comes in two parts, out and err, and the explanation stands only in err. A null
  // reply must not throw: out is then a bare newline and err has gaps.
  auto [out, err] = format_serial_started("P", json());
  EXPECT_EQ(out, "\n");
  EXPECT_EQ(err,
            "本机虚拟串口（→ ）接到 P 的 ，null "
            "8N1；在后台，程序直接开这个路径，改了波特率会传过去；vqs unserial  停\n");
  // An empty "state" is the good case and is shown as connected.
  EXPECT_EQ(
      format_serials(json::parse(
          R"([{"local": "/l", "pty": "/dev/pts/3", "peer": "p", "remote": "COM3", "baud": 9600, "state": ""}])")),
      "/l（/dev/pts/3）→ p 的 COM3  9600  连着\n");
  // The driver "usbip-host" marks a device as already exported. An empty speed leaves its column
  // out instead of printing a unit without a number.
  EXPECT_EQ(format_usb_devs(
                {{"1-2", "0403:6001", "FT232R", "", "usbip-host"}, {"3-4", "1:2", "n", "480", "x"}},
                false),
            "1-2        0403:6001  FT232R  （已经导出了）\n3-4        1:2  n  480 Mbit/s\n");
  EXPECT_EQ(format_usb_devs({}, false), "没有能转的 USB 设备\n");
  EXPECT_EQ(format_usb_devs({{"1", "2", "3", "4", "5"}}, true),
            "[\n  {\n    \"busid\": \"1\",\n    \"vid_pid\": \"2\",\n    \"name\": \"3\",\n    "
            "\"speed\": \"4\",\n"
            "    \"driver\": \"5\"\n  }\n]\n");
  // The detach command at the end has to use the id, 1, and not the virtual port, 3, so the
  // fixture gives them different values.
  EXPECT_EQ(
      format_usb_attached(
          "P",
          json::parse(
              R"({"busid": "1-2", "vid_pid": "0403:6001", "name": "FT232R", "port": 3, "id": 1})")),
      "接上了：P 的 1-2（0403:6001 FT232R）→ 本机虚拟 USB 口 3，编号 1；在后台，vqs usb detach 1 "
      "拔掉\n");
  EXPECT_EQ(
      format_usbs(json::parse(
          R"([{"id": 7, "peer": "p", "busid": "1-2", "vid_pid": "v", "name": "n", "port": 2}])")),
      "  7  p 的 1-2      v n  本机口 2\n");
}

TEST(PeerReplies, ListingAndSessions) {
  Listing l;
  l.path = "/home/u";
  // The entries are out of order on purpose. Directories come first, then the rest by name: z, a,
  // b, q. A link to a directory is marked "l" but still gets the slash, and a kind without a mark
  // of its own gets "?". The 13-digit size is wider than its column and moves the date instead of
  // being cut.
  l.entries = {{"b", "file", 1000000000000, 0, false},
               {"a", "file", 1, 60, false},
               {"z", "dir", 0, 0, true},
               {"q", "fifo", 0, 0, false}};
  EXPECT_EQ(format_listing(l, false),
            "/home/u\n"
            "l            0 1970-01-01 00:00 z/\n"
            "-            1 1970-01-01 00:01 a\n"
            "- 1000000000000 1970-01-01 00:00 b\n"
            "?            0 1970-01-01 00:00 q\n");
  Listing empty;
  empty.path = "~";
  // A missing parent is written as null, so the key is there for whoever reads the JSON.
  EXPECT_EQ(format_listing(empty, true),
            "{\n  \"entries\": [],\n  \"parent\": null,\n  \"path\": \"~\"\n}\n");
  Listing one;
  one.path = "/";
  one.parent = "/x";
  one.entries = {{"n", "dir", 0, 5, true}};
  EXPECT_EQ(format_listing(one, true),
            "{\n  \"entries\": [\n    {\n      \"kind\": \"dir\",\n      \"link\": true,\n      "
            "\"mtime\": 5,\n"
            "      \"name\": \"n\",\n      \"size\": 0\n    }\n  ],\n  \"parent\": \"/x\",\n  "
            "\"path\": \"/\"\n}\n");

  // 1741 seconds left are 29 full minutes, and the remainder is dropped. The second session has no
  // creation time, no rows and a number as its last line: these print as a blank, as null and as
  // nothing.
  EXPECT_EQ(format_session_list(json::parse(R"({"sessions": [
      {"id": 3, "created": 0, "attached": true, "cols": 80, "rows": 24, "last": "$ "},
      {"id": 4, "detached_secs": 59, "left_secs": 1741, "cols": 100, "last": 1}]})")),
            "号    开的时间          状态                        大小     最后一行\n"
            "3     01-01 00:00:00    接着                         80×24    $ \n"
            "4                       断开 59 秒（还留 29 分钟）          100×null \n");
  // Without sessions not even the header line is printed.
  EXPECT_EQ(format_session_list(json{{"sessions", json::array()}}), "");
  EXPECT_EQ(format_session_list(json()), "");
}

}  // namespace
}  // namespace vqs
