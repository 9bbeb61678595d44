// The remote-desktop session over the stand-in library: the viewer handle and its buffers, the
// session model's records, the touch mouse, the view zoom and the auto-pause as tables, and the
// desktop tab's life with its frame pull in an offscreen window.
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "app/core/desk_window.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/native.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desk_auto.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_video.hpp"
#include "app/session/desktop_tab.hpp"
#include "app/session/touch_mouse.hpp"
#include "app/session/view_zoom.hpp"
#include "app/tests/test_support.hpp"
#include "app/window/renderer.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;
using test::waitUntil;

// Gathers the text of the viewer_input entries in the stub's log, in the order they were sent. The
// log keeps growing across viewers and repeated boots within one test, so a test that opens a
// second viewer compares against a count taken beforehand.
std::vector<std::string> inputs(const Stub& stub) {
  std::vector<std::string> out;
  for (const Json& l : stub.log("viewer_input")) out.push_back(l["text"].get<std::string>());
  return out;
}

// ---- the viewer handle

TEST(DeskViewer, TakeGrowsToTheAskedSizeAndReusesIt) {
  // 32 hex digits are 16 bytes, which is 2×2 pixels of 4 bytes. Each pair "aa" becomes the byte
  // 0xaa, the value checked below.
  Stub stub(Json{{"viewer", {{"frames", {{{"w", 2}, {"h", 2}, {"hex", std::string(32, 'a')}}}}}}});
  auto v = RemoteViewer::open("/d", "111");
  // No buffer exists before the first take, so its size comes from the frame that is waiting and
  // not from a guess made at opening.
  EXPECT_EQ(v->frameCapacity(), 0);
  const std::optional<ViewerFrame> f = v->take();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 2);
  EXPECT_EQ(f->height, 2);
  EXPECT_EQ(f->pixels, QByteArray(16, '\xaa'));
  EXPECT_EQ(v->frameCapacity(), 16);
  EXPECT_EQ(v->lastSeq(), 1);
  EXPECT_FALSE(v->take()) << "nothing newer";
  EXPECT_EQ(v->lastSeq(), 1);
  // The first frame stays in the list, so the 1×1 one comes after the sequence number already
  // taken and counts as newer.
  stub.write({{"viewer",
               {{"frames",
                 {{{"w", 2}, {"h", 2}, {"hex", std::string(32, 'a')}},
                  {{"w", 1}, {"h", 1}, {"hex", "01020304"}}}}}}});
  // One pixel needs 4 bytes of the 16 held. The returned pixels must be cut to those 4, or the old
  // 0xaa bytes would trail behind the new picture.
  const std::optional<ViewerFrame> small = v->take();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->pixels, QByteArray("\x01\x02\x03\x04", 4));
  EXPECT_EQ(v->frameCapacity(), 16) << "a smaller picture reuses the buffer";
  v->close();
}

TEST(DeskViewer, PollGrowsWithSlackDropsBadRecordsAndTakesAtMost64) {
  // Three odd records lead the queue: text that does not parse, a proper chat record, and a bare
  // number, which is valid JSON but not an object. The 70 numbered records after them overrun one
  // poll's limit of 64.
  Json records = Json::array({{{"$raw", "{not json"}}, {{"t", "chat"}, {"text", "x"}}, 5});
  for (int i = 0; i < 70; ++i) records.push_back({{"t", "n"}, {"i", i}});
  Stub stub(Json{{"viewer", {{"records", records}}}});
  auto v = RemoteViewer::open("/d", "111");
  // The first 64 records are the three leading ones and i = 0 to 60. Dropped records count towards
  // the 64 although they are not returned, so 64 - 2 = 62 come back and the last one carries i =
  // 60.
  const std::vector<Json> first = v->poll();
  EXPECT_EQ(v->eventCapacity(), 9 + 1026) << "the first record's length plus 1026";
  ASSERT_EQ(first.size(), 62u) << "64 taken, the bad text and the number dropped";
  EXPECT_EQ(first[0], (Json{{"t", "chat"}, {"text", "x"}}));
  EXPECT_EQ(first[61]["i"], 60);
  // The second poll starts exactly where the first stopped: i = 61 to 69, nine records. A lost or
  // repeated record at the boundary would change this count.
  const std::vector<Json> rest = v->poll();
  ASSERT_EQ(rest.size(), 9u);
  EXPECT_EQ(rest.back()["i"], 69);
  EXPECT_TRUE(v->poll().empty());
  v->close();
}

TEST(DeskViewer, StatsOfTheLimitOrMoreAreEmpty) {
  Stub stub(Json{{"viewer", {{"stats", {{"state", "open"}, {"fps", 12}}}}}});
  auto v = RemoteViewer::open("/d", "111");
  EXPECT_EQ(v->stats(), (Json{{"state", "open"}, {"fps", 12}}));
  // {"error":"…"} of exactly 8192 bytes needs 8193 with its NUL.
  stub.write({{"viewer", {{"stats", {{"error", std::string(8192 - 12, 'x')}}}}}});
  EXPECT_EQ(v->stats(), Json::object());
  // One character less makes the text 8191 bytes, and with its NUL it fills 8192 exactly. This is
  // the longest answer that still arrives; the 12 subtracted are the bytes of {"error":""} around
  // the text.
  stub.write({{"viewer", {{"stats", {{"error", std::string(8191 - 12, 'x')}}}}}});
  EXPECT_EQ(v->stats()["error"].get<std::string>().size(), 8191u - 12);
  v->close();
}

// The log is what proves the calls stop at the handle: after the first close neither the second
// close, the input nor the recording request may reach the library. Each member answers with its
// empty value, such as no frame, no records, an empty object or false.
TEST(DeskViewer, EveryMemberAfterCloseDoesNothing) {
  Stub stub(Json{
      {"viewer",
       {{"frames", {{{"w", 1}, {"h", 1}, {"hex", "01020304"}}}}, {"records", {{{"t", "chat"}}}}}}});
  auto v = RemoteViewer::open("/d", "111");
  v->input({{"t", "key"}});
  EXPECT_TRUE(v->record(std::nullopt)) << "stopping while not recording is the library's 0";
  v->close();
  v->close();
  EXPECT_FALSE(v->take());
  EXPECT_TRUE(v->poll().empty());
  EXPECT_EQ(v->stats(), Json::object());
  // The extra "after" field makes this record differ from the one sent before the close, so a leak
  // would show up in the log as its own text.
  v->input({{"t", "key"}, {"after", true}});
  EXPECT_FALSE(v->record(QStringLiteral("/tmp/x.mp4")));
  EXPECT_EQ(stub.log("viewer_close").size(), 1u);
  EXPECT_EQ(inputs(stub), (std::vector<std::string>{R"({"t":"key"})"}));
  EXPECT_EQ(stub.log("viewer_record").size(), 1u);
}

