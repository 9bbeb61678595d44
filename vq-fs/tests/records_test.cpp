// The request and reply records: what readers accept and what writers produce, byte for byte.
#include "vq-fs/records.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace vq::fs {
namespace {

// One input text and the exact text expected when the value read from it is written again. The
// request and reply suites both use it, each with its own fixture, reader and writer, so a single
// case checks what is accepted, which defaults are filled in and how the result is spelt.
struct ReadCase {
  std::string text;
  std::optional<std::string> written;  // none: the reader refuses
};

class RequestRead : public ::testing::TestWithParam<ReadCase> {};

// Comparing the rewritten text, not single fields, also fixes key order, the dropping of unknown
// keys and which optional keys are left out.
TEST_P(RequestRead, ReadsAndWritesBack) {
  const ReadCase& c = GetParam();
  Result<FsReq> got = read_request(c.text);
  if (!c.written) {
    // The streamed text is evaluated just when the assertion fails, which is when got holds a
    // value, so the dereference here is valid.
    ASSERT_FALSE(got) << c.text << " read as " << write_request(*got);
    EXPECT_FALSE(got.error().text().empty());
    // Leaves before the checks below, which need a value.
    return;
  }
  ASSERT_TRUE(got) << c.text << ": " << got.error().text();
  EXPECT_EQ(write_request(*got), *c.written) << c.text;
}

// The smallest full attribute object, with its eleven keys in the order the writer uses; 493 is
// octal 0755. Cases build on its exact spelling: kAttr0 + 1 skips the opening brace so that
// another key can be put in front.
constexpr const char* kAttr0 =
    R"({"kind":"dir","size":0,"mode":493,"nlink":1,"uid":0,"gid":0,"atime":0,"mtime":0,"ctime":0,"blocks":0,"ino":0})";

// Null means absent for size, mode, atime, after and unless, but is refused for handle, truncate
// and paths. An empty "after" is kept, as it differs from none. Integers must be written as such:
// 1.0 and 1e2 are refused, len ends at 4294967295 and offset at 18446744073709551615. Unknown keys
// are skipped, however nested, and of two "path" keys the last wins. "unless" takes exactly three
// numbers, of which the second may be negative. {"now":null} reads like "now" and is written in
// the short form.
INSTANTIATE_TEST_SUITE_P(
    Edges, RequestRead,
    ::testing::Values(
        ReadCase{R"({"op":"open","path":"a","write":false})",
                 R"({"op":"open","path":"a","read":true,"write":false,"truncate":false})"},
        ReadCase{R"({"op":"open","path":"a"})", std::nullopt},
        ReadCase{
            R"({"op":"create","path":"a","mode":420,"exclusive":true})",
            R"({"op":"create","path":"a","mode":420,"exclusive":true,"truncate":false,"write":true})"},
        ReadCase{R"({"op":"create","path":"a","mode":420})", std::nullopt},
        ReadCase{R"({"op":"create","path":"a","exclusive":true})", std::nullopt},
        ReadCase{R"({"op":"rename","from":"a","to":"b"})",
                 R"({"op":"rename","from":"a","to":"b","noreplace":false})"},
        ReadCase{R"({"op":"rename","path":"a","to":"b"})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a"})", R"({"op":"setattr","path":"a","handle":false})"},
        ReadCase{R"({"op":"setattr","path":"a","size":null,"mode":null,"atime":null})",
                 R"({"op":"setattr","path":"a","handle":false})"},
        ReadCase{R"({"op":"setattr","path":"a","handle":null})", std::nullopt},
        ReadCase{R"({"op":"readdir","path":"docs"})", R"({"op":"readdir","path":"docs"})"},
        ReadCase{R"({"op":"readdir","path":"docs","after":null})",
                 R"({"op":"readdir","path":"docs"})"},
        ReadCase{R"({"op":"readdir","path":"docs","after":""})",
                 R"({"op":"readdir","path":"docs","after":""})"},
        ReadCase{R"({"op":"hello","x":1})", R"({"op":"hello"})"},
        ReadCase{R"({"x":{"y":[1,2]},"op":"hello","path":null})", R"({"op":"hello"})"},
        ReadCase{R"({"op":"Hello"})", std::nullopt}, ReadCase{R"({"op":"stat"})", std::nullopt},
        ReadCase{R"({"path":"a"})", std::nullopt}, ReadCase{R"({"op":7,"path":"a"})", std::nullopt},
        ReadCase{R"("stat")", std::nullopt}, ReadCase{"3", std::nullopt},
        ReadCase{"null", std::nullopt}, ReadCase{"true", std::nullopt},
        ReadCase{R"({"op":"symlink","path":"l","target":"t"})", R"({"op":"symlink","path":"l"})"},
        ReadCase{R"({"op":"read","path":"a","offset":0,"len":4294967296})", std::nullopt},
        ReadCase{R"({"op":"read","path":"a","offset":18446744073709551615,"len":4294967295})",
                 R"({"op":"read","path":"a","offset":18446744073709551615,"len":4294967295})"},
        ReadCase{R"({"op":"read","path":"a","offset":18446744073709551616,"len":1})", std::nullopt},
        ReadCase{R"({"op":"read","path":"a","offset":-1,"len":1})", std::nullopt},
        ReadCase{R"({"op":"read","path":"a","offset":1.0,"len":1})", std::nullopt},
        ReadCase{R"({"op":"read","path":"a","offset":1e2,"len":1})", std::nullopt},
        ReadCase{R"({"op":"mkdir","path":"a","mode":"420"})", std::nullopt},
        ReadCase{R"({"op":"open","path":"a","write":true,"truncate":1})", std::nullopt},
        ReadCase{R"({"op":"open","path":"a","write":true,"truncate":null})", std::nullopt},
        ReadCase{R"({"op":"read_file","path":"a","max":9,"unless":[1,-5,3]})",
                 R"({"op":"read_file","path":"a","max":9,"unless":[1,-5,3]})"},
        ReadCase{R"({"op":"read_file","path":"a","max":9,"unless":[1,2]})", std::nullopt},
        ReadCase{R"({"op":"read_file","path":"a","max":9,"unless":[1,2,3,4]})", std::nullopt},
        ReadCase{R"({"op":"read_file","path":"a","max":9,"unless":[-1,2,3]})", std::nullopt},
        ReadCase{R"({"op":"read_file","path":"a","max":9,"unless":null})",
                 R"({"op":"read_file","path":"a","max":9})"},
        ReadCase{R"({"op":"changes","dirs":[],"wait_ms":0})",
                 R"({"op":"changes","dirs":[],"wait_ms":0})"},
        ReadCase{
            R"({"op":"changes","dirs":[["d\"x",7]],"paths":[["a",18446744073709551615]],"wait_ms":1})",
            R"({"op":"changes","dirs":[["d\"x",7]],"paths":[["a",18446744073709551615]],"wait_ms":1})"},
        ReadCase{R"({"op":"changes","dirs":[],"paths":[["a"]],"wait_ms":0})", std::nullopt},
        ReadCase{R"({"op":"changes","dirs":[],"paths":[["a",1,2]],"wait_ms":0})", std::nullopt},
        ReadCase{R"({"op":"changes","dirs":[],"paths":null,"wait_ms":0})", std::nullopt},
        ReadCase{R"({"op":"changes","wait_ms":0})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a","mtime":"now"})",
                 R"({"op":"setattr","path":"a","mtime":"now","handle":false})"},
        ReadCase{R"({"op":"setattr","path":"a","atime":{"at":-1}})",
                 R"({"op":"setattr","path":"a","atime":{"at":-1},"handle":false})"},
        ReadCase{R"({"op":"setattr","path":"a","mtime":{"now":null}})",
                 R"({"op":"setattr","path":"a","mtime":"now","handle":false})"},
        ReadCase{R"({"op":"setattr","path":"a","mtime":"at"})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a","mtime":"Now"})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a","mtime":{"at":1,"now":null}})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a","mtime":{"now":1}})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a","mtime":{}})", std::nullopt},
        ReadCase{R"({"op":"setattr","path":"a","mtime":5})", std::nullopt},
        ReadCase{R"({"op":"stat","path":"a","path":"b"})", R"({"op":"stat","path":"b"})"},
        ReadCase{R"({"op":"read","path":"a","len":1,"x":{"y":[1,{"z":[]}]},"offset":2,"w":[[]]})",
                 R"({"op":"read","path":"a","offset":2,"len":1})"},
        ReadCase{R"({"op":"fsync","path":"é\n","datasync":true})",
                 "{\"op\":\"fsync\",\"path\":\"é\\n\",\"datasync\":true}"}));

