// The desktop session's clipboard files with stand-in file jobs and a scripted viewer: the paste's
// confirmation, reuse and timeout, fetched files pasted back, the manual get, overlapping
// fetches, the progress line, the clip folder's refusals and the toolbar's file entries.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/files.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_toolbar.hpp"
#include "app/session/desktop_tab.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;
using test::waitUntil;

const Json kConfig = {{"t", "config"},   {"ok", true},      {"display", "d1"},
                      {"codec", "h264"}, {"os", "windows"}, {"caps", Json::array({"clip_watch"})}};
const Json kSetOk = {{"t", "clip_files"}, {"set", 1}, {"ok", true}};

Json files(const Json& paths, qint64 bytes, int n) {
  return {{"ok", true}, {"paths", paths}, {"bytes", bytes}, {"files", n}};
}

// One stand-in job: what it was asked, and the job the session follows.
struct Job {
  bool up;
  QString from;
  QString to;
  // Turns null when the Transfer is deleted. The session is its parent, so a job can go while this
  // list still names it.
  QPointer<Transfer> job;
};

class ClipFiles : public testing::Test {
 protected:
  void SetUp() override {
    Dialogs::I().setHasScreen(true);
    // guard is the context of the connection to the global Dialogs object, so the connection ends
    // with the fixture.
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &guard,
                     [this](const QString& text, bool error) {
                       toasts.push_back({text, error});
                     });
    ASSERT_TRUE(temp.isValid());
    oldTmp = qgetenv("TMPDIR");
    // The clip folder is made under the temporary directory, so pointing TMPDIR at a folder of its
    // own keeps the test away from the user's real one and lets mine() predict the path.
    qputenv("TMPDIR", temp.path().toUtf8());
  }
  void TearDown() override {
    if (viewer) viewer->close();
    qputenv("TMPDIR", oldTmp);
    AppContext::I().folderPicker().replaceFiles = nullptr;
  }
  // A session attached to a viewer whose host passes up these records and answers these
  // replies; the local clipboard answers local_clip with the list, one per request.
  std::unique_ptr<DeskSession> session(const Json& records, const Json& replies,
                                       const Json& localClip = Json::array()) {
    // May be called more than once in a test. t is booted the first time only, and later scripts
    // start from its last settings, so that what the test has stored is not undone by the rewrite.
    Json ops = {{"status", statusReply()}, {"settings", {{"$settings", true}}}};
    if (!localClip.empty()) ops["local_clip"] = localClip;
    stub.write({{"daemon", true},
                {"settings", booted ? t.lastSettings() : Json{{"ui", {{"lang", "en"}}}}},
                {"viewer", {{"records", records}, {"replies", replies}}},
                {"ops", ops}});
    if (!booted) {
      t.timing.refreshPeriod = std::chrono::hours(1);
      run(t.boot(true, stub.dir()));
      booted = true;
    }
    auto s = std::make_unique<DeskSession>("111", false, t);
    // Both hooks make the session the parent of the jobs they create. The raw pointer is good for
    // as long as the hooks are, since the session itself holds them.
    s->upload = [this, p = s.get()](const QString& local, const QString& dir) {
      return made(true, local, dir, p);
    };
    s->download = [this, p = s.get()](const QString& remote, const QString& dir) {
      return made(false, remote, dir, p);
    };
    // The count lives in the mutable lambda and rises on each call: the first time ends in .001,
    // the next in .002. Clip folders are named by time down to the millisecond, so two fetches get
    // different folders.
    int ms = 0;
    s->localNow = [ms]() mutable {
      return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7)).addMSecs(++ms);
    };
    viewer = RemoteViewer::open(stub.dir(), "111");
    s->attach(viewer.get());
    // The config is handed over directly instead of through tick(), which leaves the scripted
    // records for the test's own tick().
    s->_on(kConfig);
    return s;
  }
  Transfer* made(bool up, const QString& from, const QString& to, QObject* parent) {
    Transfer* job = Transfer::idle(Transfer::nameOf(from), up, parent);
    jobs.push_back({up, from, to, job});
    if (finishAtOnce) {
      // The job finishes from the event loop and not inside this call, because the session must
      // get the pointer back before it can follow the job. With the job as context, the timer
      // lapses if the job is deleted.
      QTimer::singleShot(0, job, [job] {
        job->_on({{"bytes", 10}});
        job->_on({{"done", true}});
      });
    }
    return job;
  }
  // The records the session sent to the host of kind t.
  std::vector<Json> sent(const char* kind) const {
    std::vector<Json> out;
    // The log keeps the records as text, so each line is parsed again before its kind is compared.
    for (const Json& l : stub.log("viewer_input")) {
      Json r = Json::parse(l["text"].get<std::string>());
      if (r["t"] == kind) out.push_back(r);
    }
    return out;
  }
  std::vector<Json> localClips() const { return stub.requests("local_clip"); }
  // Searches the toasts of the whole test so far and needs both the exact text and the error flag
  // to match.
  bool toasted(const QString& text, bool error) const {
    return std::find(toasts.begin(), toasts.end(), std::pair(text, error)) != toasts.end();
  }
  // The clip folder's name ends in the effective user id, so users who share one temporary
  // directory get separate folders.
  QString mine() const { return temp.path() + "/tolva-clip-" + QString::number(::geteuid()); }

  Stub stub;
  Tolva t{nullptr};
  bool booted = false;
  std::unique_ptr<RemoteViewer> viewer;
  QObject guard;
  std::vector<std::pair<QString, bool>> toasts;
  std::vector<Job> jobs;
  bool finishAtOnce = false;
  QTemporaryDir temp;
  QByteArray oldTmp;
};