TEST(DeskViewer, OlderLibrariesAndRefusals) {
  // The codecs value is a set of bits: 1 gives av1 here, and 3 gives av1 and jpeg in the QML test
  // below.
  Stub stub(Json{{"viewer", {{"codecs", 1}}}});
  const Native& n = Native::I();
  EXPECT_TRUE(RemoteViewer::supported());
  EXPECT_EQ(RemoteViewer::codecs(), (QSet<QString>{"av1"}));
  // bind looks up every export through the function it is given, so answering null for a single
  // name imitates a library that lacks it while the rest stays real.
  const ViewerTables noOpen3 = ViewerTables::bind([&n](const char* name) -> void* {
    return std::string_view(name) == "tolva_viewer_open3" ? nullptr : n.symbol<void*>(name);
  });
  EXPECT_TRUE(RemoteViewer::codecs(noOpen3).isEmpty());
  // The same options are opened through both tables. Where open3 is missing the codec is left out
  // and the display still gets through, so an older library opens a viewer instead of refusing
  // one.
  RemoteViewer::Options o;
  o.codec = "av1";
  o.display = "@d2";
  RemoteViewer::open("/d", "111", o, noOpen3)->close();
  RemoteViewer::open("/d", "111", o)->close();
  const std::vector<Json> opens = stub.log("viewer_open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_TRUE(opens[0]["codec"].is_null()) << "through open2, without the codec";
  EXPECT_EQ(opens[0]["display"], "@d2");
  EXPECT_EQ(opens[1]["codec"], "av1");

  // Without the frame export there is no picture to show, so the viewer counts as unsupported.
  // hasControls is decided from other exports and stays true, which is why the two are asked
  // separately.
  const ViewerTables none = ViewerTables::bind([&n](const char* name) -> void* {
    return std::string_view(name) == "tolva_viewer_frame" ? nullptr : n.symbol<void*>(name);
  });
  EXPECT_FALSE(RemoteViewer::supported(none));
  EXPECT_TRUE(RemoteViewer::hasControls(none));
  try {
    RemoteViewer::open("/d", "111", {}, none);
    ADD_FAILURE() << "opened without the base exports";
  } catch (const ViewerError& e) {
    EXPECT_STREQ(e.what(), "这个平台还不能看远程桌面");
  }
  // Here the exports are all present and the library itself refuses. Its own text has to come
  // through ViewerError unchanged, unlike the fixed message for a missing export above.
  stub.write({{"viewer", {{"open_error", "对方 ID 不是 UTF-8"}}}});
  try {
    RemoteViewer::open("/d", "111");
    ADD_FAILURE() << "a refused open gave a viewer";
  } catch (const ViewerError& e) {
    EXPECT_STREQ(e.what(), "对方 ID 不是 UTF-8");
  }
}

TEST(DeskViewer, QmlSeesWhatTheLibraryOffers) {
  Stub stub(Json{{"viewer", {{"codecs", 3}}}});
  // The engine is declared before the object made from it, so the object is destroyed first.
  QQmlEngine engine;
  QQmlComponent c(&engine);
  c.setData(
      "import QtQml\nimport Tolva\nQtObject {\n  property bool supported: Viewer.supported\n"
      "  property bool controls: Viewer.hasControls\n  property var codecs: Viewer.codecs\n}\n",
      QUrl());
  std::unique_ptr<QObject> o(c.create());
  ASSERT_TRUE(o) << c.errorString().toStdString();
  EXPECT_TRUE(o->property("supported").toBool());
  EXPECT_TRUE(o->property("controls").toBool());
  // RemoteViewer::codecs() returns a QSet, which has no order. QML gets a list, and this
  // comparison also fixes its order: av1 before jpeg.
  EXPECT_EQ(o->property("codecs").toStringList(), (QStringList{"av1", "jpeg"}));
}

// ---- the session model

class DeskModel : public testing::Test {
 protected:
  // Dialogs is shared by all the tests of the process, so the toast connection hangs on the
  // fixture's guard and ends with it. Toasts are kept as pairs of text and error flag in the order
  // they were asked for.
  void SetUp() override {
    Dialogs::I().setHasScreen(true);
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &guard,
                     [this](const QString& text, bool error) {
                       toasts.push_back({text, error});
                     });
  }
  // Writes the stub's state and then starts t against it. The desk argument replaces the whole of
  // ui.desk, keyed by peer id, and an entry in more overrides the default op of the same name. A
  // test may call it again to start over with other settings; the log and the collected toasts
  // stay.
  void boot(const Json& desk = Json::object(), const Json& viewer = Json::object(),
            const Json& more = Json::object()) {
    settings["ui"]["desk"] = desk;
    Json ops = {{"status", statusReply()}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : more.items()) ops[k] = v;
    stub.write({{"daemon", true}, {"settings", settings}, {"viewer", viewer}, {"ops", ops}});
    // An hour between refreshes keeps the periodic status request out of the test, so what changes
    // is what the test itself set off.
    t.timing.refreshPeriod = std::chrono::hours(1);
    run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready());
  }
  // A session attached to a viewer whose host passes up these records.
  std::unique_ptr<DeskSession> attached(const Json& records, bool secondary = false) {
    // The records have to be in the stub before the viewer opens and the session's first tick
    // polls them.
    setRecords(records);
    auto s = std::make_unique<DeskSession>("111", secondary, t);
    viewer = RemoteViewer::open(stub.dir(), "111");
    // The session gets a plain pointer and the fixture keeps the viewer. The session is a local of
    // the test body, so it is gone before TearDown closes the viewer.
    s->attach(viewer.get());
    return s;
  }
  // Replaces the viewer part, including whatever boot was given for it, and writes the ops back to
  // their defaults. The settings come from t and not from the fixture's copy, so a change saved
  // meanwhile is not undone by this write.
  void setRecords(const Json& records) {
    Json v = {{"records", records}, {"codecs", 3}};
    stub.write({{"daemon", true},
                {"settings", t.lastSettings()},
                {"viewer", v},
                {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  }
  void TearDown() override {
    if (viewer) viewer->close();
  }

  Stub stub;
  // English is fixed here because the tests compare whole toasts and status lines. boot changes
  // ui.desk alone, so the language survives it.
  Json settings = {{"ui", {{"lang", "en"}}}};
  Tolva t{nullptr};
  std::unique_ptr<RemoteViewer> viewer;
  QObject guard;
  std::vector<std::pair<QString, bool>> toasts;
};

using DeskSessionModel = DeskModel;

// A host's accepted config record. Its figures matter beyond being present: a later change of
// codec sends back the same fps 15, width 1920 and 2000 kbps. caps decides what the session may
// send to this host.
Json config(const Json& caps, const char* codec = "h264") {
  return {{"t", "config"},   {"ok", true},      {"fps", 15},      {"max_width", 1920},
          {"kbps", 2000},    {"display", "d1"}, {"codec", codec}, {"codec_auto", true},
          {"os", "windows"}, {"caps", caps}};
}

// A plain key press gains rep = false when the host lists key_rep, so that the host can tell it
// from a repeat. A release, a press already marked as a repeat and a pointer move pass unchanged,
// as does everything towards a host without key_rep.
TEST_F(DeskSessionModel, WithRepOnlyTowardsAKeyRepeatingHost) {
  boot();
  using vq::msg::InputEvent;
  using Key = vq::msg::input_event::Key;
  struct Case {
    InputEvent record;
    bool keyRep;
    InputEvent want;
  };
  const Key down{"KeyA", "", true, std::nullopt};
  const Key up{"KeyA", "", false, std::nullopt};
  const Key repeated{"KeyA", "", true, true};
  Key downRep = down;
  downRep.rep = false;
  const InputEvent move = vq::msg::input_event::Move{0.5f, 0.5f};
  const Case cases[] = {{down, true, downRep},
                        {down, false, down},
                        {up, true, up},
                        {repeated, true, repeated},
                        {move, true, move}};
  for (const Case& c : cases) {
    DeskSession s("111", false, t);
    // No viewer is attached. Setting caps by hand is enough, since withRep returns the record and
    // sends nothing.
    s.config = {{"caps", c.keyRep ? Json::array({"text", "key_rep"}) : Json::array({"text"})}};
    EXPECT_EQ(s.withRep(c.record), c.want)
        << *vq::rec::to_json(c.record) << " key_rep " << c.keyRep;
  }
}

TEST_F(DeskSessionModel, StoredQualityIsSentOnceAfterTheFirstConfig) {
  boot({{"111", {{"q", "smooth"}}}});
  // Two configs arrive in the same tick. The stored "smooth" becomes 30 fps, 1280 wide and 1500
  // kbps after the first of them, and the second must not set it off again; otherwise each host
  // answer could bring another request.
  auto s = attached({config({"text"}), config({"text"})});
  s->tick();
  EXPECT_TRUE(s->hasConfig);
  EXPECT_EQ(s->display, "d1");
  EXPECT_EQ(inputs(stub),
            (std::vector<std::string>{R"({"t":"config","fps":30,"max_width":1280,"kbps":1500})"}));

  // "balanced" with the automatic codec sends nothing.
  viewer->close();
  boot();
  // The log still holds the message from the first half, so silence is shown by an unchanged count
  // and not by an empty list.
  const std::size_t before = inputs(stub).size();
  // The view is secondary on purpose: this host offers clip_watch, and a primary view would ask
  // for it and spoil the check that nothing is sent.
  auto plain = attached(Json::array({config({"text", "clip_watch"})}), true);
  plain->tick();
  EXPECT_EQ(inputs(stub).size(), before) << inputs(stub).back();
}

TEST_F(DeskSessionModel, AutoCodecTowardsAHostWithoutAv1) {
  boot({{"111", {{"codec", "jpeg"}}}});
  auto s = attached(Json::array({config({"text", "jpeg"})}));
  s->tick();
  // Choosing "auto" names a concrete codec in the message. The viewer could show av1, but this
  // host does not list it, so h264 is sent with codec_auto set. The remaining figures repeat the
  // host's current config, so changing the codec leaves the picture size and rate alone.
  run(s->setCodec("auto"));
  // The last message is compared because the tick may already have sent something for the stored
  // jpeg.
  EXPECT_EQ(
      inputs(stub).back(),
      R"({"t":"config","fps":15,"max_width":1920,"kbps":2000,"codec":"h264","codec_auto":true})");
  // The automatic choice is stored as the absence of a codec, so the peer's entry ends up empty.
  EXPECT_EQ(t.lastSettings()["ui"]["desk"]["111"], Json::object());
}

// The keys are released in the reverse order of pressing, so Control and Alt are still down while
// Delete goes down and up.
TEST_F(DeskSessionModel, CtrlAltDelSendsItsSixRecords) {
  boot();
  auto s = attached(Json::array());
  s->ctrlAltDel();
  EXPECT_EQ(inputs(stub), (std::vector<std::string>{
                              R"({"t":"key","code":"ControlLeft","key":"Control","down":true})",
                              R"({"t":"key","code":"AltLeft","key":"Alt","down":true})",
                              R"({"t":"key","code":"Delete","key":"Delete","down":true})",
                              R"({"t":"key","code":"Delete","key":"Delete","down":false})",
                              R"({"t":"key","code":"AltLeft","key":"Alt","down":false})",
                              R"({"t":"key","code":"ControlLeft","key":"Control","down":false})"}));
}

// The file name is built from the peer id, the current display's name and the local time.
// Characters unfit for a name turn into underscores, a run of them into a single one: "Screen 2
// (left)" becomes "Screen_2_left_". A display without a name, like d2, leaves its part out.
TEST_F(DeskSessionModel, RecordingFileNames) {
  boot();
  const Json displays = {{"t", "displays"},
                         {"list",
                          {{{"id", "d1"}, {"name", "Screen 2 (left)"}},
                           {{"id", "d2"}},
                           {{"id", "all"}, {"name", "All"}, {"all", true}}}},
                         {"cur", "d1"}};
  auto s = attached(Json::array({displays}));
  s->tick();
  // A fixed local time makes the name predictable: 2 January 2026, 03:04:05 gives 20260102-030405.
  // It is set before the toggle because the path is made when recording starts.
  s->localNow = [] { return QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5)); };
  s->toggleRecord();
  EXPECT_TRUE(s->recording);
  const QString want = Host::downloadsDir() + "/tolva-111-Screen_2_left_-20260102-030405.mp4";
  EXPECT_EQ(s->recordPath, want);
  ASSERT_FALSE(toasts.empty());
  EXPECT_EQ(toasts.back().first, "Recording：" + want);
  s->toggleRecord();
  EXPECT_FALSE(s->recording);
  EXPECT_EQ(toasts.back().first, "Recorded：" + want + "（0 frames）");
  s->display = "d2";
  s->toggleRecord();
  EXPECT_EQ(s->recordPath, Host::downloadsDir() + "/tolva-111-20260102-030405.mp4");
  const std::vector<Json> rec = stub.log("viewer_record");
  // Start, stop and start again make three calls. A null path is the request to stop, which is how
  // detach is recognised below.
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0]["path"], want.toStdString());
  EXPECT_TRUE(rec[1]["path"].is_null());
  s->detach();
  EXPECT_TRUE(stub.log("viewer_record").back()["path"].is_null()) << "detach stops it";
}