// Starts from built values, so it shows what the writer makes of fields nobody set, which the
// cases read from text can't.
TEST(RequestWrite, ExamplesAreExact) {
  EXPECT_EQ(write_request(FsReq{req::Read{"notes", 0, 4096}}),
            R"({"op":"read","path":"notes","offset":0,"len":4096})");
  // The unset size, mode and atime leave no key behind, while handle is written even when false.
  req::Setattr mtime_only;
  mtime_only.path = "notes";
  mtime_only.mtime = SetTime::now();
  EXPECT_EQ(write_request(FsReq{mtime_only}),
            R"({"op":"setattr","path":"notes","mtime":"now","handle":false})");
  // Empty paths are left out, but dirs would be written even if empty, because the reader refuses
  // a changes request without it. Each pair becomes a two-element array.
  req::Changes changes;
  changes.dirs = {WatchPair{"docs", 7}};
  changes.wait_ms = 30000;
  EXPECT_EQ(write_request(FsReq{changes}),
            R"({"op":"changes","dirs":[["docs",7]],"wait_ms":30000})");
  EXPECT_EQ(write_request(FsReq{req::Hello{}}), R"({"op":"hello"})");
}

// A fixture of its own keeps the reply cases out of the request suite, since gtest ties
// instantiated cases to the fixture's name.
class ReplyRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReplyRead, ReadsAndWritesBack) {
  const ReadCase& c = GetParam();
  Result<FsResp> got = read_reply(c.text);
  if (!c.written) {
    ASSERT_FALSE(got) << c.text << " read as " << write_reply(*got);
    return;
  }
  ASSERT_TRUE(got) << c.text << ": " << got.error().text();
  // The same round trip as for requests, so a reply whose keys came in another order must come out
  // in the writer's order.
  EXPECT_EQ(write_reply(*got), *c.written) << c.text;
}

