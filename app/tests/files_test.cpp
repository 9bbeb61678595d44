// The file copies over the stand-in library: the job's names, its handling of the copy's
// messages, the copy's arguments and cancel (the copies themselves are the library's, tested
// against real daemons in e2e/ui/ui_files_*), and the files tab over scripted replies.
#include "app/core/files.hpp"

#include <functional>
#include <memory>

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/devmap.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/files_recent.hpp"
#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/core/watchers.hpp"
#include "app/pages/files_tab.hpp"
#include "app/tests/test_support.hpp"
#include "tolva-ffi/tolva_ffi.h"

namespace tolva::ui {
namespace {

using test::Stub;
using test::waitUntil;

// The parent directories are made first, so a name such as "tree/in" yields both the folder and
// the file in it. ASSERT_TRUE leaves only this helper, so a file that cannot be opened marks the
// test failed while the caller goes on. The bytes reach the disk when f is destroyed at the end.
void writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

// A copy of the stand-in that tells the given events and ends.
Json copyEvents(const Json& events, bool hold = false) {
  // The events are played in the order given. With hold set, the copy stays open after the last of
  // them, which leaves its job running until it is cancelled or sent messages by hand. The key is
  // added only when asked for.
  Json r{{"events", events}};
  if (hold) r["$hold"] = true;
  return r;
}

// A stub daemon with the library's copies scripted.
class FilesWorker : public testing::Test {
 protected:
  // The script passed on is complete in itself and names only these operations, so a later call
  // must name again what it still needs.
  void serve(const Json& ops) { stub.write(Json{{"daemon", true}, {"ops", ops}}); }
  // Runs a job to its end.
  Transfer* finish(Transfer* job) {
    // EXPECT is used because ASSERT can only leave a function that returns void. On a timeout the
    // failure is recorded and the unfinished job is still returned, so callers check failed() or
    // the text next.
    EXPECT_TRUE(waitUntil([&] { return job->done(); }));
    return job;
  }

  Stub stub;
  QTemporaryDir out;
  // Members are destroyed in reverse order, so this object, which the jobs are handed as their
  // owner, goes first, while the directory and the stub daemon still exist.
  QObject owner;
};

// The name is the last component, with either separator understood and a trailing one dropped:
// "C:\Users\x\" gives "x". A bare root has no component left, so the root itself is the name
// instead of an empty text.
TEST(FilesRules, Names) {
  EXPECT_EQ(Transfer::nameOf("/far/dir/report.pdf"), "report.pdf");
  EXPECT_EQ(Transfer::nameOf("C:\\Users\\x\\"), "x");
  EXPECT_EQ(Transfer::nameOf("/"), "/");
}

TEST(FilesJob, MessagesCancelAndTheEnd) {
  Stub stub(Json{{"daemon", true}});
  // A job over a copy that never ends, driven by hand through its messages.
  stub.write(Json{{"daemon", true}, {"ops", {{"copy:get", copyEvents(Json::array(), true)}}}});
  // The scripted copy has no events and is held open, so every change checked on this job comes
  // from the _on calls below and not from the library.
  QObject owner;
  Transfer* job = Transfer::download(stub.dir(), "B", "/far/a.txt", "/tmp", &owner);
  int ended = 0;
  QObject::connect(job, &Transfer::ended, [&] { ++ended; });
  EXPECT_EQ(job->name(), "a.txt");
  // -1 stands for a total that is not known yet, which keeps it apart from an empty file's 0.
  EXPECT_EQ(job->total(), -1);
  // A cancel before the handle is known does not stop the copy; a success ends without error.
  job->cancel();
  // Without a handle there is nothing to name to the library, so no request goes out. The job
  // still remembers the cancel, and that decides the text of the error below.
  EXPECT_TRUE(stub.log("copy_cancel").empty());
  job->_on(Json{{"bytes", 5}, {"total", 9}, {"files", 1}});
  // A message that is not an object is ignored: the counts from the message before it stay at 5
  // and 9 and the job does not end.
  job->_on(Json::array());
  EXPECT_EQ(job->bytes(), 5);
  EXPECT_EQ(job->total(), 9);
  EXPECT_FALSE(job->done());
  // The job was cancelled above, so this error counts as the cancel taking effect: the text says
  // that it was cancelled and the copy's own words are dropped.
  job->_on(Json{{"error", "对方拒绝了"}, {"auth", "password"}});
  EXPECT_TRUE(job->done());
  EXPECT_EQ(job->errorText(), "取消了");
  EXPECT_TRUE(job->finishedAt().isValid());
  // Once a job has ended its state is fixed. Neither late progress nor a second error may change
  // the bytes or the text, and ended is emitted once, so that listeners do not handle one copy
  // twice.
  job->_on(Json{{"bytes", 7}, {"done", true}});  // after the end: dropped
  EXPECT_EQ(job->bytes(), 5);
  EXPECT_EQ(ended, 1);
  job->_on(Json{{"error", "again"}});
  EXPECT_EQ(job->errorText(), "取消了");

  // A download cancelled inside a large file says where the hidden part file that a repeat
  // continues stays; one that kept none says only that it was cancelled.
  Transfer* kept = Transfer::idle("big.bin", false, &owner);
  kept->cancel();
  // The long text needs both the earlier cancel and the "kept" path in the error. The size is
  // "held" in binary units: 3145728 / 1024 / 1024 = 3.0 MiB.
  kept->_on(Json{{"error", "/dl/big.bin 收到 3145728 / 9 字节时断了"},
                 {"kept", "/dl/.big.bin.tolva-part-9-1"},
                 {"held", 3145728}});
  EXPECT_EQ(kept->errorText(),
            "Cancelled: the 3.0 MiB received stay in "
            "/dl/.big.bin.tolva-part-9-1; downloading it again continues "
            "from there");
  Transfer* lost = Transfer::idle("big.bin", false, &owner);
  // The message has the same "kept" and "held" fields, but cancel() was not called on this job, so
  // the fields alone must not turn a broken copy into a cancelled one.
  lost->_on(Json{{"error", "断了"}, {"kept", "/dl/.big.bin.tolva-part-9-1"}, {"held", 3}});
  EXPECT_EQ(lost->errorText(), "断了") << "not cancelled: the copy's own text";
}

// The job hands the copy to the library with its arguments and applies the copy's events; a
// download never replaces a local file of the same name.
TEST_F(FilesWorker, CopiesRunInTheLibrary) {
  // The handle arrives before the total in the download and after it in the upload, so a job may
  // not depend on their order. "$local" in a scripted text is filled in with the local path that
  // the copy was given.
  serve({{"copy:get",
          copyEvents(Json::array(
              {Json{{"h", 1}}, Json{{"total", 5}}, Json{{"bytes", 2}, {"files", 0}},
               Json{{"bytes", 5}, {"files", 1}},
               Json{{"done", true}, {"where", "$local/a (1).txt"}, {"skipped", Json::array()}}}))},
         {"copy:put",
          copyEvents(Json::array(
              {Json{{"total", 3}}, Json{{"h", 2}}, Json{{"bytes", 3}, {"files", 1}},
               Json{{"done", true},
                    {"where", "/far"},
                    {"skipped", Json::array({"src/\\xff（名字不是 UTF-8，传不了）"})}}}))}});
  Transfer* job = finish(Transfer::download(stub.dir(), "B", "/far/a.txt", out.path(), &owner));
  ASSERT_FALSE(job->failed()) << job->errorText().toStdString();
  EXPECT_EQ(job->total(), 5);
  EXPECT_EQ(job->bytes(), 5);
  // The place comes from the copy's last event and is not worked out from the remote name: a.txt
  // was asked for, and the copy reports that it was stored as "a (1).txt".
  EXPECT_EQ(job->whereText(), out.path() + "/a (1).txt");
  EXPECT_TRUE(job->skipped().isEmpty());
  // No src exists in the directory. The scripted copy does not need one, and the job takes its
  // name from the path alone.
  Transfer* up = finish(Transfer::uploadPath(stub.dir(), "B", out.filePath("src"), "/far", &owner));
  ASSERT_FALSE(up->failed()) << up->errorText().toStdString();
  EXPECT_EQ(up->name(), "src");
  EXPECT_EQ(up->total(), 3);
  // Entries that could not be sent do not fail the copy. It ends as a success and lists them here,
  // in the words in which the library reported them.
  EXPECT_EQ(up->skipped(), QStringList{"src/\\xff（名字不是 UTF-8，传不了）"});
  // The log is in the order the copies were started. Direction 0 is a download, whose local side
  // is the target folder and not a file path; direction 1 is an upload, whose remote side is the
  // folder on the peer.
  const std::vector<Json> calls = stub.log("copy");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["direction"], 0);
  EXPECT_EQ(calls[0]["remote"], "/far/a.txt");
  EXPECT_EQ(calls[0]["local"], out.path().toStdString());
  // This flag is what makes the library pick another name instead of overwriting, so a download
  // without it would break the promise to keep local files.
  EXPECT_EQ(calls[0]["flags"], TOLVA_COPY_KEEP_EXISTING);
  EXPECT_EQ(calls[1]["direction"], 1);
  EXPECT_EQ(calls[1]["remote"], "/far");
  EXPECT_EQ(calls[1]["local"], out.filePath("src").toStdString());