TEST_F(DeskSessionModel, DisplayWindowsForTheOthers) {
  boot();
  auto s = attached(
      Json::array({{{"t", "displays"},
                    {"list", {{{"id", "d1"}}, {{"id", "d2"}}, {{"id", "all"}, {"all", true}}}},
                    {"cur", "d1"}}}));
  s->tick();
  std::vector<std::pair<QString, QString>> opened;
  // The callback's result is an error text, and an empty optional means the window opened. That is
  // why the same call ends in an ordinary toast here and in an error toast further down.
  s->openWindow = [&](const QString& peer, const QString& id, const QString& title) {
    EXPECT_EQ(peer, "111");
    opened.push_back({id, title});
    return std::optional<QString>();
  };
  // "all" opens a window for each real display that is not already shown here. d1 is current and
  // the "all" entry is no screen of its own, which leaves d2. Having no name, it is titled by its
  // place in the list: Display 2.
  s->openDisplayWindow("all");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "d2");
  EXPECT_EQ(opened[0].second, "111 · Display 2");
  EXPECT_EQ(toasts.back(), (std::pair<QString, bool>{"Opened 1 window(s)", false}));
  s->openWindow = [](const QString&, const QString&, const QString&) {
    return std::optional<QString>("Cannot open a new window：gone");
  };
  s->openDisplayWindow("0");
  EXPECT_EQ(toasts.back(), (std::pair<QString, bool>{"Cannot open a new window：gone", true}));
}

// The stored sound setting and the host's clip_watch would make a primary view send two requests.
// A second window on the same peer must send neither, and its own sound flag stays off although
// the setting says on.
TEST_F(DeskSessionModel, ASecondaryViewAsksForNoSoundAndNoClipboardWatch) {
  const Json desk = {{"111", {{"sound", true}}}};
  const Json caps = {"text", "clip_watch", "key_rep"};
  for (const bool secondary : {true, false}) {
    SCOPED_TRACE(secondary);
    boot(desk);
    // The stub outlives both rounds, so the messages of this round are those logged past this
    // count.
    const std::size_t before = inputs(stub).size();
    auto s = attached(Json::array({config(caps)}), secondary);
    s->tick();
    const std::vector<std::string> all = inputs(stub);
    const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(before),
                                        all.end());
    const std::vector<std::string> want =
        secondary ? std::vector<std::string>{}
                  : std::vector<std::string>{R"({"t":"audio","on":true})",
                                             R"({"t":"clip_watch","on":true})"};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(s->sound, !secondary);
    viewer->close();
  }
}

