// The Linux server against a real directory: path and name rules, every operation's answers,
// read-only files, and links swapped in while requests run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vq-fs/server.hpp"

namespace vq::fs {
namespace {

namespace stdfs = std::filesystem;

// check_fs_path answers with a variant: the names to walk one after the other, or the errno number
// to send back (13 EACCES, 22 EINVAL, 36 ENAMETOOLONG).
TEST(CheckFsPath, NamesOrTheNumber) {
  using Names = std::vector<std::string>;
  // The empty path is the root of the export, so it has no names and is no error.
  EXPECT_EQ(std::get<Names>(check_fs_path("")), Names{});
  EXPECT_EQ(std::get<Names>(check_fs_path("a/b")), (Names{"a", "b"}));
  EXPECT_EQ(std::get<Names>(check_fs_path("CON/a:b/ x.")), (Names{"CON", "a:b", " x."}));
  // One byte over the 255 a name may have; the last check below shows that 255 itself passes.
  const std::string long_name(256, 'n');
  // Too long and with a NUL in it: the expected 22 instead of 36 pins down that the NUL is looked
  // for first.
  std::string nul_name(300, 'n');
  nul_name[3] = '\0';
  // 4097 bytes behind a leading "..", which alone would give 13. The expected 36 shows that the
  // length of the whole path is judged before its names.
  const std::string long_path = "../" + std::string(4094, 'p');
  const struct {
    std::string path;
    std::int32_t want;
  } cases[] = {{"/a", 13},
               {"a/", 13},
               {"a//b", 13},
               {"a/./b", 13},
               {"../x", 13},
               {"a/..", 13},
               {long_name, 36},
               {"a/" + long_name, 36},
               {long_path, 36},
               {nul_name, 22},
               {std::string("a\0b", 3), 22}};
  for (const auto& c : cases) {
    auto got = check_fs_path(c.path);
    ASSERT_TRUE(std::holds_alternative<std::int32_t>(got)) << c.path.size();
    EXPECT_EQ(std::get<std::int32_t>(got), c.want) << c.path.substr(0, 20);
  }
  EXPECT_EQ(std::get<Names>(check_fs_path(std::string(255, 'n'))).size(), 1u);
}

TEST(CheckName, OnlyWhatThisSystemCannotHoldIsRefused) {
  // Device names, trailing dots and spaces, and characters that Windows reserves are ordinary on
  // Linux. The second argument makes no difference for them, so both values are tried.
  for (const char* fine : {"CON", "con.h", "aux.c", "COM1.txt", "a:b", "a.", "a ", "q?", "s*", "l<",
                           "g>", "p|", "b\\s", "t\"", "\x01x", "...", "é"}) {
    EXPECT_EQ(check_name(fine, true), std::nullopt) << fine;
    EXPECT_EQ(check_name(fine, false), std::nullopt) << fine;
  }
  // 13 for names that are empty, stand for a directory itself or its parent, or hold a slash; 22
  // for a NUL; 36 for one byte too many.
  const struct {
    std::string name;
    std::int32_t want;
  } bad[] = {{"", 13},
             {".", 13},
             {"..", 13},
             {"a/b", 13},
             {std::string("a\0b", 3), 22},
             {std::string(256, 'n'), 36}};
  for (const auto& c : bad) EXPECT_EQ(check_name(c.name, true), c.want) << c.name;
  EXPECT_EQ(check_name(std::string(255, 'n'), true), std::nullopt);
}

// Fixture with an exported tree and a second one beside it that no request may touch. Tests send
// requests as JSON through call(), answer() or attr() and then look at the disk directly, so a
// reply that merely claims success is noticed.
class Server : public ::testing::Test {
 protected:
  Server() {
    // Opening the export refuses links on the way to it, so these tests need a temporary directory
    // whose own path has none.
    base_ = stdfs::temp_directory_path() /
            ("vq_fs_server_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(base_);
    root_ = base_ / "export";
    outside_ = base_ / "outside";
    stdfs::create_directories(root_ / "d");
    stdfs::create_directories(root_ / "full");
    stdfs::create_directories(outside_);
    write(root_ / "f", "hello");
    write(root_ / "full" / "x", "x");
    write(root_ / "ro", "read only");
    ::chmod((root_ / "ro").c_str(), 0444);
    write(outside_ / "canary", "canary, do not touch");
    ::chmod((outside_ / "canary").c_str(), 0600);
    // ld and lf point to neighbours by relative name, while out leads to the canary outside. The
    // three tell a link that is refused from one that is followed to a good or a forbidden place.
    stdfs::create_directory_symlink("d", root_ / "ld");
    stdfs::create_symlink("f", root_ / "lf");
    stdfs::create_symlink(outside_ / "canary", root_ / "out");
    ::mkfifo((root_ / "p").c_str(), 0644);
    // Set last on purpose. The files above get their modes from the umask the run started with
    // (0666 without 022 is the 0644 expected of f). From here on a create asking for 0777 would
    // end up as 0700 if the server left the umask to take its share.
    old_umask_ = ::umask(077);
  }
  // The umask belongs to the whole process, so it is put back for the tests that follow.
  ~Server() override {
    ::umask(old_umask_);
    stdfs::remove_all(base_);
  }

  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next request runs. An existing file is emptied first.
  static void write(const stdfs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  // lstat reports on a link itself, and 07777 keeps the set-id and sticky bits in view, so a mode
  // with one of them set doesn't pass for a plain one.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Opens the export anew for each request; tests that need one root held across changes open
  // their own. A request that doesn't parse fails the test and comes back as error 99 instead of
  // being dereferenced.
  FsOutcome call(const std::string& json, bool readonly = false) {
    Result<FsReq> request = read_request(json);
    EXPECT_TRUE(request) << json;
    if (!request) return 99;
    return fs_server_handle(std::get<ExportRoot>(open_export_root(root_.string(), readonly)),
                            *request, empty_data());
  }
  // "err N" or the reply's JSON.
  std::string answer(const std::string& json, bool readonly = false) {
    // Turns both outcomes into one string, so the tables can list errors and replies side by side.
    FsOutcome out = call(json, readonly);
    if (const auto* n = std::get_if<std::int32_t>(&out)) return "err " + std::to_string(*n);
    return write_reply(std::get<FsAnswer>(out).reply);
  }
  // For requests that must answer with attributes. ASSERT can't be used in a function that returns
  // a value, so a wrong outcome is recorded as a failure and a blank Attr returned, which lets
  // callers read a field straight off the call.
  Attr attr(const std::string& json) {
    FsOutcome out = call(json);
    const auto* got = std::get_if<FsAnswer>(&out);
    if (got == nullptr) {
      ADD_FAILURE() << json << " → err " << std::get<std::int32_t>(out);
      return Attr{};
    }
    if (const auto* a = std::get_if<resp::AttrReply>(&got->reply)) return a->attr;
    ADD_FAILURE() << json << " → " << write_reply(got->reply);
    return Attr{};
  }

  stdfs::path base_;
  stdfs::path root_;
  stdfs::path outside_;
  mode_t old_umask_ = 0;
};

TEST_F(Server, StatAndPathWalk) {
  Attr root = attr(R"({"op":"stat","path":""})");
  EXPECT_EQ(root.kind, Kind::dir);
  Attr f = attr(R"({"op":"stat","path":"f"})");
  EXPECT_EQ(f.kind, Kind::file);
  EXPECT_EQ(f.size, 5u);
  EXPECT_EQ(f.mode, 0644u);
  // The inode number and owner come back as 0, whatever the file system holds for them.
  EXPECT_EQ(f.ino, 0u);
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(f.ctime, f.mtime);
  EXPECT_EQ(attr(R"({"op":"stat","path":"ro"})").mode, 0444u);
  EXPECT_EQ(attr(R"({"op":"stat","path":"ld"})").kind, Kind::symlink);
  EXPECT_EQ(attr(R"({"op":"stat","path":"p"})").kind, Kind::fifo);
  // A file or a link in the middle of a path gives 20 (ENOTDIR). If ld were followed, ld/x would
  // be a missing file and give 2 instead. Names such as CON are looked up like others and are
  // simply missing, while ".." and a leading slash get 13.
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"stat","path":"f/x"})", "err 20"},
      {R"({"op":"stat","path":"ld/x"})", "err 20"},
      {R"({"op":"stat","path":"out/x"})", "err 20"},
      {R"({"op":"stat","path":"missing/x"})", "err 2"},
      {R"({"op":"stat","path":"a:b"})", "err 2"},
      {R"({"op":"stat","path":"CON"})", "err 2"},
      {R"({"op":"stat","path":"../outside/canary"})", "err 13"},
      {R"({"op":"stat","path":"/etc"})", "err 13"},
      {R"({"op":"symlink","path":"l"})", "err 1"},
      {R"({"op":"readlink","path":"f"})", "err 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.want) << c.request;
}

TEST_F(Server, OpenAccessAndFifos) {
  EXPECT_EQ(attr(R"({"op":"open","path":"d","write":false})").kind, Kind::dir);
  write(root_ / "t", "something");
  // truncate counts only together with write: the first open still reports the 9 bytes of
  // "something", the second reports 0.
  EXPECT_EQ(attr(R"({"op":"open","path":"t","write":false,"truncate":true})").size, 9u);
  EXPECT_EQ(attr(R"({"op":"open","path":"t","write":true,"truncate":true})").size, 0u);
  EXPECT_EQ(stdfs::file_size(root_ / "t"), 0u);
  // Error 6 (ENXIO) comes back for the pipe p from each operation that would open it, since
  // opening a pipe the plain way can wait for a partner that never comes. Error 40 (ELOOP) is a
  // link in last place. In access, mask bits 4, 2 and 1 ask for read, write and execute; a link is
  // judged as itself, so ld passes with 7.
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"open","path":"d","write":true})", "err 21"},
      {R"({"op":"open","path":"lf","write":false})", "err 40"},
      {R"({"op":"open","path":"out","write":true})", "err 40"},
      // Read-only is the server's own rule, also for root.
      {R"({"op":"open","path":"ro","write":true})", "err 13"},
      {R"({"op":"open","path":"ro","write":true,"truncate":true})", "err 13"},
      {R"({"op":"open","path":"p","write":false})", "err 6"},
      {R"({"op":"read","path":"p","offset":0,"len":1})", "err 6"},
      {R"({"op":"read_file","path":"p","max":10})", "err 6"},
      {R"({"op":"write","path":"p","offset":0})", "err 6"},
      {R"({"op":"create","path":"p","mode":420,"exclusive":false})", "err 6"},
      {R"({"op":"setattr","path":"p","size":0})", "err 6"},
      {R"({"op":"access","path":"f","mask":1})", "err 13"},
      {R"({"op":"access","path":"d","mask":1})", R"({"r":"ok"})"},
      {R"({"op":"access","path":"ro","mask":2})", "err 13"},
      {R"({"op":"access","path":"ro","mask":4})", R"({"r":"ok"})"},
      {R"({"op":"access","path":"ld","mask":7})", R"({"r":"ok"})"},
      {R"({"op":"access","path":"missing","mask":0})", "err 2"},
      {R"({"op":"fsync","path":"f","datasync":true})", R"({"r":"ok"})"},
      {R"({"op":"fsync","path":"d","datasync":false})", R"({"r":"ok"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.want) << c.request;
  // The refused open with truncate must not have emptied the file before it was turned down.
  EXPECT_EQ(stdfs::file_size(root_ / "ro"), 9u);
}

TEST_F(Server, CreateMkdirAndNames) {
  // JSON has no octal numbers, so modes are written in decimal: 292 is 0444, 420 is 0644, 448 is
  // 0700, 493 is 0755 and 511 is 0777.
  Attr made = attr(R"({"op":"create","path":"new","mode":292,"exclusive":true})");
  EXPECT_EQ(made.mode, 0444u);
  EXPECT_EQ(mode_of(root_ / "new"), 0444u);
  // The asked permission bits, whatever this process's umask; never a set-id or sticky bit.
  EXPECT_EQ(attr(R"({"op":"create","path":"rwx","mode":511,"exclusive":true})").mode, 0777u);
  // 3565 is 06755; the two set-id bits are dropped and 0755 remains.
  EXPECT_EQ(attr(R"({"op":"create","path":"suid","mode":3565,"exclusive":true})").mode, 0755u);
  EXPECT_EQ(mode_of(root_ / "suid"), 0755u);
  EXPECT_EQ(attr(R"({"op":"mkdir","path":"nd","mode":448})").mode, 0700u);
  EXPECT_EQ(mode_of(root_ / "nd"), 0700u);
  // 512 is 01000, the sticky bit alone, so nothing is left of it.
  EXPECT_EQ(attr(R"({"op":"mkdir","path":"none","mode":512})").mode, 0u);
  write(root_ / "g", "content");
  // Without exclusive, an existing file is opened with its 7 bytes kept; with truncate added it is
  // emptied.
  EXPECT_EQ(attr(R"({"op":"create","path":"g","mode":420,"exclusive":false})").size, 7u);
  EXPECT_EQ(attr(R"({"op":"create","path":"g","mode":420,"exclusive":false,"truncate":true})").size,
            0u);
  // An existing file is held to the same rules as in open: 40 for a link, 13 for a read-only file.
  // The empty path is the root, which exists and is a directory, hence 21 for create and 17 for
  // mkdir.
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"create","path":"g","mode":420,"exclusive":true})", "err 17"},
      {R"({"op":"create","path":"d","mode":420,"exclusive":false})", "err 21"},
      {R"({"op":"create","path":"lf","mode":420,"exclusive":false})", "err 40"},
      {R"({"op":"create","path":"ro","mode":420,"exclusive":false})", "err 13"},
      {R"({"op":"create","path":"","mode":420,"exclusive":false})", "err 21"},
      {R"({"op":"mkdir","path":"","mode":493})", "err 17"},
      {R"({"op":"mkdir","path":"missing/x","mode":493})", "err 2"},
      {R"({"op":"mkdir","path":"d","mode":493})", "err 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.want) << c.request;
  // Names another system could not hold are ordinary here.
  for (const char* name :
       {"CON", "con.h", "aux.c", "COM1.txt", "a:b", "a.", "a ", "q?*", "b\\s", "t\"<>|"}) {
    // Built by the library because some of these names hold quotes and backslashes that need
    // escaping.
    const std::string json = nlohmann::json{
        {"op", "create"},
        {"path", name},
        {"mode", 0644},
        {"exclusive", true}}.dump();
    EXPECT_EQ(attr(json).kind, Kind::file) << name;
    // Looks for the exact name, so a server that trimmed a trailing dot or space would fail here.
    EXPECT_TRUE(stdfs::exists(root_ / name)) << name;
    // The added "d" keeps the directory from clashing with the file just made under the same name.
    const std::string dir =
        nlohmann::json{{"op", "mkdir"}, {"path", std::string(name) + "d"}, {"mode", 0755}}.dump();
    EXPECT_EQ(attr(dir).kind, Kind::dir) << name;
  }
}

TEST_F(Server, RemovingAndRenaming) {
  // These requests all fail, so the tree is unchanged for the steps below, which build on one
  // another. 16 (EBUSY) guards the root as source and as target; 39 (ENOTEMPTY) guards a folder
  // with something in it. rmdir on ld gives 20 because the link itself is no directory.
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"unlink","path":""})", "err 21"},
      {R"({"op":"unlink","path":"d"})", "err 21"},
      {R"({"op":"rmdir","path":""})", "err 16"},
      {R"({"op":"rmdir","path":"full"})", "err 39"},
      {R"({"op":"rmdir","path":"ld"})", "err 20"},
      {R"({"op":"rmdir","path":"f"})", "err 20"},
      {R"({"op":"rename","from":"","to":"x"})", "err 16"},
      {R"({"op":"rename","from":"f","to":""})", "err 16"},
      {R"({"op":"rename","from":"f","to":"d"})", "err 21"},
      {R"({"op":"rename","from":"d","to":"f"})", "err 20"},
      {R"({"op":"rename","from":"d","to":"full"})", "err 39"},
      {R"({"op":"rename","from":"f","to":"ro","noreplace":true})", "err 17"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.want) << c.request;
  EXPECT_TRUE(stdfs::exists(root_ / "d"));
  EXPECT_TRUE(stdfs::exists(root_ / "full" / "x"));

  EXPECT_EQ(answer(R"({"op":"unlink","path":"ld"})"), R"({"r":"ok"})");
  EXPECT_TRUE(stdfs::is_directory(root_ / "d"));  // only the link went
  // Removing a name changes the folder, not the file, so read-only doesn't stop it. The file is
  // made again for the renames further down.
  EXPECT_EQ(answer(R"({"op":"unlink","path":"ro"})"), R"({"r":"ok"})");
  write(root_ / "ro", "read only");
  ::chmod((root_ / "ro").c_str(), 0444);
  EXPECT_EQ(answer(R"({"op":"rename","from":"f","to":"F"})"), R"({"r":"ok"})");
  EXPECT_TRUE(stdfs::exists(root_ / "F"));
  EXPECT_FALSE(stdfs::exists(root_ / "f"));
  // Renaming a name to itself succeeds and leaves the file in place, as the next step relies on.
  EXPECT_EQ(answer(R"({"op":"rename","from":"F","to":"F"})"), R"({"r":"ok"})");
  EXPECT_EQ(answer(R"({"op":"rename","from":"F","to":"COM1 .","noreplace":true})"),
            R"({"r":"ok"})");
  EXPECT_EQ(answer(R"({"op":"rename","from":"COM1 .","to":"F"})"), R"({"r":"ok"})");
  EXPECT_EQ(answer(R"({"op":"rename","from":"F","to":"ro"})"), R"({"r":"ok"})");
  // 5 bytes is "hello": the contents of f came through the whole chain of renames and replaced the
  // read-only file's 9 bytes.
  EXPECT_EQ(stdfs::file_size(root_ / "ro"), 5u);
  stdfs::create_directories(root_ / "empty");
  // A directory may take the place of an empty one, unlike full in the table above. Afterwards d
  // is free, so the rename back passes even with noreplace.
  EXPECT_EQ(answer(R"({"op":"rename","from":"d","to":"empty"})"), R"({"r":"ok"})");
  EXPECT_FALSE(stdfs::exists(root_ / "d"));
  EXPECT_EQ(answer(R"({"op":"rename","from":"empty","to":"d","noreplace":true})"), R"({"r":"ok"})");
  EXPECT_EQ(answer(R"({"op":"rmdir","path":"d"})"), R"({"r":"ok"})");
}

