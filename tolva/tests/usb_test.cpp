// USB over IP: device records, bus IDs, the share tool's state, import messages, the saved
// shares and the tool runs behind unbinding, against a scripted share tool.
#include "tolva/core/usb.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tolva/core/config.hpp"
#include "tolva/peer/usb_share.hpp"
#include "vq-asio/race.hpp"
#include "vq-net/child_process.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using namespace tolva;
using vq::net::ChildEnd;
using vq::net::RunningChild;
using vq::net::start_child;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using vq::Result;

// The stream is a temporary, so the file is closed, and its text written out, before the function
// returns. An existing file is emptied and rewritten in place, which keeps its permissions.
void usb_write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as empty text, so tests that care about a missing file check
// for its existence separately.
std::string usb_read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// ---- records -------------------------------------------------------------------------------

TEST(UsbRecords, DevReader) {
  // The bus ID is the one required member; the other four default to empty text and unknown
  // members are skipped. A repeated member, a null, a number where text belongs and anything but
  // an object make the whole record fail.
  struct Case {
    const char* json;
    bool ok;
    UsbDev want;
  } cases[] = {
      {R"({"busid":"1-4"})", true, {"1-4", "", "", "", ""}},
      {R"({"name":"x","busid":"1-4","other":[1,{}],"driver":"usbipd"})",
       true,
       {"1-4", "", "x", "", "usbipd"}},
      {R"({"vid_pid":"046d:c52b"})", false, {}},
      {R"({"busid":"1-4","busid":"1-5"})", false, {}},
      {R"({"busid":"1-4","name":null})", false, {}},
      {R"({"busid":4})", false, {}},
      {R"("1-4")", false, {}},
      {"null", false, {}},
  };
  for (const Case& c : cases) {
    vq::Result<UsbDev> got = read_usb_dev(c.json);
    EXPECT_EQ(got.has_value(), c.ok) << c.json;
    // Guards the dereference, so a wrong outcome shows up as a failed expectation and not as
    // access to a missing value.
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

TEST(UsbRecords, InfoReader) {
  // Unlike a device record, an info record has no required member: an empty object gives the
  // default values.
  EXPECT_EQ(read_usb_info("{}").value(), UsbInfo{});
  UsbInfo full =
      read_usb_info(R"({"busid":"1-4","busnum":1,"devnum":5,"vendor":65535,"cls":255,"x":"y"})")
          .value();
  EXPECT_EQ(full.busid, "1-4");
  EXPECT_EQ(full.devnum, 5u);
  EXPECT_EQ(full.vendor, 65535);
  EXPECT_EQ(full.cls, 255);
  // Numbers must fit their fields: 255 is the highest class and 65535 the highest vendor, so 256
  // and 65536 fail, as does a bus number of 4294967296, one above 32 bits. Fractions, negative
  // numbers, numbers given as text and repeated members fail as well.
  for (const char* bad :
       {R"({"cls":256})", R"({"busnum":1,"busnum":2})", R"({"vendor":65536})", R"({"speed":-1})",
        R"({"conf":1.5})", R"({"nintf":"1"})", R"({"path":3})", R"({"busnum":4294967296})", "[]"}) {
    EXPECT_FALSE(read_usb_info(bad).has_value()) << bad;
  }
}

TEST(UsbRecords, ListTextAndFixedFields) {
  EXPECT_EQ(usb_list_json({}), "[]");
  // All five members are written in a fixed order, also when they are empty. The comparison is on
  // the exact text, so reordering them breaks it.
  EXPECT_EQ(
      usb_list_json(
          {{"1-4", "046d:c52b", "USB Input Device", "", "usbipd"}, {"2-1.3", "", "", "", ""}}),
      R"([{"busid":"1-4","vid_pid":"046d:c52b","name":"USB Input Device","speed":"",)"
      R"("driver":"usbipd"},{"busid":"2-1.3","vid_pid":"","name":"","speed":"","driver":""}])");
  // Starts with one byte to show that the field is appended, not written over what is there: 1 +
  // 32 gives the 33 checked below.
  std::vector<std::uint8_t> out{9};
  put_fixed_text(out, std::string(40, 'a'), 32);
  ASSERT_EQ(out.size(), 33u);
  // Forty letters are cut to 31, so the last byte of the 32 stays zero and ends the text for a
  // reader that looks for it.
  EXPECT_EQ(std::count(out.begin() + 1, out.end(), 'a'), 31);
  EXPECT_EQ(out.back(), 0);
  out.clear();
  put_fixed_text(out, "", 32);
  EXPECT_EQ(out, std::vector<std::uint8_t>(32, 0));
}

TEST(UsbRecords, ExportAnswerSortedAtEveryLevel) {
  UsbInfo info;
  info.busid = "1-4";
  info.busnum = 1;
  info.devnum = 5;
  info.speed = 2;
  info.vendor = 0x046d;
  // The device ID packs the bus number above the low 16 bits: 1 * 65536 + 5 = 65541. The speed on
  // the outer level is the number from the info record, while the one inside "dev" is the device's
  // own text, empty here. Vendor 0x046d prints as 1133.
  EXPECT_EQ(export_answer({"1-4", "046d:c52b", "USB Input Device", "", "usbipd"}, info),
            R"({"dev":{"busid":"1-4","driver":"usbipd","name":"USB Input Device","speed":"",)"
            R"("vid_pid":"046d:c52b"},"devid":65541,"info":{"bcd":0,"busid":"1-4","busnum":1,)"
            R"("cls":0,"conf":0,"devnum":5,"nconf":0,"nintf":0,"path":"","product":0,"proto":0,)"
            R"("speed":2,"sub":0,"vendor":1133},"speed":2})");
}

// ---- bus IDs -------------------------------------------------------------------------------

TEST(UsbBusIds, Form) {
  // A bus number, one dash, then port numbers joined by dots, with one to three digits in each
  // number. Signs, blanks, empty pieces and a second dash are refused below, so an accepted ID
  // holds nothing but digits, dots and that dash.
  for (const char* yes : {"1-2", "3-1.4", "10-12.1.2", "999-999.999"}) {
    EXPECT_TRUE(is_busid(yes)) << yes;
  }
  for (const char* no : {"", "1", "1-", "1-2.", "1234-1", "a-1", "1-2-3", "1--2", "1-2345", "-1",
                         "1-.2", " 1-2", "1-2 ", "+1-2", "abc"}) {
    EXPECT_FALSE(is_busid(no)) << no;
  }
}

TEST(UsbBusIds, Order) {
  // Pieces are compared as numbers, so 1-9 comes before 1-10, which plain text order would
  // reverse. An ID that continues another one comes after it, and equal IDs are not less than each
  // other, as sorting requires.
  EXPECT_TRUE(busid_less("1-4", "2-1.3"));
  EXPECT_TRUE(busid_less("1-9", "1-10"));
  EXPECT_TRUE(busid_less("1-2", "1-2.1"));
  EXPECT_FALSE(busid_less("1-2", "1-2"));
  EXPECT_FALSE(busid_less("1-10", "1-9"));
  EXPECT_TRUE(busid_less("x-1", "1-1"));    // unreadable pieces count as 0
  EXPECT_FALSE(busid_less("+1-1", "1-1"));  // a leading plus reads
  // Stable: the two 1-9 devices keep the order of the answer.
  auto devs =
      parse_usbipd_devices(
          R"({"Devices":[{"BusId":"2-1"},{"BusId":"1-10"},{"BusId":"1-9","Description":"first"},)"
          R"({"BusId":"1-9","Description":"second"}]})")
          .value();
  std::vector<std::string> order;
  // Joins the description to the ID, because the two 1-9 devices could not be told apart by ID
  // alone.
  for (const UsbDev& d : devs) order.push_back(d.busid + d.name);
  EXPECT_EQ(order, (std::vector<std::string>{"1-9first", "1-9second", "1-10", "2-1"}));
}

TEST(UsbBusIds, PortNumberAndHex) {
  // The word is matched in either case and the later one wins, so "Port: 12, later PORT 7" gives
  // 7. Characters between the word and the digits are skipped, as in "port:x-5y". Zero stands for
  // no readable number, including one that does not fit in 32 bits.
  struct Case {
    const char* text;
    std::uint32_t want;
  } cases[] = {
      {"", 0},
      {"succesfully attached to port 3", 3},
      {"Port: 12, later PORT 7", 7},
      {"no such word", 0},
      {"port none", 0},
      {"port 4294967295", 4294967295u},
      {"port 4294967296", 0},
      {"port:x-5y", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(port_number(c.text), c.want) << c.text;
  // The digits come back in the case they had in the text. Fewer than four characters, or one
  // among them that is not a hex digit, gives no value instead of a shorter one.
  EXPECT_EQ(hex4_after("USB\\VID_046D&PID_C52B\\x", "PID_"), "C52B");
  EXPECT_EQ(hex4_after("VID_04", "VID_"), std::nullopt);
  EXPECT_EQ(hex4_after("VID_04G6", "VID_"), std::nullopt);
}

// ---- state answer --------------------------------------------------------------------------

TEST(UsbState, Devices) {
  // Starts with a UTF-8 byte order mark and ends with a Windows line end, both of which the reader
  // has to accept. The eight devices mix usable IDs, two malformed ones, a null and an empty
  // object.
  const std::string answer =
      "\xEF\xBB\xBF{\"Devices\":[{\"BusId\":\"1-4\",\"InstanceId\":\"USB\\\\VID_046D&PID_C52B\\\\"
      "5&1\",\"Description\":\"USB Input Device\",\"ClientIPAddress\":null,\"PersistedGuid\":"
      "\"G\"},"
      "{\"BusId\":\"1-5\",\"InstanceId\":\"usb\\\\vid_046d&pid_c52b\",\"ClientIPAddress\":\"\","
      "\"PersistedGuid\":\"g\"},"
      "{\"BusId\":\"1-6\",\"InstanceId\":\"USB\\\\VID_046D\",\"PersistedGuid\":\"\"},"
      "{\"BusId\":\"1-7\",\"InstanceId\":\"USB\\\\VID_04XD&PID_C52B\",\"ClientIPAddress\":\"a\"},"
      "{\"BusId\":\"word\"},{\"BusId\":\"1-2-3\"},{\"BusId\":null},{}]}\r\n";
  auto devs = parse_usbipd_devices(answer).value();
  // Entries without a well-formed bus ID are dropped, which leaves four of the eight.
  ASSERT_EQ(devs.size(), 4u);
  EXPECT_EQ(devs[0], (UsbDev{"1-4", "046d:c52b", "USB Input Device", "", "usbipd"}));
  // A client address that is text, even empty text, makes the driver "usbip-host"; the null of 1-4
  // and the missing one of 1-6 do not. The lower-case instance ID still gives the vendor and
  // product pair.
  EXPECT_EQ(devs[1], (UsbDev{"1-5", "046d:c52b", "", "", "usbip-host"}));
  // The pair needs both halves: 1-6 lacks the product and 1-7 has a vendor that is not hex, so
  // both are left empty.
  EXPECT_EQ(devs[2], (UsbDev{"1-6", "", "", "", "usbipd"}));
  EXPECT_EQ(devs[3], (UsbDev{"1-7", "", "", "", "usbip-host"}));

  auto entries = parse_usbipd_entries(answer).value();
  // Unlike the device list, this one keeps the unusable entries, so positions match the answer:
  // entry 4 is the malformed "word" and has no bus ID. The GUID "G" is lowered to "g", and an
  // empty GUID counts as none.
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0], (UsbEntry{"1-4", "g"}));
  EXPECT_EQ(entries[2], (UsbEntry{"1-6", std::nullopt}));
  EXPECT_EQ(entries[4], (UsbEntry{std::nullopt, std::nullopt}));

  // JSON without a list under "Devices" means no devices and is not an error. Text that is not
  // JSON at all, below, is one.
  for (const char* empty : {R"({"Devices":[]})", "{}", R"({"Devices":{}})", "[]"}) {
    EXPECT_TRUE(parse_usbipd_devices(empty).value().empty()) << empty;
  }
  auto bad = parse_usbipd_devices("not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("usbipd state 回的不是 JSON："))
      << bad.error().message();
}

TEST(UsbState, GuidsAndShareGone) {
  // GUIDs are trimmed and lowered so that they can be compared as plain text later; one made of
  // blanks alone becomes none.
  auto entries =
      parse_usbipd_entries(R"({"Devices":[{"BusId":"1-4","PersistedGuid":"  ABCD-Ef01 \n"},)"
                           R"({"BusId":"1-5","PersistedGuid":"   "},{"BusId":"1-6"}]})")
          .value();
  EXPECT_EQ(entries[0].guid, "abcd-ef01");
  EXPECT_EQ(entries[1].guid, std::nullopt);
  EXPECT_EQ(guid_of(entries, "1-4"), "abcd-ef01");
  EXPECT_EQ(guid_of(entries, "1-5"), std::nullopt);
  EXPECT_EQ(guid_of(entries, "9-9"), std::nullopt);

  // With a GUID, the share is gone when no entry carries that GUID, so an empty list means gone.
  // Without one, the device must be listed under its bus ID and have no GUID: 1-6 is gone, 1-4 is
  // still shared, and 7-7, which is not listed, proves nothing.
  struct Case {
    std::vector<UsbEntry> entries;
    const char* busid;
    std::optional<std::string> guid;
    bool gone;
  } cases[] = {
      {{}, "1-4", "g", true},
      {{}, "1-4", std::nullopt, false},
      {entries, "", "abcd-ef01", false},
      {entries, "", "other", true},
      {entries, "1-4", std::nullopt, false},
      {entries, "1-6", std::nullopt, true},
      {entries, "7-7", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(share_gone(c.entries, c.busid, c.guid), c.gone)
        << c.busid << " " << c.guid.value_or("-");
  }
}

TEST(UsbState, SavedSharesAndTexts) {
  EXPECT_EQ(parse_saved_shares(" [\"a\",\"b\"]\n"), (std::vector<std::string>{"a", "b"}));
  // A damaged list reads as empty instead of failing. One wrong element or any text after the
  // closing bracket discards the whole list, not just the bad part.
  for (const char* bad : {"{}", "[1]", "[\"a\"] x", "", "[\"a\""}) {
    EXPECT_TRUE(parse_saved_shares(bad).empty()) << bad;
  }
  EXPECT_EQ(usbipd_missing_message("乙机"),
            "乙机 还没装 USB/IP 工具 usbip、usbipd：vqs <它的 ID> usb install 远程装上（要 usb "
            "权限），或者在它上面 vqs usb install；Debian 的 usbip 包，一两分钟");
}

// ---- import messages -----------------------------------------------------------------------

TEST(UsbImport, Request) {
  // The message is 40 bytes: an eight-byte header with version, operation code 0x8003 and status
  // 0, then a field of 32 bytes for the bus ID.
  auto built = build_import_request("1-4");
  EXPECT_EQ(std::vector<std::uint8_t>(built.begin(), built.begin() + 8),
            (std::vector<std::uint8_t>{0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(parse_import_request(built).value(), "1-4");

  std::vector<std::uint8_t> full(built.begin(), built.end());
  // Fills the bus ID field to its last byte. With no zero to stop at, the reader must end at the
  // field's edge and return 32 characters.
  std::fill(full.begin() + 8, full.end(), 'z');
  EXPECT_EQ(parse_import_request(full).value(), std::string(32, 'z'));

  // The first row has the right length and a changed low byte of the code, 0x8005. The second is
  // one byte short of the 40, and the third checks that empty input is not read from.
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* why;
  } cases[] = {
      {[&] {
         auto b = full;
         b[3] = 0x05;
         return b;
       }(),
       "不是导入请求（操作码 0x8005）"},
      {std::vector<std::uint8_t>(full.begin(), full.begin() + 39), "导入请求太短（39 字节）"},
      {{}, "导入请求太短（0 字节）"},
  };
  for (const Case& c : cases) {
    auto got = parse_import_request(c.bytes);
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error().message(), c.why);
  }
}

TEST(UsbImport, Reply) {
  UsbInfo info{
      "/sys/devices/pci0000:00/usb1/1-4", "1-4", 1, 5, 3, 0x046d, 0xc52b, 0x1201, 0, 1, 2, 1, 1, 2};
  auto built = build_import_reply(info);
  EXPECT_EQ(parse_import_reply(built).value(), info);

  // Texts longer than their fields are cut with a zero byte left; a 255-byte path fits.
  UsbInfo longer = info;
  // Forty characters do not fit the bus ID field of 32 bytes, so 31 remain before the closing
  // zero.
  longer.busid = std::string(40, 'b');
  longer.path = std::string(255, 'p');
  UsbInfo back = parse_import_reply(build_import_reply(longer)).value();
  EXPECT_EQ(back.busid, std::string(31, 'b'));
  EXPECT_EQ(back.path, longer.path);

  // The first row has a valid code and status 1, which is a refusal by the other side. The second
  // also has status 1 but a wrong code, so the code must be checked first. The third has a
  // complete header and a cut body; the last is a byte short of even the header.
  std::vector<std::uint8_t> reply(built.begin(), built.end());
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* why;
  } cases[] = {
      {{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 1},
       "对方的 usbipd 不让导入（状态 1：设备没共享、被别人接走了，或者拔了）"},
      {{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 1}, "不是导入应答（操作码 0x0005）"},
      {std::vector<std::uint8_t>(reply.begin(), reply.begin() + 200), "导入应答太短（200 字节）"},
      {std::vector<std::uint8_t>(reply.begin(), reply.begin() + 7), "导入应答太短"},
  };
  for (const Case& c : cases) {
    auto got = parse_import_reply(c.bytes);
    ASSERT_FALSE(got) << c.why;
    EXPECT_EQ(got.error().message(), c.why);
  }
  // The header can be judged from its eight bytes alone, before the rest of the reply has been
  // read.
  EXPECT_TRUE(check_import_reply_header(std::span(reply).first(8)));
  EXPECT_FALSE(check_import_reply_header(cases[0].bytes));
  // Invalid UTF-8 in a text field reads with replacement characters.
  reply[8] = 0xff;
  // Byte 8 is the first byte of the path, right behind the header, so the replacement character
  // must open the text.
  EXPECT_TRUE(parse_import_reply(reply).value().path.starts_with("\xEF\xBF\xBD"));
}

// ---- saved shares and tool runs ------------------------------------------------------------

ino_t inode_of(const fs::path& p) {
  // Gives 0 for a file that cannot be examined. A file replaced by a rename gets another inode, so
  // an unchanged number shows that no new file was put in its place.
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The owner of the server's end of a loopback connection, found in the kernel's socket tables;
// the listener, other connections and an IPv4 peer in the IPv6 table are told apart.
TEST(UsbShares, OwnerOfTheServerEnd) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:0CA8 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
      "0 1234 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:0CA8 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000 65534        "
      "0 1235 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 0100007F:A1B2 0100007F:0CA8 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 1236 1 0000000000000000 20 4 30 10 -1\n";
  const std::string tcp6 =
      "  sl  local_address                         remote_address                        st "
      "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:0CA8 0000000000000000FFFF00000100007F:A1B3 01 "
      "00000000:00000000 00:00000000 00000000     0        0 99 1 0000000000000000 20 4 30 10 "
      "-1\n";
  using asio::ip::tcp;
  const auto at = [](const char* ip, std::uint16_t port) {
    // In this test `tcp` is both the table text and the asio class; in front of `::` the compiler
    // considers the class alone.
    return tcp::endpoint(asio::ip::make_address(ip), port);
  };
  struct Case {
    const char* what;
    // A reference, so the long tables are not copied. The temporary string of the last row stays
    // valid too, since initializing the array with braces extends its life to that of the array.
    const std::string& table;
    tcp::endpoint local;
    tcp::endpoint remote;
    std::optional<std::uint32_t> uid;
  };
  // Swapping local and remote picks the other end of the same connection, hence 65534 and then
  // 1000. The listener's row has port 3240 as well but must not match a client that is not listed.
  // A uid of 0 is a real owner and differs from no match.
  const Case cases[] = {
      {"the server's end of our connection", tcp, at("127.0.0.1", 3240), at("127.0.0.1", 0xA1B2),
       65534},
      {"our own end", tcp, at("127.0.0.1", 0xA1B2), at("127.0.0.1", 3240), 1000},
      {"another client's connection", tcp, at("127.0.0.1", 3240), at("127.0.0.1", 0xA1B3),
       std::nullopt},
      {"a dual-stack server's end", tcp6, at("127.0.0.1", 3240), at("127.0.0.1", 0xA1B3), 0},
      {"not in the table", tcp6, at("127.0.0.1", 3240), at("127.0.0.1", 0xA1B2), std::nullopt},
      {"an empty table", std::string(), at("127.0.0.1", 3240), at("127.0.0.1", 1), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tcp_socket_uid(c.table, c.local, c.remote), c.uid) << c.what;
  }
}

TEST(UsbShares, RememberAndForget) {
  vq::test::TempDir dir;
  const fs::path file = dir.path() / "usb_shares.json";
  UsbShares shares;
  remember_share(shares, "g1");  // no path yet: nothing
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(load_saved_shares(shares).empty());

  shares.set_path(file);
  // A file that does not parse counts as having no saved shares, so the next save replaces it.
  usb_write_text(file, "{not json");
  remember_share(shares, "g1");
  EXPECT_EQ(usb_read_text(file), R"(["g1"])");
  remember_share(shares, "g2");
  EXPECT_EQ(usb_read_text(file), R"(["g1","g2"])");
  // The saved file is readable and writable by its owner and closed to everyone else, whatever the
  // umask of the run is.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const ino_t before = inode_of(file);
  remember_share(shares, "g1");  // already there
  forget_share(shares, "g3");    // never there
  // The same inode as before shows that the two calls, which change nothing in the list, did not
  // replace the file either.
  EXPECT_EQ(inode_of(file), before);
  EXPECT_EQ(load_saved_shares(shares), (std::vector<std::string>{"g1", "g2"}));
  forget_share(shares, "g1");
  EXPECT_EQ(usb_read_text(file), R"(["g2"])");
  forget_share(shares, "g2");
  // Removing the last GUID deletes the file instead of leaving an empty list behind.
  EXPECT_FALSE(fs::exists(file));
  forget_share(shares, "g2");  // an absent file is no error
  EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
}

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  // Returns when the loop is out of work, which includes anything else the task left on it, so the
  // future is ready afterwards.
  io.run();
  // After run() has come to an end the context counts as stopped, and a later run() would return
  // at once without doing anything. The tests use one loop for several tasks, so it is reset here.
  // This happens before get(), which may throw.
  io.restart();
  return done.get();
}

void run_void(asio::io_context& io, asio::awaitable<void> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  io.restart();
  done.get();
}

TEST(UsbTools, RunTool) {
  asio::io_context io;
  asio::thread_pool pool(1);
  // Exit code 3 is a result, not an error. The output is the normal text followed by the error
  // text, trimmed at its outer ends, with the byte 0xFF turned into a replacement character.
  auto ran = run_on(io, run_tool(pool.get_executor(), "sh",
                                 {"-c", "printf ' out\\n'; printf '\\377err \\n' >&2; exit 3"}));
  ASSERT_TRUE(ran) << ran.error().text();
  EXPECT_EQ(ran->code, 3);
  // The literal is split in two because a hex escape takes in every hex digit that follows, and
  // the "e" of "err" is one.
  EXPECT_EQ(ran->output,
            "out\n\xEF\xBF\xBD"
            "err");
  // An argument is one argument, whatever it holds.
  auto echoed = run_on(io, run_tool(pool.get_executor(), "printf", {"%s", "a b;$(id)"}));
  // The semicolon and the command substitution come back as they were, which shows that no shell
  // looks at the arguments.
  EXPECT_EQ(echoed.value().output, "a b;$(id)");
  // Failing to start the program at all is the error case, and its text names the program.
  auto missing = run_on(io, run_tool(pool.get_executor(), "/nonexistent/usbipd", {"state"}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("跑 /nonexistent/usbipd："))
      << missing.error().text();
}

// A scripted share tool: logs its arguments; "state" prints the file `state` of its directory.
class ScriptedTool : public ::testing::Test {
 protected:
  void SetUp() override {
    tool = dir.path() / "tolva-usbipd";
    // Logs one line per run, so tests can compare the exact order of calls. After an unbind, the
    // file `after-unbind`, if there is one, replaces `state`, and the next state answer shows the
    // effect; without it the state stays as it was. The script exits with 0 even when that file is
    // missing.
    usb_write_text(tool,
                   "#!/bin/sh\n"
                   "d=$(dirname \"$0\")\n"
                   "echo \"$*\" >>\"$d/log\"\n"
                   "case \"$1\" in\n"
                   "state) cat \"$d/state\" ;;\n"
                   "unbind) [ -f \"$d/after-unbind\" ] && cp \"$d/after-unbind\" \"$d/state\" ;;\n"
                   "esac\n"
                   "exit 0\n");
    fs::permissions(tool, fs::perms::owner_all);
    for (const char* prog : {"usbip", "usbipd"}) {
      usb_write_text(dir.path() / prog, "#!/bin/sh\nexit 0\n");
      fs::permissions(dir.path() / prog, fs::perms::owner_all);
    }
    // Copied into a string, because the pointer from getenv may not survive the setenv below.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Only the fake programs: the machine's own usbip (in sbin) must not count as installed.
    ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("TOLVA_TEST_SYSTEM_DIRS", (dir.path() / "sbin").c_str(), 1);
    ::setenv("TOLVA_TEST_USBIPD", tool.c_str(), 1);
    shares.set_path(dir.path() / "usb_shares.json");
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    ::unsetenv("TOLVA_TEST_USBIPD");
    ::unsetenv("TOLVA_TEST_SYSTEM_DIRS");
  }
  std::string log() { return usb_read_text(dir.path() / "log"); }

  // Declared first and so destroyed last, after the pool and the loop, so nothing still running
  // there loses its directory.
  vq::test::TempDir dir;
  fs::path tool;
  std::string old_path;
  UsbShares shares;
  asio::io_context io;
  asio::thread_pool pool{2};
};

TEST_F(ScriptedTool, FindsTheToolOnlyWithTheUsbipPrograms) {
  EXPECT_EQ(find_usbipd(), tool.string());
  EXPECT_EQ(usbipd_missing_hint(), std::nullopt);
  // The share tool itself is still in place here; taking away one of the system programs is enough
  // to make it count as missing.
  fs::remove(dir.path() / "usbipd");
  EXPECT_EQ(find_usbipd(), std::nullopt);
  EXPECT_EQ(usbipd_missing_hint(), std::string(kUsbipdMissingHint));
  auto state = usbipd_state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), usbipd_missing_message(device_name()));

  // Where Debian puts the programs, off a user's PATH, they count too.
  fs::create_directories(dir.path() / "sbin");
  usb_write_text(dir.path() / "sbin" / "usbipd", "#!/bin/sh\nexit 0\n");
  fs::permissions(dir.path() / "sbin" / "usbipd", fs::perms::owner_all);
  // The copy on PATH was removed above, so this one can only come from the sbin directory named in
  // the environment. The usbip program is still on PATH and is found there.
  EXPECT_EQ(find_system_tool("usbipd"), (dir.path() / "sbin" / "usbipd").string());
  EXPECT_EQ(find_system_tool("usbip"), (dir.path() / "usbip").string()) << "PATH comes first";
  EXPECT_EQ(find_usbipd(), tool.string());

  // Without the share tool itself, the hint and the peer's message say that instead.
  ::setenv("TOLVA_TEST_USBIPD", (dir.path() / "none").c_str(), 1);
  EXPECT_EQ(usbipd_missing_hint(), std::string(kUsbipdHelperMissingHint));
  EXPECT_EQ(usbipd_missing_message(), usbipd_helper_missing_message(device_name()));

  // Installed elsewhere than beside the running program: the one on PATH.
  ::unsetenv("TOLVA_TEST_USBIPD");
  // A tool beside the running program would be found before the one on PATH and spoil the next
  // expectation, so the test stops here if there is one.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "tolva-usbipd";
  if (fs::exists(beside)) GTEST_SKIP() << "a share tool lies beside the test: " << beside;
  // With the override gone, the tool is found through PATH, whose first entry SetUp made the
  // temporary directory. Renaming it then leaves nothing to find.
  EXPECT_EQ(find_usbipd(), tool.string());
  fs::rename(tool, dir.path() / "aside");
  EXPECT_EQ(find_usbipd(), std::nullopt);
}

TEST_F(ScriptedTool, StateFailures) {
  // Replaces the script's text but keeps the execute permission from SetUp. The blanks and the
  // line break around the message have to be gone from the error.
  usb_write_text(tool, "#!/bin/sh\necho '  broken tool \n' >&2\nexit 4\n");
  auto state = usbipd_state();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "usbipd state：broken tool");
  // The asynchronous reader has to report the same text as the blocking call above.
  auto entries = run_on(io, usbipd_state_entries(pool.get_executor(), tool.string()));
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().message(), "usbipd state：broken tool");
}

