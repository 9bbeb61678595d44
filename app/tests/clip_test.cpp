// The clipboard sync model, tab and history panel over the stand-in library: the transfer and
// log rules of the event records, switching off, the restored states and the re-watch, the
// one-shot transfer's failure, the texts, and the history panel's requests, labels, selection,
// meta lines, pictures and export file.
#include <map>

#include <QAbstractItemModelTester>
#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/clip_sync.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/session/clip_history.hpp"
#include "app/session/desk_toolbar.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;
using test::waitUntil;

// Timers that fire only when the test moves the time on.
struct FakeClock {
  struct Timer {
    // An absolute moment on the fake time line, not a delay: after() stores now + ms, so a 12 s
    // timer set at 5 s is due at 17 s.
    std::chrono::milliseconds due;
    std::function<void()> fn;
  };
  std::chrono::milliseconds now{0};
  std::map<int, Timer> timers;
  // Raised before use, so the first id is 1 and 0 is not handed out. The map is ordered by id,
  // which also makes registration order the search order in advance().
  int next = 0;

  ClipSync::Clock clock() {
    ClipSync::Clock c;
    c.now = [] { return QDateTime(QDate(2027, 3, 4), QTime(5, 6, 7)); };
    // Holds a pointer to this FakeClock, so a clock that was installed somewhere has to be taken
    // out again before the FakeClock goes.
    c.after = [this](std::chrono::milliseconds ms, std::function<void()> fn) {
      timers[++next] = {now + ms, std::move(fn)};
      return next;
    };
    c.cancel = [this](int id) { timers.erase(id); };
    return c;
  }
  // Moves the time first and then runs what has fallen due. A callback therefore sees the final
  // time, and a timer it sets counts from there, not from the moment its own timer was due.
  void advance(std::chrono::milliseconds ms) {
    now += ms;
    while (true) {
      // The search starts over after each callback, since a callback may add or cancel timers and
      // so invalidate an iterator. Due timers run by id, not by due time: with id 1 due at 3 s and
      // id 2 at 1 s, advance(5 s) runs id 1 first.
      auto it = std::find_if(timers.begin(), timers.end(),
                             [this](const auto& t) { return t.second.due <= now; });
      if (it == timers.end()) return;
      // The function is moved out and its entry erased before the call. A callback that cancels
      // its own id or sets a new timer then works on a map that no longer holds the running one,
      // and the loop cannot run it twice.
      auto fn = std::move(it->second.fn);
      timers.erase(it);
      fn();
    }
  }
};

class Clip : public testing::Test {
 protected:
  // The sync objects, their clock and the state they use are static, so a test starts by dropping
  // what an earlier one left. The real clock is kept aside before the fake one replaces it.
  Clip() {
    ClipSync::_forget();
    saved = ClipSync::clock();
    ClipSync::clock() = fake.clock();
    ClipSync::useState(&t);
  }
  // Undoes the constructor while the members still exist: the installed clock points into fake and
  // the state pointer at t, and both would dangle once the members are destroyed.
  ~Clip() override {
    ClipSync::_forget();
    ClipSync::clock() = saved;
    ClipSync::useState(nullptr);
  }
  // Writes the stub's script and starts t on it. The clip replies are a list taken in request
  // order, so a test lists them in the order its calls send them; an empty list leaves "clip"
  // unscripted.
  void boot(const Json& clipReplies = Json::array()) {
    Json ops = {{"status", statusReply()}, {"settings", {{"$settings", true}}}};
    if (!clipReplies.empty()) ops["clip"] = clipReplies;
    stub.write({{"daemon", true}, {"settings", settings}, {"ops", ops}});
    // An hour between refreshes keeps the periodic refresh out of a test that lasts moments.
    t.timing.refreshPeriod = std::chrono::hours(1);
    run(t.boot(true, stub.dir()));
    // A failed ASSERT in a helper returns from the helper alone; the calling test goes on.
    ASSERT_TRUE(t.ready()) << t.lastError().value_or("").toStdString();
  }
  std::vector<std::string> acts() const {
    std::vector<std::string> out;
    for (const Json& r : stub.requests("clip")) out.push_back(r.value("act", ""));
    return out;
  }
  // True once some settings request has set ui.desk.<peer>.clip_off to exactly true. It looks at
  // the whole request history, so it tells that the value was sent at some time, not that it is
  // still the stored one.
  bool clipOffStored(const char* peer) const {
    for (const Json& r : stub.requests("settings")) {
      const Json& v =
          member(member(member(member(member(r, "set"), "ui"), "desk"), peer), "clip_off");
      if (v == Json(true)) return true;
    }
    return false;
  }