// A sealed directory inside the export: no request reaches it or anything below it, also
// through another mount of the tree, and none moves a directory that holds it. Its parent still
// lists it.
TEST_F(Server, SealedDirectoryStaysOutOfReach) {
  stdfs::create_directories(root_ / "cfg" / "data" / "inner");
  write(root_ / "cfg" / "data" / "key", "secret");
  auto sealed = SealedDir::open((root_ / "cfg" / "data").string());
  auto with_seal = std::get<ExportRoot>(open_export_root(root_.string(), false));
  // Opening the export takes no sealed directory; it is set on the root afterwards, before the
  // first request.
  with_seal.sealed = sealed;
  // The request is dereferenced unchecked, so the JSON in the table has to parse. Any reply counts
  // as "ok", since only refusal matters here.
  auto handled = [&](const std::string& json) {
    FsOutcome out = fs_server_handle(with_seal, *read_request(json), empty_data());
    if (const auto* n = std::get_if<std::int32_t>(&out)) return "err " + std::to_string(*n);
    return std::string("ok");
  };
  // The refusal also covers a name that doesn't exist yet (authorized_keys) and a sealed place as
  // the target of a rename. Moving cfg is refused because the sealed directory would go along with
  // it, while stat and readdir on cfg still work.
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"stat","path":"cfg/data"})", "err 13"},
      {R"({"op":"stat","path":"cfg/data/key"})", "err 13"},
      {R"({"op":"open","path":"cfg/data/key","read":true,"write":false,"truncate":false})",
       "err 13"},
      {R"({"op":"readdir","path":"cfg/data"})", "err 13"},
      {R"({"op":"readdir","path":"cfg/data/inner"})", "err 13"},
      {R"({"op":"create","path":"cfg/data/authorized_keys","mode":384,"exclusive":false})",
       "err 13"},
      {R"({"op":"mkdir","path":"cfg/data/inner/x","mode":493})", "err 13"},
      {R"({"op":"unlink","path":"cfg/data/key"})", "err 13"},
      {R"({"op":"rmdir","path":"cfg/data/inner"})", "err 13"},
      {R"({"op":"rename","from":"cfg/data","to":"gone"})", "err 13"},
      {R"({"op":"rename","from":"cfg","to":"gone"})", "err 13"},
      {R"({"op":"rename","from":"f","to":"cfg/data/key"})", "err 13"},
      {R"({"op":"readdir","path":"cfg"})", "ok"},
      {R"({"op":"stat","path":"cfg"})", "ok"},
      {R"({"op":"stat","path":"full/x"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(handled(c.request), c.want) << c.request;
  // Still the 6 bytes of "secret"; had f been renamed over it, there would be 5.
  EXPECT_EQ(stdfs::file_size(root_ / "cfg" / "data" / "key"), 6u);
  EXPECT_FALSE(stdfs::exists(root_ / "cfg" / "data" / "authorized_keys"));
  EXPECT_TRUE(stdfs::exists(root_ / "f"));
  EXPECT_TRUE(stdfs::exists(root_ / "cfg"));
}