TEST_F(ScriptedTool, UnshareByGuidForgetsIt) {
  usb_write_text(dir.path() / "state", R"({"Devices":[{"BusId":"1-4","PersistedGuid":"g1"}]})");
  // Put in place by the scripted unbind: the device is still listed, but its GUID is gone.
  usb_write_text(dir.path() / "after-unbind",
                 R"({"Devices":[{"BusId":"1-4","PersistedGuid":null}]})");
  remember_share(shares, "g1");
  remember_share(shares, "g2");
  run_void(io, unshare_usb(pool.get_executor(), shares, tool.string(), "1-4", "g1"));
  // One unbind and one look at the state are enough, as the GUID has vanished by then. After that
  // g1 leaves the saved list, and g2, which was not touched, stays.
  EXPECT_EQ(log(), "unbind --guid g1\nstate\n");
  EXPECT_EQ(load_saved_shares(shares), (std::vector<std::string>{"g2"}));
}

TEST_F(ScriptedTool, UnshareByBusIdWaitsForTheDeviceToBeListedUnbound) {
  // Not listed at all is not gone: twenty tries, then the warning.
  usb_write_text(dir.path() / "state", R"({"Devices":[]})");
  run_void(io, unshare_usb(pool.get_executor(), shares, tool.string(), "1-4", std::nullopt));
  const std::string runs = log();
  // Twenty tries of one unbind and one state make 40 lines. No `after-unbind` file exists here, so
  // the answer stays the same throughout.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 40);
  EXPECT_TRUE(runs.starts_with("unbind --busid 1-4\nstate\n")) << runs;
  // Listed without a GUID: gone at once.
  usb_write_text(dir.path() / "log", "");
  usb_write_text(dir.path() / "state", R"({"Devices":[{"BusId":"1-4","PersistedGuid":null}]})");
  run_void(io, unshare_usb(pool.get_executor(), shares, tool.string(), "1-4", std::nullopt));
  EXPECT_EQ(log(), "unbind --busid 1-4\nstate\n");
}