  // A failed copy ends with its text; a job that goes frees its copy.
  serve({{"copy:get", copyEvents(Json::array(
                          {Json{{"h", 3}}, Json{{"error", "要密码"}, {"auth", "password"}}}))}});
  job = finish(Transfer::download(stub.dir(), "B", "/far/x", out.path(), &owner));
  EXPECT_EQ(job->errorText(), "要密码");
  // Deleting the job is enough to release its copy, even one that has already ended with an error;
  // the caller has no separate call to make.
  delete job;
  EXPECT_FALSE(stub.log("copy_free").empty());
}

TEST_F(FilesWorker, StopEndsABlockedCopy) {
  serve({{"copy:get", copyEvents(Json::array({Json{{"h", 1}}}), true)}});
  Transfer* job = Transfer::download(stub.dir(), "B", "/far/x", out.path(), &owner);
  // The cancel has to wait for the handle. Before the "h" event arrives, cancel() sends nothing to
  // the library, and this copy, being held open, would then not end.
  ASSERT_TRUE(waitUntil([&] { return job->handle().has_value(); }));
  EXPECT_FALSE(job->done());
  job->cancel();
  ASSERT_TRUE(waitUntil([&] { return job->done(); }));
  EXPECT_EQ(job->errorText(), "取消了");
  EXPECT_TRUE(job->cancelled());
  // One cancel of the job is one request to the library. The job ends only after the held copy has
  // reacted, which is why done() is waited for above and not checked right after cancel().
  EXPECT_EQ(stub.log("copy_cancel").size(), 1u);
}

TEST(FilesRules, JoinSortAndShorten) {
  // A separator is added only where the folder does not end in one already, so the roots "/" and
  // "C:\" give "/a" and "C:\a" without doubling it.
  EXPECT_EQ(FilesTabState::_join("/far", "a"), "/far/a");
  EXPECT_EQ(FilesTabState::_join("/", "a"), "/a");
  EXPECT_EQ(FilesTabState::_join("C:\\", "a"), "C:\\a");
  const Json list = Json::array({Json{{"name", "old.txt"}, {"kind", "file"}, {"mtime", 10}},
                                 Json{{"name", "none"}, {"kind", "file"}},
                                 Json{{"name", "new.txt"}, {"kind", "file"}, {"mtime", 30}},
                                 Json{{"name", "d"}, {"kind", "dir"}, {"mtime", 1}}});
  std::vector<std::string> names;
  FileEntries entries;
  entries.setListing(list, true, true);
  for (const Json& e : entries.toJson()) names.push_back(e["name"]);
  // Folders come before files whatever their time, so d leads with its mtime of 1. The files
  // follow newest first, 30 before 10, and an entry without a time goes last.
  EXPECT_EQ(names, (std::vector<std::string>{"d", "new.txt", "old.txt", "none"}));
  entries.refilter(true, false);
  // With the time order off, the model gives back the listing in the order in which it was handed
  // in. It does not sort by name itself, and the earlier time order must leave no trace. The
  // comparison of the arrays checks the order too.
  EXPECT_EQ(entries.toJson(), list);
  // The limit is 46 characters. A text of 46 is left alone; one of 47 becomes the ellipsis and its
  // last 45 characters, 38 + 7, which is 46 again. The end is kept because it holds the file's
  // name.
  EXPECT_EQ(FilesTabState::shorten(QString(46, 'a')), QString(46, 'a'));
  EXPECT_EQ(FilesTabState::shorten(QString(40, 'a') + QString(7, 'b')),
            "…" + QString(38, 'a') + QString(7, 'b'));
}

// A state booted over the stand-in, with the peer's listing and upload replies; toasts kept.
class FilesTab : public testing::Test {
 protected:
  FilesTab() {
    // The recent lists and the dialogs are shared by the whole process, so they are put back both
    // before and after each test; otherwise one test's folders would show up in the next.
    FilesRecent::_reset();
    Dialogs::I().setHasScreen(true);
    // Having the receiver as the connection's context ends the connection when the fixture goes.
    // The dialogs outlive the fixture and would otherwise call a lambda whose this is gone.
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &receiver,
                     [this](const QString& text, bool error) {
                       toasts.push_back({text, error});
                     });
  }
  ~FilesTab() override {
    Dialogs::I().setHasScreen(false);
    FilesRecent::_reset();
  }
  void boot(const Json& ops) {
    // The replies that a start needs are filled in first and the test's own are laid over them, so
    // a test may replace "status" or "settings" by naming it. The daemon's stored "ui" settings
    // start empty.
    Json all = {{"status", test::statusReply()}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : ops.items()) all[k] = v;
    stub.write(Json{
        {"daemon", true}, {"version", ""}, {"settings", {{"ui", Json::object()}}}, {"ops", all}});
    // With a period of an hour no timed refresh falls into a test, so the requests counted there
    // are the ones that the test itself caused. It is set before the start below.
    t.timing.refreshPeriod = std::chrono::hours(1);
    test::run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready());
  }
  // A listing is an accepting frame, a batch of entries and an end frame. The end frame names the
  // folder that was really listed, so a tab over this reply shows "/far" whatever path it asked
  // for.
  static Json listing(const Json& entries) {
    return {
        {"$frames", Json::array({Json{{"ok", true}}, Json{{"t", "entries"}, {"entries", entries}},
                                 Json{{"t", "end"}, {"path", "/far"}, {"parent", "/"}}})}};
  }
  // Settings requests that only read, or that set other keys, are passed over. The values are in
  // the order sent, so back() is the latest one saved under the key.
  std::vector<Json> saved(const char* key) const {
    std::vector<Json> out;
    for (const Json& r : stub.requests("settings")) {
      if (r.contains("set") && r["set"].contains("ui") && r["set"]["ui"].contains(key)) {
        out.push_back(r["set"]["ui"][key]);
      }
    }
    return out;
  }

  Stub stub;
  Tolva t{nullptr};
  QObject receiver;
  std::vector<std::pair<QString, bool>> toasts;
};