TEST_F(Server, SetattrModesSizesAndTimes) {
  // A new size needs write access, so ro gives 13 and a directory 21. Size and mode on a link give
  // 95 (EOPNOTSUPP) instead of reaching through to f.
  const struct {
    const char* request;
    const char* want;
  } cases[] = {
      {R"({"op":"setattr","path":"ro","size":2})", "err 13"},
      {R"({"op":"setattr","path":"lf","size":0})", "err 95"},
      {R"({"op":"setattr","path":"lf","mode":420})", "err 95"},
      {R"({"op":"setattr","path":"d","size":0})", "err 21"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.request), c.want) << c.request;
  EXPECT_EQ(stdfs::file_size(root_ / "ro"), 9u);

  // With handle set, the size change that was refused above goes through, and the file stays
  // read-only.
  Attr cut = attr(R"({"op":"setattr","path":"ro","size":2,"handle":true})");
  EXPECT_EQ(cut.size, 2u);
  EXPECT_EQ(mode_of(root_ / "ro"), 0444u);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":292})").mode, 0444u);
  EXPECT_EQ(mode_of(root_ / "f"), 0444u);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":420})").mode, 0644u);
  // Every permission bit travels, for folders too; a set-id bit is never added, only kept.
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":493})").mode, 0755u);
  // 2541 is 04755. The file has no set-uid bit yet, so the request can't add one; after the chmod
  // below the same request keeps it, and 493 (0755) then takes it away.
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":2541})").mode, 0755u);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"d","mode":448})").mode, 0700u);
  EXPECT_EQ(mode_of(root_ / "d"), 0700u);
  ::chmod((root_ / "f").c_str(), 04755);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":2541})").mode, 04755u);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":493})").mode, 0755u);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mode":420})").mode, 0644u);

  // Times are cut to multiples of 100 towards zero, so -1 and 99 both become 0. Rounding down
  // would turn -1 into -100.
  for (const char* t : {R"({"at":-1})", R"({"at":99})"}) {
    Attr a = attr(std::string(R"({"op":"setattr","path":"f","mtime":)") + t + "}");
    EXPECT_EQ(a.mtime, 0) << t;
    // Checks the time stored on disk, not just the one in the reply.
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
  // Cut towards zero again: -150 becomes -100, and 1234567891 below becomes 1234567800.
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","atime":{"at":-150}})").atime, -100);
  EXPECT_EQ(attr(R"({"op":"setattr","path":"f","mtime":{"at":1234567891}})").mtime, 1234567800);
  // The link's own time changes, its target's not.
  attr(R"({"op":"setattr","path":"f","mtime":{"at":0}})");
  // f was set to 0 just before, so if the change went through the link, the last check would see
  // it.
  Attr link = attr(R"({"op":"setattr","path":"lf","mtime":"now"})");
  EXPECT_GT(link.mtime, 0);
  EXPECT_EQ(attr(R"({"op":"stat","path":"f"})").mtime, 0);
}