TEST_F(ScriptedTool, LeftoversAreUndoneOncePerRun) {
  usb_write_text(dir.path() / "state", R"({"Devices":[{"BusId":"1-4","PersistedGuid":"g1"}]})");
  // An empty list is enough here, because the leftover is looked for by GUID and an absent GUID
  // means gone. By bus ID the same answer would lead to repeated tries.
  usb_write_text(dir.path() / "after-unbind", R"({"Devices":[]})");
  usb_write_text(dir.path() / "usb_shares.json", R"(["g1"])");
  run_void(io, clean_leftover_shares(pool.get_executor(), shares));
  run_void(io, clean_leftover_shares(pool.get_executor(), shares));
  // The log holds one pair of runs after two calls, so the second call did not start the tool.
  EXPECT_EQ(log(), "unbind --guid g1\nstate\n");
  EXPECT_FALSE(fs::exists(dir.path() / "usb_shares.json"));
}

TEST_F(ScriptedTool, LeftoversWaitWithoutTheTool) {
  // Without this program the share tool does not count as installed. The saved GUID must then stay
  // in the file, or the share could not be undone once the tool is back; the missing log shows
  // that the script did not run.
  fs::remove(dir.path() / "usbip");
  usb_write_text(dir.path() / "usb_shares.json", R"(["g1"])");
  run_void(io, clean_leftover_shares(pool.get_executor(), shares));
  EXPECT_EQ(usb_read_text(dir.path() / "usb_shares.json"), R"(["g1"])");
  EXPECT_FALSE(fs::exists(dir.path() / "log"));
}