  Stub stub;
  // boot() copies this into the stub's script, so a test that needs other settings changes it
  // before boot().
  Json settings = {{"ui", {{"lang", "en"}}}};
  Tolva t{nullptr};
  FakeClock fake;
  ClipSync::Clock saved;
};

using ClipSyncEvents = Clip;

TEST_F(ClipSyncEvents, TransfersFollowTheirDirectionAndAFailureClearsAfterTwelveSeconds) {
  ClipSync& c = ClipSync::of("p1");
  // The records are handed straight to the model, so this test needs neither boot() nor a running
  // stub.
  c._onEvent({{"ev", "progress"}, {"dir", "in"}, {"done", 0}, {"total", 100}, {"w", 8}, {"h", 6}});
  ASSERT_TRUE(c.xfer());
  const quint64 first = c.xfer()->serial;
  // Carries no w and h. Because its direction matches and done is not 0, it updates the running
  // transfer, and 50 of 100 gives 50 percent.
  c._onEvent({{"ev", "progress"}, {"dir", "in"}, {"done", 50}, {"total", 100}});
  EXPECT_EQ(c.xfer()->serial, first);
  EXPECT_EQ(c.xfer()->pct(), 50);
  EXPECT_EQ(c.xfer()->w, 8) << "a continued transfer keeps its size";
  c._onEvent({{"ev", "progress"}, {"dir", "in"}, {"done", 0}, {"total", 90}, {"w", 3}, {"h", 2}});
  EXPECT_NE(c.xfer()->serial, first) << "done 0 starts a new transfer in the same direction";
  EXPECT_EQ(c.xfer()->w, 3);
  // done is 10 here, not 0, so it is the change of direction alone that starts the new transfer.
  c._onEvent({{"ev", "progress"}, {"dir", "out"}, {"done", 10}, {"total", 40}, {"w", 5}});
  EXPECT_FALSE(c.xfer()->inbound) << "the other direction replaces it";
  c._onEvent({{"ev", "done"}, {"dir", "in"}, {"kind", "text"}, {"text", "x"}});
  ASSERT_TRUE(c.xfer()) << "a done in the other direction leaves it";
  // Ends the outbound transfer and logs it: 2097152 / 1048576 = 2.0 MiB.
  c._onEvent(
      {{"ev", "done"}, {"dir", "out"}, {"kind", "image"}, {"w", 5}, {"h", 4}, {"bytes", 2097152}});
  EXPECT_FALSE(c.xfer());
  EXPECT_EQ(c.log().front().text, "→ Sent image 5×4 (2.0 MiB)");

  ClipSync& d = ClipSync::of("p2");
  // No progress came before this failure, so a transfer is made up just to carry the reason. Its
  // total is 0 because no size was announced.
  d._onEvent({{"ev", "failed"}, {"dir", "in"}, {"why", "对方断了"}});
  ASSERT_TRUE(d.xfer());
  EXPECT_TRUE(d.xfer()->inbound);
  EXPECT_EQ(d.xfer()->total, 0);
  EXPECT_EQ(d.xfer()->why, "对方断了");
  EXPECT_TRUE(d.log().front().error);
  EXPECT_EQ(d.log().front().text, "← 对方断了");
  // Tests both sides of the limit: 11999 ms leaves the transfer standing, and one more millisecond
  // makes the full 12000.
  fake.advance(std::chrono::milliseconds(11999));
  EXPECT_TRUE(d.xfer());
  fake.advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(d.xfer()) << "the failed transfer clears after 12 s";

  // The failure line is already in the log, so 32 lines go in altogether. The cap of 30 pushes out
  // that line and "1", leaving "31" at the front and "2" at the back.
  for (int i = 1; i <= 31; ++i) d._note(QString::number(i));
  ASSERT_EQ(d.log().size(), 30u);
  EXPECT_EQ(d.log().front().text, "31");
  EXPECT_EQ(d.log().back().text, "2") << "the 31st line drops the oldest";
}