// Gives kAttr0 with one value replaced. The value is raw JSON, so a string has to bring its own
// quotes, and the key must be one that kAttr0 has.
std::string attr_with(const std::string& key, const std::string& value) {
  std::string a = kAttr0;
  // The quotes and the colon belong to the search text, so a key can't match inside a longer one
  // or inside a value.
  const std::string needle = "\"" + key + "\":";
  const std::size_t at = a.find(needle) + needle.size();
  // The value ends at the next comma or, for the last key, at the closing brace; this works
  // because kAttr0 is flat and its values hold neither. For "size" the value starts at 21 and ends
  // at 22, so "-1" replaces that single 0.
  const std::size_t end = a.find_first_of(",}", at);
  return a.replace(at, end - at, value);
}

// Unlike in requests, a repeated known key is refused, inside "attr" too, while unknown keys are
// still skipped. "r" need not come first. errno is a signed 32-bit number, so -5 passes and
// 2147483648 doesn't; n ends at 4294967295. A size can't be negative, a time can. Kinds are
// matched by case: "block" passes, "Dir" doesn't. Booleans must be true or false, not 1 or 0.
// White space around the object is allowed, other text after it is not.
INSTANTIATE_TEST_SUITE_P(
    Edges, ReplyRead,
    ::testing::Values(
        ReadCase{R"({"r":"changed","dirs":[]})", R"({"r":"changed","dirs":[]})"},
        ReadCase{R"({"r":"changed","dirs":[],"paths":[]})", R"({"r":"changed","dirs":[]})"},
        ReadCase{R"({"r":"changed","dirs":["a"],"paths":["b"]})",
                 R"({"r":"changed","dirs":["a"],"paths":["b"]})"},
        ReadCase{R"({"r":"changed","paths":["a"]})", std::nullopt},
        ReadCase{R"({"r":"ok","why":"x"})", R"({"r":"ok"})"},
        ReadCase{R"({"r":"data","x":[1],"y":{}})", R"({"r":"data"})"},
        ReadCase{R"({"r":"err"})", std::nullopt},
        ReadCase{R"({"r":"err","errno":-5})", R"({"r":"err","errno":-5})"},
        ReadCase{R"({"errno":2,"r":"err"})", R"({"r":"err","errno":2})"},
        ReadCase{R"({"r":"err","errno":1,"errno":2})", std::nullopt},
        ReadCase{R"({"r":"err","r":"err","errno":1})", std::nullopt},
        ReadCase{R"({"r":"err","errno":2147483648})", std::nullopt},
        ReadCase{std::string(R"({"r":"written","n":4294967296,"attr":)") + kAttr0 + "}",
                 std::nullopt},
        ReadCase{std::string(R"({"r":"written","n":4294967295,"attr":)") + kAttr0 + "}",
                 std::string(R"({"r":"written","n":4294967295,"attr":)") + kAttr0 + "}"},
        ReadCase{R"({"r":"attr","attr":)" + attr_with("size", "18446744073709551615") + "}",
                 R"({"r":"attr","attr":)" + attr_with("size", "18446744073709551615") + "}"},
        ReadCase{R"({"r":"attr","attr":)" + attr_with("size", "-1") + "}", std::nullopt},
        ReadCase{R"({"r":"attr","attr":)" + attr_with("atime", "-1") + "}",
                 R"({"r":"attr","attr":)" + attr_with("atime", "-1") + "}"},
        ReadCase{R"({"r":"attr","attr":)" + attr_with("kind", R"("Dir")") + "}", std::nullopt},
        ReadCase{R"({"r":"attr","attr":)" + attr_with("kind", R"("block")") + "}",
                 R"({"r":"attr","attr":)" + attr_with("kind", R"("block")") + "}"},
        ReadCase{R"({"r":"attr","attr":{"kind":"dir"}})", std::nullopt},
        ReadCase{R"({"r":"attr","attr":{"x":{"y":[{}]},)" + std::string(kAttr0 + 1) + "}",
                 std::string(R"({"r":"attr","attr":)") + kAttr0 + "}"},
        ReadCase{R"({"r":"attr","attr":{"mode":1,)" + std::string(kAttr0 + 1) + "}", std::nullopt},
        ReadCase{
            R"({"r":"statfs","st":{"blocks":1,"bfree":2,"bavail":3,"files":4,"ffree":5,"bsize":6,"frsize":7,"namelen":255,"readonly":1}})",
            std::nullopt},
        ReadCase{
            R"({"r":"statfs","st":{"blocks":1,"bfree":2,"bavail":3,"files":4,"ffree":5,"bsize":6,"frsize":7,"namelen":255,"readonly":true}})",
            R"({"r":"statfs","st":{"blocks":1,"bfree":2,"bavail":3,"files":4,"ffree":5,"bsize":6,"frsize":7,"namelen":255,"readonly":true}})"},
        ReadCase{R"({"r":"entries","more":false})", R"({"r":"entries","more":false})"},
        ReadCase{R"({"r":"entries"})", std::nullopt},
        ReadCase{R"({"r":"entries","more":0})", std::nullopt},
        ReadCase{R"({"r":"entries","entries":[1,2],"more":true})",
                 R"({"r":"entries","more":true})"},
        ReadCase{R"({"r":"hello","caps":[]})", R"({"r":"hello","caps":[]})"},
        ReadCase{std::string(R"({"r":"file_data","attr":)") + kAttr0 + R"(,"whole":true})",
                 std::string(R"({"r":"file_data","attr":)") + kAttr0 + R"(,"whole":true})"},
        ReadCase{R"({"r":"stat"})", std::nullopt}, ReadCase{R"({"op":"stat"})", std::nullopt},
        ReadCase{R"({"r":"Ok"})", std::nullopt}, ReadCase{R"( {"r":"ok"} )", R"({"r":"ok"})"},
        ReadCase{R"({"r":"ok"}x)", std::nullopt}, ReadCase{R"(["ok"])", std::nullopt}));