// ---- the attach side ------------------------------------------------------------------------

TEST(UsbAttach, ExportAnswerRefusals) {
  struct Case {
    std::optional<std::string> why;
    std::string failure;
  };
  // Two kinds of refusal: JSON without a usable device ID, meaning missing, zero, negative,
  // fractional or text, and an answer that is not JSON. The first quotes the answer as it came,
  // the second shows it escaped, with None for no answer at all, so that it differs from an empty
  // one.
  const std::vector<Case> cases = {
      {R"({"speed":3})", R"(对方回的设备号不对：{"speed":3})"},
      {R"({"devid":0})", R"(对方回的设备号不对：{"devid":0})"},
      {R"({"devid":-1})", R"(对方回的设备号不对：{"devid":-1})"},
      {R"({"devid":1.5})", R"(对方回的设备号不对：{"devid":1.5})"},
      {R"({"devid":"65541"})", R"(对方回的设备号不对：{"devid":"65541"})"},
      {R"([65541])", R"(对方回的设备号不对：[65541])"},
      {"hello", R"(对方回的不对：Some("hello"))"},
      {"say \"hi\"\\\n", R"(对方回的不对：Some("say \"hi\"\\\n"))"},
      {std::nullopt, "对方回的不对：None"},
      {"", R"(对方回的不对：Some(""))"},
  };
  for (const Case& c : cases) {
    Result<ExportAnswer> got = read_export_answer(c.why, "1-4");
    ASSERT_FALSE(got) << c.failure;
    EXPECT_EQ(got.error().text(), c.failure);
  }
  // Taken modulo 2^32, as the peer's number is unsigned.
  Result<ExportAnswer> wrapped = read_export_answer(R"({"devid":4294967297})", "1-4");
  ASSERT_TRUE(wrapped);
  // 4294967297 is 2^32 + 1, which leaves 1.
  EXPECT_EQ(wrapped->devid, 1u);
}

