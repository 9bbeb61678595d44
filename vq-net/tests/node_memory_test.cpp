// Tests of the peer memory: its records, loading, merging and the exact files it writes.
#include "vq-net/node_memory.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vq-net/lan.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

using vq::test::TempDir;

namespace fs = std::filesystem;
using vq::net::DirectOrigin;
using vq::net::DirectPeer;
using vq::net::Known;
using vq::net::LanEntry;
using vq::net::MacEntry;
using vq::net::PeerMemory;

// Binary mode and truncation put exactly these bytes in the file, CRLF and invalid UTF-8 included,
// replacing what it held. The directory must already exist, because an ofstream creates none.
void put_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The file's bytes, or "<absent>".
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // An empty file opens and yields "", so a test can tell it from one that is not there.
  if (!in) return "<absent>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The parentheses matter: with braces the string would be built from a list of two characters
// instead of 64 copies of one.
const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');

// ---- records -----------------------------------------------------------------------------------

template <class T>
std::string from_text(std::string_view text) {
  // Parses the text and writes the record back, so one string comparison covers the accepted keys,
  // the defaults filled in and the key order. The two error prefixes show which direction failed.
  vq::Result<T> r = vq::rec::from_json<T>(text);
  if (!r) return "error: " + r.error().text();
  vq::Result<std::string> out = vq::rec::to_json(*r);
  return out ? *out : "write error: " + out.error().text();
}

// One row of the record table. `read` holds an instance of from_text, which lets one table mix the
// three record types.
struct RecordCase {
  const char* what;
  std::function<std::string(std::string_view)> read;
  const char* text;
  const char* want;
};

// Known needs `fp` and `name`, and takes a missing or null `addr` as none. DirectPeer defaults
// each key to "" but rejects an explicit null. MacEntry insists on `macs` alone. The columns count
// from 1 and show when an error is noticed: a missing `name` at the closing brace (column 30), a
// wrong type at the value's end (the 5 in column 31), a duplicate `fp` at the second key's closing
// quote (column 14), before its value is read.
TEST(PeerMemoryRecords, RequiredKeysDefaultsAndNull) {
  const RecordCase cases[] = {
      {"known without addr", from_text<Known>, R"({"fp":"ab","name":"pc"})",
       R"({"fp":"ab","name":"pc","addr":null})"},
      {"known with addr null", from_text<Known>, R"({"addr":null,"fp":"ab","name":"pc"})",
       R"({"fp":"ab","name":"pc","addr":null})"},
      {"known with addr", from_text<Known>, R"({"fp":"ab","name":"pc","addr":"[::1]:9"})",
       R"({"fp":"ab","name":"pc","addr":"[::1]:9"})"},
      {"known without name", from_text<Known>, R"({"fp":"ab","addr":"1.2.3.4:5"})",
       "error: missing field `name` at line 1 column 30"},
      {"known addr a number", from_text<Known>, R"({"fp":"ab","name":"pc","addr":5})",
       "error: invalid type: integer `5`, expected a string at line 1 column 31"},
      {"known duplicate fp", from_text<Known>, R"({"fp":"a","fp":"b","name":"pc"})",
       "error: duplicate field `fp` at line 1 column 14"},
      {"direct peer empty", from_text<DirectPeer>, "{}", R"({"addr":"","claimed":"","name":""})"},
      {"direct peer addr null", from_text<DirectPeer>, R"({"addr":null})",
       "error: invalid type: null, expected a string at line 1 column 12"},
      {"direct peer duplicate name", from_text<DirectPeer>, R"({"name":"a","name":"a"})",
       "error: duplicate field `name` at line 1 column 18"},
      {"direct peer as text", from_text<DirectPeer>, "true",
       "error: invalid type: boolean `true`, expected struct DirectPeer at line 1 column 4"},
      {"macs without ip", from_text<MacEntry>, R"({"macs":["aa:bb:cc:dd:ee:ff"],"name":"pc"})",
       R"({"macs":["aa:bb:cc:dd:ee:ff"],"ip":"","name":"pc"})"},
      {"macs missing", from_text<MacEntry>, R"({"ip":"1.2.3.4","name":"pc"})",
       "error: missing field `macs` at line 1 column 28"},
      {"macs not strings", from_text<MacEntry>, R"({"macs":[1]})",
       "error: invalid type: integer `1`, expected a string at line 1 column 10"},
      {"macs duplicate ip", from_text<MacEntry>, R"({"macs":[],"ip":"a","ip":"b"})",
       "error: duplicate field `ip` at line 1 column 24"},
  };
  for (const RecordCase& c : cases) EXPECT_EQ(c.read(c.text), c.want) << c.what << ": " << c.text;
}

// ---- loading -----------------------------------------------------------------------------------

