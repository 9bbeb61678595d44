// Tests of file-transfer and listing records, listing batches, resume replies and peer paths.
#include "vq-net/msg_file.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using vq::msg::FileMsg;
using vq::msg::ListEntry;
using vq::msg::ListMsg;
namespace fm = vq::msg::file_msg;
namespace lm = vq::msg::list_msg;

template <class T>
std::string error_of(const vq::Result<T>& r) {
  return r ? std::string("(no error)") : r.error().text();
}

// ---- FileMsg ---------------------------------------------------------------------------------

struct FileRead {
  const char* what;
  std::string_view json;
  FileMsg want;
  std::string_view written;  // how the record is written back
};

TEST(FileMsgTest, ReadsAndWritesBack) {
  const FileRead cases[] = {
      {"file without resume",
       R"({"t":"file","rel":"a/b.txt","size":5,"mode":420,"mtime":1700000000})",
       fm::File{"a/b.txt", 5, 420, 1700000000, std::nullopt, false},
       R"({"t":"file","rel":"a/b.txt","size":5,"mode":420,"mtime":1700000000})"},
      {"name null, resume false",
       R"({"t":"file","rel":"x","size":0,"mode":0,"mtime":0,"name":null,"resume":false})",
       fm::File{"x", 0, 0, 0, std::nullopt, false},
       R"({"t":"file","rel":"x","size":0,"mode":0,"mtime":0})"},
      {"resumable root file",
       R"({"resume":true,"name":"big.iso","mtime":-5,"mode":420,"size":18446744073709551615,)"
       R"("rel":"","t":"file"})",
       fm::File{"", 18446744073709551615u, 420, -5, "big.iso", true},
       R"({"t":"file","rel":"","size":18446744073709551615,"mode":420,"mtime":-5,)"
       R"("name":"big.iso","resume":true})"},
      {"root dir", R"({"t":"dir","rel":"","mode":493,"name":"照片"})", fm::Dir{"", 493, "照片"},
       R"({"t":"dir","rel":"","mode":493,"name":"照片"})"},
      {"inner dir", R"({"t":"dir","rel":"a/b","mode":4294967295})",
       fm::Dir{"a/b", 4294967295u, std::nullopt}, R"({"t":"dir","rel":"a/b","mode":4294967295})"},
      {"link", R"({"t":"link","rel":"l","target":"../y","x":1})",
       fm::Link{"l", "../y", std::nullopt}, R"({"t":"link","rel":"l","target":"../y"})"},
      {"end", R"({"t":"end","files":2,"bytes":10})", fm::End{2, 10},
       R"({"t":"end","files":2,"bytes":10})"},
      {"end with what was left out",
       R"({"t":"end","files":2,"bytes":10,"skipped":3,"skipped_names":["x\\xffy（…）"]})",
       fm::End{2, 10, 3, {"x\\xffy（…）"}},
       R"({"t":"end","files":2,"bytes":10,"skipped":3,"skipped_names":["x\\xffy（…）"]})"},
      {"error", R"({"t":"error","why":"读不了 C:\\x：拒绝访问"})",
       fm::Error{"读不了 C:\\x：拒绝访问"}, R"({"t":"error","why":"读不了 C:\\x：拒绝访问"})"},
      {"offset, tag last", R"({"offset":4194304,"t":"offset"})", fm::Offset{4194304},
       R"({"t":"offset","offset":4194304})"},
      {"resumable file of a sender that verifies",
       R"({"t":"file","rel":"b","size":9,"mode":420,"mtime":1,"resume":true,"verify":true})",
       fm::File{"b", 9, 420, 1, std::nullopt, true, true},
       R"({"t":"file","rel":"b","size":9,"mode":420,"mtime":1,"resume":true,"verify":true})"},
      {"offset with the digest of what it holds", R"({"t":"offset","offset":3,"sha256":"ab"})",
       fm::Offset{3, "ab"}, R"({"t":"offset","offset":3,"sha256":"ab"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<FileMsg>(c.json);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, c.want) << vq::rec::debug_text(*r);
    auto json = vq::rec::to_json(*r);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, c.written);
  }
}