TEST(UsbAttach, DescriptionOfTheImportAnswer) {
  // The description is worked out from the few values known: 65541 is 1 * 65536 + 5, so bus 1 and
  // device 5. The counts of configurations and interfaces start at 1, not 0.
  UsbInfo def = default_usb_info("1-4", 65541, 3, "046d:c52b");
  UsbInfo expect;
  expect.busid = "1-4";
  expect.busnum = 1;
  expect.devnum = 5;
  expect.speed = 3;
  expect.vendor = 0x046D;
  expect.product = 0xC52B;
  expect.conf = expect.nconf = expect.nintf = 1;
  EXPECT_EQ(def, expect);
  // The two halves of the pair are read separately: an unreadable vendor becomes 0 and the product
  // is kept. Without a colon the vendor is 0 as well.
  EXPECT_EQ(default_usb_info("1-4", 1, 0, "zz:c52b").vendor, 0);
  EXPECT_EQ(default_usb_info("1-4", 1, 0, "zz:c52b").product, 0xC52B);
  EXPECT_EQ(default_usb_info("1-4", 1, 0, "046dc52b").vendor, 0);

  const std::string dev = R"("dev":{"busid":"1-4","vid_pid":"046d:c52b","name":"Mouse"})";
  // No info, or one whose IDs are both 0: the default, whatever else it holds.
  for (const std::string& info : {std::string(), std::string(R"(,"info":{"cls":9,"path":"/p"})"),
                                  std::string(R"(,"info":{"cls":256})")}) {
    // The third info does not even read, since 256 is too big for the class, and still leads to
    // the default instead of an error.
    Result<ExportAnswer> got =
        read_export_answer("{\"devid\":65541,\"speed\":3," + dev + info + "}", "1-4");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->info, expect) << info;
    EXPECT_EQ(got->dev.name, "Mouse");
  }
  // Vendor 0 and product 1 stays; only its empty fields are filled.
  Result<ExportAnswer> kept = read_export_answer(
      R"({"devid":131079,"speed":2,"info":{"product":1,"cls":9,"path":"/p","busid":""}})", "2-1");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->info.product, 1);
  EXPECT_EQ(kept->info.cls, 9);
  EXPECT_EQ(kept->info.path, "/p");
  EXPECT_EQ(kept->info.busid, "2-1");
  EXPECT_EQ(kept->info.speed, 2u);
  EXPECT_EQ(kept->info.busnum, 2u);
  EXPECT_EQ(kept->info.devnum, 7u);
  // Not among the filled fields: a configuration of 0 may be a true value, so it differs from the
  // default's 1.
  EXPECT_EQ(kept->info.conf, 0);
  // A `dev` that does not read is five empty texts.
  Result<ExportAnswer> no_dev = read_export_answer(R"({"devid":1,"dev":{"name":"x"}})", "1-4");
  ASSERT_TRUE(no_dev);
  EXPECT_EQ(no_dev->dev, UsbDev{});
}

