// The copy command against a scripted daemon: what an upload makes of the peer's last record,
// and where a download lands or why it stops.
#include "vqs/copy.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "vq-net/msg.hpp"
#include "vq-net/msg_file.hpp"
#include "vq-net/tests/temp_dir.hpp"
#include "vqs/commands.hpp"
#include "vqs/tests/scripted_daemon.hpp"

namespace vqs {
namespace {

using nlohmann::json;
using testing::ScriptedDaemon;
using testing::Socket;
using vq::msg::FileMsg;
namespace fm = vq::msg::file_msg;

// Runs the cp and ls commands against a peer that a script plays on the other end of a socket
// pair. A script first reads the JSON open request and answers ok; the same socket then carries
// file or list records, with file bodies as raw bytes between them. The scripts capture the test's
// locals by reference, which works because d.run finishes the script before it returns. The tests
// then compare the exit code or error text, the files on disk and what the script recorded.
std::string copy_read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Folds both outcomes into one string, so that a table row can expect either an exit code or a
// whole error chain.
std::string copy_outcome(const CmdResult& r) {
  if (!r) return "error: " + error_chain(r.error());
  return "exit " + std::to_string(*r);
}

// Sends raw body bytes without a length header. as_tuple turns a failed write into a return value,
// which is dropped, so a client that hangs up early does not throw into the script. The viewed
// bytes must stay alive until the await is done.
Task<void> write_bytes(Socket& s, std::string_view bytes) {
  co_await boost::asio::async_write(s, boost::asio::buffer(bytes),
                                    boost::asio::as_tuple(boost::asio::use_awaitable));
}

TEST(CopyCommand, UploadEndsWithThePeersLastRecord) {
  vq::test::TempDir tmp;
  const fs::path src = tmp.path() / "a.txt";
  // The temporary stream closes at the end of this statement, so the five bytes are on disk before
  // cmd_cp opens the file.
  std::ofstream(src) << "hello";
  struct Case {
    std::string what;
    std::optional<FileMsg> last;  // none: the peer closes without one
    std::string want;
  };
  // Only an End record makes the upload a success. A record of another kind, such as Offset, is
  // reported in the same words as a connection closed without a record.
  const std::vector<Case> cases{
      {"confirmed", FileMsg(fm::End{1, 5}), "exit 0"},
      {"refused", FileMsg(fm::Error{"磁盘满了"}), "error: 对方没收完：磁盘满了"},
      {"closed", std::nullopt, "error: 对方没回结果就断了"},
      {"something else", FileMsg(fm::Offset{0}), "error: 对方没回结果就断了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDaemon d;
    std::vector<FileMsg> got;
    d.add([&](Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      if (open && *open) d.requests.push_back(**open);
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      // The file record, its five bytes, the sender's end; then the end of its data.
      auto file = co_await vq::msg::read_msg<FileMsg>(s);
      if (file && *file) got.push_back(**file);
      // The body has no frame of its own, so exactly the five bytes of "hello" must be taken here;
      // any other count would make the next read_msg start in the wrong place.
      std::uint8_t body[5];
      co_await boost::asio::async_read(s, boost::asio::buffer(body),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      auto end = co_await vq::msg::read_msg<FileMsg>(s);
      if (end && *end) got.push_back(**end);
      std::uint8_t more = 0;
      // This read completes only when a byte comes or the client shuts down its sending side. If
      // the client kept that side open while waiting for the result, both ends would wait for each
      // other and d.run would not return.
      const auto [after, n] = co_await boost::asio::async_read(
          s, boost::asio::buffer(&more, 1), boost::asio::as_tuple(boost::asio::use_awaitable));
      EXPECT_EQ(after, boost::asio::error::eof) << "the client shuts down its side before waiting";
      if (c.last) (void)co_await vq::msg::write_msg(s, *c.last);
    });
    CmdResult r = d.run(cmd_cp("/x", "p", src.string(), ":/in"));
    EXPECT_EQ(copy_outcome(r), c.want);
    ASSERT_EQ(d.requests.size(), 1u);
    // The colon marks the path as the peer's and is not sent. A colon on the destination makes a
    // "put"; on the source, as in the download tests, it makes a "get".
    EXPECT_EQ(d.requests[0]["req"], (json{{"svc", "put"}, {"path", "/in"}}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::get<fm::File>(got[0]).name, "a.txt");
    // The sender's own End has to agree with what it sent: one file and the 5 bytes of "hello".
    EXPECT_EQ(got[1], FileMsg(fm::End{1, 5}));
  }
}

TEST(CopyCommand, DownloadLandsOrCarriesTheResumeHint) {
  struct Case {
    std::string what;
    std::string data;  // after the file record of 5 bytes
    bool end;
    std::string want;
  };
  const std::string hint = "传到一半断了；再跑一次同样的 cp，8 MB 以上的文件会接着传";
  // The broken row promises 5 bytes, sends 3 and closes without an End, which gives the "3 / 5" in
  // the message. The hint comes first and the cause after it, since error_chain prints the outer
  // message first.
  const std::vector<Case> cases{
      {"whole", "hello", true, "exit 0"},
      {"broken", "hel", false, "error: " + hint + ": {dest}/b.txt 只收到 3 / 5 字节就断了"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vq::test::TempDir tmp;
    ScriptedDaemon d;
    d.add([&](Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      if (open && *open) d.requests.push_back(**open);
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      // The first field is empty for a single file, and the file lands under the name "b.txt"
      // inside the destination directory.
      const FileMsg file(fm::File{"", 5, 420, 1700000000, "b.txt", false});
      (void)co_await vq::msg::write_msg(s, file);
      co_await write_bytes(s, c.data);
      if (c.end) {
        const FileMsg end(fm::End{1, 5});
        (void)co_await vq::msg::write_msg(s, end);
      }
    });
    CmdResult r = d.run(cmd_cp("/x", "p", ":~/b.txt", tmp.path().string()));
    std::string want = c.want;
    // The temporary directory is known only at run time, so the row carries a placeholder, and 6
    // is the length of "{dest}". The row that succeeds has none and is left as it is.
    if (auto at = want.find("{dest}"); at != std::string::npos) {
      want.replace(at, 6, tmp.path().string());
    }
    EXPECT_EQ(copy_outcome(r), want);
    ASSERT_EQ(d.requests.size(), 1u);
    EXPECT_EQ(d.requests[0]["req"], (json{{"svc", "get"}, {"path", "~/b.txt"}}));
    if (c.end) {
      EXPECT_EQ(copy_read_text(tmp.path() / "b.txt"), "hello");
      struct stat st {};
      ASSERT_EQ(::stat((tmp.path() / "b.txt").c_str(), &st), 0);
      // The time comes from the file record, not from the moment of the download.
      EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    } else {
      EXPECT_TRUE(fs::is_empty(tmp.path())) << "no temporary file is left";
    }
  }
}

// Nothing was moved when the source is missing or is no file: no hint to run it again.
TEST(CopyCommand, ASourceThatIsNoneGetsNoResumeHint) {
  vq::test::TempDir tmp;
  ScriptedDaemon d;
  d.add([&](Socket& s) -> Task<void> {
    (void)co_await vq::msg::read_msg<json>(s);
    const json ok{{"ok", true}};
    (void)co_await vq::msg::write_msg(s, ok);
    // The refusal arrives in place of the first file record, so the peer's text stands alone in
    // the error.
    const FileMsg refused(fm::Error{"~/nope: No such file or directory (os error 2)"});
    (void)co_await vq::msg::write_msg(s, refused);
  });
  EXPECT_EQ(copy_outcome(d.run(cmd_cp("/x", "p", ":~/nope", tmp.path().string()))),
            "error: ~/nope: No such file or directory (os error 2)");
  d.add([&](Socket& s) -> Task<void> {
    (void)co_await vq::msg::read_msg<json>(s);
    const json ok{{"ok", true}};
    (void)co_await vq::msg::write_msg(s, ok);
  });
  // /dev/zero exists but is a device, so this error is about the kind of the local source and not
  // about a missing path.
  EXPECT_EQ(copy_outcome(d.run(cmd_cp("/x", "p", "/dev/zero", ":/in"))),
            "error: /dev/zero 不是文件也不是目录");
}

// A download names what did not arrive (the sender's notes, the links it sent) and ends with 1;
// a file that continues from its part file says so in a line of the command's own.
TEST(CopyCommand, DownloadNamesWhatWasLeftOutAndItsResume) {
  vq::test::TempDir tmp;
  // 9 << 20 is 9437184 bytes, above the 8 MB from which the hint in the test before promises a
  // resume.
  const std::uint64_t size = 9 << 20;
  const std::string data(size, 'd');
  const fs::path dest = tmp.path() / "t";
  fs::create_directories(dest);
  // The part file's name holds the final size and the modification time. Both must match the file
  // record sent below, 9437184 and 1700000000, for the part to be taken up. It starts with the
  // first 1048576 bytes of the data.
  std::ofstream(dest / ".big.bin.tolva-part-9437184-1700000000") << data.substr(0, 1 << 20);
  ScriptedDaemon d;
  d.add([&](Socket& s) -> Task<void> {
    auto open = co_await vq::msg::read_msg<json>(s);
    const json ok{{"ok", true}};
    (void)co_await vq::msg::write_msg(s, ok);
    for (const FileMsg& m : {FileMsg(fm::Dir{"", 493, "t"}), FileMsg(fm::Link{"ln", "a", {}}),
                             FileMsg(fm::File{"big.bin", size, 420, 1700000000, {}, true})}) {
      (void)co_await vq::msg::write_msg(s, m);
    }
    // For this file the client answers with an offset before any data flows. It must equal the
    // part file's length, 1 << 20, and the script then sends only the 8388608 bytes after it.
    auto offset = co_await vq::msg::read_msg<FileMsg>(s);
    EXPECT_TRUE(offset && *offset && **offset == FileMsg(fm::Offset{1 << 20}));
    co_await write_bytes(s, std::string_view(data).substr(1 << 20));
    // The sender counts 2 items left out but names only one, so the output adds that 1 more is not
    // listed. With the symbolic link, which the client leaves out itself, the total becomes 3.
    const FileMsg end(fm::End{1, size, 2, {"x\\xffy（名字不是 UTF-8，传不了）"}});
    (void)co_await vq::msg::write_msg(s, end);
  });
  ::testing::internal::CaptureStderr();
  CmdResult r = d.run(cmd_cp("/x", "p", ":/srv/t", tmp.path().string()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(copy_outcome(r), "exit 1");
  EXPECT_EQ(copy_read_text(dest / "big.bin"), data);
  EXPECT_NE(
      err.find("续传 " + (dest / "big.bin").string() + "：已有 1048576 / 9437184 字节，接着收\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("tolva::files"), std::string::npos) << err;
  EXPECT_NE(err.find("\n  跳过 x\\xffy（名字不是 UTF-8，传不了）\n"
                     "  ……还有 1 项没列出\n"
                     "  跳过 ln → a（符号链接，cp 不带）\n"
                     "跳过 3 项，没传（见上）\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace vqs

namespace vqs {
namespace {

// A peer that lists without end: the command stops collecting past its bound instead of growing
// until memory runs out; an honest listing with names that would drive a terminal is printed
// with those characters escaped.
TEST(ListCommand, BoundedAndEscaped) {
  {
    ScriptedDaemon d;
    std::size_t sent = 0;
    d.add([&](Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      // At 30000 bytes a name, the 64 MiB of the error message are reached after about 2237
      // entries.
      const std::string name(30000, 'n');
      // Twice the bound; a client that keeps everything takes all of it.
      while (sent < 2 * kListingMaxBytes) {
        vq::msg::ListMsg msg(vq::msg::list_msg::Entries{{{name, "file", 1, 0, false}}});
        // The write fails once the client has dropped the connection, and that ends the loop.
        // Buffered messages may go out after the client has stopped reading, so the check below
        // asks only for less than twice the bound.
        if (!co_await vq::msg::write_msg(s, msg)) break;
        sent += name.size();
      }
    });
    CmdResult r = d.run(cmd_ls("/x", "p", "~", false));
    EXPECT_EQ(copy_outcome(r), "error: 对方的列表太大（超过 64 MiB），不收了");
    EXPECT_LT(sent, 2 * kListingMaxBytes);
  }
  {
    ScriptedDaemon d;
    d.add([&](Socket& s) -> Task<void> {
      auto open = co_await vq::msg::read_msg<json>(s);
      const json ok{{"ok", true}};
      (void)co_await vq::msg::write_msg(s, ok);
      // The literal is split before "b" because a hex escape takes in every hex digit that
      // follows: "\x07b" in one piece would be a single, different escape.
      vq::msg::ListMsg entries(vq::msg::list_msg::Entries{{{"a\x1b]0;pwned\x07"
                                                            "b",
                                                            "file", 1, 0, false},
                                                           {"c\r\nd\u0085e", "dir", 0, 0, false}}});
      (void)co_await vq::msg::write_msg(s, entries);
      vq::msg::ListMsg end(vq::msg::list_msg::End{"/srv\x1b[2J", std::string("/")});
      (void)co_await vq::msg::write_msg(s, end);
    });
    ::testing::internal::CaptureStdout();
    CmdResult r = d.run(cmd_ls("/x", "p", "/srv", false));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(copy_outcome(r), "exit 0");
    EXPECT_EQ(out,
              "/srv\\x1b[2J\n"
              "d            0 1970-01-01 00:00 c\\x0d\\x0ad\\u{85}e/\n"
              "-            1 1970-01-01 00:00 a\\x1b]0;pwned\\x07b\n");
  }
}

}  // namespace
}  // namespace vqs