TEST_F(ClipFiles, LargePasteAsksAndNoSendsNothing) {
  const Json big = files({"/home/u/film.mkv"}, 600'000'000, 1);
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    jobs.clear();
    finishAtOnce = true;
    auto s = session(Json::array(), {{"clip_files", kSetOk}}, {big});
    std::vector<QString> asked;
    // Stands in for the question to the user: it keeps the text and answers with this round's
    // value.
    s->confirmBig = [&](QString text) -> QCoro::Task<bool> {
      asked.push_back(text);
      co_return yes;
    };
    // The result says whether the paste keys may go on to the host, so a "no" must give false as
    // well as send nothing.
    EXPECT_EQ(run(s->_pasteLocalFiles()), yes);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0],
              "Send my 1 copied file(s) (" + fmtBytes(600'000'000) + ") and paste them there?");
    EXPECT_EQ(jobs.size(), yes ? 1u : 0u);
    EXPECT_EQ(sent("clip_files").size(), yes ? 1u : 0u);
    // Both marks have to be released on the "no" path too; a sending flag left set would refuse
    // later pastes.
    EXPECT_EQ(s->busy, 0);
    EXPECT_FALSE(s->sending);
    // In the "yes" round these files have just been uploaded, yet the result is still false: the
    // question about size comes before the reuse of the last upload.
    s->confirmBig = nullptr;
    EXPECT_FALSE(run(s->_pasteLocalFiles())) << "without a way to ask, a large send is dropped";
    viewer->close();
  }
}