TEST_F(Server, StatfsReadlinkAndHello) {
  // A missing last name is no error for statfs. The second argument opens the export read-only,
  // which has to show up in the reply.
  FsOutcome out = call(R"({"op":"statfs","path":"d/missing"})", true);
  ASSERT_TRUE(std::holds_alternative<FsAnswer>(out));
  const auto& st = std::get<resp::Statfs>(std::get<FsAnswer>(out).reply).st;
  EXPECT_EQ(st.namelen, 255u);
  EXPECT_EQ(st.bsize, 4096u);
  EXPECT_EQ(st.frsize, 4096u);
  EXPECT_TRUE(st.readonly);
  EXPECT_GT(st.blocks, 0u);

  FsOutcome link = call(R"({"op":"readlink","path":"ld"})");
  ASSERT_TRUE(std::holds_alternative<FsAnswer>(link));
  // The link's target comes as bytes beside the reply, not in its JSON. The reference points into
  // link, which has to live as long as it is used.
  const FsData& target = std::get<FsAnswer>(link).data;
  EXPECT_EQ(std::string(target->begin(), target->end()), "d");

  ::unsetenv("TOLVA_FS_WIN_CAPS");
  // Unset and empty both give the full list, and "0" gives none. The variable is changed between
  // requests in one process, so its value must not be remembered from the first hello.
  const std::string all = R"({"r":"hello","caps":["read_file","write_file","changes"]})";
  EXPECT_EQ(answer(R"({"op":"hello"})"), all);
  ::setenv("TOLVA_FS_WIN_CAPS", "", 1);
  EXPECT_EQ(answer(R"({"op":"hello"})"), all);
  ::setenv("TOLVA_FS_WIN_CAPS", "0", 1);
  EXPECT_EQ(answer(R"({"op":"hello"})"), R"({"r":"hello","caps":[]})");
  ::unsetenv("TOLVA_FS_WIN_CAPS");
}