TEST(UsbAttach, VirtualPortFromTheListing) {
  // Both ports carry the same remote bus ID 1-4, so the TCP port in the address is what separates
  // them: 3240 belongs to port 0 and 40111 to port 3.
  const std::string listing =
      "Imported USB devices\n"
      "====================\n"
      "Port 00: <Port in Use> at Full Speed(12Mbps)\n"
      "       Logitech, Inc. : Unifying Receiver (046d:c52b)\n"
      "       1-1 -> usbip://127.0.0.1:3240/1-4\n"
      "           -> remote bus/dev 001/005\n"
      "Port 03: <Port in Use> at Full Speed(12Mbps)\n"
      "       unknown vendor : unknown product (046d:c52b)\n"
      "       1-2 -> usbip://127.0.0.1:40111/1-4\n"
      "           -> remote bus/dev 001/005\n";
  EXPECT_EQ(vhci_port_of(listing, 40111, "1-4"), 3u);
  // Port 0 is a port of its own, not "unknown".
  EXPECT_EQ(vhci_port_of(listing, 3240, "1-4"), 0u);
  // Bus ID and TCP port must match as a whole: 1-4 is just the beginning of 1-4.1, and 4011 the
  // beginning of 40111. An error message in place of a listing gives no port.
  EXPECT_EQ(vhci_port_of(listing, 40111, "1-4.1"), std::nullopt);
  EXPECT_EQ(vhci_port_of(listing, 4011, "1-4"), std::nullopt);
  EXPECT_EQ(vhci_port_of("usbip: error: open vhci_driver", 40111, "1-4"), std::nullopt);
}