TEST_F(ClipSyncEvents, StopStoresClipOffAndSendsUnkeepOnlyWhenSyncWasOn) {
  settings["ui"]["desk"] = {{"p3", {{"clip_off", true}}}};
  // "keep" is answered and its stream ends without "end": Dropped. Then "unkeep".
  boot({{{"$frames", {{{"ok", true}}}}}, {{"ok", true}, {"found", true}}});
  run(ClipSync::autoStart("p3"));
  EXPECT_TRUE(acts().empty()) << "autoStart with clip_off sends nothing";

  ClipSync& c = ClipSync::of("p4");
  run(c.start());
  // The stream's end arrives through the event loop after start() has returned, so it is waited
  // for.
  ASSERT_TRUE(waitUntil([&] { return !c.hasConn(); }));
  EXPECT_TRUE(c.on()) << "a channel ending without end leaves sync on: Dropped";
  // Switching off takes effect in on() at once, while the "unkeep" request and the settings write
  // follow in the background. That is why the checks below poll for them.
  c.stop();
  EXPECT_FALSE(c.on());
  EXPECT_TRUE(waitUntil([&] { return acts().size() == 2; }));
  EXPECT_EQ(acts(), (std::vector<std::string>{"keep", "unkeep"}));
  EXPECT_TRUE(waitUntil([&] { return clipOffStored("p4"); }));
  // The fake time has stood still since the channel dropped, so a re-watch left pending by the
  // drop would fall due exactly now, at 3 s.
  fake.advance(std::chrono::seconds(3));
  EXPECT_EQ(acts().size(), 2u) << "no re-watch after stop";

  ClipSync& off = ClipSync::of("p5");
  // The wish to stay off is stored even though nothing was running, so that a later autoStart()
  // respects it.
  off.stop();
  EXPECT_TRUE(waitUntil([&] { return clipOffStored("p5"); }));
  EXPECT_EQ(acts().size(), 2u) << "stop while Off sends no unkeep";
}

TEST_F(ClipSyncEvents, AutoStartOnlyForAPeerAlreadyKeptInSync) {
  // "keeps" without p7; "keeps" with p8, then p8's "auto", answered, its stream ending (Dropped).
  const Json kept = {{"ok", true}, {"peers", Json::array({{{"peer", "p8"}, {"state", "on"}}})}};
  boot({{{"ok", true}, {"peers", Json::array()}}, kept, {{"$frames", {{{"ok", true}}}}}});
  // autoStart() first asks which peers are kept in sync and goes on to "auto" just for a peer in
  // that answer. p7 is missing from the empty list, so one request is the whole exchange.
  run(ClipSync::autoStart("p7"));
  EXPECT_EQ(acts(), std::vector<std::string>{"keeps"}) << "a peer never synced with: no auto";
  EXPECT_FALSE(ClipSync::of("p7").on());
  run(ClipSync::autoStart("p8"));
  ASSERT_TRUE(waitUntil([&] { return acts().size() == 3; }));
  EXPECT_EQ(acts(), (std::vector<std::string>{"keeps", "keeps", "auto"}));
  EXPECT_TRUE(ClipSync::of("p8").on());
}