TEST(PeerMemoryLoad, EachFileLoadsOrLeavesItsTableEmpty) {
  struct Case {
    const char* what;
    std::optional<std::string> peers, direct, macs;  // none: no file
    // Expected table sizes. A file that is missing and one that is rejected both give 0.
    std::size_t known_n, direct_n, macs_n;
  };
  // `x` is a key Known does not have and must be skipped without an error. D1 leaves out `addr`
  // and D2 has one, so both forms are loaded.
  const std::string good_peers = R"({"D1":{"fp":")" + kFpA + R"(","name":"pc","x":[1]},
                                     "D2":{"fp":")" +
                                 kFpB + R"(","name":"nb","addr":"h:1"}})";
  // An empty object is a valid direct peer, since its keys all have defaults; this file therefore
  // counts as two entries.
  const std::string good_direct = R"({"fp:ab":{}, "fp:cd":{"addr":"1.2.3.4:5"}})";
  const std::string good_macs = R"({"D1":{"macs":["aa:bb:cc:dd:ee:ff"]}})";
  // The three files stand or fall separately: a broken peers.json still leaves 2 direct peers and
  // 1 MAC entry. Within a file nothing is salvaged, so text after a complete document costs the
  // whole table, as in "trailing text", where two good peers count as 0. In the UTF-8 row, 0xff
  // can occur nowhere in UTF-8, and 0xc3 starts a two-byte sequence that the closing quote cuts
  // short.
  const Case cases[] = {
      {"all three good", good_peers, good_direct, good_macs, 2, 2, 1},
      {"no files", std::nullopt, std::nullopt, std::nullopt, 0, 0, 0},
      {"peers not JSON, others still load", "{\"D1\":", good_direct, good_macs, 0, 2, 1},
      {"record breaks the rules", R"({"D1":{"fp":"ab"}})", R"({"fp:ab":{"addr":null}})",
       R"({"D1":{"ip":"1.2.3.4"}})", 0, 0, 0},
      {"not UTF-8",
       R"({"D1":{"fp":"ab","name":"p)"
       "\xff"
       R"("}})",
       good_direct, "{\"D1\":{\"macs\":[],\"name\":\"\xc3\"}}", 0, 2, 0},
      {"top level not an object", "[]", "null", "\"x\"", 0, 0, 0},
      {"trailing text", good_peers + " x", good_direct + "{}", good_macs, 0, 0, 1},
      {"empty objects", "{}", " { } ", "\n{}\n", 0, 0, 0},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so that a file left by one row cannot stand in for a file the
    // next row omits.
    TempDir dir;
    if (c.peers) put_file(dir.path() / "peers.json", *c.peers);
    if (c.direct) put_file(dir.path() / "direct.json", *c.direct);
    if (c.macs) put_file(dir.path() / "macs.json", *c.macs);
    PeerMemory memory(dir.path());
    // The files have to be in place before this call, which fills the three tables from them.
    memory.load_peer_store();
    EXPECT_EQ(memory.known_peers().size(), c.known_n) << c.what;
    EXPECT_EQ(memory.direct_peers().size(), c.direct_n) << c.what;
    EXPECT_EQ(memory.mac_memory().size(), c.macs_n) << c.what;
  }
}

TEST(PeerMemoryLoad, ReadsRecordsWithTheirDefaults) {
  TempDir dir;
  put_file(dir.path() / "peers.json", R"({"D1":{"fp":")" + kFpA +
                                          R"(","name":"pc","addr":null},"D2":{"fp":")" + kFpB +
                                          R"(","name":"nb","addr":"host:9"}})");
  put_file(dir.path() / "direct.json", R"({"fp:ab":{"name":"x"}})");
  put_file(dir.path() / "macs.json", R"({"fp:ab":{"macs":["aa:bb:cc:dd:ee:ff"],"ip":"10.0.0.2"}})");
  PeerMemory memory(dir.path());
  memory.load_peer_store();
  // The extra parentheses keep the commas inside the braces from being read as separators of macro
  // arguments.
  EXPECT_EQ(memory.known("D1"), (Known{kFpA, "pc", std::nullopt}));
  EXPECT_EQ(memory.known("D2"), (Known{kFpB, "nb", "host:9"}));
  EXPECT_EQ(memory.known("D3"), std::nullopt);
  // Lookup by fingerprint gives the device ID together with the record, because the ID is the
  // table's key and not a field of Known.
  EXPECT_EQ(memory.known_peer(kFpB),
            std::make_optional(std::pair{std::string("D2"), Known{kFpB, "nb", "host:9"}}));
  EXPECT_EQ(memory.known_peer(std::string(64, 'c')), std::nullopt);
  EXPECT_EQ(memory.direct_peer("fp:ab"), (DirectPeer{"", "", "x"}));
  EXPECT_EQ(memory.mac_entry("fp:ab"), (MacEntry{{"aa:bb:cc:dd:ee:ff"}, "10.0.0.2", ""}));
}