// While requests run, a directory in the path and the last name keep being swapped for links
// to a directory outside the export: nothing out there is touched or reported.
TEST_F(Server, SwappedLinksNeverLeadOutside) {
  stdfs::create_directories(root_ / "sw");
  write(root_ / "sw" / "t", "inside");
  // Beside each real entry lies a link to the outside. The swapper exchanges the two in one step,
  // so sw and last always exist, sometimes as the real thing and sometimes as the link.
  stdfs::create_directory_symlink(outside_, root_ / "sw_alt");
  write(outside_ / "t", "canary, do not touch");
  // A mode and a size that nothing inside has.
  ::chmod((outside_ / "t").c_str(), 0604);
  write(root_ / "last", "inside");
  stdfs::create_symlink(outside_ / "t", root_ / "last_alt");
  // 20 bytes, where the files inside start at 6 and are set to 0 or 1 by the requests below.
  const auto canary_size = stdfs::file_size(outside_ / "t");

  std::atomic<bool> stop{false};
  // Until the join below, no ASSERT may be used: its early return would destroy a running thread
  // object, which ends the whole process.
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (root_ / "sw").c_str(), AT_FDCWD, (root_ / "sw_alt").c_str(),
                  RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (root_ / "last").c_str(), AT_FDCWD, (root_ / "last_alt").c_str(),
                  RENAME_EXCHANGE);
    }
  });
  int answered = 0;
  // 3000 rounds of two paths and four requests make 24000 tries, as a swap falls between two steps
  // of a request only by chance.
  for (int i = 0; i < 3000; ++i) {
    for (const char* path : {"sw/t", "last"}) {
      const std::string p = path;
      for (const std::string& json :
           {R"({"op":"stat","path":")" + p + "\"}",
            R"({"op":"open","path":")" + p + R"(","write":true,"truncate":true})",
            R"({"op":"setattr","path":")" + p + R"(","mode":292})",
            R"({"op":"setattr","path":")" + p + R"(","mode":420,"size":1})"}) {
        FsOutcome out = call(json);
        // Errors are fine here, since a link may be in place at that moment. What does get
        // answered must not carry the outside file's size or mode.
        if (const auto* a = std::get_if<FsAnswer>(&out)) {
          ++answered;
          if (const auto* got = std::get_if<resp::AttrReply>(&a->reply)) {
            EXPECT_NE(got->attr.size, canary_size) << json;
            EXPECT_NE(got->attr.mode, 0604u) << json;
          }
        }
      }
    }
  }
  stop = true;
  swapper.join();
  // If everything had been refused, the checks in the loop would have proved nothing.
  EXPECT_GT(answered, 0);
  EXPECT_EQ(stdfs::file_size(outside_ / "t"), canary_size);
  EXPECT_EQ(mode_of(outside_ / "t"), 0604u);
  // The text is compared as well, since a rewrite of the same length would leave size and mode
  // alike.
  std::ifstream in(outside_ / "t");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "canary, do not touch");
}