TEST(UsbAttach, DetachSelection) {
  const std::vector<AttachedKey> attached = {
      {1, "111", "1-4"}, {3, "222", "1-4"}, {4, "222", "2-1"}, {7, "9", "1-4"}};
  struct Case {
    const char* which;
    std::vector<std::uint32_t> ids;
  };
  // A plain number, with or without a plus, selects by ID; a bus ID alone selects that device from
  // each peer, here 1, 3 and 7; a peer and a bus ID joined by a colon select one. Text that
  // matches nothing gives an empty list.
  const std::vector<Case> cases = {
      {"3", {3}},       {"+3", {3}},      {"2", {}},          {"1-4", {1, 3, 7}},
      {"222:1-4", {3}}, {"222:2-1", {4}}, {"4294967295", {}}, {"4294967296", {}},
      {"+", {}},        {"", {}},         {"9:1-4", {7}},
  };
  for (const Case& c : cases) EXPECT_EQ(select_detach(attached, c.which), c.ids) << c.which;
  // A number too big for 32 bits is compared as a bus ID.
  EXPECT_EQ(select_detach({{1, "p", "4294967296"}}, "4294967296"), std::vector<std::uint32_t>{1});
}

asio::awaitable<ChildEnd> wait_twice(RunningChild child) {
  // Much shorter than the 0.3 s the program sleeps, so the timer wins the race below and the first
  // wait is cancelled while the process still runs.
  asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  using namespace vq::aio::race_operators;
  // The first wait gives up; the process is still watched and the next wait sees its end.
  auto first = co_await (child.wait() || soon.async_wait(asio::use_awaitable));
  EXPECT_EQ(first.index(), 1u);
  // Must still deliver the exit code and the complete output, so the cancelled wait may not have
  // consumed or lost any of it.
  co_return co_await child.wait();
}