struct BadRead {
  const char* what;
  std::string_view json;
  std::string_view error;  // a part of the reader's text
};

TEST(FileMsgTest, RefusesMalformed) {
  const BadRead cases[] = {
      {"dir without mode", R"({"t":"dir","rel":""})", "missing field `mode`"},
      {"link without target", R"({"t":"link","rel":"x"})", "missing field `target`"},
      {"file without mtime", R"({"t":"file","rel":"x","size":1,"mode":0})",
       "missing field `mtime`"},
      {"offset without offset", R"({"t":"offset"})", "missing field `offset`"},
      {"error without why", R"({"t":"error"})", "missing field `why`"},
      {"size -1", R"({"t":"file","rel":"x","size":-1,"mode":0,"mtime":0})",
       "invalid value: integer `-1`, expected u64"},
      {"size 1.5", R"({"t":"file","rel":"x","size":1.5,"mode":0,"mtime":0})",
       "invalid type: floating point `1.5`, expected u64"},
      {"size beyond u64",
       R"({"t":"file","rel":"x","size":18446744073709551616,"mode":0,"mtime":0})", "expected u64"},
      {"mtime beyond i64",
       R"({"t":"file","rel":"x","size":1,"mode":0,"mtime":9223372036854775808})", "expected i64"},
      {"mode beyond u32", R"({"t":"dir","rel":"","mode":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"resume null", R"({"t":"file","rel":"x","size":1,"mode":0,"mtime":0,"resume":null})",
       "invalid type: null, expected a boolean"},
      {"rel null", R"({"t":"dir","rel":null,"mode":0})", "invalid type: null, expected a string"},
      {"name as a number", R"({"t":"dir","rel":"","mode":0,"name":1})",
       "invalid type: integer `1`"},
      {"rel twice", R"({"t":"dir","rel":"","rel":"","mode":0})", "duplicate field `rel`"},
      {"tag in the wrong case", R"({"t":"File"})",
       "unknown variant `File`, expected one of `dir`, `file`, `link`, `end`, `error`, `offset`"},
      {"list tag", R"({"t":"entries","entries":[]})", "unknown variant `entries`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<FileMsg>(c.json);
    ASSERT_FALSE(r) << vq::rec::debug_text(*r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  EXPECT_EQ(error_of(vq::rec::from_json<FileMsg>(R"({"t":"dir","rel":""})")),
            "missing field `mode`");
}

TEST(FileMsgTest, DebugText) {
  EXPECT_EQ(vq::rec::debug_text(FileMsg{fm::File{"a", 5, 420, 0, std::nullopt, false}}),
            R"(File { rel: "a", size: 5, mode: 420, mtime: 0, name: None, resume: false })");
  EXPECT_EQ(vq::rec::debug_text(FileMsg{fm::Dir{"", 493, "photos"}}),
            R"(Dir { rel: "", mode: 493, name: Some("photos") })");
  EXPECT_EQ(vq::rec::debug_text(FileMsg{fm::End{1, 0}}),
            "End { files: 1, bytes: 0, skipped: 0, skipped_names: [] }");
}

// ---- resume ----------------------------------------------------------------------------------

TEST(ResumeTest, BadReplyShowsWhatWasRead) {
  EXPECT_EQ(vq::msg::bad_resume_reply(std::nullopt).text(), "续传：对方回的不对（None）");
  EXPECT_EQ(vq::msg::bad_resume_reply(FileMsg{fm::Offset{5}}).text(),
            "续传：对方回的不对（Some(Offset { offset: 5 })）");
}

TEST(ResumeTest, OffsetFromReply) {
  struct Case {
    const char* what;
    std::optional<FileMsg> reply;
    std::uint64_t size;
    std::optional<std::uint64_t> offset;
    std::string_view error;
  };
  const Case cases[] = {
      {"from the start", FileMsg{fm::Offset{0}}, 10, 0, ""},
      {"part way", FileMsg{fm::Offset{4}}, 10, 4, ""},
      {"all there: nothing to send", FileMsg{fm::Offset{10}}, 10, 10, ""},
      {"beyond the size", FileMsg{fm::Offset{11}}, 10, std::nullopt,
       "续传：对方回的不对（Some(Offset { offset: 11 })）"},
      {"receiver's error passes unchanged", FileMsg{fm::Error{"磁盘满了"}}, 10, std::nullopt,
       "磁盘满了"},
      {"another record", FileMsg{fm::End{0, 0}}, 10, std::nullopt,
       "续传：对方回的不对（Some(End { files: 0, bytes: 0, skipped: 0, skipped_names: [] })）"},
      {"stream ended", std::nullopt, 10, std::nullopt, "续传：对方回的不对（None）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::msg::resume_offset(c.reply, c.size);
    if (c.offset) {
      ASSERT_TRUE(r) << error_of(r);
      EXPECT_EQ(*r, *c.offset);
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
}

// ---- ListMsg ---------------------------------------------------------------------------------

TEST(ListMsgTest, ReadsAndWritesBack) {
  const struct {
    const char* what;
    std::string_view json;
    ListMsg want;
    std::string_view written;
  } cases[] = {
      {"end of a root", R"({"t":"end","path":"C:\\"})", lm::End{"C:\\", std::nullopt},
       R"({"t":"end","path":"C:\\","parent":null})"},
      {"end with parent", R"({"t":"end","path":"/home/a","parent":"/home"})",
       lm::End{"/home/a", "/home"}, R"({"t":"end","path":"/home/a","parent":"/home"})"},
      {"parent null", R"({"t":"end","parent":null,"path":"/"})", lm::End{"/", std::nullopt},
       R"({"t":"end","path":"/","parent":null})"},
      {"entries",
       R"({"t":"entries","entries":[{"name":"a","kind":"file","size":1,"mtime":-2},)"
       R"({"link":true,"mtime":0,"size":0,"kind":"dir","name":"d"},{"name":"e",)"
       R"("kind":"link","size":0,"mtime":0,"link":false}]})",
       lm::Entries{
           {{"a", "file", 1, -2, false}, {"d", "dir", 0, 0, true}, {"e", "link", 0, 0, false}}},
       R"({"t":"entries","entries":[{"name":"a","kind":"file","size":1,"mtime":-2},)"
       R"({"name":"d","kind":"dir","size":0,"mtime":0,"link":true},{"name":"e",)"
       R"("kind":"link","size":0,"mtime":0}]})"},
      {"a name that is not UTF-8",
       R"({"t":"entries","entries":[{"name":"x�y","kind":"file","size":1,"mtime":0,)"
       R"("escaped":"x\\xffy"}]})",
       lm::Entries{{{"x\ufffdy", "file", 1, 0, false, "x\\xffy"}}},
       R"({"t":"entries","entries":[{"name":"x�y","kind":"file","size":1,"mtime":0,)"
       R"("escaped":"x\\xffy"}]})"},
      {"no entries", R"({"t":"entries","entries":[]})", lm::Entries{},
       R"({"t":"entries","entries":[]})"},
      {"error", R"({"t":"error","why":"/x：没有那个文件"})", lm::Error{"/x：没有那个文件"},
       R"({"t":"error","why":"/x：没有那个文件"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<ListMsg>(c.json);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, c.want) << vq::rec::debug_text(*r);
    auto json = vq::rec::to_json(*r);
    ASSERT_TRUE(json) << json.error().text();
    EXPECT_EQ(*json, c.written);
  }
}

TEST(ListMsgTest, RefusesMalformed) {
  const BadRead cases[] = {
      {"entries missing", R"({"t":"entries"})", "missing field `entries`"},
      {"entries null", R"({"t":"entries","entries":null})", "invalid type: null"},
      {"entry without kind", R"({"t":"entries","entries":[{"name":"a","size":0,"mtime":0}]})",
       "missing field `kind`"},
      {"entry link null",
       R"({"t":"entries","entries":[{"name":"a","kind":"file","size":0,"mtime":0,"link":null}]})",
       "invalid type: null, expected a boolean"},
      {"end without path", R"({"t":"end","parent":"/"})", "missing field `path`"},
      {"file tag", R"({"t":"dir","rel":"","mode":0})",
       "unknown variant `dir`, expected one of `entries`, `end`, `error`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = vq::rec::from_json<ListMsg>(c.json);
    ASSERT_FALSE(r) << vq::rec::debug_text(*r);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
}

TEST(ListEntryTest, ReadsAlone) {
  auto r = vq::rec::from_json<ListEntry>(R"({"name":"a","kind":"other","size":0,"mtime":0})");
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_FALSE(r->link);
  EXPECT_EQ(vq::rec::debug_text(*r),
            R"(Entry { name: "a", kind: "other", size: 0, mtime: 0, link: false, escaped: None })");
  EXPECT_EQ(error_of(vq::rec::from_json<ListEntry>(R"({"name":"a","size":0,"mtime":0})")),
            "missing field `kind` at line 1 column 31");
}

// ---- listing batches -------------------------------------------------------------------------

// An entry whose JSON is exactly `json_size` bytes long (44 bytes around the name).
ListEntry entry_of_json_size(std::size_t json_size) {
  ListEntry e{std::string(json_size - 44, 'n'), "file", 0, 0, false};
  EXPECT_EQ(vq::rec::to_json(e)->size(), json_size);
  return e;
}

TEST(ListBatcherTest, WritesOnceWeightReachesLimit) {
  // 327 entries of weight 100 make 32,700; the last entry decides at 32,768 and 32,769.
  for (auto [last_json, full] :
       {std::pair{67u, false}, std::pair{68u, true}, std::pair{200u, true}}) {
    SCOPED_TRACE(last_json);
    vq::msg::ListBatcher batcher;
    EXPECT_TRUE(batcher.empty());
    for (int i = 0; i < 327; ++i) {
      auto due = batcher.add(entry_of_json_size(99));
      ASSERT_TRUE(due) << error_of(due);
      ASSERT_FALSE(*due) << "after " << i + 1;
    }
    EXPECT_EQ(batcher.weight(), 32'700u);
    auto due = batcher.add(entry_of_json_size(last_json));
    ASSERT_TRUE(due) << error_of(due);
    EXPECT_EQ(*due, full);

    ListMsg batch = batcher.take();
    const auto& entries = std::get<lm::Entries>(batch).entries;
    ASSERT_EQ(entries.size(), 328u);
    EXPECT_EQ(entries.back().name.size(), last_json - 44);
    EXPECT_TRUE(batcher.empty());
    EXPECT_EQ(batcher.weight(), 0u);
    // The batch fits a message frame.
    EXPECT_LT(vq::rec::to_json(batch)->size(), 65'536u);
  }
}

TEST(ListBatcherTest, WeighsWrittenBytes) {
  vq::msg::ListBatcher batcher;
  // A quote is written escaped and a Chinese character takes three bytes.
  ASSERT_TRUE(batcher.add(ListEntry{"\"文", "file", 12345, -1, true}));
  EXPECT_EQ(batcher.weight(),
            std::string_view(R"({"name":"\"文","kind":"file","size":12345,"mtime":-1,"link":true})")
                    .size() +
                1);
}

// ---- peer paths ------------------------------------------------------------------------------

TEST(SafeRelativePathTest, AcceptsPlainComponents) {
  namespace fs = std::filesystem;
  const std::pair<std::string_view, fs::path> cases[] = {
      {"", fs::path()},
      {"a", fs::path("a")},
      {"a/b", fs::path("a") / "b"},
      {"a/b.c/d", fs::path("a") / "b.c" / "d"},
      {"COM10", fs::path("COM10")},
      {"COMa", fs::path("COMa")},
      {"console.log", fs::path("console.log")},
      {".bashrc", fs::path(".bashrc")},
      {"..a/a..b/...c", fs::path("..a") / "a..b" / "...c"},
      {"a b/ c", fs::path("a b") / " c"},
      {"文件/照片 1.jpg", fs::path(u8"文件") / fs::path(u8"照片 1.jpg")},
      // Names only other systems refuse: drive-like colons, reserved device names, characters
      // and endings Windows cannot store, control characters other than NUL.
      {"C:", fs::path("C:")},
      {"C:x", fs::path("C:x")},
      // A backslash is part of a name here: paths written on Windows are single names.
      {"C:\\x", fs::path("C:\\x")},
      {"a\\b", fs::path("a\\b")},
      {"\\a", fs::path("\\a")},
      {"a\\", fs::path("a\\")},
      {"..\\x", fs::path("..\\x")},
      {"d/\\\\server\\share", fs::path("d") / "\\\\server\\share"},
      {"x:y", fs::path("x:y")},
      {"a/b:c", fs::path("a") / "b:c"},
      {"a\tb", fs::path("a\tb")},
      {"a\x1f", fs::path("a\x1f")},
      {"a<b>c|d?e*f", fs::path("a<b>c|d?e*f")},
      {"a\"b", fs::path("a\"b")},
      {"a.", fs::path("a.")},
      {"a ", fs::path("a ")},
      {"a/b./c", fs::path("a") / "b." / "c"},
      {"aux.txt", fs::path("aux.txt")},
      {"con", fs::path("con")},
      {"NUL.tar.gz", fs::path("NUL.tar.gz")},
      {"Com1.log", fs::path("Com1.log")},
      {"CONOUT$", fs::path("CONOUT$")},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = vq::msg::safe_relative_path(text);
    ASSERT_TRUE(r) << error_of(r);
    EXPECT_EQ(*r, want);
  }
  const std::string longest(255, 'n');
  EXPECT_EQ(vq::msg::safe_relative_path("a/" + longest).value(), fs::path("a") / longest);
}

TEST(SafeRelativePathTest, RefusesUnsafe) {
  using namespace std::string_view_literals;
  const std::string_view cases[] = {
      // roots and empty components
      "/",
      "/a",
      "a/",
      "a//b",
      "/etc/passwd",
      "//server/share",
      "//?/x",
      // dot components
      ".",
      "..",
      "../x",
      "a/../b",
      "a/..",
      "./a",
      "a/./b",
      // NUL, which no name can hold
      "a\0b"sv,
      "\0"sv,
      "a/b\0/c"sv,
  };
  std::vector<std::string> texts(std::begin(cases), std::end(cases));
  // A component longer than any name can be; 255 bytes is the longest name there is.
  texts.push_back(std::string(256, 'n'));
  texts.push_back("a/" + std::string(256, 'n') + "/b");
  for (std::string_view text : texts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    auto r = vq::msg::safe_relative_path(text);
    ASSERT_FALSE(r) << r->string();
    EXPECT_EQ(r.error().text(), "不安全的路径（或者这个系统上放不下的名字）：" + std::string(text));
  }
}

TEST(SafeRelativePathTest, RootNameIsOneComponent) {
  using namespace std::string_view_literals;
  using vq::msg::PeerPath;
  const std::pair<std::string_view, bool> cases[] = {
      {"photos", true}, {"a.txt", true}, {"root", true}, {"照片", true},    {"C:", true},
      {"nul", true},    {"a.", true},    {"a\\b", true}, {"", false},       {"a/b", false},
      {"..", false},    {".", false},    {"/", false},   {"a\0b"sv, false},
  };
  for (const auto& [name, ok] : cases) {
    SCOPED_TRACE(name);
    auto r = vq::msg::safe_relative_path(name, PeerPath::root_name);
    EXPECT_EQ(r.has_value(), ok) << error_of(r);
    if (r) {
      EXPECT_EQ(*r, std::filesystem::path(std::u8string(name.begin(), name.end())));
    }
  }
  EXPECT_EQ(error_of(vq::msg::safe_relative_path("a/b", PeerPath::root_name)),
            "不安全的路径（或者这个系统上放不下的名字）：a/b");
}

}  // namespace