TEST_F(FilesTab, ListingHiddenEntriesAndSortOrder) {
  boot({{"open:list",
         listing(Json::array(
             {Json{{"name", "b.txt"}, {"kind", "file"}, {"size", 3}, {"mtime", 50}},
              Json{{"name", ".hid"}, {"kind", "file"}, {"size", 1}, {"mtime", 90}},
              Json{{"name", "Z"}, {"kind", "dir"}, {"size", 0}, {"mtime", 1}},
              Json{{"name", "a.txt"}, {"kind", "file"}, {"size", 3}, {"mtime", 10}}}))}});
  FilesTabState tab(t, nullptr);
  // The peer is set before start(), since the first listing is asked of that peer.
  tab.setProperty("peer", "B");
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  ASSERT_FALSE(tab.error()) << tab.errorText().toStdString();
  EXPECT_EQ(tab.path(), "/far");
  EXPECT_EQ(tab.parentPath(), "/");
  EXPECT_FALSE(tab.property("downloadDir").toString().isEmpty());
  auto names = [&] {
    std::vector<std::string> out;
    for (const Json& e : tab.shownJson()) out.push_back(e["name"]);
    return out;
  };
  // Z is first because it is a folder, not because of its letter or time; the files follow by name
  // and the dot name is left out.
  EXPECT_EQ(names(), (std::vector<std::string>{"Z", "a.txt", "b.txt"}));
  tab.setShowHidden(true);
  EXPECT_EQ(names(), (std::vector<std::string>{"Z", ".hid", "a.txt", "b.txt"}));
  EXPECT_TRUE(FilesRecent::dirs(t, "B").isEmpty()) << "the first listing is not recorded";

  tab.toggleSort();
  // The switch is not finished when toggleSort() returns, so the test waits for its toast before
  // it looks at the saved setting and the order.
  ASSERT_TRUE(waitUntil([&] { return !toasts.empty(); }));
  EXPECT_EQ(toasts.back().first, "Sorted by time (newest first)");
  EXPECT_EQ(saved("files_sort").back(), "time");
  EXPECT_EQ(names(), (std::vector<std::string>{"Z", ".hid", "b.txt", "a.txt"}));

  // A failed listing keeps the old folder and shows its text.
  stub.write(
      Json{{"daemon", true}, {"ops", {{"open:list", {{"ok", false}, {"why", "没有这个目录"}}}}}});
  // The wait below relies on load() turning loading on before it returns; if that happened later,
  // the wait would pass at once and the old state would be read.
  tab.load("/nope");
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  EXPECT_EQ(tab.errorText(), "没有这个目录");
  EXPECT_EQ(tab.path(), "/far");
}