TEST(UsbAttach, ChildEndWithoutAThread) {
  asio::io_context io;
  Result<RunningChild> child =
      start_child(io.get_executor(), {"sh", "-c", "sleep 0.3; printf out; printf err >&2; exit 3"});
  ASSERT_TRUE(child);
  ChildEnd end = run_on(io, wait_twice(*child));
  EXPECT_EQ(end.code, 3);
  EXPECT_EQ(end.out, "out");
  EXPECT_EQ(end.err, "err");
  // A program whose child keeps the output open still ends when it exits.
  Result<RunningChild> parent =
      start_child(io.get_executor(), {"sh", "-c", "printf hi; sleep 30 & exit 0"});
  ASSERT_TRUE(parent);
  // The background sleep holds the output open for 30 s. Waiting for the end of the output instead
  // of the end of the program would stall here for that long.
  ChildEnd parent_end = run_on(io, parent->wait());
  EXPECT_EQ(parent_end.code, 0);
  EXPECT_EQ(parent_end.out, "hi");
  Result<RunningChild> killed = start_child(io.get_executor(), {"sh", "-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  // A process ended by a signal has no exit code, which is kept apart from an exit with 0.
  EXPECT_EQ(run_on(io, killed->wait()).code, std::nullopt);
  // A program that cannot be started is reported by the start itself, not as the exit code of a
  // child.
  EXPECT_FALSE(start_child(io.get_executor(), {"/nonexistent/usbip"}));
}

}  // namespace