TEST_F(DeskSessionModel, HostRecordsAndRefusals) {
  // All eight records are handled in one tick, and changed is emitted once for the lot instead of
  // once for each. The record of an unknown type is passed over without a toast or an error.
  boot();
  auto s =
      attached({config({"text"}),
                {{"t", "config"}, {"ok", false}, {"why", "不行"}},
                {{"t", "chat"}, {"text", "你好"}},
                {{"t", "chat_ack"}, {"ok", false}, {"why", "走了"}},
                {{"t", "action"}, {"a", "lock"}, {"ok", true}, {"dry", true}, {"done", "演习"}},
                {{"t", "privacy"}, {"on", false}, {"ok", false}, {"why", "做不了"}},
                {{"t", "audio"}, {"on", false}, {"why", "没声卡"}},
                {{"t", "something"}}});
  int notified = 0;
  QObject::connect(s.get(), &DeskSession::changed, [&] { ++notified; });
  s->tick();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(s->config["ok"], true) << "a refused config keeps the last one";
  // The chat list holds the peer's line and the notice about a message that was not seen. The
  // notice does not count as unread, hence 1 and not 2.
  EXPECT_EQ(s->unread, 1);
  ASSERT_EQ(s->chat.size(), 2u);
  EXPECT_EQ(s->chat[1].text, "Not seen by the other side（走了）");
  EXPECT_TRUE(s->chat[1].notice);
  // Toasts follow the order of the records. The chat refusal is missing here because it went into
  // the chat as a notice, and the dry-run lock is no error, so its flag is false.
  const std::vector<std::pair<QString, bool>> want = {
      {"The device could not change it：不行", true},
      {"Lock screen：演习", false},
      {"Privacy mode (their screen goes black)：做不了", true},
      {"Remote sound：没声卡", true}};
  EXPECT_EQ(toasts, want);
  s->openChat(true);
  EXPECT_EQ(s->unread, 0);
}

// ---- the touch mouse

struct TouchStep {
  // A cancel uses the pointer alone, and the hold step uses none of the other fields; its time is
  // there to be read beside the neighbouring steps.
  char what;  // d(own), m(ove), u(p), h(old timer), c(ancel)
  int pointer;
  double x, y;
  qint64 time;
};

// want is the exact sequence of records sent, so an extra move or click fails the case. feedback
// joins the hold, right-tap and zoom callbacks in the order they ran. name becomes part of the
// test's name and therefore has to be unique and without spaces.
struct TouchCase {
  const char* name;
  std::vector<TouchStep> steps;
  std::vector<std::string> want;
  const char* feedback;
};

class DeskTouch : public testing::TestWithParam<TouchCase> {};

// Plays one gesture with times taken from the table, so nothing waits. Every case has to lift or
// cancel all the fingers it puts down, because the end checks that none is left and that the mode
// is back to idle.
TEST_P(DeskTouch, Gestures) {
  std::vector<std::string> sent;
  std::string feedback;
  // The callbacks stand in for the view. norm divides by 1000, so a finger at (100, 100) is sent
  // as 0.1, 0.1. zoomed stays false even after a pinch, and zoomBy notes the scale as a whole
  // percentage, 1.3 as "zoom 130".
  TouchMouse tm({
      .send = [&](const vq::msg::InputEvent& r) { sent.push_back(*vq::rec::to_json(r)); },
      .norm = [](QPointF p) { return std::optional<QPointF>(p / 1000); },
      .wheelScale = [] { return 1.0; },
      .holdFeedback = [&] { feedback += "hold;"; },
      .rightTapFeedback = [&] { feedback += "right;"; },
      .log = [](const QString&) {},
      .zoomed = [] { return false; },
      .zoomBy =
          [&](double scale, QPointF, QPointF, bool starting) {
            feedback +=
                "zoom " + std::to_string(std::lround(scale * 100)) + (starting ? " start;" : ";");
          },
  });
  for (const TouchStep& s : GetParam().steps) {
    const QPointF p(s.x, s.y);
    switch (s.what) {
      case 'd':
        tm.down(s.pointer, p, s.time);
        break;
      case 'm':
        tm.move(s.pointer, p, s.time);
        break;
      case 'u':
        tm.up(s.pointer, p, s.time);
        break;
      case 'h':
        // The hold timer's handler is called directly, so the case decides where in the gesture
        // the hold falls.
        tm._onHold();
        break;
      case 'c':
        tm.cancel(s.pointer);
        break;
    }
  }
  EXPECT_EQ(sent, GetParam().want);
  EXPECT_EQ(feedback, GetParam().feedback);
  EXPECT_EQ(tm.fingers(), 0);
  EXPECT_EQ(tm.mode(), TouchMouse::Mode::idle);
}

// The position of a finger at (100, 100) after norm. It starts each case, since the first touch
// moves the remote pointer before it is known what the gesture will be.
const char* kMove100 = R"({"t":"move","x":0.1,"y":0.1})";
const char* kDown0 = R"({"t":"button","button":0,"down":true})";
const char* kUp0 = R"({"t":"button","button":0,"down":false})";