// The list's rows are made again only for a new listing, the hidden switch or the order: typing
// in the path and download boxes tells only those boxes' own changes and leaves the rows alone.
TEST_F(FilesTab, ListRowsChangeOnlyWithTheListingAndItsSwitches) {
  // The entries cover the cases that the rows must tell apart: a hidden folder that is a link, a
  // name with an "escaped" form, which is not shown as a row, and a file without a time. The order
  // given is neither by name nor by time.
  boot({{"open:list", listing(Json::array(
                          {Json{{"name", "b.txt"}, {"kind", "file"}, {"size", 3}, {"mtime", 80}},
                           Json{{"name", ".hid"}, {"kind", "dir"}, {"mtime", 90}, {"link", true}},
                           Json{{"name", "odd?"}, {"kind", "file"}, {"escaped", "odd\\xff"}},
                           Json{{"name", "Z"}, {"kind", "dir"}, {"size", 0}, {"mtime", 95}},
                           Json{{"name", "d"}, {"kind", "file"}, {"size", 2}},
                           Json{{"name", "c"}, {"kind", "file"}, {"size", 7}, {"mtime", 85}},
                           Json{{"name", ".a"}, {"kind", "file"}, {"size", 1}, {"mtime", 70}}}))}});
  FilesTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  // The same model object serves the tab through all its listings, so the reference and the spies
  // stay valid across every load below.
  FileEntries& rows = *tab.shown();
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Warning);
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  ASSERT_FALSE(tab.error()) << tab.errorText().toStdString();
  auto names = [&] {
    QStringList out;
    for (int i = 0; i < rows.rowCount(); ++i) {
      out << rows.data(rows.index(i), FileEntries::NameRole).toString();
    }
    return out;
  };

  // Every change the tab tells, by its property's name.
  std::vector<std::pair<QString, std::unique_ptr<QSignalSpy>>> told;
  const QMetaObject* meta = tab.metaObject();
  // Starting at the offset leaves out the properties inherited from the base classes. Each
  // remaining one with a notify signal gets its own spy, so two properties that shared a signal
  // would both be reported and fail the comparison below.
  for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
    const QMetaProperty p = meta->property(i);
    if (p.hasNotifySignal()) {
      told.emplace_back(p.name(), std::make_unique<QSignalSpy>(&tab, p.notifySignal()));
    }
  }
  // Reading also clears the spies, so each call tells only what changed since the one before.
  auto toldNow = [&] {
    QStringList out;
    for (auto& [name, spy] : told) {
      if (!spy->isEmpty()) out << name;
      spy->clear();
    }
    return out;
  };
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy moves(&rows, &QAbstractItemModel::rowsMoved);
  QSignalSpy layouts(&rows, &QAbstractItemModel::layoutChanged);
  QSignalSpy datas(&rows, &QAbstractItemModel::dataChanged);
  // Every way in which a model can announce a change is counted, so a row update of any kind
  // during typing shows up here.
  auto rowChanges = [&] {
    return resets.size() + inserts.size() + removes.size() + moves.size() + layouts.size() +
           datas.size();
  };

  struct Typed {
    const char* box;
    QStringList keys;
  };
  const Typed typing[] = {{"pathText", {"/", "/f", "/fa", "/far", "/far/", "/far/Z"}},
                          {"downloadDir", {"/", "/t", "/tm", "/tmp"}}};
  for (const Typed& c : typing) {
    // Each text is the box's content after one more key. None of them may start a listing or touch
    // another property, even when the path typed is a real folder.
    for (const QString& text : c.keys) tab.setProperty(c.box, text);
    EXPECT_EQ(toldNow().join(' ').toStdString(), c.box);
    EXPECT_EQ(rowChanges(), 0) << c.box;
  }
  EXPECT_EQ(names(), (QStringList{"Z", "b.txt", "c", "d"}));

  // The rows for each state of the switches, each reached by one change.
  struct Shown {
    bool hidden;
    bool byTime;
    QStringList rows;
  };
  // Each case differs from the state before it in one switch, starting from both off, so each must
  // cause exactly one reset. By time, the folders give Z (95), .hid (90) and the files c (85),
  // b.txt (80), .a (70), then d without a time. The last case repeats the first so that the row
  // numbers used after the loop are known.
  const Shown cases[] = {
      {true, false, {".hid", "Z", ".a", "b.txt", "c", "d"}},
      {true, true, {"Z", ".hid", "c", "b.txt", ".a", "d"}},
      {false, true, {"Z", "c", "b.txt", "d"}},
      {false, false, {"Z", "b.txt", "c", "d"}},
      {true, false, {".hid", "Z", ".a", "b.txt", "c", "d"}},
  };
  for (const Shown& c : cases) {
    resets.clear();
    if (c.hidden != tab.showHidden()) tab.setShowHidden(c.hidden);
    if (c.byTime != tab.sortTime()) {
      tab.toggleSort();
      // The order changes only after toggleSort() has returned, so both the property and the reset
      // are waited for. The hidden switch works at once and needs no wait.
      ASSERT_TRUE(waitUntil([&] { return tab.sortTime() == c.byTime && resets.size() == 1; }));
    }
    EXPECT_EQ(names(), c.rows) << c.hidden << c.byTime;
    EXPECT_EQ(resets.size(), 1) << c.hidden << c.byTime;
    EXPECT_EQ(rows.count(), c.rows.size());
  }
  const QModelIndex link = rows.index(0);
  EXPECT_EQ(rows.data(link, FileEntries::KindRole), "dir");
  EXPECT_EQ(rows.data(link, FileEntries::LinkRole), true);
  // The rows are in the last case's order: 0 is .hid, 4 is c and 5 is d. Sizes and times are read
  // as floating point numbers, and fields that the entry lacks read as 0 and false.
  EXPECT_EQ(rows.data(link, FileEntries::MtimeRole), 90.0);
  EXPECT_EQ(rows.data(rows.index(4), FileEntries::SizeRole), 7.0);
  EXPECT_EQ(rows.data(rows.index(4), FileEntries::MtimeRole), 85.0);
  EXPECT_EQ(rows.data(rows.index(5), FileEntries::MtimeRole), 0.0) << "no mtime";
  EXPECT_EQ(rows.data(rows.index(5), FileEntries::LinkRole), false);
  // An entry that cannot be shown as a row is still told to the user, in its escaped form, so a
  // folder does not look complete when it is not.
  EXPECT_TRUE(tab.notListed().contains("odd\\xff")) << tab.notListed().toStdString();

  // A new listing is the one change of the rows; a failed one keeps them.
  resets.clear();
  stub.write(Json{
      {"daemon", true},
      {"ops", {{"open:list", listing(Json::array({Json{{"name", "n"}, {"kind", "file"}}}))}}}});
  tab.load("/far");
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  EXPECT_EQ(names(), QStringList{"n"});
  EXPECT_EQ(resets.size(), 1);
  stub.write(
      Json{{"daemon", true}, {"ops", {{"open:list", {{"ok", false}, {"why", "没有这个目录"}}}}}});
  tab.load("/nope");
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  EXPECT_EQ(names(), QStringList{"n"});
  EXPECT_EQ(resets.size(), 1);
}

// A listing asked for while one loads waits for it to end, the last asked for taking the place
// of earlier ones: no more than one listing is held at a time. One that stopped at its limit
// says so.
TEST_F(FilesTab, ListingsOneAtATimeAndOneThatStopped) {
  const QString go = stub.path("go");
  Json first = listing(Json::array({Json{{"name", "a"}, {"kind", "file"}}}));
  // The reply is held back until the file go exists, which keeps the first listing loading for as
  // long as the test needs.
  first["$after"] = go.toStdString();
  boot({{"open:list", first}});
  FilesTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return stub.requests("open").size() == 1; }));
  // Neither call may send a request yet. The second takes the first one's place, so "/one" is not
  // asked for at all.
  tab.load("/one");
  tab.load("/two");
  EXPECT_TRUE(tab.loading());
  stub.write(Json{{"daemon", true}, {"ops", {{"open:list", first}}}});
  // Opening the file for writing creates it, and that lets the first listing finish. The one that
  // waited is sent after that, so it finds the file in place and is answered without a further
  // hold.
  QFile(go).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitUntil([&] { return !tab.loading() && stub.requests("open").size() == 2; }));
  const std::vector<Json> asked = stub.requests("open");
  // A start without a path asks for "~", the peer's home folder.
  EXPECT_EQ(asked[0]["req"]["path"], "~");
  EXPECT_EQ(asked[1]["req"]["path"], "/two") << "only the last one asked for";
  EXPECT_EQ(tab.notListed(), "");

  // Ten entries more than the limit are sent, all with the same name. Exactly kListMaxEntries rows
  // must remain, which also shows that equal names are not merged.
  const std::size_t many = kListMaxEntries + 10;
  Json entries = Json::array();
  for (std::size_t i = 0; i < many; ++i) entries.push_back(Json{{"name", "e"}, {"kind", "file"}});
  stub.write(Json{
      {"daemon", true},
      {"ops",
       {{"open:list",
         {{"$frames",
           Json::array({Json{{"ok", true}}, Json{{"t", "entries"}, {"entries", entries}}})}}}}}});
  // This reply has no end frame to name the folder, so the tab's path has to be the one asked for.
  tab.load("/many");
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  ASSERT_FALSE(tab.error()) << tab.errorText().toStdString();
  EXPECT_EQ(tab.shownJson().size(), kListMaxEntries);
  EXPECT_EQ(tab.path(), "/many");
  EXPECT_EQ(tab.notListed(), "…and more, not listed");
}

