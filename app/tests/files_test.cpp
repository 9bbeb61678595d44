// The file copies over the stand-in library: the path rules, the job's handling of its worker's
// messages, and downloads and uploads against scripted peer streams (unsafe paths, broken
// streams, resumes, the peer's final answer, cancel, a folder that cannot be listed).
#include "app/core/files.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/json_qt.hpp"
#include "app/tests/test_support.hpp"
#include "vq-net/msg_file.hpp"

namespace tolva::ui {
namespace {

using test::Stub;
using test::waitUntil;

std::string hexOf(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A peer's stream after the service's "ok": records as frames, raw bytes as they are.
struct Stream {
  Stream& rec(const Json& r) {
    bytes += encodeFrame(r);
    return *this;
  }
  Stream& raw(const std::string& b) {
    bytes += b;
    return *this;
  }
  Json reply(bool hold = false) const {
    Json r{{"$frames", Json::array({Json{{"ok", true}}})}, {"$hex", hexOf(bytes)}};
    if (hold) r["$hold"] = true;
    return r;
  }
  std::string bytes;
};

QByteArray readAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// Every file below dir, relative, sorted.
QStringList tree(const QString& dir) {
  QStringList out;
  QDir d(dir);
  for (const QFileInfo& i :
       d.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    if (i.isDir() && !i.isSymLink()) {
      for (const QString& s : tree(i.filePath())) out << i.fileName() + "/" + s;
      out << i.fileName() + "/";
    } else {
      out << i.fileName();
    }
  }
  out.sort();
  return out;
}

// A stub daemon with the peer's service replies, and a folder for the copies.
class FilesWorker : public testing::Test {
 protected:
  void serve(const Json& ops) { stub.write(Json{{"daemon", true}, {"ops", ops}}); }
  // Runs a job to its end.
  Transfer* finish(Transfer* job) {
    EXPECT_TRUE(waitUntil([&] { return job->done(); }));
    return job;
  }
  Transfer* download(const QString& local, const QString& remote = "/far/x") {
    return finish(Transfer::download(stub.dir(), "B", remote, local, &owner));
  }
  // The records the worker wrote after its request, decoded.
  std::vector<Json> written() const {
    std::string all;
    for (const Json& w : stub.log("write")) all += unhex(w.value("hex", ""));
    std::vector<Json> out;
    std::size_t at = 0;
    while (at + 4 <= all.size()) {
      const std::uint32_t n = readBe32(reinterpret_cast<const unsigned char*>(all.data() + at));
      out.push_back(Json::parse(all.substr(at + 4, n)));
      at += 4 + n;
      // A file's raw bytes follow its record.
      if (out.back().value("t", "") == "file") at += out.back().value("size", std::size_t{0});
    }
    return out;
  }

  Stub stub;
  QTemporaryDir out;
  QObject owner;
};

TEST(FilesRules, SafeRelAndNames) {
  struct Case {
    const char* text;
    bool safe;
  };
  const Case cases[] = {{"", true},    {"a/b", true},   {"a\\b", true},   {"a", true},
                        {"/a", false}, {"\\a", false},  {"C:x", false},   {"a//b", false},
                        {"a/", false}, {"../a", false}, {"a/./b", false}, {"a\\..\\b", false}};
  for (const Case& c : cases) EXPECT_EQ(_safeRel(QString::fromUtf8(c.text)), c.safe) << c.text;

  EXPECT_EQ(Transfer::nameOf("/far/dir/report.pdf"), "report.pdf");
  EXPECT_EQ(Transfer::nameOf("C:\\Users\\x\\"), "x");
  EXPECT_EQ(Transfer::nameOf("/"), "/");
}

TEST(FilesJob, MessagesCancelAndTheEnd) {
  Stub stub(Json{{"daemon", true}});
  // A job over a peer that never answers, driven by hand through its messages.
  stub.write(Json{{"daemon", true}, {"ops", {{"open:get", {{"$hold", true}}}}}});
  QObject owner;
  Transfer* job = Transfer::download(stub.dir(), "B", "/far/a.txt", "/tmp", &owner);
  int ended = 0;
  QObject::connect(job, &Transfer::ended, [&] { ++ended; });
  EXPECT_EQ(job->name(), "a.txt");
  EXPECT_EQ(job->total(), -1);
  // A cancel before the handle is known does not stop the copy; a success ends without error.
  job->cancel();
  job->_on(Json{{"bytes", 5}, {"total", 9}, {"files", 1}});
  job->_on(Json::array());
  EXPECT_EQ(job->bytes(), 5);
  EXPECT_EQ(job->total(), 9);
  EXPECT_FALSE(job->done());
  job->_on(Json{{"error", "对方拒绝了"}, {"auth", "password"}});
  EXPECT_TRUE(job->done());
  EXPECT_EQ(job->errorText(), "取消了");
  EXPECT_TRUE(job->finishedAt().isValid());
  job->_on(Json{{"bytes", 7}, {"done", true}});  // after the end: dropped
  EXPECT_EQ(job->bytes(), 5);
  EXPECT_EQ(ended, 1);
  job->_on(Json{{"error", "again"}});
  EXPECT_EQ(job->errorText(), "取消了");
}

TEST_F(FilesWorker, SingleFileIntoAFolderAndAFolderTree) {
  serve({{"open:get", Stream()
                          .rec({{"t", "file"},
                                {"rel", ""},
                                {"size", 5},
                                {"mode", 420},
                                {"mtime", 1700000000},
                                {"name", "a.txt"}})
                          .raw("hello")
                          .rec({{"t", "end"}, {"files", 1}, {"bytes", 5}})
                          .reply()}});
  Transfer* job = download(out.path());
  ASSERT_FALSE(job->failed()) << job->errorText().toStdString();
  EXPECT_EQ(job->whereText(), out.filePath("a.txt"));
  EXPECT_EQ(job->total(), 5);
  EXPECT_EQ(job->bytes(), 5);
  EXPECT_EQ(readAll(out.filePath("a.txt")), "hello");
  EXPECT_EQ(QFileInfo(out.filePath("a.txt")).lastModified().toSecsSinceEpoch(), 1700000000);
  EXPECT_EQ(tree(out.path()), QStringList{"a.txt"});

  // A folder: no total, links skipped, a backslash in rel is a separator; names other systems
  // refuse are this one's to hold, as for the command line.
  serve({{"open:get",
          Stream()
              .rec({{"t", "dir"}, {"rel", ""}, {"mode", 493}, {"name", "top"}})
              .rec({{"t", "dir"}, {"rel", "CON"}, {"mode", 493}})
              .rec({{"t", "file"}, {"rel", "CON\\a?b"}, {"size", 2}, {"mode", 0}, {"mtime", 0}})
              .raw("hi")
              .rec({{"t", "link"}, {"rel", "x."}, {"target", "/etc"}})
              .rec({{"t", "file"}, {"rel", "x."}, {"size", 0}, {"mode", 0}, {"mtime", 5}})
              .rec({{"t", "end"}, {"files", 2}, {"bytes", 2}})
              .reply()}});
  job = download(out.path());
  ASSERT_FALSE(job->failed()) << job->errorText().toStdString();
  EXPECT_EQ(job->total(), -1);
  EXPECT_EQ(job->whereText(), out.filePath("top"));
  EXPECT_EQ(tree(out.path()), (QStringList{"a.txt", "top/", "top/CON/", "top/CON/a?b", "top/x."}));
  EXPECT_EQ(readAll(out.filePath("top/CON/a?b")), "hi");
}

TEST_F(FilesWorker, UnsafePathsAndBrokenStreams) {
  struct Case {
    Json first;
    Json second;
    const char* error;
  };
  const Json top = {{"t", "dir"}, {"rel", ""}, {"mode", 0}, {"name", "top"}};
  const Case cases[] = {
      {top, {{"t", "dir"}, {"rel", "../x"}, {"mode", 0}}, "不安全的路径：../x"},
      {top,
       {{"t", "file"}, {"rel", "a//b"}, {"size", 1}, {"mode", 0}, {"mtime", 0}},
       "不安全的路径：a//b"},
      {top, {{"t", "dir"}, {"rel", "C:\\x"}, {"mode", 0}}, "不安全的路径：C:\\x"},
      {top, {{"t", "dir"}, {"rel", "\\x"}, {"mode", 0}}, "不安全的路径：\\x"},
      {{{"t", "dir"}, {"rel", ""}, {"mode", 0}, {"name", "a/b"}}, nullptr, "不安全的名字：a/b"},
      {{{"t", "dir"}, {"rel", ""}, {"mode", 0}, {"name", ".."}}, nullptr, "不安全的名字：.."},
      {top, {{"t", "error"}, {"why", "对方读不了"}}, "对方读不了"},
      {top, nullptr, "没收到结束就断了"},
  };
  for (const Case& c : cases) {
    Stream s;
    s.rec(c.first);
    if (!c.second.is_null()) s.rec(c.second);
    serve({{"open:get", s.reply()}});
    QTemporaryDir dest;
    Transfer* job = download(dest.path() + "/in");
    EXPECT_EQ(job->errorText(), QString::fromUtf8(c.error));
    EXPECT_FALSE(QFileInfo::exists(dest.filePath("x")));
  }

  // A file cut short: a plain one leaves no temporary file, a resumable one its part file.
  for (const bool resume : {false, true}) {
    QTemporaryDir dest;
    Json rec = {{"t", "file"}, {"rel", ""},           {"size", 10},
                {"mode", 0},   {"mtime", 1700000000}, {"name", "b.bin"}};
    if (resume) rec["resume"] = true;
    serve({{"open:get", Stream().rec(rec).raw("12345").reply()}});
    Transfer* job = download(dest.path());
    QString want = "b.bin 只收到 5 / 10 字节就断了";
    if (resume) want += "，再下载一次从这里接着收";
    EXPECT_EQ(job->errorText(), want);
    const std::string part = vq::msg::temp_path("b.bin", 10, 1700000000, true).filename().native();
    EXPECT_EQ(part, ".b.bin.tolva-part-10-1700000000");
    EXPECT_EQ(tree(dest.path()),
              resume ? QStringList{QString::fromStdString(part)} : QStringList{});
    if (resume) {
      EXPECT_EQ(readAll(dest.filePath(QString::fromStdString(part))), "12345");
    }
  }

  // The service refused, and a daemon that closed without answering.
  serve({{"open:get", {{"ok", false}, {"why", "要密码"}, {"auth", "password"}}}});
  EXPECT_EQ(download(out.path())->errorText(), "要密码");
  serve({{"open:get", {{"$none", true}}}});
  EXPECT_EQ(download(out.path())->errorText(), "后台没回就关了");
}

TEST_F(FilesWorker, ResumeFromThePartFile) {
  const QString part = out.filePath(".c.bin.tolva-part-6-7");
  const Json rec = {{"t", "file"}, {"rel", ""},       {"size", 6},     {"mode", 0},
                    {"mtime", 7},  {"name", "c.bin"}, {"resume", true}};
  struct Case {
    QByteArray held;
    std::string sent;
    int offset;
  };
  const Case cases[] = {
      {"0123456789", "abcdef", 0},  // longer than the file: from the start
      {"abc", "def", 3},
      {"abcdef", "", 6},  // whole: nothing to read, only the rename
  };
  for (const Case& c : cases) {
    writeFile(part, c.held);
    stub.write(Json::object());  // a fresh log
    serve(
        {{"open:get",
          Stream().rec(rec).raw(c.sent).rec({{"t", "end"}, {"files", 1}, {"bytes", 6}}).reply()}});
    Transfer* job = download(out.path());
    ASSERT_FALSE(job->failed()) << job->errorText().toStdString();
    EXPECT_EQ(readAll(out.filePath("c.bin")), "abcdef");
    EXPECT_FALSE(QFileInfo::exists(part));
    EXPECT_EQ(job->bytes(), 6);
    const std::vector<Json> w = written();
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(w.back(), (Json{{"t", "offset"}, {"offset", c.offset}}));
  }
}

TEST_F(FilesWorker, UploadsAndThePeersAnswer) {
  writeFile(out.filePath("src/a.txt"), "AAA");
  writeFile(out.filePath("src/sub/b.txt"), "BB");
  ASSERT_EQ(::symlink("a.txt", out.filePath("src/ln").toUtf8().constData()), 0);
  serve({{"open:put",
          {{"$frames",
            Json::array({Json{{"ok", true}}, Json{{"t", "end"}, {"files", 2}, {"bytes", 5}}})}}}});
  Transfer* job =
      finish(Transfer::uploadPath(stub.dir(), "B", out.filePath("src"), "/far", &owner));
  ASSERT_FALSE(job->failed()) << job->errorText().toStdString();
  EXPECT_EQ(job->name(), "src");
  EXPECT_EQ(job->total(), 5);
  EXPECT_EQ(job->bytes(), 5);
  EXPECT_EQ(job->whereText(), "/far");
  std::vector<Json> w = written();
  std::vector<std::string> seen;
  for (const Json& r : w) seen.push_back(r.value("t", "") + ":" + r.value("rel", ""));
  EXPECT_EQ(seen, (std::vector<std::string>{"dir:", "file:a.txt", "link:ln", "dir:sub",
                                            "file:sub/b.txt", "end:"}));
  ASSERT_FALSE(w.empty());
  EXPECT_EQ(w.front().value("name", ""), "src");
  EXPECT_EQ(w.back(), (Json{{"t", "end"}, {"files", 2}, {"bytes", 5}}));

  // The peer's error after the end, no answer at all, and a missing source.
  serve({{"open:put",
          {{"$frames",
            Json::array({Json{{"ok", true}}, Json{{"t", "error"}, {"why", "盘满了"}}})}}}});
  job = finish(Transfer::uploadPath(stub.dir(), "B", out.filePath("src/a.txt"), "/far", &owner));
  EXPECT_EQ(job->errorText(), "对方没收完：盘满了");
  serve({{"open:put", {{"ok", true}}}});
  job = finish(Transfer::uploadPath(stub.dir(), "B", out.filePath("src/a.txt"), "/far", &owner));
  EXPECT_EQ(job->errorText(), "对方没回结果就断了");
  job = finish(Transfer::uploadPath(stub.dir(), "B", out.filePath("gone"), "/far", &owner));
  EXPECT_EQ(job->errorText(), out.filePath("gone") + " 不存在");
}

TEST_F(FilesWorker, StopEndsABlockedCopy) {
  serve({{"open:get", Stream().reply(true)}});
  Transfer* job = Transfer::download(stub.dir(), "B", "/far/x", out.path(), &owner);
  ASSERT_TRUE(waitUntil([&] { return job->handle().has_value(); }));
  EXPECT_FALSE(job->done());
  job->cancel();
  ASSERT_TRUE(waitUntil([&] { return job->done(); }));
  EXPECT_EQ(job->errorText(), "取消了");
  EXPECT_TRUE(job->cancelled());
}

// A folder that cannot be listed ends the upload with the listing's failure, not the program.
TEST_F(FilesWorker, UnlistableFolderAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become nobody";
  QTemporaryDir base("/tmp/tolva-files-XXXXXX");
  ASSERT_EQ(::chmod(base.path().toUtf8().constData(), 0755), 0);
  writeFile(base.filePath("src/ok.txt"), "x");
  ASSERT_TRUE(QDir().mkpath(base.filePath("src/shut")));
  ::chmod(base.filePath("src").toUtf8().constData(), 0755);
  ::chmod(base.filePath("src/ok.txt").toUtf8().constData(), 0644);
  ASSERT_EQ(::chmod(base.filePath("src/shut").toUtf8().constData(), 0), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
    std::string got;
    Transfer::_runBody(
        &_uploadMain, [&](Json m) { got += m.dump() + "\n"; },
        TransferArgs{stub.dir(), "B", "/far", base.filePath("src")});
    got += "went on\n";
    (void)!::write(fds[1], got.data(), got.size());
    _exit(0);
  }
  ::close(fds[1]);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const Json want{{"error", (base.filePath("src/shut") + "：Permission denied").toStdString()}};
  EXPECT_EQ(all, want.dump() + "\nwent on\n");
}

}  // namespace
}  // namespace tolva::ui