// A file that cannot be parsed does not block later saves: loading leaves the table empty, and the
// next change writes that table, here just D9, over the old text.
TEST(PeerMemoryLoad, BrokenPeersFileIsReplacedByTheNextChange) {
  TempDir dir;
  put_file(dir.path() / "peers.json", "not json");
  PeerMemory memory(dir.path());
  memory.load_peer_store();
  // The braces hold ID, name, fingerprint and a list of addresses. The address given here does not
  // reach the file, as the expected text below shows; addresses are recorded through
  // note_known_addr.
  memory.remember_known_peer({"D9", "pc", kFpA, {"1.2.3.4:5"}});
  // The file leaves out an absent `addr`, unlike vq::rec::to_json in the record tests, which
  // writes it as null. It is indented by two spaces and has no final newline.
  EXPECT_EQ(file_text(dir.path() / "peers.json"),
            "{\n  \"D9\": {\n    \"fp\": \"" + kFpA + "\",\n    \"name\": \"pc\"\n  }\n}");
}

// ---- the files written -------------------------------------------------------------------------

TEST(PeerMemoryFiles, ExactTextAndRoundTrip) {
  TempDir dir;
  {
    // The inner block ends this memory before the files are examined and loaded by a second one.
    PeerMemory memory(dir.path());
    memory.remember_known_peer({"D1", "pc", kFpA, {}});
    memory.remember_known_peer({"D2", "名字", kFpB, {}});
    memory.note_known_addr("D2", "[::1]:7");
    memory.remember_direct_peer("fp:" + kFpA, {"1.2.3.4:5", "D7", "x\"y"}, DirectOrigin::dialled);
    memory.remember_macs("D1", {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}, "192.168.1.5", "pc");
  }
  EXPECT_EQ(file_text(dir.path() / "peers.json"),
            "{\n"
            "  \"D1\": {\n"
            "    \"fp\": \"" +
                kFpA +
                "\",\n"
                "    \"name\": \"pc\"\n"
                "  },\n"
                "  \"D2\": {\n"
                "    \"fp\": \"" +
                kFpB +
                "\",\n"
                "    \"name\": \"名字\",\n"
                "    \"addr\": \"[::1]:7\"\n"
                "  }\n"
                "}");
  EXPECT_EQ(file_text(dir.path() / "direct.json"),
            "{\n"
            "  \"fp:" +
                kFpA +
                "\": {\n"
                "    \"addr\": \"1.2.3.4:5\",\n"
                "    \"claimed\": \"D7\",\n"
                "    \"name\": \"x\\\"y\"\n"
                "  }\n"
                "}");
  EXPECT_EQ(file_text(dir.path() / "macs.json"),
            "{\n"
            "  \"D1\": {\n"
            "    \"macs\": [\n"
            "      \"aa:bb:cc:dd:ee:01\",\n"
            "      \"aa:bb:cc:dd:ee:02\"\n"
            "    ],\n"
            "    \"ip\": \"192.168.1.5\",\n"
            "    \"name\": \"pc\"\n"
            "  }\n"
            "}");
  for (const char* name :
       {"peers.json", "direct.json", "macs.json", "peers.tmp", "direct.tmp", "macs.tmp"}) {
    struct stat st {};
    // The temporary names must be gone after a successful save; the checks below apply to the
    // three real files.
    if (std::string_view(name).ends_with(".tmp")) {
      EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
      continue;
    }
    ASSERT_EQ(::stat((dir.path() / name).c_str(), &st), 0) << name;
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }

  // A second memory on the same directory stands for a restart: it knows only what the files say,
  // so equality here proves that nothing was lost or altered in writing, including the absent
  // address of D1.
  PeerMemory again(dir.path());
  again.load_peer_store();
  EXPECT_EQ(again.known_peers(), (vq::net::KnownTable{{"D1", {kFpA, "pc", std::nullopt}},
                                                      {"D2", {kFpB, "名字", "[::1]:7"}}}));
  EXPECT_EQ(again.direct_peers(),
            (vq::net::DirectTable{{"fp:" + kFpA, {"1.2.3.4:5", "D7", "x\"y"}}}));
  EXPECT_EQ(again.mac_memory(),
            (vq::net::MacTable{
                {"D1", {{"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"}, "192.168.1.5", "pc"}}}));
}

