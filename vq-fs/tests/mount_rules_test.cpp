// Tests of the mounted folder's rules: the FUSE check, dispositions, the attributes shown and the
// read cache with read-ahead.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vq-fs/volume.hpp"
#include "vq-net/tests/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vq::fs::FuseCheckEnv;

// Runs fuse_check against a temporary directory instead of the machine's own device and PATH. Each
// environment holds the device path, a PATH string and whether the caller is root. Root is excused
// from the helper but not from the device, as the "no device" case shows.
TEST(FuseCheck, Table) {
  vq::test::TempDir dir;
  const fs::path dev = dir.path() / "fuse";
  // An ordinary file takes the device's place; it exists and opens read-write, which is what the
  // passing cases need.
  std::ofstream(dev).put('x');
  const fs::path as_dir = dir.path() / "a-directory";
  fs::create_directories(as_dir);
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "fusermount3") << "#!/bin/sh\n";
  fs::permissions(bin / "fusermount3", fs::perms::owner_all);
  const std::string no_fuse = vq::fs::kNoFuseText;
  struct Case {
    const char* name;
    FuseCheckEnv env;
    std::string error;  // empty: passes
  };
  // "no helper on PATH" lists the parent of bin, so a search that went down into subdirectories
  // would wrongly pass. The last case uses a directory as the device: it exists, but opening it
  // for writing fails with EISDIR, 21 on Linux.
  const std::vector<Case> cases = {
      {"device and helper", {dev.string(), bin.string(), false}, ""},
      {"root needs no helper", {dev.string(), "/nonexistent", true}, ""},
      {"no helper on PATH", {dev.string(), "/nonexistent:" + dir.path().string(), false}, no_fuse},
      {"helper later on PATH", {dev.string(), "/nonexistent:" + bin.string(), false}, ""},
      {"no device", {(dir.path() / "none").string(), bin.string(), true}, no_fuse},
      {"device does not open read-write",
       {as_dir.string(), bin.string(), true},
       no_fuse + ": " + as_dir.string() + ": Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    vq::Result<std::string> got = vq::fs::fuse_check(c.env);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name;
      if (got) {
        EXPECT_EQ(*got, "3.14.0") << c.name;
      }
    } else {
      // Has to stop the test here, since a result that passed has no error to take apart below.
      ASSERT_FALSE(got.has_value()) << c.name;
      std::string text = got.error().message();
      // Joins the outer message and its causes with ": ", so the last case checks both the general
      // text and the reason under it, while the other failures must carry no cause.
      for (const vq::Error* e = got.error().cause(); e != nullptr; e = e->cause())
        text += ": " + e->message();
      EXPECT_EQ(text, c.error) << c.name;
    }
  }
}