// Sets just the three fields that differ from zero in kAttr0, so the match also proves that a
// fresh Attr has zeros elsewhere and that the writer leaves none of them out.
TEST(ReplyWrite, AttrExampleIsExact) {
  Attr a;
  a.kind = Kind::dir;
  a.mode = 493;
  a.nlink = 1;
  EXPECT_EQ(write_reply(FsResp{resp::AttrReply{a}}),
            std::string(R"({"r":"attr","attr":)") + kAttr0 + "}");
  EXPECT_EQ(write_reply(err_reply(2)), R"({"r":"err","errno":2})");
  // The second list, paths, is empty and so leaves no key.
  EXPECT_EQ(write_reply(FsResp{resp::Changed{{"docs"}, {}}}), R"({"r":"changed","dirs":["docs"]})");
}

TEST(Listing, ReadsOnlyOneArray) {
  // JSON white space may stand before, inside and after the array.
  for (const char* empty : {"[]", " [ ] ", "\n[\t]\r\n"}) {
    Result<std::vector<DirEntry>> got = read_listing(empty);
    ASSERT_TRUE(got) << empty;
    EXPECT_TRUE(got->empty());
  }
  // Refuses empty text, anything after the array, a second array, other JSON values and an element
  // that is not an object.
  for (const char* bad : {"", "[]x", "[] []", "{}", "[1]", "null"}) {
    EXPECT_FALSE(read_listing(bad)) << bad;
  }
  EXPECT_EQ(write_listing({}), "[]");
  Attr a;
  a.size = 5;
  // The names are out of order on purpose, so sorting in either the writer or the reader would
  // fail the comparison below.
  const std::vector<DirEntry> two{DirEntry{"b", a}, DirEntry{"a", Attr{}}};
  const std::string text = write_listing(two);
  // Twenty characters reach just up to the attribute object, which pins the key order without
  // spelling out the attributes.
  EXPECT_EQ(text.substr(0, 20), R"([{"name":"b","attr":)");
  Result<std::vector<DirEntry>> back = read_listing(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, two);  // order kept
}