TEST_F(ClipSyncEvents, TheDesktopToolbarEntryFollowsAndTogglesThePeersSync) {
  // "keep" is answered and its stream ends without "end" (Dropped: still on); then "unkeep".
  boot({{{"$frames", {{{"ok", true}}}}}, {{"ok", true}, {"found", true}}});
  DeskSession session("p6", false, t);
  DeskToolbarModel bar;
  bar.setSession(&session);
  // Asks the toolbar for its entries afresh on each call, so it reads the current state. The
  // entry's id is "desk-clip-sync", whereas choose() takes the action name "clip_sync".
  auto ticked = [&] {
    for (const QVariant& e : bar.entries("more")) {
      if (e.toMap().value("id") == "desk-clip-sync") return e.toMap().value("on").toBool();
    }
    ADD_FAILURE() << "no desk-clip-sync entry";
    return false;
  };
  EXPECT_FALSE(ticked());
  bar.choose("more", "clip_sync");
  ASSERT_TRUE(waitUntil([&] { return ClipSync::of("p6").on(); }));
  EXPECT_TRUE(ticked());
  // The home page's chip of the sync: peer, name (none known here) and state.
  const QVariantList chips = AppContext::I().clipSyncs().keeping();
  ASSERT_EQ(chips.size(), 1);
  EXPECT_EQ(chips[0].toMap().value("peer"), "p6");
  EXPECT_EQ(chips[0].toMap().value("name"), "");
  // The same action again is the switch-off: on() turns false at once, and the "unkeep" is waited
  // for below.
  bar.choose("more", "clip_sync");
  EXPECT_FALSE(ClipSync::of("p6").on());
  EXPECT_FALSE(ticked());
  EXPECT_TRUE(waitUntil([&] { return acts().size() == 2; }));
  EXPECT_EQ(acts(), (std::vector<std::string>{"keep", "unkeep"}));
}

TEST_F(ClipSyncEvents, RestoreMarksPeersOnAndAChannelEndingWithoutEndIsWatchedAgain) {
  // The scripted watch stream stays open until a file exists at this path, which lets the test
  // decide when the channel ends.
  const QString gate = stub.path("gate");
  boot({{{"ok", true}, {"peers", {{{"peer", "1"}, {"state", "on"}}}}},
        {{"$frames", {{{"ok", true}}}}, {"$until", gate.toStdString()}}});
  // Learns the kept peers from "keeps" and opens a "watch" for the one reported on. The channel
  // comes up later, hence the wait for hasConn() further down.
  run(ClipSync::restore());
  ASSERT_EQ(ClipSync::keeping().size(), 1u);
  ClipSync& c = *ClipSync::keeping().front();
  EXPECT_EQ(c.peer(), "1");
  EXPECT_EQ(c.stateText(), "Connected, in sync");
  EXPECT_TRUE(c.log().empty()) << "restored states add no log lines";
  ASSERT_TRUE(waitUntil([&] { return c.hasConn(); }));

  // Creating the empty file releases the stream, which closes without an "end" record. That counts
  // as a drop and not as a switch-off, so on() must stay true.
  QFile(gate).open(QIODevice::WriteOnly);
  ASSERT_TRUE(waitUntil([&] { return !c.hasConn(); }));
  EXPECT_TRUE(c.on());
  // The retry is due 3000 ms after the drop: at 2999 ms there are still just "keeps" and the first
  // "watch", and the last millisecond brings the second "watch".
  fake.advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(acts().size(), 2u);
  fake.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(waitUntil([&] { return acts().size() == 3; }));
  EXPECT_EQ(acts(), (std::vector<std::string>{"keeps", "watch", "watch"}));
}