TEST_F(FilesTab, RecentListsDeduplicateAndKeepTen) {
  boot({});
  for (int i = 0; i < 12; ++i) FilesRecent::addDir(t, "B", QString("/d%1").arg(i));
  FilesRecent::addDir(t, "B", "/d5");
  // Twelve folders leave the ten newest, /d11 down to /d2. Adding /d5 again moves it to the front
  // instead of listing it twice, so nothing more drops off the end.
  QStringList want{"/d5", "/d11", "/d10", "/d9", "/d8", "/d7", "/d6", "/d4", "/d3", "/d2"};
  EXPECT_EQ(FilesRecent::dirs(t, "B"), want);
  // The direction is part of what makes an entry the same: the upload and the download both stay,
  // and the repeated upload only moves to the front. That makes two entries out of three calls.
  FilesRecent::addFile(t, "B", "/far", "a", "/src/a", true);
  FilesRecent::addFile(t, "B", "/far", "a", "/src/a", false);
  FilesRecent::addFile(t, "B", "/far", "a", "/src/a", true);
  const Json f = FilesRecent::files(t, "B");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0]["up"], true);
  EXPECT_EQ(f[1]["up"], false);
  // Each addition saves the lists, including those that only move an entry: 12 + 1 folders and 3
  // files make 16 settings requests.
  ASSERT_TRUE(waitUntil([&] { return saved("files_recent").size() == 16; }));
  const Json last = saved("files_recent").back();
  EXPECT_EQ(last["B"]["d"].size(), 10u);
  // The settings request carries the map as the daemon keeps it, its keys in order.
  EXPECT_EQ(nlohmann::json(last["B"]["f"]), nlohmann::json(f));
  // A new process reads the saved map.
  FilesRecent::_reset();
  EXPECT_EQ(FilesRecent::dirs(t, "B"), want);
}

TEST_F(FilesTab, UploadsStopAtTheFirstFailure) {
  boot(
      {{"open:list", listing(Json::array())},
       {"copy:get", copyEvents(Json::array({Json{{"total", 2}}, Json{{"bytes", 2}, {"files", 1}},
                                            Json{{"done", true}, {"where", "$local/x"}}}))},
       {"copy:put", Json::array({copyEvents(Json::array({Json{{"bytes", 1}, {"files", 1}},
                                                         Json{{"done", true}, {"where", "/far"}}})),
                                 copyEvents(Json::array({Json{{"error", "$local 不存在"}}}))})}});
  QTemporaryDir src;
  writeFile(src.filePath("one"), "1");
  writeFile(src.filePath("three"), "3");
  FilesTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  // The listings asked for so far are counted, so that the check below can tell the one refresh
  // after the uploads from them.
  const std::size_t lists = stub.requests("open").size();
  tab.uploadFiles({src.filePath("one"), src.filePath("two"), src.filePath("three")});
  ASSERT_TRUE(waitUntil([&] { return !toasts.empty(); }));
  EXPECT_EQ(toasts[0].first, "two：" + src.filePath("two") + " 不存在");
  EXPECT_TRUE(toasts[0].second);
  // The jobs are newest first: 0 is the failed "two" and 1 is the finished "one".
  ASSERT_EQ(tab.jobs().size(), 2u) << "the third is not started";
  EXPECT_EQ(tab.jobs()[1]->name(), "one");
  EXPECT_FALSE(tab.jobs()[1]->failed());
  // The folder is listed again although the batch failed, since "one" did arrive on the peer.
  ASSERT_TRUE(waitUntil([&] { return stub.requests("open").size() == lists + 1; }))
      << "the listing again";
  EXPECT_EQ(stub.log("copy").size(), 2u) << "two uploads";
  // Only the upload that succeeded is recorded among the recent files.
  EXPECT_EQ(FilesRecent::files(t, "B").size(), 1u);
  // A finished job can be closed; the Download buttons do nothing without a folder.
  tab.closeJob(tab.jobs()[0]);
  EXPECT_EQ(tab.jobs().size(), 1u);
  // A download folder of blanks counts as none, so download() returns without making a job.
  tab.setProperty("downloadDir", " ");
  tab.download("x");
  EXPECT_EQ(tab.jobs().size(), 1u);
  // A download into a folder that does not exist yet creates it.
  tab.setProperty("downloadDir", src.filePath("new/dl"));
  tab.download("x");
  ASSERT_EQ(tab.jobs().size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return toasts.size() == 2; }));
  EXPECT_EQ(toasts[1].first, "Done：Saved to " + src.filePath("new/dl/x"));
  EXPECT_TRUE(QFileInfo(src.filePath("new/dl")).isDir());
  EXPECT_EQ(FilesRecent::files(t, "B")[0]["src"], "/far/x");
  const QString status = tab.statusOf(tab.jobs()[0]);
  // The middle of the status holds a speed that depends on the clock, so only the fixed parts at
  // both ends are compared.
  EXPECT_TRUE(status.startsWith("2 B / 2 B  ·  ")) << status.toStdString();
  EXPECT_TRUE(status.endsWith("  ·  Done：" + src.filePath("new/dl/x"))) << status.toStdString();
}