TEST_F(ClipFiles, SamePasteTwiceUploadsOnceAndShowsItsProgress) {
  const Json copied = files({"/home/u/a.txt", "/home/u/b.txt"}, 200, 2);
  auto s = session(Json::array(), {{"clip_files", kSetOk}}, {copied});
  bool done = false;
  bool first = false;
  // Started without waiting, so that the test can act while the upload runs. The coroutine uses
  // the references captured here, so the lambda and the locals must last until done is true.
  auto paste = [&](bool& out) -> QCoro::Task<void> {
    out = co_await s->_pasteLocalFiles();
    done = true;
  };
  paste(first);
  ASSERT_TRUE(waitUntil([&] { return jobs.size() == 1; }));
  EXPECT_TRUE(s->sending);
  EXPECT_EQ(s->busy, 1);
  EXPECT_TRUE(toasted("Sending my 2 copied file(s) (200 B), pasting when done", false));
  // Progress is measured against the 200 bytes of the whole paste, not the item's own 120: 50 /
  // 200 = 25%.
  jobs[0].job->_on({{"total", 120}, {"bytes", 50}});
  EXPECT_EQ(s->progress, "↑ Files 25%");
  // The second paste is turned down and not queued; its keys are dropped as well.
  EXPECT_FALSE(run(s->_pasteLocalFiles())) << "a paste while one sends is refused";
  EXPECT_TRUE(toasted("Still sending the previous files", false));
  // The items go one after another, so the second job appears only when the first has finished.
  jobs[0].job->_on({{"bytes", 120}, {"done", true}});
  ASSERT_TRUE(waitUntil([&] { return jobs.size() == 2; }));
  // The finished 120 bytes plus 40 of the running item make 160 of 200, so 80%.
  jobs[1].job->_on({{"bytes", 40}});
  EXPECT_EQ(s->progress, "↑ Files 80%") << "the finished item's bytes and the running one's";
  jobs[1].job->_on({{"bytes", 80}, {"done", true}});
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_TRUE(first);
  EXPECT_EQ(jobs[0].from, "/home/u/a.txt");
  EXPECT_EQ(jobs[1].to, "~/Downloads");
  EXPECT_EQ(s->progress, "");
  EXPECT_FALSE(s->sending);
  EXPECT_EQ(s->busy, 0);

  // The upload is skipped, but the host's clipboard is set again, since something else may have
  // been copied there meanwhile. That is why two equal records are expected.
  EXPECT_TRUE(run(s->_pasteLocalFiles()));
  EXPECT_EQ(jobs.size(), 2u) << "the same files again are not uploaded again";
  const Json set = {{"t", "clip_files"}, {"set", {"~/Downloads/a.txt", "~/Downloads/b.txt"}}};
  EXPECT_EQ(sent("clip_files"), (std::vector<Json>{set, set}));

  // The session may now be facing another connection, so both files have to be uploaded again: 2 +
  // 2 = 4 jobs.
  s->attach(viewer.get());
  s->_on(kConfig);
  finishAtOnce = true;
  EXPECT_TRUE(run(s->_pasteLocalFiles()));
  EXPECT_EQ(jobs.size(), 4u) << "a new attach forgets the last upload";
}

TEST_F(ClipFiles, FailedUploadsAndUnansweredSetsDropThePaste) {
  const Json copied = files({"/home/u/a.txt"}, 10, 1);
  // The null reply leaves the clipboard request without an answer, which is what the timeout part
  // needs.
  auto s = session(Json::array(), {{"clip_files", nullptr}}, {copied});
  // Shortens the wait for the host's answer so that the unanswered case ends quickly.
  s->clipTimeout = std::chrono::milliseconds(200);
  bool done = false;
  bool go = true;
  auto paste = [&]() -> QCoro::Task<void> {
    go = co_await s->_pasteLocalFiles();
    done = true;
  };
  paste();
  ASSERT_TRUE(waitUntil([&] { return jobs.size() == 1; }));
  // A failed upload ends the paste before the host's clipboard is touched. lastSent stays empty,
  // so the next paste uploads the file again instead of relying on a copy that did not arrive.
  jobs[0].job->_on({{"error", "对方磁盘满了"}});
  ASSERT_TRUE(waitUntil([&] { return done; }));
  EXPECT_FALSE(go);
  EXPECT_TRUE(toasted("a.txt：对方磁盘满了", true));
  EXPECT_TRUE(sent("clip_files").empty());
  EXPECT_FALSE(s->lastSent);
  EXPECT_EQ(s->busy, 0);
  EXPECT_FALSE(s->sending);

  // This time the upload succeeds and the record goes out, so the one thing lacking is the host's
  // answer. After the timeout the wait has to be cleared and busy must be back at 0.
  finishAtOnce = true;
  EXPECT_FALSE(run(s->_pasteLocalFiles())) << "no answer to the set";
  EXPECT_TRUE(toasted("They did not confirm the clipboard", true));
  EXPECT_EQ(sent("clip_files").size(), 1u);
  EXPECT_FALSE(s->clipWait);
  EXPECT_EQ(s->busy, 0);

  viewer->close();
  auto refused = session(
      Json::array(),
      {{"clip_files", {{"t", "clip_files"}, {"ok", false}, {"why", "只看的会话不能做这个"}}}},
      {copied});
  // A refusal from the host is an answer, so its own reason is shown and not the text about the
  // missing confirmation.
  EXPECT_FALSE(run(refused->_pasteLocalFiles()));
  EXPECT_TRUE(toasted("Files：只看的会话不能做这个", true));
}