TEST_F(ClipSyncEvents, OnceFailsWithTheFailedReasonAndKickNeedsASync) {
  // Three answers for the three once() calls below, in this order: a stream that fails, one that
  // succeeds, and a plain refusal. The kick() before them must send nothing, or it would use up
  // the first.
  boot({{{"$frames",
          {{{"ok", true}},
           {{"ev", "failed"}, {"dir", "in"}, {"why", "图片太大"}},
           {{"ev", "end"}, {"ok", true}}}}},
        {{"$frames",
          {{{"ok", true}},
           {{"ev", "done"}, {"dir", "out"}, {"kind", "text"}, {"text", "hi"}},
           {{"ev", "end"}, {"ok", true}}}}},
        {{"ok", false}, {"why", "要密码"}, {"auth", "password"}}});
  run(ClipSync::kick());
  EXPECT_TRUE(acts().empty()) << "kick with nothing on sends nothing";
  ClipSync& c = ClipSync::of("p6");
  try {
    // The stream's "end" says ok, yet no "done" came before it, so once() must throw. Success is
    // judged by the "done" record and not by the way the stream closes.
    run(c.once("get"));
    ADD_FAILURE() << "a transfer without done succeeded";
  } catch (const Refused& r) {
    EXPECT_EQ(r.why, "← 图片太大") << "the newest log line, the failed record's";
  }
  EXPECT_FALSE(c.busy());
  // The result is the "done" record itself, so a caller can read what was transferred from it.
  const Json done = run(c.once("set"));
  EXPECT_EQ(done.value("text", ""), "hi");
  try {
    // A refused request has no stream and no log line to quote, so the reason arrives as sent,
    // without the arrow. The auth field is what makes needPassword() true.
    run(c.once("get"));
    ADD_FAILURE() << "a refusal succeeded";
  } catch (const Refused& r) {
    EXPECT_EQ(r.why, "要密码");
    EXPECT_TRUE(r.needPassword());
  }
  EXPECT_FALSE(c.busy());
}

TEST(ClipTexts, ShortMbAndStateText) {
  // One unit over the limit of 60: the text is cut to 60 units, and the number added is the full
  // length, 61, not the count cut off.
  const QString sixtyOne = QString(60, 'a') + "b";
  EXPECT_EQ(ClipSync::_short(sixtyOne), QString(60, 'a') + "…（61）");
  EXPECT_EQ(ClipSync::_short("a\nb"), "a⏎b");
  // A pair at units 60 and 61: the cut falls before it.
  const QString pair = QString(59, 'x') + QString::fromUtf8("😀") + "y";
  ASSERT_EQ(pair.size(), 62);
  EXPECT_EQ(ClipSync::_short(pair.left(61)), QString(59, 'x') + "…（61）");
  EXPECT_EQ(ClipSync::_short(QString(60, 'z')), QString(60, 'z'));
  struct Case {
    std::optional<qint64> bytes;
    const char* text;
  };
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds up to 1024. 512 bytes are half a KiB and round to 1; a missing size counts as 0.
  for (const Case& c : {Case{1048575, "1024 KiB"}, Case{1048576, "1.0 MiB"},
                        Case{std::nullopt, "0 KiB"}, Case{512, "1 KiB"}}) {
    EXPECT_EQ(ClipSync::_mb(c.bytes), c.text);
  }
  // This test has no fixture, so it drops the static sync objects itself, here and at the end.
  ClipSync::_forget();
  ClipSync& s = ClipSync::of("t1");
  // The record names no time to the next try, so the countdown reads 0s.
  s._setState({{"state", "wait"}, {"why", "超时"}});
  EXPECT_EQ(s.stateText(), "Reconnecting in 0s: 超时");
  EXPECT_EQ(s.log().front().text, "Cannot connect (超时); retrying");
  // Without a why the brackets stay empty, which also shows that the reason of the earlier wait is
  // not carried over.
  s._setState({{"state", "auth"}});
  EXPECT_EQ(s.stateText(), "Needs a password / refused: turn off and on ()");
  s._setState({{"state", "connecting"}});
  EXPECT_EQ(s.stateText(), "Connecting…");
  ClipSync::_forget();
}

// ---- the history panel

QString pngBase64(int w, int h) {
  // A real picture of a known size, so a test can tell by the size that it was decoded.
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(Qt::red);
  QByteArray bytes;
  QBuffer b(&bytes);
  // QImage::save opens the buffer for writing itself, so there is no open() here.
  img.save(&b, "PNG");
  return QString::fromLatin1(bytes.toBase64());
}