// A tap clicks where the finger went down, even if it lifts 3 px away. A second tap 20 px off
// clicks on the first one's point, so the host sees a double click; 40 px off it stands alone.
// Scrolling sends 0.02 for each pixel with the sign turned, so 11 px give -0.22. Two fingers
// scroll by their midpoint: one moving 20 px shifts it by 10, giving -0.2. A pinch compares with
// the starting distance: 100 px to 130, then 200, gives 130 and 200 percent.
INSTANTIATE_TEST_SUITE_P(
    Desk, DeskTouch,
    testing::Values(TouchCase{"Tap",
                              {{'d', 0, 100, 100, 0}, {'u', 0, 103, 100, 80}},
                              {kMove100, kMove100, kDown0, kUp0},
                              ""},
                    TouchCase{"DoubleTapLandsOnTheFirstPoint",
                              {{'d', 0, 100, 100, 0},
                               {'u', 0, 100, 100, 50},
                               {'d', 0, 120, 100, 300},
                               {'u', 0, 120, 100, 350}},
                              {kMove100, kMove100, kDown0, kUp0, R"({"t":"move","x":0.12,"y":0.1})",
                               kMove100, kDown0, kUp0},
                              ""},
                    TouchCase{"TapTooFarIsItsOwn",
                              {{'d', 0, 100, 100, 0},
                               {'u', 0, 100, 100, 50},
                               {'d', 0, 140, 100, 300},
                               {'u', 0, 140, 100, 350}},
                              {kMove100, kMove100, kDown0, kUp0, R"({"t":"move","x":0.14,"y":0.1})",
                               R"({"t":"move","x":0.14,"y":0.1})", kDown0, kUp0},
                              ""},
                    TouchCase{"HoldThenLeftClick",
                              {{'d', 0, 100, 100, 0}, {'h', 0, 0, 0, 400}, {'u', 0, 100, 100, 500}},
                              {kMove100, kMove100, kDown0, kUp0},
                              "hold;"},
                    TouchCase{"QuickMoveScrolls",
                              {{'d', 0, 100, 100, 0},
                               {'m', 0, 100, 111, 100},
                               {'m', 0, 100, 121, 150},
                               {'u', 0, 100, 121, 200}},
                              {kMove100, R"({"t":"wheel","dx":0.0,"dy":-0.22})",
                               R"({"t":"wheel","dx":0.0,"dy":-0.2})"},
                              ""},
                    TouchCase{"LateMoveDrags",
                              {{'d', 0, 100, 100, 0},
                               {'h', 0, 0, 0, 400},
                               {'m', 0, 100, 111, 450},
                               {'u', 0, 100, 120, 600}},
                              {kMove100, kDown0, R"({"t":"move","x":0.1,"y":0.111})",
                               R"({"t":"move","x":0.1,"y":0.12})", kUp0},
                              "hold;"},
                    TouchCase{"TwoFingerTapIsARightClick",
                              {{'d', 0, 100, 100, 0},
                               {'d', 1, 200, 100, 40},
                               {'u', 1, 200, 100, 300},
                               {'u', 0, 100, 100, 2900}},
                              {kMove100, kMove100, R"({"t":"button","button":2,"down":true})",
                               R"({"t":"button","button":2,"down":false})"},
                              "right;"},
                    TouchCase{"TwoFingersHeldTooLong",
                              {{'d', 0, 100, 100, 0},
                               {'d', 1, 200, 100, 40},
                               {'u', 1, 200, 100, 300},
                               {'u', 0, 100, 100, 4000}},
                              {kMove100},
                              ""},
                    TouchCase{"PinchZooms",
                              {{'d', 0, 100, 100, 0},
                               {'d', 1, 200, 100, 40},
                               {'m', 1, 230, 100, 100},
                               {'m', 1, 300, 100, 150},
                               {'u', 1, 300, 100, 200},
                               {'u', 0, 100, 100, 250}},
                              {kMove100},
                              "zoom 130 start;zoom 200;"},
                    TouchCase{"ParallelFingersScroll",
                              {{'d', 0, 100, 100, 0},
                               {'d', 1, 200, 100, 40},
                               {'m', 0, 100, 120, 100},
                               {'m', 1, 200, 120, 110},
                               {'u', 0, 100, 120, 200},
                               {'u', 1, 200, 120, 210}},
                              {kMove100, R"({"t":"wheel","dx":0.0,"dy":-0.2})",
                               R"({"t":"wheel","dx":0.0,"dy":-0.2})"},
                              ""},
                    TouchCase{"ThirdFingerEndsTheGesture",
                              {{'d', 0, 100, 100, 0},
                               {'d', 1, 200, 100, 40},
                               {'d', 2, 300, 100, 60},
                               {'u', 2, 300, 100, 100},
                               {'u', 1, 200, 100, 120},
                               {'u', 0, 100, 100, 140}},
                              {kMove100},
                              ""},
                    TouchCase{"CancelledDragReleases",
                              {{'d', 0, 100, 100, 0},
                               {'h', 0, 0, 0, 400},
                               {'m', 0, 100, 111, 450},
                               {'c', 0, 0, 0, 500}},
                              {kMove100, kDown0, R"({"t":"move","x":0.1,"y":0.111})", kUp0},
                              "hold;"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the view zoom

TEST(DeskZoom, ClampsScalesAndCentres) {
  // The picture fills the width and leaves bars of 100 above and below. Sideways and upright
  // movement therefore meet their limits at different offsets.
  const QRectF picture(0, 100, 1000, 400);  // fitted into 1000×600
  const QSizeF view(1000, 600);
  ViewZoom z;
  // Zero, a negative scale, infinity and NaN must leave the zoom untouched. A NaN that reached
  // factor or offset would pass through every later calculation.
  for (const double bad : {0.0, -1.0, std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()}) {
    z.gesture({500, 300}, {500, 300}, true, picture, view, bad);
    EXPECT_EQ(z.factor, 1) << bad;
    EXPECT_EQ(z.offset, QPointF()) << bad;
  }
  z.gesture({500, 300}, {500, 300}, true, picture, view, 10);
  EXPECT_EQ(z.factor, 5) << "clamped to 5";
  // The scale is relative to the factor at the start of the gesture: 5 × 0.4 = 2. The next call
  // goes on with the same gesture and the same 0.4, so the factor stays 2 and does not shrink to
  // 0.8.
  z.gesture({500, 300}, {500, 300}, true, picture, view, 0.4);
  EXPECT_EQ(z.factor, 2);
  // Panned far right and down: x stays inside, y (800 tall in 600) too.
  z.gesture({500, 300}, {5000, 5000}, false, picture, view, 0.4);
  // The shown rectangle is the picture times the factor plus the offset. The pan stops when the
  // picture's left and top edges reach the view's: 0 × 2 + 0 = 0 across, and 100 × 2 - 200 = 0
  // down.
  EXPECT_EQ(z.offset, QPointF(0, -200));
  const QRectF r = z.apply(picture, view);
  EXPECT_EQ(r, QRectF(0, 0, 2000, 800));
  // A picture narrower than the view at zoom 2 is centred on that axis whatever the pan.
  const QRectF narrow(400, 0, 200, 600);
  // 200 wide at zoom 2 is 400 in a view of 1000, so the left edge belongs at (1000 - 400) / 2 =
  // 300. The pan of -3500 has no effect on that axis.
  z.gesture({500, 300}, {-3000, 300}, true, narrow, view, 1);
  EXPECT_EQ(z.apply(narrow, view).left(), 300);
  EXPECT_EQ(z.apply(narrow, view).width(), 400);
  // 2 × 0.5000001 is a hair above 1. Without snapping, the view would remain zoomed by an amount
  // nobody can see, with an offset left over.
  z.gesture({500, 300}, {500, 300}, true, picture, view, 0.5000001);
  EXPECT_EQ(z.factor, 1) << "ending at 1 resets";
  EXPECT_EQ(z.offset, QPointF());
}

// ---- the auto-pause

struct AutoCase {
  const char* name;
  bool shownAtStart;
  // Seconds count from the start of the session, and busy and relay hold for the whole case.
  std::vector<std::pair<char, int>> steps;  // s(hown) / h(idden) / d(ue) at second n
  bool busy;
  bool relay;
  std::optional<DeskPause> want;
};

class DeskAutoPause : public testing::TestWithParam<AutoCase> {};

TEST_P(DeskAutoPause, Policy) {
  using namespace std::chrono;
  // The hour added keeps second 0 away from the clock's own zero, which is what a default-made
  // time point holds.
  const auto at = [](int s) { return DeskAuto::Clock::time_point(hours(1) + seconds(s)); };
  DeskAuto a;
  // The visibility is set before the session starts, at the same second, so a case begins in a
  // settled state and its steps alone can cause a pause.
  a.setShown(GetParam().shownAtStart, at(0), false, false);
  a.started(at(0));
  std::optional<DeskPause> got;
  for (const auto& [what, s] : GetParam().steps) {
    std::optional<DeskPause> r;
    if (what == 's') r = a.setShown(true, at(s), GetParam().busy, true);
    if (what == 'h') r = a.setShown(false, at(s), GetParam().busy, true);
    if (what == 'd') r = a.due(at(s), GetParam().busy, GetParam().relay, true);
    // The last answer that names a pause is kept. A later step without one does not erase it.
    if (r) got = r;
  }
  EXPECT_EQ(got, GetParam().want);
}

// The limits are exclusive. Hidden at 5, a check at 15 is exactly 10 s and does nothing, while 16
// pauses with "left"; coming back at 16 without a check in between pauses too. Idling ends a
// session at 301 s but not at 300, and only over the relay. Being busy, as while recording, holds
// off both kinds.
INSTANTIATE_TEST_SUITE_P(
    Desk, DeskAutoPause,
    testing::Values(
        AutoCase{"HiddenThenTick",
                 true,
                 {{'h', 5}, {'d', 15}, {'d', 16}},
                 false,
                 false,
                 DeskPause::left},
        AutoCase{"HiddenTenSecondsIsNotYet", true, {{'h', 5}, {'d', 15}}, false, false, {}},
        AutoCase{
            "ShownAgainAfterEleven", true, {{'h', 5}, {'s', 16}}, false, false, DeskPause::left},
        AutoCase{"ShownAgainAfterFive", true, {{'h', 5}, {'s', 10}, {'d', 30}}, false, false, {}},
        AutoCase{"RecordingKeepsIt", true, {{'h', 5}, {'d', 17}, {'s', 30}}, true, false, {}},
        AutoCase{"IdleOverTheRelay", true, {{'d', 100}, {'d', 301}}, false, true, DeskPause::idle},
        AutoCase{"IdleNotYet", true, {{'d', 300}}, false, true, {}},
        AutoCase{"DirectNeverIdles", true, {{'d', 100}, {'d', 1000}}, false, false, {}},
        AutoCase{"BusyOverTheRelay", true, {{'d', 1000}}, true, true, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the tab

class DeskTabTest : public DeskModel {
 protected:
  // A tab made as the view makes it, with the test's state and clock.
  std::unique_ptr<DesktopTabState> make(bool embedded, QQuickItem* parent = nullptr,
                                        bool withView = false, bool autoStart = false) {
    // beginCreate hands over the object before its completion step runs. The peer, the clock and
    // the start flags are set in that gap, as bindings would set them, so completeCreate finds
    // them in place. The caller owns the object, hence the unique_ptr.
    QQmlComponent c(&engine);
    c.setData(withView ? "import Tolva\nDesktopTab {}\n" : "import Tolva\nDesktopTabState {}\n",
              QUrl());
    QObject* o = c.beginCreate(engine.rootContext());
    EXPECT_TRUE(o) << c.errorString().toStdString();
    auto* tab = qobject_cast<DesktopTabState*>(o);
    tab->setTolva(&t);
    // The tab reads the fixture's clock by reference, so moving clock forward is enough to let
    // waits and pauses run out without sleeping.
    tab->now = [this] { return clock; };
    tab->setPeer("111");
    tab->setEmbedded(embedded);
    // One flag serves for both properties here: a tab that starts by itself is also the secondary
    // view, as in a separate window.
    tab->autoStart = autoStart;
    tab->secondary = autoStart;
    // This is the visual parent and does not take ownership. Tests that pass a window's content
    // item declare the window first, so the tab is destroyed before it.
    if (parent != nullptr) tab->setParentItem(parent);
    c.completeCreate();
    return std::unique_ptr<DesktopTabState>(tab);
  }
  // Counts every open since the stub was made, including those of tabs that are gone. Tests that
  // loop subtract an earlier count.
  int opens() const { return static_cast<int>(stub.log("viewer_open").size()); }

  // The module's QML files are found where the program finds them.
  QQmlEngine engine;
  // A member with an initialiser, so that the import path is added while the fixture is built. It
  // has to stay below engine, because members are initialised in the order of their declaration.
  const bool imports = [this] {
    engine.addImportPath(QStringLiteral("qrc:/"));
    return true;
  }();
  DeskAuto::Clock::time_point clock{std::chrono::hours(5)};
};

TEST_F(DeskTabTest, OpensOnTheFirstShowingOnly) {
  boot();
  auto tab = make(true);
  // Lets queued work run first. Without it, an open that was merely postponed would go unnoticed
  // by the check for zero.
  QCoreApplication::processEvents();
  EXPECT_EQ(tab->screen(), "idle");
  EXPECT_EQ(opens(), 0) << "never brought to the front";
  tab->setShown(true);
  EXPECT_EQ(tab->screen(), "running");
  EXPECT_EQ(opens(), 1);
  tab->setShown(false);
  tab->stop();
  tab->setShown(true);
  EXPECT_EQ(tab->screen(), "idle") << "after a stop, showing it again starts nothing";
  EXPECT_EQ(opens(), 1);
  tab->start();
  EXPECT_EQ(opens(), 2);
}

TEST_F(DeskTabTest, ASeparateWindowsTabOpensAfterItsFirstFrameWithoutAutoPause) {
  boot();
  auto tab = make(false, nullptr, false, true);
  EXPECT_EQ(opens(), 0);
  // The open is not part of the creation, as the count of 0 above shows, so the event loop has to
  // run until the viewer appears.
  ASSERT_TRUE(waitUntil([&] { return tab->viewer() != nullptr; }));
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(tab->deskAuto(), nullptr);
  // An hour is far beyond both pause limits. With no DeskAuto object the tick has nothing to ask,
  // and the session goes on.
  clock += std::chrono::hours(1);
  tab->_tick();
  EXPECT_EQ(tab->screen(), "running");
  EXPECT_TRUE(tab->session()->secondary());
}

TEST_F(DeskTabTest, StatusTextOfAbsentAndNegativeFigures) {
  // A negative estimate is one not made yet.
  boot(Json::object(), {{"stats", {{"state", "open"}, {"net_ms", -1}, {"decode_ms", -0.6}}}});
  auto tab = make(false);
  tab->start();
  tab->_tick();
  EXPECT_EQ(tab->statusText(), "0 fps  ·  0.00 Mbit/s  ·  network –  ·  RTT –  ·  decode –");
  // The figures are chosen for their rounding: 3.4 becomes 3, 10.6 becomes 11, 2.5 goes up to 3,
  // and 1234 kbps is shown as 1.23 Mbit/s. The stream's error comes last, after the view-only
  // mark.
  stub.write({{"daemon", true},
              {"settings", settings},
              {"viewer",
               {{"stats",
                 {{"state", "closed"},
                  {"error", "对方把画面关了"},
                  {"fps", 12},
                  {"kbps", 1234},
                  {"net_ms", 3.4},
                  {"rtt_ms", 10.6},
                  {"decode_ms", 2.5},
                  {"w", 1280},
                  {"h", 720},
                  {"codec", "h264"}}}}},
              {"ops", {{"status", statusReply()}, {"settings", {{"$settings", true}}}}}});
  tab->setViewOnly(true);
  tab->_tick();
  EXPECT_EQ(tab->statusText(),
            "1280×720 H.264  ·  12 fps  ·  1.23 Mbit/s  ·  network 3 ms  ·  RTT 11 ms  ·  "
            "decode 3 ms  ·  view only  ·  Stream ended：对方把画面关了");
  EXPECT_EQ(tab->screen(), "running") << "an ended stream stays until it is stopped";
}

TEST_F(DeskTabTest, ALostStreamComesBackByItselfWithGrowingWaits) {
  const Json lost = {{"state", "closed"},
                     {"error", "连接已断开：连接超时（太久没有收到对方的包）"},
                     {"lost", true},
                     {"frames", 40}};
  // The first try finds the peer away, the second brings the picture back.
  boot(Json::object(), {{"stats", Json::array({lost,
                                               {{"state", "closed"}, {"error", "连不上对方"}},
                                               {{"state", "open"}, {"frames", 3}}})}});
  auto tab = make(false);
  tab->start();
  tab->_tick();
  EXPECT_EQ(tab->screen(), "running");
  EXPECT_EQ(tab->linkState(), "waiting");
  EXPECT_EQ(tab->statusText(),
            "0 fps  ·  0.00 Mbit/s  ·  network –  ·  RTT –  ·  decode –  ·  Stream "
            "ended：连接已断开：连接超时（太久没有收到对方的包）  ·  reconnecting in 1 s");
  // The first wait is 1 s. Half of it must not reopen, and reaching it exactly is enough.
  clock += std::chrono::milliseconds(500);
  tab->_tick();
  EXPECT_EQ(opens(), 1) << "not before the wait is over";
  clock += std::chrono::milliseconds(500);
  tab->_tick();
  EXPECT_EQ(opens(), 2);
  EXPECT_EQ(stub.log("viewer_close").size(), 1u) << "the lost viewer is closed";
  EXPECT_EQ(tab->linkState(), "reconnecting");
  EXPECT_EQ(tab->linkText(), "Reconnecting…");
  EXPECT_EQ(tab->screen(), "running");
  // This failure does not carry the lost flag and is retried all the same, because the stream had
  // been showing pictures before. The same error on a first connection ends for good, as the next
  // test shows. The wait doubles from 1 s to 2 s.
  tab->_tick();
  EXPECT_EQ(tab->linkState(), "waiting") << "a failed try waits longer";
  EXPECT_EQ(tab->linkText(), "reconnecting in 2 s");
  clock += std::chrono::seconds(1);
  tab->_tick();
  EXPECT_EQ(opens(), 2);
  clock += std::chrono::seconds(1);
  tab->_tick();
  EXPECT_EQ(opens(), 3);
  // An open stream with frames clears the link state, the error and the retry count, so a later
  // loss would begin again with the short wait.
  tab->_tick();
  EXPECT_EQ(tab->streamState(), "open");
  EXPECT_EQ(tab->linkState(), "");
  EXPECT_EQ(tab->retries(), 0) << "pictures flow again: the waits start over";
  EXPECT_TRUE(tab->error().isEmpty());
}

// A denial wins over the lost flag: the second case carries both and is not retried. Silence
// counts as "quiet" at 4.2 s and not yet at 2 s, and neither leads to a new open.
TEST_F(DeskTabTest, WhatEndsForGoodAndWhatIsQuiet) {
  struct Case {
    const char* name;
    Json stats;
    QString linkState;
    bool opensAgain;
  };
  const std::vector<Case> cases = {
      {"the session closed the picture",
       {{"state", "closed"}, {"error", "对方把画面关了"}},
       "",
       false},
      {"the peer denied",
       {{"state", "closed"}, {"error", "不让看"}, {"auth", "denied"}, {"lost", true}},
       "",
       false},
      {"a failure to reach the peer before any picture",
       {{"state", "closed"}, {"error", "连不上对方"}},
       "",
       false},
      {"open and silent for 4 s", {{"state", "open"}, {"quiet_ms", 4200}}, "quiet", false},
      {"open and silent for 2 s", {{"state", "open"}, {"quiet_ms", 2000}}, "", false},
  };
  for (const Case& c : cases) {
    boot(Json::object(), {{"stats", c.stats}});
    const int before = opens();
    auto tab = make(false);
    tab->start();
    tab->_tick();
    EXPECT_EQ(tab->linkState(), c.linkState) << c.name;
    // Five minutes would outlast the early retry waits of 1 and 2 s. Two ticks follow, so a retry
    // scheduled by the first would be carried out by the second.
    clock += std::chrono::minutes(5);
    tab->_tick();
    tab->_tick();
    // start itself accounts for one open, so more than one means the tab reconnected.
    EXPECT_EQ(opens() - before > 1, c.opensAgain) << c.name;
    EXPECT_EQ(tab->screen(), "running") << c.name;
    tab->stop();
  }
}

TEST_F(DeskTabTest, ASilentStreamSaysSoAndShowsNoStaleRoundTrip) {
  // The round trip of 1.2 ms was measured before the silence, so a dash replaces it. 7600 ms is
  // shown as 7 s: whole seconds that have passed, not rounded to 8.
  boot(Json::object(),
       {{"stats", {{"state", "open"}, {"quiet_ms", 7600}, {"rtt_ms", 1.2}, {"fps", 0}}}});
  auto tab = make(false);
  tab->start();
  tab->_tick();
  EXPECT_EQ(tab->linkState(), "quiet");
  EXPECT_EQ(tab->statusText(),
            "0 fps  ·  0.00 Mbit/s  ·  network –  ·  RTT –  ·  decode –  ·  nothing from the peer "
            "for 7 s");
}

TEST_F(DeskTabTest, TheStatusBarNarrowAndWideAndTheToolbarWhileOnlyWatching) {
  // Chosen before the window is made, because Qt Quick settles the graphics API with its first
  // window.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  boot(Json::object(), {{"stats", {{"state", "open"}, {"w", 1280}, {"h", 720}}}});
  QQuickWindow window;
  window.resize(1000, 500);
  auto tab = make(false, window.contentItem(), true);
  tab->setSize(QSizeF(1000, 500));
  window.show();
  tab->start();
  tab->_tick();
  QCoreApplication::processEvents();
  auto* status = tab->findChild<QQuickItem*>("desk-status");
  auto* tools = tab->findChild<QQuickItem*>("desk-tools");
  auto* toolbar = tab->findChild<QQuickItem*>("desk-toolbar");
  ASSERT_TRUE(status != nullptr && tools != nullptr && toolbar != nullptr);
  struct Case {
    double width;
    bool oneLine;
  };
  // The layout changes between 760 and 759, so both sides of that edge are tried along with a
  // clearly wide and a clearly narrow tab.
  for (const Case c : {Case{1000, true}, Case{760, true}, Case{759, false}, Case{420, false}}) {
    tab->setSize(QSizeF(c.width, 500));
    // The new size reaches the items' positions through the event loop; measuring straight after
    // setSize could read the old layout.
    QCoreApplication::processEvents();
    // The status text and the tools may sit in different parents, so both rectangles are brought
    // into the tab's coordinates before they are compared. Within the loop, t is the tools'
    // rectangle and hides the fixture's t.
    const auto rectOf = [&](QQuickItem* item) {
      return QRectF(item->mapToItem(tab.get(), QPointF(0, 0)), item->size());
    };
    const QRectF s = rectOf(status);
    const QRectF t = rectOf(tools);
    if (c.oneLine) {
      EXPECT_LT(s.right(), t.left()) << c.width << ": the text beside the tools";
      // On one line the tools have to leave at least 160 of the width to the text, which at 760
      // means they take no more than 600.
      EXPECT_LE(t.width(), c.width - 160) << c.width;
      EXPECT_LT(std::abs(s.center().y() - t.center().y()), 2.0) << c.width;
    } else {
      EXPECT_LE(s.bottom(), t.top()) << c.width << ": the text above the tools";
      EXPECT_GT(s.width(), c.width - 40) << c.width;
    }
  }
  EXPECT_TRUE(toolbar->isEnabled());
  // The stream is restarted with view-only set, and the toolbar is checked while a session runs.
  // Its being disabled therefore comes from the mode and not from a missing session.
  tab->stop();
  tab->setViewOnly(true);
  tab->start();
  QCoreApplication::processEvents();
  EXPECT_FALSE(toolbar->isEnabled()) << "only watching: nothing to send";
  tab->stop();
}

TEST(DeskRenderer, SoftwareWhereOpenGlRunsOnTheProcessorUnlessTheUserChose) {
  struct Case {
    const char* quick;
    const char* rhi;
    const char* gl;
    tolva::window::Renderer want;
    bool probed;
  };
  using tolva::window::Renderer;
  // An empty name, meaning that the probe found no OpenGL, counts like a software rasteriser. Once
  // either of the first two strings is set, the answer is qtDefault, even for llvmpipe, and the
  // choice is left as it was made.
  const std::vector<Case> cases = {
      {"", "", "llvmpipe (LLVM 15.0.6, 256 bits)", Renderer::software, true},
      {"", "", "softpipe", Renderer::software, true},
      {"", "", "Software Rasterizer", Renderer::software, true},
      {"", "", "", Renderer::software, true},
      {"", "", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", Renderer::qtDefault, true},
      {"", "", "NVIDIA GeForce RTX 3060/PCIe/SSE2", Renderer::qtDefault, true},
      {"software", "", "Mesa Intel(R) UHD Graphics 620", Renderer::qtDefault, false},
      {"", "opengl", "llvmpipe (LLVM 15.0.6, 256 bits)", Renderer::qtDefault, false},
  };
  for (const Case& c : cases) {
    bool probed = false;
    // The third argument is a function and not a name, so the probe can be skipped. The flag
    // checks that it does not run when the choice is already made.
    const Renderer got = tolva::window::chooseRenderer(c.quick, c.rhi, [&] {
      probed = true;
      return QByteArray(c.gl);
    });
    EXPECT_EQ(got, c.want) << c.gl << " " << c.quick << c.rhi;
    EXPECT_EQ(probed, c.probed) << c.gl << " " << c.quick << c.rhi;
  }
}

TEST_F(DeskTabTest, StopReleasesWhatIsHeldOnce) {
  boot();
  auto tab = make(false);
  tab->start();
  tab->stop();
  EXPECT_TRUE(inputs(stub).empty()) << "nothing held, nothing sent";
  tab->start();
  // One held key and one held button must lead to a single release_all, not to a release for each.
  tab->input().setHeld({"KeyA"}, 1);
  tab->stop();
  EXPECT_EQ(inputs(stub), (std::vector<std::string>{R"({"t":"release_all"})"}));
  EXPECT_TRUE(tab->input().held().isEmpty());
  EXPECT_EQ(tab->input().buttons(), 0);
  // The full log is needed here, since the per-call lists cannot show the order between two kinds
  // of call. A release sent after the close would be dropped by the handle and leave the key down
  // on the host.
  const std::vector<Json> log = stub.log();
  auto release = std::find_if(log.begin(), log.end(),
                              [](const Json& l) { return l["call"] == "viewer_input"; });
  ASSERT_NE(release, log.end());
  EXPECT_EQ((release + 1)->value("call", ""), "viewer_close") << "released before the close";
}

TEST_F(DeskTabTest, HiddenElevenSecondsPausesAndATapResumes) {
  boot();
  auto tab = make(true);
  tab->setShown(true);
  QCoreApplication::processEvents();
  ASSERT_EQ(tab->screen(), "running");
  tab->setShown(false);
  clock += std::chrono::seconds(10);
  tab->_tick();
  EXPECT_EQ(tab->screen(), "running");
  // Together with the 10 s above, the tab has now been hidden for 11.001 s. The pause comes from
  // the tick, since nothing else looks at the clock while the tab is hidden.
  clock += std::chrono::seconds(1) + std::chrono::milliseconds(1);
  tab->_tick();
  EXPECT_EQ(tab->screen(), "paused");
  EXPECT_EQ(tab->pausedText(),
            "Remote desktop paused: you were away for over 10 s (terminal, files, forwarding, VPN "
            "and clipboard stay connected)");
  EXPECT_EQ(stub.log("viewer_close").size(), 1u);
  tab->setShown(true);
  EXPECT_EQ(tab->screen(), "paused") << "showing it again does not restart it";
  tab->start();
  EXPECT_EQ(tab->screen(), "running");
  EXPECT_EQ(opens(), 2);
}

// The first viewer ends asking for a password, and the second one opens. Between them the auth op
// refuses once and then accepts, so the reason of the refusal has to appear in the second
// question.
TEST_F(DeskTabTest, WrongPasswordAsksAgainWithTheReason) {
  boot(Json::object(),
       {{"stats", {{{"state", "closed"}, {"auth", "password"}}, {{"state", "open"}}}}},
       {{"auth", Json::array({{{"ok", false}, {"why", "密码不对"}}, {{"ok", true}}})}});
  std::vector<QString> asked;
  QObject::connect(
      &Dialogs::I(), &Dialogs::passwordAsked, &guard,
      [&](const QString& name, const QString& error, bool) {
        asked.push_back(name + "|" + error);
        const QVariant answer = asked.size() == 1 ? QVariant("wrong1") : QVariant("right2");
        // Queued, so the answer comes from the event loop after the signal has returned, as a
        // user's would, and not from inside the emission.
        QMetaObject::invokeMethod(
            &guard, [answer] { Dialogs::I().answerPassword(answer); }, Qt::QueuedConnection);
      });
  auto tab = make(false);
  tab->start();
  tab->_tick();
  ASSERT_TRUE(waitUntil([&] { return !tab->asking() && tab->viewer() != nullptr; }));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(asked[0].startsWith("111|")) << asked[0].toStdString();
  EXPECT_TRUE(asked[1].startsWith("111|密码不对")) << asked[1].toStdString();
  EXPECT_EQ(stub.requests("auth").size(), 2u);
  // The two opens are the first attempt and the one after the accepted password. The refused
  // password is asked about again without opening a viewer.
  EXPECT_EQ(opens(), 2);
  tab->_tick();
  EXPECT_EQ(tab->streamState(), "open");
}

TEST_F(DeskTabTest, PaintedPictureFollowsTheNewestFrame) {
  // The renderer both the offscreen platform and a machine without a GPU have.
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  boot(Json::object(), {{"gen", {{"w", 64}, {"h", 48}, {"period_ms", 100}}}});
  QQuickWindow window;
  window.resize(320, 280);
  auto tab = make(false, window.contentItem(), true);
  tab->setSize(QSizeF(320, 280));
  window.show();
  tab->start();
  // The pixel at the picture's centre carries the frame's number; it must keep rising to the
  // stub's newest with nothing else changing on the page.
  const auto painted = [&] {
    // The frame number is split over two colour channels: frame 300 is red 44 and green 1, as 44 +
    // 256 = 300. Blue 128 marks a generated picture; any other colour there, such as the page
    // before the first frame, gives -1.
    const QImage shot = window.grabWindow();
    const QColor c = shot.pixelColor(160, 120);
    return c.blue() == 128 ? c.red() + 256 * c.green() : -1;
  };
  int last = -1;
  // Four rounds, each waiting for a higher number than the last. A single round would also pass if
  // the first frame were painted and the picture then froze.
  for (int round = 0; round < 4; ++round) {
    int seen = -1;
    ASSERT_TRUE(waitUntil([&] {
      seen = painted();
      return seen > last;
    })) << "the picture stopped at frame "
        << last;
    last = seen;
  }
  EXPECT_TRUE(tab->ticking());
  EXPECT_EQ(tab->image().size(), QSize(64, 48));
  tab->stop();
  EXPECT_FALSE(tab->ticking());
}

TEST_F(DeskTabTest, InputOverTheRunningScreenIsActivity) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  boot();
  QQuickWindow window;
  window.resize(320, 280);
  auto tab = make(true, window.contentItem());
  // The tab covers 200×200 of a window of 320×280, which leaves room for a pointer position
  // outside it.
  tab->setSize(QSizeF(200, 200));
  window.show();
  tab->setShown(true);
  ASSERT_TRUE(waitUntil([&] { return tab->viewer() != nullptr; })) << "the first showing opens it";
  const auto move = [&](QPointF at) {
    QMouseEvent e(QEvent::MouseMove, at, at, window.mapToGlobal(at.toPoint()), Qt::NoButton,
                  Qt::NoButton, Qt::NoModifier);
    // Sent to the window and not to the tab, so that the position decides whether the tab takes it
    // as its own activity.
    QCoreApplication::sendEvent(&window, &e);
  };
  // The clock moves on first. Otherwise lastActive could still equal the present time from the
  // start, and the check would prove nothing.
  clock += std::chrono::seconds(100);
  move({250, 250});
  EXPECT_NE(tab->deskAuto()->lastActive, clock) << "outside the tab";
  move({50, 50});
  EXPECT_EQ(tab->deskAuto()->lastActive, clock);
  tab->stop();
}

TEST(DeskWindowWatch, QuitsOnceWhenTheServiceStops) {
  QObject parent;
  // Atomic because the state function does not run on the window's thread, as the next test
  // depends on.
  std::atomic<int> polls = 0;
  int quits = 0;
  const int states[] = {1, 1, 2, 2};
  // The index stops at 3, so extra polls would go on reading 2 instead of running past the array.
  // The third poll is the first to see 2, which is why exactly three are expected and the timer
  // must then be stopped.
  QTimer* timer = watchService(
      &parent, [&] { return states[std::min(polls++, 3)]; }, [&] { ++quits; },
      std::chrono::milliseconds(10));
  ASSERT_TRUE(waitUntil([&] { return quits > 0; }));
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(polls, 3);
  EXPECT_EQ(quits, 1);
}

// A service state that takes long to read (systemctl waiting on a busy bus) leaves the event loop
// running: a timer of the window's own keeps firing while the watch waits for the answer.
TEST(DeskWindowWatch, ASlowStateLeavesTheWindowRunning) {
  QObject parent;
  std::atomic<int> ticks = 0;
  QTimer beat;
  QObject::connect(&beat, &QTimer::timeout, [&] { ++ticks; });
  beat.start(5);
  int quits = 0;
  // If the state were read on the window's thread, beat could not fire during the read. ticks
  // would stand still, the function would return 1 after its 3 s, and no quit would follow.
  watchService(
      &parent,
      [&] {
        // Stopped only when the window went on meanwhile.
        const int before = ticks.load();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Three further beats are required, so one that was already under way is not enough. The
        // deadline keeps a blocked event loop from hanging the test.
        while (ticks.load() < before + 3 && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ticks.load() >= before + 3 ? 2 : 1;
      },
      [&] { ++quits; }, std::chrono::milliseconds(10));
  EXPECT_TRUE(waitUntil([&] { return quits > 0; }));
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace tolva::ui