// O_CREAT, O_EXCL and O_TRUNC pick the disposition. O_CREAT with O_EXCL gives 2 and drops
// truncation even if O_TRUNC is set, since a file that must be new has nothing to cut. Otherwise
// O_CREAT with O_TRUNC gives 5, O_CREAT 3, O_TRUNC 4 and neither 1; O_APPEND changes nothing.
TEST(OpenDisposition, Table) {
  struct Case {
    int flags;
    std::uint32_t disposition;
    bool may_create;
    bool truncate;
  };
  const std::vector<Case> cases = {
      {O_RDONLY, 1, false, false},
      {O_WRONLY | O_CREAT | O_EXCL, 2, true, false},
      {O_RDWR | O_CREAT | O_EXCL | O_TRUNC, 2, true, false},
      {O_WRONLY | O_CREAT | O_TRUNC, 5, true, true},
      {O_WRONLY | O_CREAT, 3, true, false},
      {O_WRONLY | O_TRUNC, 4, false, true},
      {O_RDWR | O_APPEND, 1, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vq::fs::open_disposition(c.flags), c.disposition) << c.flags;
    const vq::fs::OpenArgs a = vq::fs::open_args(c.flags, std::nullopt);
    EXPECT_EQ(a.may_create, c.may_create) << c.flags;
    EXPECT_EQ(a.truncate, c.truncate) << c.flags;
  }
  // O_RDONLY is 0 on Linux, so reading can't be found by testing a bit; the access mode has to be
  // masked out and compared.
  const vq::fs::OpenArgs ro = vq::fs::open_args(O_RDONLY, std::nullopt);
  EXPECT_TRUE(ro.read);
  EXPECT_FALSE(ro.write);
  // A mode without write bits must not take away write access: it describes the file being
  // created, not this open.
  const vq::fs::OpenArgs wo = vq::fs::open_args(O_WRONLY | O_CREAT, 0444);
  EXPECT_FALSE(wo.read);
  EXPECT_TRUE(wo.write);
  EXPECT_EQ(wo.mode, 0444u);
  EXPECT_EQ(vq::fs::open_args(O_WRONLY | O_CREAT, 0600).mode, 0600u);
  // File type bits are stripped and the permission bits kept. Without a mode, files get 0644 and
  // directories 0755.
  EXPECT_EQ(vq::fs::open_args(O_WRONLY | O_CREAT, S_IFREG | 0750).mode, 0750u);
  EXPECT_EQ(vq::fs::open_args(O_WRONLY, std::nullopt).mode, 0644u);
  // O_DIRECTORY together with O_CREAT and O_EXCL asks for a new directory, under the same
  // disposition 2 as a new file.
  const vq::fs::OpenArgs dir = vq::fs::open_args(O_CREAT | O_EXCL | O_DIRECTORY, std::nullopt);
  EXPECT_TRUE(dir.dir);
  EXPECT_EQ(dir.disposition, 2u);
  EXPECT_EQ(dir.mode, 0755u);
  EXPECT_EQ(vq::fs::open_args(O_CREAT | O_EXCL | O_DIRECTORY, 0700).mode, 0700u);
}

TEST(AttrStat, Modes) {
  struct Case {
    vq::fs::Kind kind;
    std::uint32_t mode;
    mode_t shown;
  };
  // Permission bits pass through unchanged. The fifo is shown as a regular file, while directories
  // and symlinks keep their type.
  const std::vector<Case> cases = {
      {vq::fs::Kind::dir, 0500, S_IFDIR | 0500},     {vq::fs::Kind::file, 0600, S_IFREG | 0600},
      {vq::fs::Kind::file, 0444, S_IFREG | 0444},    {vq::fs::Kind::file, 0755, S_IFREG | 0755},
      {vq::fs::Kind::symlink, 0777, S_IFLNK | 0777}, {vq::fs::Kind::fifo, 0600, S_IFREG | 0600},
  };
  for (const Case& c : cases) {
    vq::fs::Attr a;
    a.kind = c.kind;
    a.mode = c.mode;
    a.size = 10;
    a.mtime = -1;  // just before 1970
    a.ino = 99;
    // The owner shown is the pair passed in, not one taken from the attributes.
    const struct stat st = vq::fs::attr_stat(a, {1000, 1001});
    EXPECT_EQ(st.st_mode, c.shown) << static_cast<int>(c.kind) << " " << c.mode;
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1001u);
    EXPECT_EQ(st.st_ino, 0u);  // inode numbers come from libfuse
    EXPECT_EQ(st.st_mtim.tv_sec, -1);
    // Times are nanoseconds split by rounding down: -1 is second -1 plus 999999999. Plain integer
    // division would give second 0 and nanosecond -1, outside the range tv_nsec allows.
    EXPECT_EQ(st.st_mtim.tv_nsec, 999999999);
    // A directory shows size 0 although the attributes say 10.
    EXPECT_EQ(st.st_size, c.kind == vq::fs::Kind::dir ? 0 : 10);
  }
}