class ClipHistory : public testing::Test {
 protected:
  ClipHistory() {
    saved = clipHistoryReq();
    // Stands in for the request function: it records the request first and then answers by its
    // act. An act without an entry in replies gets a bare ok, so a test scripts just the answers
    // it cares about.
    clipHistoryReq() = [this](IpcReq request) -> QCoro::Task<Json> {
      const Json map = jsonOf(request);
      sent.push_back(map);
      const std::string act = map.value("act", "");
      Json reply = replies.count(act) ? replies[act] : Json{{"ok", true}};
      co_return reply;
    };
    hs.setPeer("p");
    hs.setName("乙机");
  }
  ~ClipHistory() override {
    // The installed function points at this fixture, so the saved one has to go back before the
    // fixture is gone.
    clipHistoryReq() = saved;
    AppContext::I().folderPicker().replaceSave = nullptr;
  }
  // The second argument is a count, not an end: entries(2, 99) has the ids 2 to 100.
  static Json entries(int from, int n) {
    Json out = Json::array();
    for (int i = from; i < from + n; ++i)
      out.push_back({{"id", i}, {"kind", "text"}, {"text", "t"}});
    return out;
  }

  ClipHistoryReq saved;
  std::map<std::string, Json> replies;
  std::vector<Json> sent;
  ClipHistoryState hs;
};

TEST_F(ClipHistory, RequestsLabelsAndSelection) {
  replies["list"] = {{"ok", true}, {"entries", entries(1, 100)}, {"total", 250}};
  run(hs._load());
  ASSERT_EQ(sent.size(), 1u);
  // The request carries the local offset from UTC in minutes, worked out here so that the test
  // holds in whichever zone it runs; UTC+2 gives 120.
  const int tz = QDateTime::currentDateTime().offsetFromUtc() / 60;
  EXPECT_EQ(sent[0], (Json{{"op", "clip_history"},
                           {"peer", ""},
                           {"act", "list"},
                           {"ids", Json::array()},
                           {"limit", 100},
                           {"full", false},
                           {"tz", tz},
                           {"lang", js(ClipSync::tolva().lang())}}));
  EXPECT_EQ(hs.moreLabel(), "Show 100 more (100 of 250 listed)");
  // Raises the limit from 100 to 200 and asks for the list again from its start, instead of asking
  // for the next 100.
  hs.more();
  ASSERT_TRUE(waitUntil([&] { return sent.size() == 2 && !hs.loading(); }));
  EXPECT_EQ(sent[1]["limit"], 200);

  EXPECT_EQ(hs.exportLabel(), "Export for an AI model");
  run(hs._export());
  EXPECT_EQ(sent.back()["act"], "md");
  EXPECT_EQ(sent.back()["ids"], Json::array());
  // Clicked out of numeric order on purpose: the export must list the ids in the order of
  // selection.
  for (int id : {3, 1, 2}) hs.toggle(id, true);
  EXPECT_EQ(hs.exportLabel(), "Export the 3 selected for an AI model");
  run(hs._export());
  EXPECT_EQ(sent.back()["ids"], (Json{3, 1, 2}));

  // The row's delete of a selected entry: the reload no longer lists it.
  replies["list"] = {{"ok", true}, {"entries", entries(2, 99)}, {"total", 99}};
  // Sends "del" and then reloads. The last request before this was "md", so the wait below can end
  // only with the new list, and the action itself is the request next to last.
  hs.rowAction("del", 1);
  ASSERT_TRUE(waitUntil([&] { return sent.back()["act"] == "list" && !hs.loading(); }));
  EXPECT_EQ(sent[sent.size() - 2]["ids"], (Json{1}));
  EXPECT_EQ(hs.selected(), (std::vector<qint64>{3, 2}));
  EXPECT_EQ(hs.moreLabel(), "");

  hs.rowAction("send", 2);
  ASSERT_TRUE(waitUntil([&] { return sent.back()["act"] == "list" && !hs.loading(); }));
  EXPECT_EQ(sent[sent.size() - 2]["peer"], "p") << "send names the panel's peer on the local side";
  // The empty peer in the requests so far meant the local side; from here the list is the peer's.
  // Ids belong to one side, so the selection must go too.
  hs.switchSide("peer");
  ASSERT_TRUE(waitUntil([&] { return !hs.loading(); }));
  EXPECT_EQ(sent.back()["peer"], "p");
  EXPECT_EQ(sent.back()["limit"], 100) << "a side switch resets the limit";
  EXPECT_TRUE(hs.selected().empty());

  // A refused list empties the rows and keeps the reason, so the panel does not show entries
  // beside an error.
  replies["list"] = {{"ok", false}, {"why", "对方不在线"}};
  run(hs._load());
  EXPECT_EQ(hs.error(), "对方不在线");
  EXPECT_EQ(hs.count(), 0);
}