// The target travels as the payload; the link is made as given and, like every link, never
// followed by the server.
TEST_F(Server, SymlinkTakesItsTargetFromThePayload) {
  const ExportRoot root = std::get<ExportRoot>(open_export_root(root_.string(), false));
  // Sends the target as payload and gives "link" only if the reply describes a symlink, so a
  // server that followed the new link would yield "?" or an error.
  auto link = [&](const std::string& path, const std::string& target) -> std::string {
    const std::string json = nlohmann::json{{"op", "symlink"}, {"path", path}}.dump();
    FsOutcome out = fs_server_handle(
        root, *read_request(json),
        std::make_shared<const std::vector<std::uint8_t>>(target.begin(), target.end()));
    if (const auto* n = std::get_if<std::int32_t>(&out)) return "err " + std::to_string(*n);
    const auto* a = std::get_if<resp::AttrReply>(&std::get<FsAnswer>(out).reply);
    return a != nullptr && a->attr.kind == Kind::symlink ? "link" : "?";
  };
  EXPECT_EQ(link("to-f", "f"), "link");
  EXPECT_EQ(link("to-d", "../export/d"), "link");
  // The target isn't looked up, so one that leads nowhere is accepted.
  EXPECT_EQ(link("d/dangling", "../nothing"), "link");
  EXPECT_EQ(link("out", "x"), "err 17");
  // Even a target outside the export is accepted when the link is made; the stat of away/canary
  // below shows that no request gets through it.
  EXPECT_EQ(link("away", outside_.string()), "link");
  EXPECT_EQ(link("nul", std::string("a\0b", 3)), "err 22");
  // 4096 bytes is one too many, because the system's path limit of 4096 includes the closing NUL.
  EXPECT_EQ(link("long", std::string(4096, 'x')), "err 36");
  EXPECT_EQ(link("", "f"), "err 17");
  EXPECT_EQ(link("missing/l", "f"), "err 2");
  EXPECT_EQ(link("none", ""), "err 1");  // a request without a target, as other servers send it
  // The text on disk is exactly what was sent, neither resolved nor tidied up.
  EXPECT_EQ(stdfs::read_symlink(root_ / "to-d"), "../export/d");
  EXPECT_EQ(stdfs::read_symlink(root_ / "d" / "dangling"), "../nothing");
  EXPECT_EQ(answer(R"({"op":"stat","path":"away/canary"})"), "err 20");
  FsOutcome read = call(R"({"op":"readlink","path":"to-f"})");
  const auto& target = *std::get<FsAnswer>(read).data;
  EXPECT_EQ(std::string(target.begin(), target.end()), "f");
}