// An upload never replaces the peer's file of its name: it is sent to the first free
// "name (n)" beside it, as a download keeps both; a free name goes into the folder as before.
TEST_F(FilesTab, UploadsKeepThePeersFilesOfTheSameName) {
  const Json far = Json::array(
      {Json{{"name", "old.txt"}, {"kind", "file"}}, Json{{"name", "old (1).txt"}, {"kind", "file"}},
       Json{{"name", "tree"}, {"kind", "dir"}}, Json{{"name", ".rc"}, {"kind", "file"}}});
  const Json done = copyEvents(
      Json::array({Json{{"bytes", 1}, {"files", 1}}, Json{{"done", true}, {"where", "/far"}}}));
  // The listing reply stays the same through the whole test, so a name taken by an earlier upload
  // is not seen there; the tab has to remember the names that it has sent itself.
  boot({{"open:list", listing(far)}, {"copy:put", Json::array({done, done, done, done, done})}});
  QTemporaryDir src;
  for (const char* n : {"old.txt", "new.txt", "tree/in", ".rc", "again/old.txt"}) {
    writeFile(src.filePath(n), "x");
  }
  FilesTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  tab.start();
  ASSERT_TRUE(waitUntil([&] { return !tab.loading(); }));
  tab.uploadFiles({src.filePath("old.txt"), src.filePath("new.txt"), src.filePath("tree"),
                   src.filePath(".rc"), src.filePath("again/old.txt")});
  ASSERT_TRUE(waitUntil([&] { return stub.log("copy").size() == 5 && tab.jobs()[0]->done(); }));
  const struct {
    const char* local;
    // For old.txt the plain name and "(1)" are on the peer, so it becomes "(2)"; the second
    // old.txt in the same batch then finds "(2)" used and becomes "(3)". The number goes before
    // the extension, but the dot that starts .rc begins no extension, so the number goes at the
    // end. A free name is sent as the folder alone.
    const char* remote;
  } cases[] = {{"old.txt", "/far/old (2).txt"},
               {"new.txt", "/far"},
               {"tree", "/far/tree (1)"},
               {".rc", "/far/.rc (1)"},
               {"again/old.txt", "/far/old (3).txt"}};
  const std::vector<Json> calls = stub.log("copy");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(calls[i]["local"], src.filePath(cases[i].local).toStdString());
    EXPECT_EQ(calls[i]["remote"], cases[i].remote) << cases[i].local;
  }
  // The newest job is first, so 4 is the first upload of the batch, the one sent as "old (2).txt".
  EXPECT_EQ(tab.jobs()[4]->name(), "old.txt") << "the job keeps the file's own name";
  EXPECT_TRUE(toasts.empty());
}

// The panel's rows are the newest jobs, at most six, each changed as its own row: a job's progress
// is that row's status, a closed job's row goes and the next older one comes in below.
TEST_F(FilesTab, JobRowsChangeOneByOne) {
  boot({});
  FilesTabState tab(t, nullptr);
  FileJobs rows(tab);
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  QList<QPointer<Transfer>> jobs;
  for (int i = 0; i < 7; ++i) jobs.append(Transfer::idle(QString::number(i), false, &tab));
  // Seven jobs are given and the panel takes the first six; the list is handed over newest first.
  rows.sync(jobs);
  ASSERT_EQ(rows.count(), FilesTabState::kPanelJobs);
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changes(&rows, &QAbstractItemModel::dataChanged);

  // The change is announced during the call. It must name row 2 alone and only the status role, so
  // that the view does not build the row again for each bit of progress.
  jobs[2]->_on({{"bytes", 5}});
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
  EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 2);
  EXPECT_EQ(changes[0][2].value<QList<int>>(), QList<int>{FileJobs::StatusRole});
  // The speed in the text moves with the clock; the bytes are what the change brought.
  const QString status = rows.data(rows.index(2), FileJobs::StatusRole).toString();
  EXPECT_TRUE(status.startsWith("5 B  ·  ")) << status.toStdString();

  // Dropping the first of seven takes out row 0 and brings the seventh job in as row 5, so the
  // panel stays full with one removal and one insertion.
  jobs.removeFirst();
  rows.sync(jobs);
  ASSERT_EQ(removes.size(), 1);
  EXPECT_EQ(removes[0][1].toInt(), 0);
  ASSERT_EQ(inserts.size(), 1);
  EXPECT_EQ(inserts[0][1].toInt(), 5);
  EXPECT_EQ(rows.data(rows.index(5), FileJobs::JobRole).value<QObject*>(), jobs[5].data());

  // With the panel full, a new job goes in at row 0 and the last row leaves; the rows between keep
  // their identity and only move down.
  jobs.prepend(Transfer::idle("new", true, &tab));
  rows.sync(jobs);
  ASSERT_EQ(inserts.size(), 2);
  EXPECT_EQ(inserts[1][1].toInt(), 0);
  EXPECT_EQ(removes.size(), 2) << "the oldest shown one makes room";
  EXPECT_EQ(rows.count(), FilesTabState::kPanelJobs);

  // A job deleted elsewhere is its row gone.
  delete jobs[1].data();
  EXPECT_EQ(removes.size(), 3);
  EXPECT_EQ(rows.count(), FilesTabState::kPanelJobs - 1);
  EXPECT_EQ(resets.size(), 0);
}

TEST_F(FilesTab, AShownFolderOpensAPageUntilClosed) {
  boot({});
  PresentWatcher p(t, nullptr);
  const Json on = {{"ev", "present"},
                   {"from", "777"},
                   {"what", "dir:/home/u/照片"},
                   {"on", true},
                   {"name", "甲"}};
  p._on(on);
  // The same offer arriving twice opens one page, not two.
  p._on(on);
  ASSERT_EQ(p.folders().size(), 1);
  // The page's folder is "what" without its "dir:" prefix. The peer is addressed by "from", while
  // the name is used only for the texts that people read.
  const QVariantMap page = p.folders()[0].toMap();
  EXPECT_EQ(page["peer"], "777");
  EXPECT_EQ(page["folder"], "/home/u/照片");
  EXPECT_EQ(page["title"], "Folder shared by 甲");
  // A folder offer is kept apart from the overlays, so it must not appear among their keys as
  // well.
  EXPECT_TRUE(p.overlayKeys().isEmpty());
  p._on({{"ev", "present"},
         {"from", "777"},
         {"what", "dir:/home/u/照片"},
         {"on", false},
         {"name", "甲"}});
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back().first, "甲 stopped sharing that folder");
  // The page is closed by the key that it carries, which is how the watcher tells several offered
  // folders apart.
  p.closeFolder(page["key"].toString());
  EXPECT_TRUE(p.folders().isEmpty());
}

// A copy running when its page closes goes on without it until it ends or is cancelled; one that
// had ended goes with its page.
TEST_F(FilesTab, ACopyOutlivesItsPage) {
  // The copy reports its handle and is then held open, so it is certain to be running still when
  // the page is deleted below.
  boot({{"copy:get", copyEvents(Json::array({Json{{"h", 1}}}), true)}});
  QTemporaryDir out;
  auto* tab = new FilesTabState(t, nullptr);
  tab->setProperty("peer", "B");
  tab->setProperty("downloadDir", out.path());
  tab->download("big.iso");
  ASSERT_EQ(tab->jobs().size(), 1);
  // The guarded pointer turns null when the job is deleted, which lets the test ask about a job
  // that may be gone.
  QPointer<Transfer> job = tab->jobs()[0];
  ASSERT_TRUE(waitUntil([&] { return job->handle().has_value(); }));
  delete tab;
  const auto flushed = [&] {
    // Objects given to deleteLater() go only when their deferred delete event is handled. Sending
    // those events here makes a pending deletion happen now, so a job that is still there was
    // really not marked for it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return job.isNull();
  };
  // A QObject deletes its children, so a running job must have left the tab's ownership before the
  // tab was destroyed.
  ASSERT_FALSE(flushed()) << "the copy went with its page";
  EXPECT_TRUE(stub.log("copy_free").empty());
  EXPECT_FALSE(job->done());
  job->cancel();
  // The job may be let go as soon as it ends, so the test accepts either state; reading done()
  // alone could use a deleted object.
  ASSERT_TRUE(waitUntil([&] { return job.isNull() || job->done(); }));
  EXPECT_TRUE(waitUntil(flushed)) << "the ended copy is let go";
  // One cancel and one release in total: closing the page caused neither, and the end of the copy
  // released it exactly once.
  EXPECT_EQ(stub.log("copy_cancel").size(), 1u);
  EXPECT_EQ(stub.log("copy_free").size(), 1u);
}