// Expects the variant's name followed by its keys in braces, or the bare name when it has none, as
// for Ok and Data. Unlike the JSON form, an empty paths list is shown as [], and kinds have their
// own spelling, such as Char and File. Strings are quoted, with inner quotes escaped.
TEST(Description, NamesTheVariantAndItsKeys) {
  Attr a;
  a.kind = Kind::chr;
  // A negative time must keep its sign in the text.
  a.mtime = -3;
  StatFs st;
  st.namelen = 255;
  st.readonly = true;
  const struct {
    FsResp reply;
    std::string text;
  } cases[] = {
      {err_reply(2), "Err { errno: 2 }"},
      {FsResp{resp::Ok{}}, "Ok"},
      {FsResp{resp::Data{}}, "Data"},
      {FsResp{resp::Entries{false}}, "Entries { more: false }"},
      {FsResp{resp::Hello{{"read_file", "a\"b"}}}, R"(Hello { caps: ["read_file", "a\"b"] })"},
      {FsResp{resp::Changed{{"d"}, {}}}, R"(Changed { dirs: ["d"], paths: [] })"},
      {FsResp{resp::Written{7, a}},
       "Written { n: 7, attr: Attr { kind: Char, size: 0, mode: 0, nlink: 0, uid: 0, gid: 0, "
       "atime: 0, mtime: -3, ctime: 0, blocks: 0, ino: 0 } }"},
      {FsResp{resp::Statfs{st}},
       "Statfs { st: StatFs { blocks: 0, bfree: 0, bavail: 0, files: 0, ffree: 0, bsize: 0, "
       "frsize: 0, namelen: 255, readonly: true } }"},
      {FsResp{resp::FileData{Attr{}, true}},
       "FileData { attr: Attr { kind: File, size: 0, mode: 0, nlink: 0, uid: 0, gid: 0, atime: 0, "
       "mtime: 0, ctime: 0, blocks: 0, ino: 0 }, whole: true }"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_reply(c.reply), c.text);
}

}  // namespace
}  // namespace vq::fs