// A deep path is walked as the tree is at each request, from one root held open: a folder renamed
// or removed on the way is seen at once, and a link swapped in for a folder on the way, or a file
// or a missing name there, ends the walk without leading out.
TEST_F(Server, DeepPathsAreWalkedAsTheTreeIsNow) {
  // Held through all the changes below, unlike call(), which would open a new root for each
  // request and hide anything remembered from before.
  const ExportRoot held = std::get<ExportRoot>(open_export_root(root_.string(), false));
  // Gives the name of the reply's kind, such as "attr", or the error.
  auto handled = [&](const std::string& json) {
    FsOutcome out = fs_server_handle(held, *read_request(json), empty_data());
    if (const auto* n = std::get_if<std::int32_t>(&out)) return "err " + std::to_string(*n);
    return std::string(FsResp::variant_names[std::get<FsAnswer>(out).reply.index()]);
  };
  stdfs::create_directories(root_ / "d" / "e" / "f");
  write(root_ / "d" / "e" / "f" / "g", "deep");
  EXPECT_EQ(handled(R"({"op":"stat","path":"d/e/f/g"})"), "attr");
  // Done behind the server's back. If it kept the folder e from the request before, the old path
  // would still answer.
  stdfs::rename(root_ / "d" / "e", root_ / "d" / "e2");
  EXPECT_EQ(handled(R"({"op":"stat","path":"d/e/f/g"})"), "err 2");
  EXPECT_EQ(handled(R"({"op":"stat","path":"d/e2/f/g"})"), "attr");
  // The folder moved out and a link to where it went put in its place.
  stdfs::rename(root_ / "d" / "e2", outside_ / "e2");
  // f/g really exists behind this link, so a walk that followed it would succeed; the 20s below
  // can only come from stopping at the link.
  stdfs::create_directory_symlink(outside_ / "e2", root_ / "d" / "e2");
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"op":"stat","path":"d/e2/f/g"})", "err 20"},
      {R"({"op":"read","path":"d/e2/f/g","offset":0,"len":4})", "err 20"},
      {R"({"op":"create","path":"d/e2/f/planted","mode":420,"exclusive":true})", "err 20"},
      {R"({"op":"mkdir","path":"d/e2/made","mode":493})", "err 20"},
      {R"({"op":"unlink","path":"d/e2/f/g"})", "err 20"},
      {R"({"op":"readdir","path":"d/e2/f"})", "err 20"},
      {R"({"op":"rename","from":"d/e2/f/g","to":"f2","noreplace":false})", "err 20"},
      {R"({"op":"stat","path":"ld/x"})", "err 20"},
      {R"({"op":"stat","path":"f/x"})", "err 20"},
      {R"({"op":"stat","path":"nope/x"})", "err 2"},
      {R"({"op":"stat","path":"d/e2"})", "attr"},  // the link itself, not followed
  };
  for (const auto& c : cases) EXPECT_EQ(handled(c.json), c.want) << c.json;
  // The replies alone don't prove that nothing happened, so the outside tree is checked for lost
  // and planted entries, and the export for a file brought in by rename.
  EXPECT_TRUE(stdfs::exists(outside_ / "e2" / "f" / "g"));
  EXPECT_FALSE(stdfs::exists(outside_ / "e2" / "f" / "planted"));
  EXPECT_FALSE(stdfs::exists(outside_ / "e2" / "made"));
  EXPECT_FALSE(stdfs::exists(root_ / "f2"));
  // Removes the link, not what it names. With nothing left in its place, the answer changes from
  // 20 to 2.
  stdfs::remove(root_ / "d" / "e2");
  EXPECT_EQ(handled(R"({"op":"stat","path":"d/e2/f/g"})"), "err 2");
}