// A name that is not UTF-8 would travel as another name; "caf\xe9" and "caf\xe8" both as the
// replacement character's "caf\xef\xbf\xbd", which is itself a name that travels.
TEST(CarriedNames, OnlyUtf8Travels) {
  // One bad byte anywhere refuses the whole path, in a parent directory's name as well as in the
  // last one.
  const struct {
    std::string path;
    bool carried;
  } cases[] = {
      {"", true},
      {"a/b c/中文.txt", true},
      {"caf\xef\xbf\xbd", true},
      {"caf\xe9", false},
      {"caf\xe8", false},
      {"dir\xff/x", false},
      {"x/\xc0\xaf", false},      // an overlong "/"
      {"x/\xed\xa0\x80", false},  // a lone surrogate
      {"x/caf\xc3", false},       // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(vq::fs::carries_name(c.path), c.carried) << c.path;
}

TEST(LinkTarget, TheMountNeverLeadsOut) {
  // The link's own depth sets how far ".." may climb: from a/b/l two steps reach the mount's top,
  // and a third gives no target. Absolute, empty and NUL-holding targets give none either. For
  // a/l, "d/.." comes back to a, spelt "../a"; for l at the top it is ".".
  const struct {
    const char* link;
    std::string target;
    std::optional<std::string> shown;
  } cases[] = {
      {"l", "f", "f"},
      {"a/b/l", "../../f", "../../f"},
      {"a/l", "./x/../y", "../a/y"},  // a ".." after a name: spelt from the mount's top
      {"a/l", "x/", "x/"},
      {"l", "..", std::nullopt},
      {"a/b/l", "../../../f", std::nullopt},
      {"a/l", "/etc/passwd", std::nullopt},
      {"a/l", "d/../../..", std::nullopt},
      {"a/l", "d/..", "../a"},
      {"l", "d/..", "."},
      {"a/l", std::string("a\0b", 3), std::nullopt},
      {"a/l", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vq::fs::shown_link_target(c.link, c.target), c.shown) << c.link << " → " << c.target;
  }
}

// A link that leads out shows its text to readlink (ls -l, tar c), never to a path walk.
TEST(LinkTarget, ReadingShowsTheTextFollowingStaysInside) {
  // The two columns differ just where the target leads out. A target that stays inside is
  // rewritten the same way for both, and an empty one or one with a NUL is refused for both.
  const struct {
    const char* link;
    std::string target;
    std::optional<std::string> walked;
    std::optional<std::string> read;
  } cases[] = {
      {"l", "f", "f", "f"},
      {"a/l", "./x/../y", "../a/y", "../a/y"},
      {"x", "/etc/passwd", std::nullopt, "/etc/passwd"},
      {"a/b/l", "../../../outside/secret", std::nullopt, "../../../outside/secret"},
      {"l", "..", std::nullopt, ".."},
      {"a/l", std::string("a\0b", 3), std::nullopt, std::nullopt},
      {"a/l", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vq::fs::link_text_shown(c.link, c.target, false), c.walked) << c.link;
    EXPECT_EQ(vq::fs::link_text_shown(c.link, c.target, true), c.read) << c.link;
  }
}

// Reads the way `dd iflag=direct bs=4k` does; answers the fetches asked.
TEST(ReadCache, SequentialSmallReadsFetchAhead) {
  // 512 reads of 4 KiB cost three fetches. The first miss asks for 64 KiB, which answers the next
  // 15 reads; the miss at 65536 continues the run and asks for 1 MiB, and so does the one at
  // 1114112, which reaches past the 2 MiB read here.
  vq::fs::ReadCache cache;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> fetched;
  std::vector<std::uint8_t> out(4096);
  const auto t0 = vq::fs::FsClock::now();
  for (std::uint64_t off = 0; off < (2u << 20); off += 4096) {
    std::uint64_t fetch = 0;
    if (vq::fs::read_from_cache(cache, off, 4096, out.data(), fetch, t0)) continue;
    fetched.emplace_back(off, fetch);
    // Keeps as many bytes as were asked for, and passes the reader's own 4096 apart from the
    // chunk's size. The clock stays at t0, so age plays no part.
    vq::fs::keep_in_cache(cache, off, std::vector<std::uint8_t>(fetch, 1), 4096, t0);
  }
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
      {0, 65536}, {65536, 1048576}, {65536 + 1048576, 1048576}};
  EXPECT_EQ(fetched, want);
  // Chunks already read must be dropped, or a long sequential read would hold the whole file in
  // memory.
  EXPECT_LE(cache.chunks.size(), 2u);
}