TEST(PeerMemoryFiles, MissingDataDirectoryIsCreatedPrivate) {
  TempDir dir;
  // Neither level exists yet, so the first save has to create the parent as well.
  const fs::path data = dir.path() / "a" / "b";
  PeerMemory memory(data);
  // Empty strings for address and name are accepted as long as there is a MAC to record.
  memory.remember_macs("D1", {"aa:bb:cc:dd:ee:01"}, "", "");
  EXPECT_EQ(memory.mac_entry("D1"), (MacEntry{{"aa:bb:cc:dd:ee:01"}, "", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // Checks the innermost directory, which the owner alone may list or enter.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(file_text(data / "macs.json"), "<absent>");
}

TEST(PeerMemoryFiles, WriteFailureKeepsTheChangeAndTheNextChangeWritesIt) {
  TempDir dir;
  // A directory where the temporary file should go makes every write fail.
  fs::create_directory(dir.path() / "peers.tmp");
  // With an entry inside, the directory is not empty, so a plain remove of the temporary path
  // fails too and cannot clear the way for the write.
  fs::create_directory(dir.path() / "peers.tmp" / "x");
  PeerMemory memory(dir.path());
  memory.remember_known_peer({"D1", "pc", kFpA, {}});
  // The table is changed even though the save failed; the caller gets no exception, and the file
  // is simply not there yet.
  EXPECT_EQ(memory.known("D1"), (Known{kFpA, "pc", std::nullopt}));
  EXPECT_EQ(file_text(dir.path() / "peers.json"), "<absent>");

  fs::remove_all(dir.path() / "peers.tmp");
  // Each save writes the whole table, not just the changed entry. Recording D2 therefore also
  // brings D1 to disk, which gives the 2 peers counted below.
  memory.remember_known_peer({"D2", "nb", kFpB, {}});
  PeerMemory again(dir.path());
  again.load_peer_store();
  EXPECT_EQ(again.known_peers().size(), 2u);
}

// Each step runs on the memory; `writes` says whether the step must rewrite the file (the file
// is deleted before each step, so an unchanged call leaves it absent).
struct Step {
  const char* what;
  std::function<void(PeerMemory&)> run;
  bool writes;
};

// Runs the steps in order on one memory, so each step starts from the state the previous one left;
// reordering a list changes what it tests.
void run_steps(const char* file, const std::vector<Step>& steps, PeerMemory& memory,
               const fs::path& dir) {
  for (const Step& s : steps) {
    // Removing a file that is not there is no error, so this also works before the first step and
    // after a step that wrote nothing.
    fs::remove(dir / file);
    s.run(memory);
    EXPECT_EQ(fs::exists(dir / file), s.writes) << s.what;
  }
}

TEST(PeerMemoryKnown, MergeRulesAndWhenTheyWrite) {
  TempDir dir;
  PeerMemory memory(dir.path());
  const std::vector<Step> steps = {
      {"new device",
       [](PeerMemory& m) {
         m.remember_known_peer({"D1", "pc", kFpA, {}});
       },
       true},
      {"same data again",
       [](PeerMemory& m) {
         // The address list differs from the first call, yet nothing is written: it does not count
         // as a change to a known device.
         m.remember_known_peer({"D1", "pc", kFpA, {"x"}});
       },
       false},
      {"unknown ID gets no address", [](PeerMemory& m) { m.note_known_addr("D9", "h:1"); }, false},
      {"typed address", [](PeerMemory& m) { m.note_known_addr("D1", "h:1"); }, true},
      {"same address", [](PeerMemory& m) { m.note_known_addr("D1", "h:1"); }, false},
      {"new name keeps address",
       [](PeerMemory& m) {
         // A changed name under the same fingerprint is an update of the same device.
         m.remember_known_peer({"D1", "pc2", kFpA, {}});
       },
       true},
      {"same again with address",
       [](PeerMemory& m) {
         // The call passes no address while the record may hold one; that difference must not
         // trigger a write.
         m.remember_known_peer({"D1", "pc2", kFpA, {}});
       },
       false},
      {"new fingerprint drops address",
       [](PeerMemory& m) {
         // Another fingerprint under the same ID means another key, so the address learnt for the
         // former one no longer applies.
         m.remember_known_peer({"D1", "pc2", kFpB, {}});
       },
       true},
  };
  run_steps("peers.json", steps, memory, dir.path());
  EXPECT_EQ(memory.known("D1"), (Known{kFpB, "pc2", std::nullopt}));
  // The lookup by address must forget the dropped address too, or h:1 would still lead to D1 under
  // its new fingerprint.
  EXPECT_EQ(memory.known_id_by_addr("h:1"), std::nullopt);
  // The record can take an address again after the drop, and the reverse lookup finds it at once.
  memory.note_known_addr("D1", "h:2");
  EXPECT_EQ(memory.known_id_by_addr("h:2"), "D1");
}

TEST(PeerMemoryMacs, MergeRules) {
  // `old` is recorded first if given, then `macs`, `ip` and `name` are merged into it. An empty
  // list or string in the second call means "nothing new" and leaves the old value standing.
  struct Case {
    const char* what;
    std::optional<MacEntry> old;
    std::vector<std::string> macs;
    std::string ip, name;
    std::optional<MacEntry> want;
    bool writes;
  };
  // An entry already holding four MACs, the most that is kept, so one more must push something
  // out.
  const MacEntry four{
      {"00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03", "00:00:00:00:00:04"},
      "10.0.0.1",
      "pc"};
  // Given MACs go to the front, old ones follow without repeats, and the list is cut to four. With
  // old 01 02 03 04, a new aa gives aa 01 02 03, whereas 03 gives 03 01 02 04. A call that leaves
  // the entry equal writes nothing, and one with no data for an unknown peer creates no entry.
  const Case cases[] = {
      {"new entry",
       std::nullopt,
       {"aa:aa:aa:aa:aa:aa"},
       "10.0.0.9",
       "nb",
       MacEntry{{"aa:aa:aa:aa:aa:aa"}, "10.0.0.9", "nb"},
       true},
      {"nothing to record", std::nullopt, {}, "", "", std::nullopt, false},
      {"new MAC first, fourth old one dropped",
       four,
       {"aa:aa:aa:aa:aa:aa"},
       "",
       "",
       MacEntry{
           {"aa:aa:aa:aa:aa:aa", "00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:03"},
           "10.0.0.1",
           "pc"},
       true},
      {"known MAC moves to the front",
       four,
       {"00:00:00:00:00:03"},
       "10.0.0.1",
       "pc",
       MacEntry{
           {"00:00:00:00:00:03", "00:00:00:00:00:01", "00:00:00:00:00:02", "00:00:00:00:00:04"},
           "10.0.0.1",
           "pc"},
       true},
      {"same first MAC and same data", four, {"00:00:00:00:00:01"}, "10.0.0.1", "pc", four, false},
      {"empty call changes nothing", four, {}, "", "", four, false},
      {"new ip and name", four, {}, "10.0.0.2", "nb", MacEntry{four.macs, "10.0.0.2", "nb"}, true},
      {"five given, cut to four",
       std::nullopt,
       {"00:00:00:00:00:05", "00:00:00:00:00:04", "00:00:00:00:00:03", "00:00:00:00:00:02",
        "00:00:00:00:00:01"},
       "",
       "",
       MacEntry{
           {"00:00:00:00:00:05", "00:00:00:00:00:04", "00:00:00:00:00:03", "00:00:00:00:00:02"},
           "",
           ""},
       true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    PeerMemory memory(dir.path());
    if (c.old) memory.remember_macs("P", c.old->macs, c.old->ip, c.old->name);
    // Deletes the file written by the setup call, so its presence afterwards can come only from
    // the merge under test.
    fs::remove(dir.path() / "macs.json");
    memory.remember_macs("P", c.macs, c.ip, c.name);
    EXPECT_EQ(memory.mac_entry("P"), c.want) << c.what;
    EXPECT_EQ(fs::exists(dir.path() / "macs.json"), c.writes) << c.what;
  }
}

TEST(PeerMemoryMacs, LanBeaconsRecordUnlessTheIdIsKnownWithAnotherFingerprint) {
  namespace ip = boost::asio::ip;
  TempDir dir;
  PeerMemory memory(dir.path());
  // Ties K1 to the first fingerprint, which is what the beacons below are checked against.
  memory.remember_known_peer({"K1", "known", kFpA, {}});
  auto heard = [](std::string id, std::string fp, std::optional<std::string> mac,
                  std::string addr) {
    return LanEntry{id,
                    id + "-name",
                    fp,
                    mac,
                    vq::net::udp::endpoint(ip::make_address(addr), 7),
                    vq::net::Instant{}};
  };
  const std::vector<LanEntry> entries = {
      heard("K1", kFpA, "aa:00:00:00:00:01", "192.168.1.2"),      // known, same fingerprint
      heard("K1", kFpB, "aa:00:00:00:00:02", "192.168.1.3"),      // spoofing a known ID
      heard("U1", kFpB, "aa:00:00:00:00:03", "::ffff:10.0.0.4"),  // unknown device
      heard("U2", kFpB, std::nullopt, "10.0.0.5"),                // no MAC announced
  };
  // The second K1 beacon carries another fingerprint and must leave K1's MAC, address and name as
  // the first set them. U1 is unknown, so there is nothing to contradict and it is recorded, with
  // its IPv4-mapped address stored in the plain form 10.0.0.4. U2 has no MAC and gets no entry.
  memory.note_lan_macs(entries);
  EXPECT_EQ(memory.mac_memory(),
            (vq::net::MacTable{{"K1", {{"aa:00:00:00:00:01"}, "192.168.1.2", "K1-name"}},
                               {"U1", {{"aa:00:00:00:00:03"}, "10.0.0.4", "U1-name"}}}));
  // The same beacons again write nothing.
  fs::remove(dir.path() / "macs.json");
  memory.note_lan_macs(entries);
  EXPECT_FALSE(fs::exists(dir.path() / "macs.json"));
}

// How many times `file` was put in place (written through its ".tmp" and renamed) while `fn` ran.
int replacements(const fs::path& dir, std::string_view file, const std::function<void()>& fn) {
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // another event.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // No expected count is negative, so a failure to set up inotify fails the test rather than
  // passing for "no writes".
  if (fd < 0) return -1;
  ::inotify_add_watch(fd, dir.c_str(), IN_MOVED_TO);
  // Runs after the watch is set, since earlier renames would not be reported. The kernel queues
  // the events, so they can be read afterwards, provided `fn` has finished its writes when it
  // returns.
  fn();
  int count = 0;
  // The buffer is read as inotify_event structures, so it needs their alignment.
  alignas(inotify_event) char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    // One read can return several events of different lengths.
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // The name is padded with null bytes; building the view from the pointer stops at the first
      // one, so the comparison sees the bare name. Renames onto other files in the directory are
      // not counted.
      if (ev->len > 0 && std::string_view(ev->name) == file) ++count;
      // `len` is the size of the name with its padding, so the next event starts after the fixed
      // part plus `len`.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  ::close(fd);
  return count;
}

// A LAN flood under fresh device IDs: one write per batch, and the beacon-only entries stay
// under their cap, the ones heard longest ago going first; known devices and hello entries stay.
TEST(PeerMemoryMacs, BeaconFloodIsCappedAndWrittenOncePerBatch) {
  namespace ip = boost::asio::ip;
  TempDir dir;
  PeerMemory memory(dir.path());
  memory.remember_known_peer({"K1", "known", kFpA, {}});
  // Recorded directly under an "fp:" key, not heard in a beacon, so it must neither count towards
  // the cap nor be evicted.
  memory.remember_macs("fp:" + kFpB, {"aa:00:00:00:00:02"}, "10.0.0.2", "hello");
  // Puts the low two bytes of `n` into the MAC, so each number gets its own: 1000 is 0x03e8 and
  // ends in 03:e8. Address and time are the same for every beacon, so neither can decide which
  // entry is older.
  auto beacon = [](std::string id, std::string fp, unsigned n) {
    return LanEntry{id,
                    id + "-name",
                    fp,
                    fmt::format("02:00:00:00:{:02x}:{:02x}", (n >> 8) & 0xff, n & 0xff),
                    vq::net::udp::endpoint(ip::make_address("192.168.7.9"), 7),
                    vq::net::Instant{}};
  };
  std::vector<LanEntry> early{beacon("K1", kFpA, 0)};
  // Fills the cap exactly: F1 up to the cap, with K1 on top as a known device that does not count.
  for (unsigned n = 1; n <= vq::net::lan_mac_cap; ++n) {
    early.push_back(beacon(fmt::format("F{}", n), kFpB, n));
  }
  std::vector<LanEntry> late;
  // Forty more unknown devices, G1000 to G1039, so forty of the early ones have to go.
  for (unsigned n = 1000; n < 1040; ++n) late.push_back(beacon(fmt::format("G{}", n), kFpB, n));

  // One replacement for the whole batch, however many entries it adds; a save per beacon would
  // show up here as a larger count.
  EXPECT_EQ(replacements(dir.path(), "macs.json", [&] { memory.note_lan_macs(early); }), 1);
  EXPECT_EQ(replacements(dir.path(), "macs.json", [&] { memory.note_lan_macs(late); }), 1);

  const vq::net::MacTable table = memory.mac_memory();
  std::size_t beacon_only = 0;
  for (const auto& [id, entry] : table) {
    // Leaves out the known device and the "fp:" entry, the two that are exempt from the cap.
    if (id != "K1" && !id.starts_with("fp:")) ++beacon_only;
  }
  EXPECT_EQ(beacon_only, vq::net::lan_mac_cap);
  EXPECT_TRUE(table.contains("K1"));
  EXPECT_TRUE(table.contains("fp:" + kFpB));
  EXPECT_TRUE(table.contains("G1000"));
  EXPECT_TRUE(table.contains("G1039"));
  EXPECT_FALSE(table.contains("F1"));
  // F40 and F41 mark the exact boundary: forty newcomers push out F1 to F40, and F41 is the oldest
  // one left.
  EXPECT_FALSE(table.contains("F40"));
  EXPECT_TRUE(table.contains("F41"));
  // The file holds what memory holds.
  PeerMemory reread(dir.path());
  reread.load_peer_store();
  EXPECT_EQ(reread.mac_memory(), table);
}

// A batch whose file is written off the caller's thread lands as the direct call's would.
TEST(PeerMemoryMacs, LaterBatchLandsOnTheWriterThread) {
  namespace ip = boost::asio::ip;
  TempDir dir;
  vq::net::MacTable want;
  {
    // The block sets the point where the file can be relied on: it is read only after this memory
    // has been destroyed.
    PeerMemory memory(dir.path());
    const LanEntry heard{"U1",
                         "u",
                         kFpB,
                         std::string("aa:00:00:00:00:09"),
                         vq::net::udp::endpoint(ip::make_address("10.1.2.3"), 7),
                         vq::net::Instant{}};
    // Updates the table before returning and leaves the file to the writer thread, so the file may
    // lag behind memory until the block ends.
    memory.note_lan_macs_later({heard});
    want = vq::net::MacTable{{"U1", {{"aa:00:00:00:00:09"}, "10.1.2.3", "u"}}};
    EXPECT_EQ(memory.mac_memory(), want);  // at once in memory
  }                                        // the memory's end waits for its writer
  PeerMemory reread(dir.path());
  reread.load_peer_store();
  EXPECT_EQ(reread.mac_memory(), want);
}

// ---- direct peers and the cap on incoming ones -------------------------------------------------

TEST(PeerMemoryDirect, EqualRecordWritesNothingAndAnotherReplaces) {
  TempDir dir;
  PeerMemory memory(dir.path());
  const std::vector<Step> steps = {
      {"new",
       [](PeerMemory& m) {
         m.remember_direct_peer("fp:a", {"1.1.1.1:1", "", "x"}, DirectOrigin::incoming);
       },
       true},
      {"equal",
       [](PeerMemory& m) {
         // The record is equal and only the origin differs, which is no reason to rewrite the
         // file.
         m.remember_direct_peer("fp:a", {"1.1.1.1:1", "", "x"}, DirectOrigin::dialled);
       },
       false},
      {"other claim",
       [](PeerMemory& m) {
         // A changed claim alone makes the record different, and the new record replaces the old
         // one as a whole.
         m.remember_direct_peer("fp:a", {"1.1.1.1:1", "D", "x"}, DirectOrigin::incoming);
       },
       true},
  };
  run_steps("direct.json", steps, memory, dir.path());
  EXPECT_EQ(memory.direct_peer("fp:a"), (DirectPeer{"1.1.1.1:1", "D", "x"}));
  EXPECT_EQ(memory.direct_id_by_addr("1.1.1.1:1"), "fp:a");
  // The port is part of the address, so the same host on another port is not a match.
  EXPECT_EQ(memory.direct_id_by_addr("1.1.1.1:2"), std::nullopt);
}

TEST(PeerMemoryDirect, IncomingEntriesAreCappedOwnDialsNeverEvicted) {
  struct Call {
    std::string id;
    DirectOrigin origin;
  };
  struct Case {
    const char* what;
    std::vector<std::string> loaded;  // in direct.json at start
    std::vector<Call> calls;
    // In the table's own order, which is by ID and not by age.
    std::vector<std::string> left;  // ids in the table afterwards
  };
  const auto in = DirectOrigin::incoming;
  const auto own = DirectOrigin::dialled;
  // The cap is 2 in each case and counts entries not dialled by this node. Using a peer again
  // makes it the newest: after 1, 2, 1 the arrival of 3 evicts 2, not 1. A dial takes an entry out
  // of the count for good. Entries from the file count as incoming and as older than those of this
  // run: with a, b, c loaded, the arrival of 1 leaves c and 1.
  const Case cases[] = {
      {"oldest incoming goes", {}, {{"fp:1", in}, {"fp:2", in}, {"fp:3", in}}, {"fp:2", "fp:3"}},
      {"own dials never count or go",
       {},
       {{"fp:d1", own}, {"fp:1", in}, {"fp:d2", own}, {"fp:2", in}, {"fp:3", in}, {"fp:4", in}},
       {"fp:3", "fp:4", "fp:d1", "fp:d2"}},
      {"a returning peer is used again and stays",
       {},
       {{"fp:1", in}, {"fp:2", in}, {"fp:1", in}, {"fp:3", in}},
       {"fp:1", "fp:3"}},
      {"a dial protects an incoming entry",
       {},
       {{"fp:1", in}, {"fp:1", own}, {"fp:2", in}, {"fp:3", in}},
       {"fp:1", "fp:2", "fp:3"}},
      {"loaded entries go first, all of them past the cap",
       {"fp:a", "fp:b", "fp:c"},
       {{"fp:1", in}},
       {"fp:1", "fp:c"}},
      {"loaded entry dialled again stays",
       {"fp:a", "fp:b"},
       {{"fp:a", own}, {"fp:1", in}, {"fp:2", in}},
       {"fp:1", "fp:2", "fp:a"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (!c.loaded.empty()) {
      std::string text = "{";
      for (const std::string& id : c.loaded) {
        // The text starts as "{", so a size above 1 means an entry is already there and a comma is
        // due. Each ID also serves as its own address.
        text += (text.size() > 1 ? "," : "") + ("\"" + id + "\":{\"addr\":\"" + id + "\"}");
      }
      put_file(dir.path() / "direct.json", text + "}");
    }
    PeerMemory memory(dir.path(), 2);
    memory.load_peer_store();
    int n = 0;
    for (const Call& call : c.calls) {
      // A new address each time, so every call is a change that reaches the file.
      memory.remember_direct_peer(call.id, {"10.0.0.1:" + std::to_string(++n), "", ""},
                                  call.origin);
    }
    std::vector<std::string> left;
    for (const auto& [id, peer] : memory.direct_peers()) left.push_back(id);
    EXPECT_EQ(left, c.left) << c.what;
    // Compares file and memory after the last call, so an eviction that stayed in memory alone
    // would be caught.
    PeerMemory reloaded(dir.path());
    reloaded.load_peer_store();
    EXPECT_EQ(reloaded.direct_peers(), memory.direct_peers()) << c.what;
  }
}

TEST(PeerMemoryDirect, EvictedIncomingPeerLosesItsMacs) {
  TempDir dir;
  // A cap of one, so the second incoming peer evicts the first.
  PeerMemory memory(dir.path(), 1);
  // The MACs come before the direct record here, so the eviction has to find them by ID in the
  // other table.
  memory.remember_macs("fp:1", {"aa:00:00:00:00:01"}, "10.0.0.1", "one");
  memory.remember_direct_peer("fp:1", {"10.0.0.1:5", "", "one"}, DirectOrigin::incoming);
  memory.remember_macs("fp:2", {"aa:00:00:00:00:02"}, "10.0.0.2", "two");
  memory.remember_direct_peer("fp:2", {"10.0.0.2:5", "", "two"}, DirectOrigin::incoming);
  EXPECT_EQ(memory.direct_peer("fp:1"), std::nullopt);
  EXPECT_EQ(memory.mac_entry("fp:1"), std::nullopt);
  EXPECT_NE(memory.mac_entry("fp:2"), std::nullopt);
  PeerMemory reloaded(dir.path());
  reloaded.load_peer_store();
  // The removal must reach macs.json as well, or the MACs of the evicted peer would return at the
  // next start.
  EXPECT_EQ(reloaded.mac_memory().count("fp:1"), 0u);
  EXPECT_EQ(reloaded.mac_memory().count("fp:2"), 1u);
}

TEST(PeerMemoryDirect, DefaultCapHoldsManyIncomingPeers) {
  TempDir dir;
  PeerMemory memory(dir.path());
  // The oldest entry, but a dialled one: it must outlast every incoming peer added after it.
  memory.remember_direct_peer("fp:own", {"h:1", "", ""}, DirectOrigin::dialled);
  // Ten more than the cap, so the ten oldest, fp:0 to fp:9, are evicted and fp:10 is the first
  // survivor. The peers share one address, which does not merge them, since the table is keyed by
  // ID.
  for (std::size_t i = 0; i < vq::net::direct_incoming_cap + 10; ++i) {
    memory.remember_direct_peer("fp:" + std::to_string(i), {"10.0.0.1:1", "", ""},
                                DirectOrigin::incoming);
  }
  const vq::net::DirectTable table = memory.direct_peers();
  // The extra one is the dialled peer, which is held on top of the cap.
  EXPECT_EQ(table.size(), vq::net::direct_incoming_cap + 1);
  EXPECT_EQ(table.count("fp:own"), 1u);
  EXPECT_EQ(table.count("fp:9"), 0u);
  EXPECT_EQ(table.count("fp:10"), 1u);
}

// ---- the saved device ID -----------------------------------------------------------------------

TEST(PeerMemorySavedId, ReadsTrimmedOrNone) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    std::optional<std::string> want;
  };
  // White space goes from both ends but stays inside, as in "123 456". An ID that is empty after
  // trimming, or not valid UTF-8, counts as none. The ideographic space is a literal of its own
  // because the hex escape would otherwise take in the letters a, b and c as digits.
  const Case cases[] = {
      {"bare", "123456789", "123456789"},
      {"spaces and final newline", "  123 456 \n", "123 456"},
      {"ideographic space and CRLF",
       "\xe3\x80\x80"
       "abc\r\n",
       "abc"},
      {"empty", "", std::nullopt},
      {"white space only", " \t\n ", std::nullopt},
      {"not UTF-8", "12\xff", std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    TempDir dir;
    if (c.file) put_file(dir.path() / "id", *c.file);
    EXPECT_EQ(PeerMemory(dir.path()).load_saved_id(), c.want) << c.what;
  }
}

TEST(PeerMemorySavedId, SaveWritesOnlyADifferentId) {
  TempDir dir;
  PeerMemory memory(dir.path());
  memory.save_id("111");
  EXPECT_EQ(file_text(dir.path() / "id"), "111");
  // The same ID with white space around it. The next save compares the trimmed text, finds no
  // difference and leaves these bytes untouched.
  put_file(dir.path() / "id", " 111\n");
  memory.save_id("111");
  EXPECT_EQ(file_text(dir.path() / "id"), " 111\n");
  // A different ID replaces the whole file, including the white space around the old one.
  memory.save_id("222");
  EXPECT_EQ(file_text(dir.path() / "id"), "222");
  EXPECT_EQ(memory.load_saved_id(), "222");
  EXPECT_FALSE(fs::exists(dir.path() / "id.tmp"));
}

TEST(PeerMemoryText, TrimWhite) {
  // White space covers the ASCII kinds and also U+00A0, U+2003 and U+3000, each of which takes
  // several bytes in UTF-8. Text made up of nothing else trims to "".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {" a b ", "a b"},
      {"\t\r\n\v\fa\n", "a"},
      {"\xc2\xa0"
       "a"
       "\xe2\x80\x83",
       "a"},
      {"\xe3\x80\x80\xe3\x80\x80", ""},
      {"\xc3\xa9", "\xc3\xa9"},  // é is no white space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(vq::net::trim_white(in), want) << in;
}

}  // namespace