// The root is the directory the gate opened: a link renamed into its path afterwards leads
// nowhere, and opening refuses a link anywhere on the way.
TEST_F(Server, TheRootIsTheDirectoryOpenedNotItsName) {
  // Has to be opened before the rename below: from then on the name root_ leads to the outside
  // directory.
  const ExportRoot opened = std::get<ExportRoot>(open_export_root(root_.string(), false));
  stdfs::rename(root_, base_ / "moved");
  stdfs::create_directory_symlink(outside_, root_);
  auto handled = [&](const std::string& json) {
    return fs_server_handle(opened, *read_request(json), empty_data());
  };
  FsOutcome listed = handled(R"({"op":"readdir","path":""})");
  const auto& page = *std::get<FsAnswer>(listed).data;
  const std::string names(page.begin(), page.end());
  // The quotes make this match a whole name in the listing's JSON. full exists only in the moved
  // tree and canary only outside, so the two checks tell which directory was read.
  EXPECT_NE(names.find("\"full\""), std::string::npos) << names;
  EXPECT_EQ(names.find("canary"), std::string::npos) << names;
  EXPECT_TRUE(std::holds_alternative<FsAnswer>(
      handled(R"({"op":"create","path":"planted","mode":420,"exclusive":true})")));
  // Writing follows the opened directory as well, to its new place.
  EXPECT_TRUE(stdfs::exists(base_ / "moved" / "planted"));
  EXPECT_FALSE(stdfs::exists(outside_ / "planted"));
  EXPECT_TRUE(std::holds_alternative<FsAnswer>(handled(R"({"op":"statfs","path":"none"})")));
  // A root put together by hand, with a path and two null pointers, gets 5 (EIO): the path's text
  // alone is not enough to serve a request.
  EXPECT_EQ(std::get<std::int32_t>(
                fs_server_handle(ExportRoot{root_.string(), false, nullptr, nullptr},
                                 *read_request(R"({"op":"stat","path":""})"), empty_data())),
            5);

  write(base_ / "file", "x");
  // 0 stands for success. A "." or a closing slash is accepted, while a relative path or a ".."
  // gives EINVAL. root_ is a link by now, so it gives ELOOP both as the last name and on the way
  // to x.
  const struct {
    stdfs::path path;
    int want;
  } cases[] = {{base_ / "moved" / "d", 0},
               {base_ / "moved/./d/", 0},
               {root_, ELOOP},
               {root_ / "x", ELOOP},
               {base_ / "moved" / "ld", ELOOP},
               {base_ / "file", ENOTDIR},
               {base_ / "missing", ENOENT},
               {"moved/d", EINVAL},
               {base_ / "moved" / ".." / "moved", EINVAL}};
  for (const auto& c : cases) {
    auto got = open_dir_nofollow(c.path.string());
    // The variant's second alternative holds the errno, so any other outcome is counted as 0.
    EXPECT_EQ(got.index() == 1 ? std::get<1>(got) : 0, c.want) << c.path;
  }
}

}  // namespace
}  // namespace vq::fs