// Each shown folder's page stays while others come and go: a second offer and the close of
// another page leave the first page and its files tab as they were, and its rows move by one.
TEST_F(FilesTab, FolderPagesStayWhileOthersComeAndGo) {
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent c(&engine);
  c.setData("import QtQuick\nimport Tolva\nAskLayer { width: 800; height: 600 }\n", QUrl());
  // The layer is declared after the engine and the component, so it is destroyed before them, as
  // objects made by a QML engine must be.
  std::unique_ptr<QObject> layer(c.create());
  ASSERT_TRUE(layer) << c.errorString().toStdString();
  auto* p = layer->findChild<PresentWatcher*>();
  ASSERT_NE(p, nullptr);
  QAbstractItemModelTester tester(p->folderRows(),
                                  QAbstractItemModelTester::FailureReportingMode::Warning);
  QSignalSpy inserts(p->folderRows(), &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(p->folderRows(), &QAbstractItemModel::rowsRemoved);
  QSignalSpy resets(p->folderRows(), &QAbstractItemModel::modelReset);
  const auto present = [&](const char* from, const char* what, bool on = true) {
    p->_on({{"ev", "present"}, {"from", from}, {"what", what}, {"on", on}, {"name", from}});
  };
  const auto pages = [&] {
    QList<QQuickItem*> out;
    // The pages are looked up among the layer's visual children, because items made by a repeater
    // are placed there.
    for (QQuickItem* i : qobject_cast<QQuickItem*>(layer.get())->childItems())
      if (i->objectName() == QLatin1String("folder-page")) out << i;
    return out;
  };

  present("777", "dir:/a");
  ASSERT_EQ(pages().size(), 1);
  // Guarded pointers to the first page and its tab show whether they survive. Counting pages alone
  // would miss one that was destroyed and made again.
  QPointer<QQuickItem> first = pages()[0];
  QPointer<FilesTabState> tab = first->findChild<FilesTabState*>();
  ASSERT_FALSE(tab.isNull());
  present("888", "dir:/b");
  present("999", "dir:/c");
  present("777", "dir:/a");
  ASSERT_EQ(pages().size(), 3);
  // A page's key is "present:", the sender, ":" and "what" as sent, so the "dir:" prefix is still
  // in it.
  p->closeFolder("present:888:dir:/b");
  // The end of an offer whose page is already closed must change nothing; the count of one removal
  // below covers it.
  present("888", "dir:/b", false);
  ASSERT_TRUE(waitUntil([&] { return pages().size() == 2; }));
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(first.isNull()) << "the first page was made again";
  EXPECT_TRUE(pages().contains(first.data()));
  EXPECT_FALSE(tab.isNull()) << "the first page's files tab was made again";
  // Four offers make three rows, since the second one from 777 finds its page open. A reset would
  // rebuild every page, so there must be none.
  EXPECT_EQ(inserts.size(), 3);
  EXPECT_EQ(removes.size(), 1);
  EXPECT_EQ(resets.size(), 0);
  ASSERT_EQ(p->folderRows()->count(), 2);
  // Closing the middle page moves /c from row 2 to row 1 and leaves /a where it was.
  EXPECT_EQ(p->folderRows()->rows()[0].folder, "/a");
  EXPECT_EQ(p->folderRows()->rows()[1].key, "present:999:dir:/c");
  p->closeFolder("present:777:dir:/a");
  // The repeater lets go of a removed page's item with a deferred delete.
  EXPECT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return first.isNull();
  })) << "the closed page is gone";
  EXPECT_EQ(pages().size(), 1);
}

// The tab's view builds over its state, with the controls the window tests reach by name, and
// shows a peer's controls and direction marks in its names written out: an override character
// cannot make "invoice\u202Etxt.sh" read as "invoicehs.txt".
TEST_F(FilesTab, ViewBuildsWithItsControls) {
  boot({{"open:list", listing(Json::array({
                          Json{{"name", "a.txt"}, {"kind", "file"}, {"size", 3}, {"mtime", 10}},
                          Json{{"name", "invoice\u202Etxt.sh"}, {"kind", "file"}, {"size", 1}},
                          Json{{"name", "t\x1b]0;x\x07\r\n\u2067\u0085"}, {"kind", "dir"}},
                      }))}});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Tolva\nFilesTab { width: 800; height: 600; peer: \"B\" }\n", QUrl());
  std::unique_ptr<QObject> view(component.create());
  ASSERT_TRUE(view) << component.errorString().toStdString();
  for (const char* name : {"remote-path", "files-recent", "files-sort", "download-dir",
                           "files-upload", "files-upload-dir", "files-hidden"}) {
    EXPECT_NE(view->findChild<QObject*>(name), nullptr) << name;
  }
  // The list makes its rows in a window only, from the entries' roles.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQuickWindow window;
  window.resize(800, 600);
  // The visual parent does not own the item; view still does. The window is declared later and so
  // goes first, which detaches the item before view deletes it.
  qobject_cast<QQuickItem*>(view.get())->setParentItem(window.contentItem());
  window.show();
  // The rows are the list's items, not its children.
  std::function<QQuickItem*(QQuickItem*, const QString&)> find = [&](QQuickItem* at,
                                                                     const QString& name) {
    if (at->objectName() == name) return at;
    for (QQuickItem* child : at->childItems()) {
      if (QQuickItem* hit = find(child, name)) return hit;
    }
    return static_cast<QQuickItem*>(nullptr);
  };
  auto shown = [&] {
    QStringList out;
    for (int i = 0; i < 3; ++i) {
      const QQuickItem* name =
          find(qobject_cast<QQuickItem*>(view.get()), "entry-name-" + QString::number(i));
      // An empty list means that the rows are not all built yet, so the wait below tries again
      // until all three names can be read.
      if (name == nullptr) return QStringList();
      // Names come from the peer, so they must be drawn as plain text; otherwise markup in a file
      // name would be rendered.
      EXPECT_EQ(name->property("textFormat").toInt(), Qt::PlainText);
      out << name->property("text").toString();
    }
    return out;
  };
  ASSERT_TRUE(waitUntil([&] { return !shown().isEmpty(); }));
  EXPECT_EQ(shown(), (QStringList{"t\\x1b]0;x\\x07\\x0d\\x0a\\u{2067}\\u{85}", "a.txt",
                                  "invoice\\u{202e}txt.sh"}));
  // Only the marks are written out; ordinary characters outside ASCII stay as they are.
  EXPECT_EQ(shownText(QStringLiteral("名\u200F字\u061C")), "名\\u{200f}字\\u{61c}");
  ASSERT_TRUE(waitUntil([&] { return find(window.contentItem(), "download-a.txt") != nullptr; }));
  EXPECT_TRUE(find(window.contentItem(), "entry-a.txt")->isEnabled());
  EXPECT_FALSE(find(window.contentItem(), "files-empty")->isVisible());
}