TEST_F(ClipFiles, FetchedFilesPastedBackPassAsAnOrdinaryPaste) {
  // As the host sends it: the list is "path".
  const Json copied = {
      {"t", "clip_copied"}, {"path", {"/host/a.txt"}}, {"bytes", 10}, {"files", 1}};
  // Follows from the first value of localNow, 05:06:07.001: date, time and the bare millisecond
  // make 20260304-050607-1.
  const QString where = mine() + "/111/20260304-050607-1/a.txt";
  // Two answers for the local clipboard, in order: the first accepts the fetched file, the second
  // is what the later paste reads back, namely that same file.
  auto s =
      session(Json::array({copied}), Json::object(), {{{"ok", true}}, files({js(where)}, 10, 1)});
  // A folder left by an earlier fetch, with something inside it, to show that clearing removes
  // whole trees.
  QDir().mkpath(mine() + "/111/older/inside");
  s->tick();
  ASSERT_TRUE(waitUntil([&] { return jobs.size() == 1; }));
  EXPECT_EQ(jobs[0].from, "/host/a.txt");
  EXPECT_EQ(jobs[0].to, mine() + "/111/20260304-050607-1");
  struct stat st {};
  // lstat looks at the entry itself and does not follow a link. Mode 0700 keeps the copied files
  // from other users of the machine.
  ASSERT_EQ(::lstat(QFile::encodeName(jobs[0].to).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  jobs[0].job->_on({{"bytes", 5}});
  EXPECT_EQ(s->progress, "↓ Files 50%");
  // The job reports in "where" the path at which the file ended up; that path goes on the
  // clipboard and into lastPulled.
  jobs[0].job->_on({{"bytes", 10}, {"done", true}, {"where", js(where)}});
  ASSERT_TRUE(waitUntil([&] { return s->lastPulled == QStringList{where}; }));
  EXPECT_EQ(localClips().back(),
            (Json{{"op", "local_clip"}, {"act", "set_files"}, {"paths", {js(where)}}}));
  EXPECT_TRUE(toasted("Their 1 copied file(s) are on my clipboard now", false));
  EXPECT_FALSE(QFileInfo::exists(mine() + "/111/older")) << "older fetches are cleared";
  EXPECT_TRUE(QFileInfo::exists(jobs[0].to));
  EXPECT_EQ(s->busy, 0);

  // The files match lastPulled, so they came from the host in the first place. The keys pass
  // through and the host pastes from its own clipboard, with nothing uploaded or set.
  EXPECT_TRUE(run(s->_pasteLocalFiles()));
  EXPECT_EQ(jobs.size(), 1u) << "the host's own files are not sent back";
  EXPECT_TRUE(sent("clip_files").empty());
}

// The host's own total is not trusted for the question: a fetch it called small stops once what
// arrives passes the limit and asks with what arrived; a yes fetches that file again (its part
// file continues it), a no fetches nothing more and leaves the clipboard alone.
TEST_F(ClipFiles, FetchThatOutgrowsItsTotalStopsToAsk) {
  // Announces 10 bytes for two files, far less than what will arrive, so no question is asked at
  // the start.
  const Json copied = {
      {"t", "clip_copied"}, {"paths", {"/host/a.bin", "/host/b.txt"}}, {"bytes", 10}, {"files", 2}};
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    jobs.clear();
    auto s = session(Json::array({copied}), Json::object(), {{{"ok", true}}});
    std::vector<QString> asked;
    s->confirmBig = [&](QString text) -> QCoro::Task<bool> {
      asked.push_back(text);
      co_return yes;
    };
    s->tick();
    ASSERT_TRUE(waitUntil([&] { return jobs.size() == 1; }));
    jobs[0].job->_on({{"bytes", 400'000'000}});
    EXPECT_FALSE(jobs[0].job->cancelled()) << "below the limit";
    // Passing the limit cancels the job, but the question waits until the job has reported its
    // end, so that no copy is still running while the user decides.
    jobs[0].job->_on({{"bytes", 600'000'000}});
    EXPECT_TRUE(jobs[0].job->cancelled()) << "stopped at the limit";
    EXPECT_TRUE(asked.empty()) << "asked once the copy has stopped";
    // The end of the cancelled job arrives as an error. Since the session stopped it on purpose,
    // it leads to the question and not to a failure toast.
    jobs[0].job->_on({{"error", "断了"}});
    ASSERT_TRUE(waitUntil([&] { return asked.size() == 1; }));
    EXPECT_EQ(asked[0],
              "They copied 2 file(s) (" + fmtBytes(600'000'000) + "). Fetch them to my clipboard?");
    if (!yes) {
      ASSERT_TRUE(waitUntil([&] { return s->busy == 0; }));
      EXPECT_EQ(jobs.size(), 1u);
      EXPECT_TRUE(localClips().empty());
      EXPECT_FALSE(toasted("a.bin：取消了", true));
      viewer->close();
      continue;
    }
    ASSERT_TRUE(waitUntil([&] { return jobs.size() == 2; }));
    EXPECT_EQ(jobs[1].from, "/host/a.bin") << "the same file again";
    EXPECT_EQ(jobs[1].to, jobs[0].to);
    // One "yes" covers the rest of this fetch, so the repeated job may pass the limit without
    // being stopped or asked about again.
    jobs[1].job->_on({{"bytes", 700'000'000}});
    EXPECT_FALSE(jobs[1].job->cancelled()) << "asked once";
    jobs[1].job->_on({{"done", true}, {"where", "/tmp/x/a.bin"}});
    ASSERT_TRUE(waitUntil([&] { return jobs.size() == 3; }));
    jobs[2].job->_on({{"bytes", 5}, {"done", true}, {"where", "/tmp/x/b.txt"}});
    ASSERT_TRUE(waitUntil([&] { return !localClips().empty(); }));
    // The clipboard is set once, after the last file, with the paths in the order the host
    // announced.
    EXPECT_EQ(localClips().back()["paths"], (Json{"/tmp/x/a.bin", "/tmp/x/b.txt"}));
    EXPECT_EQ(asked.size(), 1u);
    viewer->close();
  }
}

TEST_F(ClipFiles, OfTwoQuickCopiesOnlyTheNewerSetsTheClipboard) {
  const Json one = {{"t", "clip_copied"}, {"paths", {"/host/1.txt"}}, {"files", 1}};
  const Json two = {{"t", "clip_copied"}, {"paths", {"/host/2.txt"}}, {"files", 1}};
  auto s = session(Json::array({one, two}), Json::object(), {{{"ok", true}}});
  // One tick takes in both records, so two fetches run side by side. pullGen rises with each, and
  // a fetch may set the clipboard only if its number is still the latest when it finishes.
  s->tick();
  ASSERT_TRUE(waitUntil([&] { return jobs.size() == 2; }));
  EXPECT_EQ(s->pullGen, 2);
  EXPECT_EQ(s->busy, 2);
  jobs[1].job->_on({{"bytes", 7}});
  // The records gave no bytes, so there is nothing to divide by and the percentage is left out.
  EXPECT_EQ(s->progress, "↓ Files ") << "no total, no percentage";
  jobs[0].job->_on({{"done", true}, {"where", "/tmp/x/1.txt"}});
  ASSERT_TRUE(waitUntil([&] { return s->busy == 1; }));
  EXPECT_TRUE(localClips().empty()) << "the older fetch leaves the clipboard alone";
  // No "where" this time: the path is then put together from the target folder and the file's
  // name, giving the folder of the second fetch plus /2.txt.
  jobs[1].job->_on({{"done", true}});
  ASSERT_TRUE(waitUntil([&] { return s->busy == 0; }));
  const QString second = jobs[1].to + "/2.txt";
  EXPECT_EQ(
      localClips(),
      (std::vector<Json>{{{"op", "local_clip"}, {"act", "set_files"}, {"paths", {js(second)}}}}));
  EXPECT_EQ(s->lastPulled, QStringList{second});
  // The clearing after the newer fetch removes the older one's folder, whose files did not reach
  // the clipboard.
  EXPECT_FALSE(QFileInfo::exists(jobs[0].to)) << "the older fetch's folder is cleared";

  s->autoGet = false;
  s->_on(one);
  EXPECT_EQ(jobs.size(), 2u) << "without the automatic fetch nothing is fetched";
}

TEST_F(ClipFiles, ManualGetOfNothingAndOfFiles) {
  const Json none = {{"t", "clip_files"}, {"ok", true}, {"paths", Json::array()}};
  const Json two = {{"t", "clip_files"}, {"ok", true}, {"paths", {"/host/a", "/host/b"}}};
  // The two answers are used in order: the first get finds nothing copied, the second finds two
  // files.
  auto s = session(Json::array(), {{"clip_files", {none, two}}});
  // wantFiles is not set yet, so this answer belongs to no request; the host must not be able to
  // start a fetch in this way.
  s->_on({{"t", "clip_files"}, {"ok", true}, {"paths", {"/host/x"}}});
  EXPECT_TRUE(jobs.empty()) << "an answer nobody asked for fetches nothing";
  s->getCopiedFiles();
  s->tick();
  EXPECT_TRUE(
      toasted("No copied files on their clipboard (copy them in their file manager first)", false));
  // The flag is reset even when the answer is empty; otherwise a later stray answer would be taken
  // as asked for.
  EXPECT_FALSE(s->wantFiles);
  s->getCopiedFiles();
  s->tick();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(toasted("Getting 2 file(s)…", false));
  // A get by hand saves to the downloads folder and leaves the clipboard alone, unlike the
  // automatic fetch, which uses the clip folder.
  EXPECT_EQ(jobs[0].to, Host::downloadsDir());
  jobs[0].job->_on({{"error", "没了"}});
  ASSERT_TRUE(waitUntil([&] { return jobs.size() == 2; })) << "the next one is still tried";
  jobs[1].job->_on({{"done", true}});
  ASSERT_TRUE(waitUntil([&] { return s->busy == 0; }));
  EXPECT_TRUE(toasted("a：没了", true));
  // The count is of files that arrived: of two, the first failed with its own toast, so 1 is
  // reported.
  EXPECT_TRUE(toasted("Got 1, saved to " + Host::downloadsDir(), false));
  // Without a "set" field the record is a question about the host's clipboard, not a change to it.
  EXPECT_EQ(sent("clip_files"), (std::vector<Json>{{{"t", "clip_files"}}, {{"t", "clip_files"}}}));
}

TEST_F(ClipFiles, PercentOfTheAnnouncedTotal) {
  // The value is rounded, so 2 of 3 is 67%, and held between 0 and 100, so 150 of 100 is 100% and
  // -5 is 0%. A total of 0 or less gives an empty text, which also avoids a division by zero.
  const std::tuple<qint64, qint64, const char*> cases[] = {
      {50, 100, "50%"}, {1, 3, "33%"}, {2, 3, "67%"}, {150, 100, "100%"},
      {-5, 100, "0%"},  {5, 0, ""},    {5, -1, ""},   {0, 0, ""}};
  for (const auto& [done, total, want] : cases) {
    EXPECT_EQ(DeskSession::_pct(done, total), want) << done << "/" << total;
  }
  EXPECT_TRUE(DeskSession::_same({"b", "a"}, {"a", "b"}));
  // Order is ignored but repeats count: a set comparison would take {"a"} and {"a", "a"} as equal.
  EXPECT_FALSE(DeskSession::_same({"a", "a"}, {"a", "b"}));
  EXPECT_FALSE(DeskSession::_same({"a"}, {"a", "a"}));
}

TEST_F(ClipFiles, ClipFolderIsTheUsersAndThePeerStaysInside) {
  // The peer's name becomes one folder name. Encoding the slash and a leading dot keeps ".." from
  // climbing out. A literal percent sign turns into %25, so a lone "%" for the empty name cannot
  // collide with an encoded one.
  const std::pair<const char*, const char*> names[] = {{"", "%"},
                                                       {".", "%2E"},
                                                       {"..", "%2E."},
                                                       {".hidden", "%2Ehidden"},
                                                       {"a/b", "a%2Fb"},
                                                       {"123456789", "123456789"},
                                                       {"127.0.0.1:40455", "127.0.0.1:40455"},
                                                       {"甲", "%E7%94%B2"},
                                                       {"50%", "50%25"}};
  for (const auto& [peer, want] : names) EXPECT_EQ(DeskSession::_peerName(peer), want) << peer;

  const QDateTime now(QDate(2026, 1, 2), QTime(3, 4, 5, 6));
  const QString dir = DeskSession::_clipDir(temp.path(), "..", now);
  // The millisecond is written without padding, so 6 gives "-6". The ".." stays a plain folder
  // below the user's own.
  EXPECT_EQ(dir, mine() + "/%2E./20260102-030405-6");
  EXPECT_TRUE(QFileInfo(dir).isDir());

  // A link planted where the user's folder goes is refused, and nothing lands behind it.
  QTemporaryDir planted;
  QTemporaryDir elsewhere;
  // Another user could put a link at this predictable name in a shared temporary directory, so the
  // folder must be checked before use and the call must throw.
  const QString link = planted.path() + "/tolva-clip-" + QString::number(::geteuid());
  ASSERT_TRUE(QFile::link(elsewhere.path(), link));
  try {
    DeskSession::_clipDir(planted.path(), "111", now);
    ADD_FAILURE() << "a link was taken";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(QString::fromUtf8(e.what()), link + " 是个链接，不往里放文件");
  }
  EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());

  // The session shows the refusal and fetches nothing.
  qputenv("TMPDIR", planted.path().toUtf8());
  // The same refusal reached through a fetch: the exception has to become a toast, start no job
  // and bring busy back to 0.
  auto s = session(Json::array({{{"t", "clip_copied"}, {"paths", {"/host/a"}}}}), Json::object());
  s->tick();
  EXPECT_TRUE(toasted("Files：" + link + " 是个链接，不往里放文件", true));
  EXPECT_TRUE(jobs.empty());
  EXPECT_EQ(s->busy, 0);

  // Giving a folder to another owner takes root, so this part runs for root alone. The name ends
  // in 0 because that is root's user id.
  if (::geteuid() == 0) {
    QTemporaryDir other;
    const QString theirs = other.path() + "/tolva-clip-0";
    ASSERT_TRUE(QDir().mkdir(theirs));
    ASSERT_EQ(::chown(QFile::encodeName(theirs).constData(), 65534, 65534), 0);
    EXPECT_THROW(DeskSession::_clipDir(other.path(), "111", now), std::runtime_error)
        << "another user's folder";
  }
}