// The rows change by row: a selection is its row's selected role, a reload after a delete removes
// that row alone and keeps the others, and nothing resets the list.
TEST_F(ClipHistory, RowsChangeOneByOne) {
  ClipHistoryRows& rows = *hs.rowModel();
  // Checks the model's signals against its contents and aborts on a mismatch. It is attached
  // before the first load so that the first rows are checked as well.
  QAbstractItemModelTester tester(&rows, QAbstractItemModelTester::FailureReportingMode::Fatal);
  replies["list"] = {{"ok", true}, {"entries", entries(1, 4)}, {"total", 4}};
  run(hs._load());
  ASSERT_EQ(rows.count(), 4);
  EXPECT_EQ(rows.data(rows.index(2), ClipHistoryRows::IdRole).toDouble(), 3);
  // The spies are attached after the first load, so they count just what the toggle and the delete
  // cause.
  QSignalSpy resets(&rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserts(&rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removes(&rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changes(&rows, &QAbstractItemModel::dataChanged);

  hs.toggle(3, true);
  ASSERT_EQ(changes.size(), 1);
  EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), 2);
  EXPECT_EQ(changes[0][1].value<QModelIndex>().row(), 2);
  // Naming the one role that changed lets a view update the tick without reading the row's text
  // and picture again.
  EXPECT_EQ(changes[0][2].value<QList<int>>(), QList<int>{ClipHistoryRows::SelectedRole});

  changes.clear();
  replies["list"] = {{"ok", true}, {"entries", entries(2, 3)}, {"total", 3}};
  hs.rowAction("del", 1);
  ASSERT_TRUE(waitUntil([&] { return sent.back()["act"] == "list" && !hs.loading(); }));
  ASSERT_EQ(removes.size(), 1);
  // rowsRemoved carries the parent, the first and the last row, so index 1 is the first removed
  // row.
  EXPECT_EQ(removes[0][1].toInt(), 0);
  EXPECT_EQ(inserts.size(), 0);
  EXPECT_EQ(changes.size(), 0) << "the rows still listed are unchanged";
  // Entry 3 has moved up from row 2 to row 1 and is still selected, so the selection belongs to
  // the id and not to the position.
  EXPECT_TRUE(rows.data(rows.index(1), ClipHistoryRows::SelectedRole).toBool());
  EXPECT_EQ(resets.size(), 0);
}

TEST_F(ClipHistory, MetaLinesAndPictures) {
  // Built from local time, as the meta line shows local time, so 05:06 holds in any zone.
  const qint64 t = QDateTime(QDate(2027, 3, 4), QTime(5, 6)).toMSecsSinceEpoch();
  replies["list"] = {{"ok", true},
                     {"entries",
                      {{{"id", 1}, {"t", t}, {"kind", "text"}, {"text", "  \n "}, {"bytes", 5}},
                       {{"id", 2},
                        {"t", t},
                        {"kind", "image"},
                        {"w", 640},
                        {"h", 480},
                        {"bytes", 2048},
                        {"truncated", true},
                        {"from", "111"},
                        {"from_name", "甲机"},
                        {"sent_to", {"222", "333"}},
                        {"thumb", js(pngBase64(4, 3))}},
                       {{"id", 3}, {"kind", "image"}, {"thumb", "/9j/4AAQSkZJRgABAQ=="}},
                       {{"id", 4}, {"kind", "image"}, {"thumb", 7}}}}};
  run(hs._load());
  // The line is put together from the fields present: a text entry adds no kind, and what is
  // absent leaves no empty piece between the dots.
  EXPECT_EQ(hs.meta(1), "03-04 05:06  ·  5 B");
  // The sender's name is shown in place of its id 111, while the receivers came without names and
  // appear by id. 2048 bytes make 2.0 KiB.
  EXPECT_EQ(hs.meta(2),
            "03-04 05:06  ·  Image 640×480  ·  2.0 KiB  ·  too long: only the start is kept  ·  "
            "from 甲机  ·  sent to 222、333");
  ClipHistoryRows& rows = *hs.rowModel();
  auto at = [&](int row, int role) { return rows.data(rows.index(row), role); };
  ASSERT_EQ(rows.count(), 4);
  EXPECT_EQ(at(0, ClipHistoryRows::TextRole), " ") << "white space only shows one blank";
  EXPECT_TRUE(at(1, ClipHistoryRows::HasThumbRole).toBool());
  EXPECT_EQ(at(1, ClipHistoryRows::ThumbRole).value<QImage>().size(), QSize(4, 3));
  EXPECT_EQ(hs.thumb(2).size(), QSize(4, 3));
  EXPECT_FALSE(at(2, ClipHistoryRows::HasThumbRole).toBool())
      << "a thumb that is no PNG shows the icon";
  // A thumb that is a number instead of a string counts as no picture and must not throw.
  EXPECT_FALSE(at(3, ClipHistoryRows::HasThumbRole).toBool());
  EXPECT_TRUE(hs.on()) << "a list without on leaves recording on";

  // The whole picture: decoded, or the reason in the dialog.
  replies["png"] = {{"ok", true}, {"png", js(pngBase64(40, 30))}};
  run(hs._image(hs.entries()[1]));
  EXPECT_EQ(hs.imageState(), "ok");
  EXPECT_EQ(hs.image().size(), QSize(40, 30));
  // An ok answer can still hold data that does not load as a picture; this has to end in the error
  // state with some text for the dialog.
  replies["png"] = {{"ok", true}, {"png", "bm90IGEgcGljdHVyZQ=="}};
  run(hs._image(hs.entries()[1]));
  EXPECT_EQ(hs.imageState(), "error");
  EXPECT_FALSE(hs.imageError().isEmpty());
  replies["png"] = {{"ok", false}, {"why", "条目没了"}};
  run(hs._image(hs.entries()[1]));
  EXPECT_EQ(hs.imageError(), "条目没了");
  EXPECT_EQ(sent.back()["ids"], (Json{2}));
}

TEST_F(ClipHistory, ExportIsSavedUnderTheSuggestedName) {
  EXPECT_EQ(clipExportName(QDateTime(QDate(2027, 3, 4), QTime(5, 6))),
            "clipboard-20270304-0506.md");
  // The year is written without padding, so 987 gives the seven digits 9871112, while month, day,
  // hour and minute take two digits each.
  EXPECT_EQ(clipExportName(QDateTime(QDate(987, 11, 12), QTime(13, 14))),
            "clipboard-9871112-1314.md");
  QTemporaryDir dir;
  QString asked;
  // Takes the place of the save dialog: it notes the suggested name and returns the chosen path.
  // It refers to locals of this test, so the fixture's destructor clears it.
  AppContext::I().folderPicker().replaceSave = [&](const QString& name) -> std::optional<QString> {
    asked = name;
    return dir.filePath(name);
  };
  hs.now = [] { return QDateTime(QDate(2027, 3, 4), QTime(5, 6)); };
  // Text outside ASCII, so comparing the raw bytes shows that the file is written as UTF-8.
  const QString md = QString::fromUtf8("# 剪贴板\n\n- 第一条 😀\n");
  run(hs._save(md));
  EXPECT_EQ(asked, "clipboard-20270304-0506.md");
  QFile f(dir.filePath(asked));
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), md.toUtf8());
  // An empty optional is how the dialog reports a cancel; _save() must then finish without
  // throwing.
  AppContext::I().folderPicker().replaceSave = [](const QString&) {
    return std::optional<QString>();
  };
  run(hs._save(md)) /* a cancel writes nothing */;
}

}  // namespace
}  // namespace tolva::ui