TEST(FilesMountRules, TargetsHomeDrivesAndDriverText) {
  struct Case {
    const char* text;
    bool ok;
  };
  // A target is a whole drive, "*:" or a full path. "Z:x" is relative to the drive's current
  // folder, network paths and plain names are refused, and "~/x" is refused because it must go
  // through expandHome first.
  const Case cases[] = {{"Z:", true},   {"Z:\\", true},        {"*:", true},
                        {"C:/x", true}, {"C:\\x", true},       {"/mnt/x", true},
                        {"Z:x", false}, {"\\\\srv\\x", false}, {"Documents", false},
                        {"", false},    {"~/x", false}};
  for (const Case& c : cases) EXPECT_EQ(mountTargetOk(c.text), c.ok) << c.text;
  // Blanks around the text are trimmed. Only "~" alone or followed by a separator of either kind
  // is replaced, and the rest keeps its own separators; "~x" is an ordinary name and stays.
  EXPECT_EQ(expandHome(" ~ ", "/home/u"), "/home/u");
  EXPECT_EQ(expandHome("~/tolva/B", "/home/u"), "/home/u/tolva/B");
  EXPECT_EQ(expandHome("~\\Documents\\peer", "/home/u"), "/home/u\\Documents\\peer");
  EXPECT_EQ(expandHome("~x", "/home/u"), "~x");
  EXPECT_TRUE(mountTargetOk(expandHome("~/tolva/B", "/home/u")));
  EXPECT_EQ(freeDrive([](const QString&) { return false; }), "Z:");
  EXPECT_EQ(freeDrive([](const QString& r) { return r != "D:\\"; }), "D:");
  EXPECT_EQ(freeDrive([](const QString&) { return true; }), "*:");
  EXPECT_TRUE(
      dokanMissing("这台电脑没装 FUSE 3（挂目录用的驱动），挂不了别人的目录：sudo apt-get "
                   "install fuse3，装完不用重启 tolva"));
  EXPECT_FALSE(dokanMissing("Z: 是盘符：这里要挂到一个文件夹（不存在的或空的）"));
  EXPECT_TRUE(mountDenied("Permission denied (os error 13)"));
  // Elements of the list that are not objects are skipped, so the 1 is dropped and one entry is
  // left. A reply without a list counts as an empty one.
  EXPECT_EQ(listOf(Json{{"list", Json::array({1, Json{{"peer", "B"}}})}}).size(), 1u);
  EXPECT_TRUE(listOf(Json{{"ok", true}}).empty());
}

TEST_F(FilesTab, FilesMountControllerAndDialog) {
  const Json mounts = {
      {"ok", true},
      {"list",
       Json::array(
           {Json{
                {"peer", "B"}, {"path", "/far"}, {"local", "/home/u/tolva/B"}, {"readonly", false}},
            Json{{"peer", "C"}, {"path", "/c"}, {"local", "/m/c"}}})}};
  boot({{"mounts", mounts},
        {"mount", Json::array({Json{{"ok", false},
                                    {"why", "Z: 是盘符：这里要挂到一个文件夹（不存在的或空的）"}},
                               Json{{"ok", true}}})},
        {"umount", {{"ok", true}}}});
  AppContext::I().devMap().state = &t;
  QStringList launched;
  // The launcher is replaced with one that only records the program and its arguments, so the test
  // opens no window. The empty optional it returns means that there is no error text.
  AppContext::I().devMap().launch = [&](const QString& program, const QStringList& args) {
    launched << program << args;
    return std::optional<QString>();
  };
  MountCtl ctl("B");
  ctl.refresh();
  // The daemon reports mounts of two peers, and the controller keeps only those of the peer it was
  // made for.
  ASSERT_TRUE(waitUntil([&] { return ctl.mounts().size() == 1; }));
  EXPECT_EQ(ctl.mounts()[0]["local"], "/home/u/tolva/B");

  MountDialogState dlg;
  // The controller is set before reset(), which fills in the suggested folder "~/tolva/B" with the
  // peer's name at its end.
  dlg.setProperty("ctl", QVariant::fromValue(&ctl));
  dlg.reset("/far");
  EXPECT_EQ(dlg.property("local").toString(), "~/tolva/B");
  dlg.setProperty("local", "Documents");
  test::run(dlg._go());
  EXPECT_EQ(dlg.errorText(), "Give a full folder path (starting with / or ~)");
  EXPECT_TRUE(stub.requests("mount").empty()) << "refused before any request";
  bool finished = false;
  QObject::connect(&dlg, &MountDialogState::finished, [&] { finished = true; });
  // "Z:" passes the dialog's own check of the target, so this time the request is sent and the
  // daemon refuses it. Its text is shown unchanged, and the dialog stays open and ready for
  // another try.
  dlg.setProperty("local", "Z:");
  test::run(dlg._go());
  EXPECT_EQ(dlg.errorText(), "Z: 是盘符：这里要挂到一个文件夹（不存在的或空的）");
  EXPECT_FALSE(dlg.busy());
  EXPECT_FALSE(finished);
  dlg.setProperty("local", "~/tolva/B");
  test::run(dlg._go());
  EXPECT_TRUE(finished);
  const std::vector<Json> sent = stub.requests("mount");
  // Two requests, not three: "Documents" was turned down in the dialog. The accepted one carries
  // the home folder written out, since the "~" is only the dialog's short form.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (Json{{"op", "mount"},
                           {"peer", "B"},
                           {"path", "/far"},
                           {"local", (DevMap::home() + "/tolva/B").toStdString()}}));

  ctl.open("/home/u/tolva/B");
  EXPECT_EQ(launched, (QStringList{"xdg-open", "/home/u/tolva/B"}));
  test::run(ctl._umount("/home/u/tolva/B"));
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back().first, "Unmounted");
  EXPECT_EQ(stub.requests("umount").back(), (Json{{"op", "umount"}, {"local", "/home/u/tolva/B"}}));
  ctl.dispose();
  // The replacement refers to the local list launched, while the context outlives the test, so it
  // has to be taken out before the list is gone.
  AppContext::I().devMap().launch = nullptr;
}

}  // namespace
}  // namespace tolva::ui
