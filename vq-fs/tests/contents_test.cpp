// File contents, listings and the change watch against a real directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "vq-fs/fingerprint.hpp"
#include "vq-fs/server.hpp"
#include "vq-fs/watch.hpp"

namespace vq::fs {
namespace {

namespace stdfs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// FNV-1a over 64 bits: xor the byte in first, then multiply, wrapping modulo 2^64. It is written
// out here so that expected hashes come from bytes laid out by hand rather than from the code
// under test. Empty input gives the starting constant.
std::uint64_t fnv(const Bytes& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (auto b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

TEST(Fingerprint, EntryHashVectors) {
  Attr file;
  Bytes fed = {0xff, 0x00};
  // After the empty name come 0xff and the kind byte, then 12 zero bytes for mode (4) and ino (8),
  // then 24 for size, mtime and ctime (8 each): 38 bytes in all.
  fed.resize(2 + 12 + 24, 0);
  EXPECT_EQ(entry_hash("", file), fnv(fed));
  Attr dir;
  dir.kind = Kind::dir;
  dir.size = 4096;  // a directory's own size and times are left out
  dir.mtime = 77;
  Bytes fed_dir = {0xff, 0x01};
  // Only mode and ino follow for a directory, so 14 bytes are hashed and the 4096 and 77 set above
  // must have no effect.
  fed_dir.resize(2 + 12, 0);
  EXPECT_EQ(entry_hash("", dir), fnv(fed_dir));
  // Name bytes, 0xff, kind, mode (LE), ino, size, mtime, ctime; nlink/uid/gid/atime/blocks not.
  Attr a;
  a.kind = Kind::symlink;
  a.mode = 0x01020304;
  a.ino = 5;
  a.size = 6;
  a.mtime = -1;
  a.ctime = 7;
  // Mode 0x01020304 goes in low byte first as 4, 3, 2, 1; ino 5 and size 6 then take eight bytes
  // each in the same order.
  Bytes fed_a = {'a', 'b', 0xff, 2, 4, 3, 2, 1, 5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0};
  // An mtime of -1 is eight 0xff bytes in two's complement, so times before the epoch hash like
  // any other value.
  for (int i = 0; i < 8; ++i) fed_a.push_back(0xff);
  fed_a.insert(fed_a.end(), {7, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(entry_hash("ab", a), fnv(fed_a));
  Attr b = a;
  b.nlink = 9;
  b.uid = 1;
  b.gid = 2;
  b.atime = 3;
  b.blocks = 4;
  EXPECT_EQ(entry_hash("ab", b), entry_hash("ab", a));
}

TEST(Fingerprint, DirectoryAndPath) {
  EXPECT_EQ(dir_fingerprint({}), 0u);
  Attr f;
  f.size = 3;
  const DirEntry x{"x", f}, y{"y", f};
  const std::uint64_t sum = entry_hash("x", f) + entry_hash("y", f);
  // Entry hashes are added, which makes the result independent of listing order, and the sum is
  // xored with the entry count times a constant. Both steps wrap in unsigned 64-bit arithmetic.
  // With no entries both parts are 0, hence the 0 for an empty directory.
  EXPECT_EQ(dir_fingerprint({x, y}), sum ^ (2 * 0x9E3779B97F4A7C15ULL));
  EXPECT_EQ(dir_fingerprint({y, x}), dir_fingerprint({x, y}));
  EXPECT_EQ(path_fingerprint(f), entry_hash("", f));
  // A path that can't be reached has fingerprint 0, so an existing file must not hash to it.
  EXPECT_NE(path_fingerprint(f), 0u);
}

// Gives each test its own tree, named by process id and test name so that parallel runs don't
// collide. The exported directory sits beside "outside", which only the link "lo" leads to; tests
// use that link to check that requests stay within the export.
class Contents : public ::testing::Test {
 protected:
  Contents() {
    base_ = stdfs::temp_directory_path() /
            ("vq_fs_contents_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left, so listings and exclusive
    // creates start from a known state.
    stdfs::remove_all(base_);
    root_ = base_ / "export";
    stdfs::create_directories(root_ / "d");
    stdfs::create_directories(base_ / "outside");
    write(root_ / "ten", "0123456789");
    write(base_ / "outside" / "secret", "secret");
    stdfs::create_symlink("ten", root_ / "lt");
    stdfs::create_directory_symlink(base_ / "outside", root_ / "lo");
  }
  // remove_all deletes symlinks themselves and does not follow them, so "lo" causes no trouble
  // here.
  ~Contents() override { stdfs::remove_all(base_); }

  static void write(const stdfs::path& p, const std::string& text) {
    // Opening truncates an existing file. The temporary stream closes at the end of the statement,
    // so the text is in the file when this returns.
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Opens the root afresh for every call; if opening yields an error instead, std::get throws and
  // the test fails.
  ExportRoot root() const { return std::get<ExportRoot>(open_export_root(root_.string(), false)); }

  // Takes a request through the JSON parser and then the server handler, with the payload copied
  // into shared storage. If the JSON doesn't parse, the test is marked failed and 99 comes back as
  // an error number.
  FsOutcome call(const std::string& json, const Bytes& payload = {}) {
    Result<FsReq> request = read_request(json);
    EXPECT_TRUE(request) << json;
    if (!request) return 99;
    return fs_server_handle(root(), *request, std::make_shared<const Bytes>(payload));
  }
  // "err N", or the reply's JSON and, after a space, the payload as text.
  std::string answer(const std::string& json, const Bytes& payload = {}) {
    FsOutcome out = call(json, payload);
    if (const auto* n = std::get_if<std::int32_t>(&out)) return "err " + std::to_string(*n);
    const auto& got = std::get<FsAnswer>(out);
    return write_reply(got.reply) + " " + std::string(got.data->begin(), got.data->end());
  }

  stdfs::path base_;
  stdfs::path root_;
};

TEST_F(Contents, ReadLimitsAndEnds) {
  // The error numbers match Linux errno: 2 ENOENT, 20 ENOTDIR, 21 EISDIR, 22 EINVAL, 40 ELOOP. A
  // read past the end is shortened or empty, not an error, but a len one above 1 MiB is refused
  // outright, as is offset 2^63, which no signed 64-bit offset can hold. A link as the last
  // component gives 40, one in the middle of the path gives 20.
  const struct {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"op":"read","path":"ten","offset":2,"len":3})", R"({"r":"data"} 234)"},
      {R"({"op":"read","path":"ten","offset":8,"len":100})", R"({"r":"data"} 89)"},
      {R"({"op":"read","path":"ten","offset":99,"len":4})", R"({"r":"data"} )"},
      {R"({"op":"read","path":"ten","offset":0,"len":1048577})", "err 22"},
      {R"({"op":"read","path":"ten","offset":9223372036854775808,"len":1})", "err 22"},
      {R"({"op":"read","path":"d","offset":0,"len":1})", "err 21"},
      {R"({"op":"read","path":"lt","offset":0,"len":1})", "err 40"},
      {R"({"op":"read","path":"lo/secret","offset":0,"len":1})", "err 20"},
      {R"({"op":"read","path":"none","offset":0,"len":1})", "err 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.json), c.want) << c.json;
  // Exactly 1 MiB is still accepted, and the answer holds just the 10 bytes that exist.
  FsOutcome full = call(R"({"op":"read","path":"ten","offset":0,"len":1048576})");
  EXPECT_EQ(std::get<FsAnswer>(full).data->size(), 10u);
}

TEST_F(Contents, WriteLimitsGapsAndReadOnlyFiles) {
  const Bytes one = {'x'};
  // One byte at offset 2^63-1 would end at 2^63, beyond the largest signed offset, so the answer
  // is 27 (EFBIG).
  EXPECT_EQ(answer(R"({"op":"write","path":"ten","offset":9223372036854775807})", one), "err 27");
  EXPECT_EQ(answer(R"({"op":"write","path":"ten","offset":18446744073709551615})", one), "err 27");
  EXPECT_EQ(answer(R"({"op":"write","path":"ten","offset":0})", Bytes(1048577, 'a')), "err 22");
  EXPECT_EQ(answer(R"({"op":"write","path":"lt","offset":0})", one), "err 40");
  EXPECT_EQ(answer(R"({"op":"write","path":"d","offset":0})", one), "err 21");
  EXPECT_EQ(read(root_ / "ten"), "0123456789");

  // An empty payload succeeds, writes nothing and still reports the file's current attributes.
  FsOutcome none = call(R"({"op":"write","path":"ten","offset":3})");
  const auto& w0 = std::get<resp::Written>(std::get<FsAnswer>(none).reply);
  EXPECT_EQ(w0.n, 0u);
  EXPECT_EQ(w0.attr.size, 10u);

  ::chmod((root_ / "ten").c_str(), 0444);
  // The file ends at 10, so writing at 12 leaves a gap: bytes 10 and 11 read as zero and the size
  // becomes 14. The write works although the mode is 0444, and that mode must be unchanged
  // afterwards.
  FsOutcome gap = call(R"({"op":"write","path":"ten","offset":12})", {'A', 'B'});
  const auto& w = std::get<resp::Written>(std::get<FsAnswer>(gap).reply);
  EXPECT_EQ(w.n, 2u);
  EXPECT_EQ(w.attr.size, 14u);
  // The explicit length 14 is needed because the literal contains zero bytes, where a plain C
  // string would stop.
  EXPECT_EQ(read(root_ / "ten"), std::string("0123456789\0\0AB", 14));
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "ten").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  // A full 1 MiB passes the size limit, so the error 2 comes from the missing file: "write" does
  // not create one.
  FsOutcome big = call(R"({"op":"write","path":"big","offset":0})", Bytes(1048576, 'b'));
  EXPECT_EQ(std::get<int32_t>(big), 2);
}

TEST_F(Contents, ReadFileWholeOrNot) {
  FsOutcome whole = call(R"({"op":"read_file","path":"ten","max":10})");
  const auto& got = std::get<FsAnswer>(whole);
  const auto fd = std::get<resp::FileData>(got.reply);
  EXPECT_TRUE(fd.whole);
  EXPECT_EQ(std::string(got.data->begin(), got.data->end()), "0123456789");
  // The real mtime is known only at run time, so it is spliced into the "unless" requests below.
  const std::string mtime = std::to_string(fd.attr.mtime);
  // The contents are held back, without an error, when the file is larger than "max", when the
  // path is a directory, or when all three "unless" numbers match. Altering any one of the three
  // brings the whole file back.
  const struct {
    std::string json;
    bool whole;
  } cases[] = {
      {R"({"op":"read_file","path":"ten","max":9})", false},
      {R"({"op":"read_file","path":"ten","max":4294967295})", true},
      {R"({"op":"read_file","path":"d","max":10})", false},
      {R"({"op":"read_file","path":"ten","max":10,"unless":[0,)" + mtime + ",10]}", false},
      {R"({"op":"read_file","path":"ten","max":10,"unless":[1,)" + mtime + ",10]}", true},
      {R"({"op":"read_file","path":"ten","max":10,"unless":[0,)" + mtime + ",9]}", true},
      {R"({"op":"read_file","path":"ten","max":10,"unless":[0,1,10]})", true},
  };
  for (const auto& c : cases) {
    FsOutcome out = call(c.json);
    const auto& a = std::get<FsAnswer>(out);
    EXPECT_EQ(std::get<resp::FileData>(a.reply).whole, c.whole) << c.json;
    EXPECT_EQ(a.data->size(), c.whole ? 10u : 0u) << c.json;
  }
  EXPECT_EQ(answer(R"({"op":"read_file","path":"lt","max":10})"), "err 40");
  // One byte over 1 MiB: the file is not returned even though "max" would allow it.
  write(root_ / "big", std::string(1048577, 'b'));
  FsOutcome big = call(R"({"op":"read_file","path":"big","max":4294967295})");
  EXPECT_FALSE(std::get<resp::FileData>(std::get<FsAnswer>(big).reply).whole);
}

TEST_F(Contents, WriteFileCreatesOrReplacesInPlace) {
  const Bytes text = {'n', 'e', 'w'};
  // JSON has no octal, so modes are decimal: 292 is 0444 and 420 is 0644.
  FsOutcome made = call(R"({"op":"write_file","path":"made","mode":292,"exclusive":true})", text);
  EXPECT_EQ(std::get<resp::Written>(std::get<FsAnswer>(made).reply).attr.mode, 0444u);
  EXPECT_EQ(read(root_ / "made"), "new");
  EXPECT_EQ(answer(R"({"op":"write_file","path":"made","mode":420,"exclusive":true})", text),
            "err 17");
  // An existing read-only file: replaced, and it stays read-only ("mode" does not apply).
  FsOutcome again = call(R"({"op":"write_file","path":"made","mode":420,"exclusive":false})",
                         {'2', 'n', 'd', '!'});
  const auto& w = std::get<resp::Written>(std::get<FsAnswer>(again).reply);
  EXPECT_EQ(w.n, 4u);
  EXPECT_EQ(w.attr.mode, 0444u);
  EXPECT_EQ(read(root_ / "made"), "2nd!");
  // The empty path names the export root itself, which is a directory.
  EXPECT_EQ(answer(R"({"op":"write_file","path":"","mode":420,"exclusive":false})", text),
            "err 21");
  EXPECT_EQ(answer(R"({"op":"write_file","path":"lt","mode":420,"exclusive":false})", text),
            "err 40");
  EXPECT_EQ(answer(R"({"op":"write_file","path":"lo/x","mode":420,"exclusive":false})", text),
            "err 20");
  EXPECT_EQ(answer(R"({"op":"write_file","path":"d","mode":420,"exclusive":false})", text),
            "err 21");
  EXPECT_EQ(
      answer(R"({"op":"write_file","path":"x","mode":420,"exclusive":false})", Bytes(1048577, 'a')),
      "err 22");
  // The oversized request must fail before it creates the file.
  EXPECT_FALSE(stdfs::exists(root_ / "x"));
  EXPECT_EQ(read(base_ / "outside" / "secret"), "secret");
}

TEST_F(Contents, ListingsPagesAndOrder) {
  EXPECT_EQ(answer(R"({"op":"readdir","path":"d"})"), R"({"r":"entries","more":false} [])");
  EXPECT_EQ(answer(R"({"op":"readdir","path":"ten"})"), "err 20");
  EXPECT_EQ(answer(R"({"op":"readdir","path":"lo"})"), "err 20");
  // Enough entries to need more than one page.
  for (int i = 0; i < 3000; ++i) write(root_ / "d" / ("n" + std::to_string(i)), "");
  // Sorts first because names compare by byte: 'Z' is 0x5A and 'n' is 0x6E. An order that ignored
  // case would put it last.
  write(root_ / "d" / "Zed", "");
  write(root_ / "d" / "\xff\xfe", "");
  std::vector<std::string> names;
  std::optional<std::string> after;
  int pages = 0;
  while (true) {
    req::Readdir r{"d", after};
    FsOutcome out = fs_server_handle(root(), FsReq{r}, empty_data());
    const auto& got = std::get<FsAnswer>(out);
    const bool more = std::get<resp::Entries>(got.reply).more;
    const std::string_view text(reinterpret_cast<const char*>(got.data->data()), got.data->size());
    Result<std::vector<DirEntry>> page = read_listing(text);
    ASSERT_TRUE(page);
    ++pages;
    // A page that isn't the last holds at least 262144 bytes, and the check below allows it to run
    // over by fewer than 400.
    if (more) {
      EXPECT_GT(text.size(), 262143u);
    }
    EXPECT_LT(text.size(), 262144u + 400);
    for (const auto& e : *page) names.push_back(e.name);
    if (!more) break;
    // The next page starts after the last name received. The list can't be empty here, since a
    // page with more to follow has entries.
    after = names.back();
  }
  EXPECT_GE(pages, 2);
  ASSERT_EQ(names.size(), 3001u);  // the name that is not UTF-8 is left out
  EXPECT_EQ(names.front(), "Zed");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Equal sizes mean that no name was repeated across a page boundary.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  // "n999" is the last name in byte order, above even "n2999", so nothing follows it.
  EXPECT_EQ(answer(R"({"op":"readdir","path":"d","after":"n999"})"),
            R"({"r":"entries","more":false} [])");
  // The starting name need not exist: "n1000x" falls between "n1000" and "n1001", so the listing
  // resumes at the latter.
  auto rest = list_export_dir(root(), "d", std::string("n1000x"));
  EXPECT_EQ(std::get<std::vector<DirEntry>>(rest).front().name, "n1001");
}

TEST_F(Contents, ChangeFingerprintsFollowTheDisk) {
  stdfs::create_directories(root_ / "d" / "sub");
  write(root_ / "d" / "f", "abc");
  const auto dir_fp = [&](const char* p) {
    return dir_fingerprint(std::get<std::vector<DirEntry>>(list_export_dir(root(), p, {})));
  };
  const std::uint64_t d0 = dir_fp("d"), f0 = export_path_fingerprint(root(), "d/f");
  EXPECT_EQ(export_path_fingerprint(root(), "d/missing"), 0u);
  EXPECT_EQ(export_path_fingerprint(root(), "lo/secret"), 0u);
  // Access time only: nothing changes.
  struct timespec t[2] = {{1000, 0}, {0, UTIME_OMIT}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "d" / "f").c_str(), t, 0), 0);
  EXPECT_EQ(dir_fp("d"), d0);
  EXPECT_EQ(export_path_fingerprint(root(), "d/f"), f0);
  // Inside a subdirectory: the parent's fingerprint stays.
  write(root_ / "d" / "sub" / "inner", "x");
  // Creating "inner" alters the times of "sub", but a directory's entry hash leaves those out.
  EXPECT_EQ(dir_fp("d"), d0);
  ::chmod((root_ / "d" / "f").c_str(), 0444);
  // The mode is part of the entry hash, so chmod shows both in the file's own fingerprint and in
  // its parent's sum.
  EXPECT_NE(export_path_fingerprint(root(), "d/f"), f0);
  EXPECT_NE(dir_fp("d"), d0);

  req::Changes w;
  for (int i = 0; i < 3; ++i) w.dirs.push_back({"d", dir_fp("d")});
  // A missing directory is reported even when the caller passes 0, unlike a missing path, for
  // which 0 means no change.
  w.dirs[1] = {"missing", 0};
  // "d/f" has a stale value and is reported; "d/absent" matches with 0. "d//f" also counts as 0:
  // were it tidied to "d/f", its real fingerprint would differ and it would be listed.
  w.paths = {{"d/f", 1}, {"d/absent", 0}, {"d//f", 0}};
  const resp::Changed got = check_changes(root(), w);
  EXPECT_EQ(got.dirs, std::vector<std::string>{"missing"});
  EXPECT_EQ(got.paths, std::vector<std::string>{"d/f"});
}

class Watch : public Contents {
 protected:
  // Runs one watch to its end on the test thread and measures how long it took. io_.run() returns
  // once the coroutine has finished, so the future is ready by the time get() is called.
  resp::Changed run(req::Changes w, std::chrono::milliseconds& took) {
    const auto start = std::chrono::steady_clock::now();
    auto done = boost::asio::co_spawn(
        io_, watch_changes(root(), std::move(w), pool_.get_executor()), boost::asio::use_future);
    io_.run();
    // A finished io_context stays stopped; without the restart the next run() would return at once
    // and get() would wait forever.
    io_.restart();
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
    return std::get<resp::Changed>(done.get());
  }
  boost::asio::io_context io_;
  // A single worker thread, handed to the watch as its second executor while the coroutine itself
  // is spawned on io_.
  boost::asio::thread_pool pool_{1};
};

TEST_F(Watch, AnswersAtOnceOrAfterAChangeOrTheDeadline) {
  const auto fp = dir_fingerprint(std::get<std::vector<DirEntry>>(list_export_dir(root(), "", {})));
  std::chrono::milliseconds took{};
  // Current fingerprints, no wait: one pass, two empty lists.
  resp::Changed none = run(req::Changes{{{"", fp}}, {}, 0}, took);
  // An empty "dirs" is written out, while an empty "paths" is omitted from the JSON.
  EXPECT_EQ(write_reply(FsResp{none}), R"({"r":"changed","dirs":[]})");
  // A missing directory is reported by the first pass.
  resp::Changed missing = run(req::Changes{{{"gone", 0}}, {}, 60000}, took);
  EXPECT_EQ(missing.dirs, std::vector<std::string>{"gone"});
  // Nothing changes: the deadline ends it with empty lists.
  resp::Changed quiet = run(req::Changes{{{"", fp}}, {{"new", 0}}, 1200}, took);
  EXPECT_TRUE(quiet.dirs.empty() && quiet.paths.empty());
  EXPECT_GE(took.count(), 1200);
  // A file created while it waits; of 70 pairs the 65th is never looked at.
  req::Changes w{{}, {{"new", 0}}, 5000};
  for (int i = 0; i < 70; ++i) w.dirs.push_back({"", fp});
  // Index 64 is the 65th pair. Were it examined, the first pass would report "gone" and end the
  // watch before the file is made.
  w.dirs[64] = {"gone", 0};
  // The 300 ms delay lets the watch start with nothing changed; a second thread is needed because
  // run() blocks this one.
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    write(root_ / "new", "n");
  });
  resp::Changed made = run(w, took);
  maker.join();
  EXPECT_EQ(made.paths, std::vector<std::string>{"new"});
  // Repeated names are not merged: the same root path comes back once for each examined pair.
  EXPECT_EQ(made.dirs.size(), 64u);  // the root's listing changed for the first 64
}

}  // namespace
}  // namespace vq::fs