TEST_F(ClipFiles, ToolbarEntriesReachTheSession) {
  finishAtOnce = true;
  auto s = session(Json::array(), Json::object());
  DeskToolbarModel bar;
  bar.setSession(s.get());
  // There is no tab here to set this, so the test does it before using the entries.
  bar.controlling = true;
  bar.choose("more", "get_files");
  EXPECT_TRUE(s->wantFiles);
  EXPECT_EQ(sent("clip_files"), (std::vector<Json>{{{"t", "clip_files"}}}));

  // Turning the automatic fetch off also tells the host to stop watching its clipboard, besides
  // changing the local flag.
  bar.choose("more", "auto_get");
  EXPECT_FALSE(s->autoGet);
  EXPECT_EQ(sent("clip_watch").back(), (Json{{"t", "clip_watch"}, {"on", false}}));
  bar.choose("more", "auto_send");
  EXPECT_FALSE(s->autoSend);
  // The choices are stored as "off" flags under the peer, so absent settings mean that both are
  // on. The write runs in the background and is polled for.
  ASSERT_TRUE(waitUntil([&] {
    const Json d = member(member(member(t.lastSettings(), "ui"), "desk"), "111");
    return isTrue(d, "auto_get_off") && isTrue(d, "auto_send_off");
  }));
  // The flag is checked before the clipboard is read, so no local_clip request is made at all.
  EXPECT_TRUE(run(s->_pasteLocalFiles())) << "with the automatic paste off the chord just goes";
  EXPECT_TRUE(localClips().empty());

  AppContext::I().folderPicker().replaceFiles = [] {
    return std::optional(QStringList{"/home/u/n.txt"});
  };
  bar.choose("more", "send_files");
  // Two records by now: the bare question from get_files above and the "set" that follows the
  // upload.
  ASSERT_TRUE(waitUntil([&] { return sent("clip_files").size() == 2; }));
  EXPECT_EQ(sent("clip_files").back(), (Json{{"t", "clip_files"}, {"set", {"~/Downloads/n.txt"}}}));
  EXPECT_TRUE(toasted("Sending 1 file(s)…", false));
  EXPECT_TRUE(toasted("Sent 1: in their Downloads, they can paste them", false));
  AppContext::I().folderPicker().replaceFiles = [] { return std::optional<QStringList>(); };
  bar.choose("more", "send_files");
  // Gives queued work a chance to run, so that an upload started by mistake would show up in the
  // count.
  QCoreApplication::processEvents();
  EXPECT_EQ(jobs.size(), 1u) << "nothing picked, nothing sent";
}