TEST(ReadCache, MissesAndAge) {
  vq::fs::ReadCache cache;
  std::vector<std::uint8_t> out(200000);
  const auto t0 = vq::fs::FsClock::now();
  std::uint64_t fetch = 0;
  // A large read fetches what it asks.
  EXPECT_FALSE(vq::fs::read_from_cache(cache, 0, 200000, out.data(), fetch, t0));
  EXPECT_EQ(fetch, 200000u);
  vq::fs::keep_in_cache(cache, 0, std::vector<std::uint8_t>(200000, 2), 200000, t0);
  // Elsewhere: at least 64 KiB, and the run starts again.
  EXPECT_FALSE(vq::fs::read_from_cache(cache, 500000, 100, out.data(), fetch, t0));
  EXPECT_EQ(fetch, 65536u);
  EXPECT_EQ(cache.seq_reads, 0u);
  // A hit younger than 5 s; the same chunk 5 s later is a miss.
  EXPECT_EQ(vq::fs::read_from_cache(cache, 100, 100, out.data(), fetch,
                                    t0 + std::chrono::milliseconds(4999)),
            std::optional<std::size_t>(100));
  // The fill byte 2 shows that the data came from the kept chunk. The miss at 500000 was never
  // filled, and it left that chunk in place.
  EXPECT_EQ(out[0], 2);
  EXPECT_FALSE(
      vq::fs::read_from_cache(cache, 100, 100, out.data(), fetch, t0 + std::chrono::seconds(5)));
}

// The kernel asks for whole pages: a read past the end of a chunk that ended the file is
// answered up to that end, one past the end of a chunk that did not is asked for.
TEST(ReadCache, ReadsPastTheEnd) {
  struct Case {
    bool ends_file;
    std::uint64_t offset;
    std::size_t len;
    // No value is a miss; 0 is an answer, the end of the file. With a 3000-byte chunk that ends
    // the file, offset 1000 gives 2000 bytes, 3000 gives 0, and 3001 is a miss.
    std::optional<std::size_t> got;
  };
  const Case cases[] = {
      {true, 0, 4096, 3000},  {true, 1000, 8192, 2000},
      {true, 3000, 4096, 0},  {true, 3001, 4096, {}},
      {true, 0, 3000, 3000},  {false, 0, 4096, {}},
      {false, 0, 3000, 3000}, {false, 2999, 1, std::size_t{1}},
  };
  const auto t0 = vq::fs::FsClock::now();
  for (const Case& c : cases) {
    vq::fs::ReadCache cache;
    std::vector<std::uint8_t> data(3000);
    // The pattern repeats every 251 bytes, which doesn't divide a page or a power of two, so bytes
    // copied from a wrongly aligned offset show up.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
    vq::fs::keep_in_cache(cache, 0, data, 0, t0, c.ends_file);
    // Filled with a marker so that a copy running past the answered length can be seen.
    std::vector<std::uint8_t> out(c.len, 0xee);
    std::uint64_t fetch = 0;
    const std::optional<std::size_t> got =
        vq::fs::read_from_cache(cache, c.offset, c.len, out.data(), fetch, t0);
    EXPECT_EQ(got, c.got) << c.ends_file << " " << c.offset << "+" << c.len;
    if (!got) continue;
    // After a short answer the run continues from where the data stopped, 1000 + 2000 = 3000, not
    // from the end of the range asked for.
    EXPECT_EQ(cache.next_offset, c.offset + *got);
    for (std::size_t i = 0; i < *got; ++i) ASSERT_EQ(out[i], data[c.offset + i]) << i;
    if (*got < c.len) {
      EXPECT_EQ(out[*got], 0xee) << "written past the end";
    }
  }
}

}  // namespace