// The tab asks through its dialog, and a declined paste never reaches the host.
TEST_F(ClipFiles, TabDialogDecidesTheChord) {
  const Json big = files({"/home/u/film.mkv"}, 600'000'000, 1);
  // Called for what it does on the way, booting t and writing the script; the returned session is
  // dropped at once because the tab makes its own. The config is among the records since here the
  // tab's tick has to read it.
  session(Json::array({kConfig}), {{"clip_files", kSetOk}}, {big, big});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent c(&engine);
  c.setData("import Tolva\nDesktopTabState {}\n", QUrl());
  // beginCreate leaves the object unfinished, so that the app state and the peer can be set before
  // completeCreate ends the construction.
  QObject* o = c.beginCreate(engine.rootContext());
  ASSERT_TRUE(o) << c.errorString().toStdString();
  std::unique_ptr<DesktopTabState> tab(qobject_cast<DesktopTabState*>(o));
  tab->setTolva(&t);
  tab->setPeer("111");
  c.completeCreate();
  tab->start();
  tab->_tick();
  ASSERT_TRUE(tab->session()->hasConfig);
  // The hook belongs to the session, so it can be replaced only once the tab has one.
  tab->session()->upload = [this, p = tab->session()](const QString& local, const QString& dir) {
    return made(true, local, dir, p);
  };
  finishAtOnce = true;
  auto keys = [&](bool press, int key, int evdev, const char* text, Qt::KeyboardModifiers mods) {
    tab->input().key(QKeyEvent(press ? QEvent::KeyPress : QEvent::KeyRelease, key, mods,
                               static_cast<quint32>(evdev + 8), 0, 0, text));
  };
  auto vs = [&] {
    int n = 0;
    for (const Json& l : stub.log("viewer_input")) {
      // Counts presses and releases alike, so one full stroke of V that reaches the host adds 2.
      n += Json::parse(l["text"].get<std::string>()).value("code", "") == "KeyV";
    }
    return n;
  };
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    keys(true, Qt::Key_Control, 29, "", Qt::ControlModifier);
    keys(true, Qt::Key_V, 47, "\x16", Qt::ControlModifier);
    // The press of V is held back while the question is open; bigText() turning non-empty is the
    // sign that it has been put.
    ASSERT_TRUE(waitUntil([&] { return !tab->bigText().isEmpty(); }));
    EXPECT_EQ(tab->bigText(),
              "Send my 1 copied file(s) (" + fmtBytes(600'000'000) + ") and paste them there?");
    tab->answerBig(yes);
    EXPECT_TRUE(tab->bigText().isEmpty());
    // The answer sets a coroutine going again, so the paste is over only when pasting() is false.
    // Releasing V after that tests what becomes of the release: after a "no" it must be withheld
    // too, or the host would see a key go up that never went down.
    ASSERT_TRUE(waitUntil([&] { return !tab->input().pasting(); }));
    keys(false, Qt::Key_V, 47, "v", Qt::ControlModifier);
    keys(false, Qt::Key_Control, 29, "", Qt::NoModifier);
    EXPECT_EQ(vs(), yes ? 2 : 0) << "V goes down and up only after a yes";
    EXPECT_EQ(jobs.size(), yes ? 1u : 0u);
  }
  // Ends the tab's session while the viewer stub and t still exist.
  tab->stop();
}

}  // namespace
}  // namespace tolva::ui
