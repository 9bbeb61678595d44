// The viewer image, the floating video windows, the media links and the voice assistant over the
// stand-in library: the windows' places, sizes and turns, their end texts, the painted picture,
// the links' switches and the assistant's transcript and commands.
#include "app/core/media.hpp"

#include <cstdlib>

#include <QFile>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

#include "app/core/app_context.hpp"
#include "app/core/assistant.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"
#include "app/core/watchers.hpp"
#include "app/tests/test_support.hpp"
#include "app/ui/float_video.hpp"
#include "app/ui/viewer_image.hpp"

namespace tolva::ui {
namespace {

using test::run;
using test::statusReply;
using test::Stub;
using test::waitUntil;

// A picture two pixels wide: red on the left, blue on the right.
const Json kRedBlue = {{"w", 2}, {"h", 1}, {"hex", "ff0000ff0000ffff"}};
const QColor kRed(255, 0, 0);
const QColor kBlue(0, 0, 255);

// Within the smoothing of a scaled two-pixel picture.
bool near(const QColor& a, const QColor& b) {
  return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
         std::abs(a.blue() - b.blue()) < 40;
}

class Media : public testing::Test {
 protected:
  Media() {
    Dialogs::I().setHasScreen(true);
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &guard,
                     [this](const QString& text, bool) { toasts.push_back(text); });
  }
  ~Media() override { AppContext::I().floatVideo()._forget(); }
  void boot(const Json& viewer = Json::object(), const Json& more = Json::object()) {
    Json ops = {{"status", statusReply()}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : more.items()) ops[k] = v;
    stub.write({{"daemon", true},
                {"settings", {{"ui", {{"lang", "en"}}}}},
                {"viewer", viewer},
                {"ops", ops}});
    t.timing.refreshPeriod = std::chrono::hours(1);
    run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready());
  }

  Stub stub;
  Tolva t{nullptr};
  QObject guard;
  std::vector<QString> toasts;
};

using MediaFloat = Media;

QPointF at(const QVariant& window) {
  const QVariantMap m = window.toMap();
  return {m.value("x").toDouble(), m.value("y").toDouble()};
}

TEST_F(MediaFloat, WindowsOpenOffsetFromThoseOpenAndOnlyOncePerKey) {
  FloatVideo& f = AppContext::I().floatVideo();
  f.show("a", "A", "1");
  EXPECT_FALSE(f.isOpen("a")) << "opened without a layer to show it";
  f.attachLayer();
  int closed = 0;
  f.show("a", "A", "1", "camera", [&] { ++closed; });
  f.show("b", "B", "2");
  f.show("a", "again", "1");
  f.show("c", "C", "3", "");
  ASSERT_EQ(f.windows().size(), 3);
  EXPECT_EQ(at(f.windows()[0]), QPointF(16, 80));
  EXPECT_EQ(at(f.windows()[1]), QPointF(40, 104));
  EXPECT_EQ(at(f.windows()[2]), QPointF(64, 128));
  EXPECT_EQ(f.windows()[0].toMap().value("title"), "A");
  EXPECT_EQ(f.windows()[2].toMap().value("display"), "");

  f.close("a");
  EXPECT_EQ(closed, 0) << "only the window's own button runs onClose";
  EXPECT_FALSE(f.isOpen("a"));
  f.show("d", "D", "4");
  EXPECT_EQ(at(f.windows()[2]), QPointF(64, 128)) << "n counts the windows open now";
  f.show("a", "A", "1", "camera", [&] { ++closed; });
  f.closeClicked("a");
  f.closeClicked("a");
  EXPECT_EQ(closed, 1);
  f.detachLayer();
}

struct PlaceCase {
  double winW, winH, aspect, x, y;
  double w, videoH, left, top;
};

class MediaFloatPlace : public testing::TestWithParam<PlaceCase> {};

TEST_P(MediaFloatPlace, WidthIsFortyPercentClampedAndTheCardStaysInTheWindow) {
  const PlaceCase c = GetParam();
  const QVariantMap g = FloatVideo::place(c.winW, c.winH, c.aspect, c.x, c.y);
  EXPECT_DOUBLE_EQ(g.value("w").toDouble(), c.w);
  EXPECT_DOUBLE_EQ(g.value("videoH").toDouble(), c.videoH);
  EXPECT_DOUBLE_EQ(g.value("left").toDouble(), c.left);
  EXPECT_DOUBLE_EQ(g.value("top").toDouble(), c.top);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaFloatPlace,
    testing::Values(PlaceCase{400, 800, 4.0 / 3.0, 16, 80, 200, 150, 16, 80},
                    PlaceCase{1500, 900, 4.0 / 3.0, 16, 80, 420, 315, 16, 80},
                    PlaceCase{1000, 800, 0.75, 16, 80, 400, 400 / 0.75, 16, 80},
                    // Dragged past the right and bottom edges: flush with them.
                    PlaceCase{1000, 800, 2, 5000, 5000, 400, 200, 600, 572},
                    PlaceCase{1000, 800, 2, -30, -9, 400, 200, 0, 0},
                    // A window smaller than the card: at its top left.
                    PlaceCase{100, 100, 1, 40, 40, 200, 200, 0, 0}));

struct StatsCase {
  Json stats;
  double aspect;
  int quarters;
  const char* message;
};

class MediaFloatStats : public testing::TestWithParam<StatsCase> {};

TEST_P(MediaFloatStats, StatisticsGiveTheAspectTheTurnAndTheEnd) {
  const StatsCase c = GetParam();
  Stub stub(Json{{"daemon", true}, {"viewer", {{"stats", c.stats}}}});
  FloatVideoView v;
  v.peer = "111";
  v.componentComplete();
  ASSERT_NE(v.viewer(), nullptr);
  EXPECT_TRUE(v.ticking());
  v._readStats();
  EXPECT_DOUBLE_EQ(v.aspect(), c.aspect);
  EXPECT_EQ(v.quarters(), c.quarters);
  EXPECT_EQ(v.message().toStdString(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MediaFloatStats,
    testing::Values(
        StatsCase{
            {{"state", "open"}, {"w", 640}, {"h", 480}, {"peer", {{"rotation", 90}}}}, 0.75, 1, ""},
        StatsCase{{{"state", "open"}, {"w", 640}, {"h", 480}, {"peer", {{"rotation", 270}}}},
                  0.75,
                  3,
                  ""},
        StatsCase{{{"state", "open"}, {"w", 640}, {"h", 480}, {"peer", {{"rotation", 180}}}},
                  640.0 / 480.0,
                  2,
                  ""},
        StatsCase{{{"state", "connecting"}}, 4.0 / 3.0, 0, ""},
        StatsCase{{{"state", "closed"}, {"error", nullptr}}, 4.0 / 3.0, 0, "断了"},
        StatsCase{{{"state", "closed"}, {"error", "对方不给看"}}, 4.0 / 3.0, 0, "对方不给看"}));

TEST_F(MediaFloat, AFailedOpenShowsItsMessageAndReadsNothing) {
  Stub stub(Json{{"daemon", true}, {"viewer", {{"open_error", "这个平台还不能看远程桌面"}}}});
  FloatVideoView v;
  v.peer = "111";
  v.componentComplete();
  EXPECT_EQ(v.viewer(), nullptr);
  EXPECT_EQ(v.viewerHandle(), 0);
  EXPECT_FALSE(v.ticking());
  EXPECT_EQ(v.message(), "这个平台还不能看远程桌面");
}

// The card on a rendered window: the title bar's colour, the picture turned a quarter clockwise
// (red on top), the viewer view-only on the camera, closed with the window.
TEST_F(MediaFloat, TheCardShowsTheCameraTurnedAsThePeerSays) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  boot({{"frames", {kRedBlue}},
        {"stats", {{"state", "open"}, {"w", 2}, {"h", 1}, {"peer", {{"rotation", 90}}}}}});
  QQuickWindow window;
  window.resize(400, 600);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent c(&engine);
  c.setData(
      "import QtQuick\nimport Tolva\nItem { FloatVideoWindow { key: \"k\"; title: \"T\"; "
      "peer: \"111\"; display: \"camera\"; posX: 16; posY: 80 } }\n",
      QUrl());
  std::unique_ptr<QObject> o(c.beginCreate(engine.rootContext()));
  ASSERT_TRUE(o) << c.errorString().toStdString();
  auto* view = o->findChild<FloatVideoView*>();
  ASSERT_NE(view, nullptr);
  view->state = &t;
  qobject_cast<QQuickItem*>(o.get())->setParentItem(window.contentItem());
  c.completeCreate();
  window.show();
  auto* card = o->findChild<QQuickItem*>("float-k");
  ASSERT_NE(card, nullptr);
  ASSERT_NE(view->viewer(), nullptr);
  const std::vector<Json> opens = stub.log("viewer_open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].value("display", ""), "camera");
  EXPECT_EQ(opens[0].value("view_only", -1), 1);
  EXPECT_EQ(opens[0].value("audio", -1), 0);

  // 200 wide in a 400-wide window; the aspect of a turned 2 × 1 picture is 0.5: 400 high.
  ASSERT_TRUE(waitUntil([&] { return view->quarters() == 1; }));
  EXPECT_DOUBLE_EQ(card->width(), 200);
  EXPECT_DOUBLE_EQ(card->height(), 428);
  const auto colour = [&](int x, int y) { return window.grabWindow().pixelColor(x, y); };
  ASSERT_TRUE(waitUntil([&] { return near(colour(116, 108 + 20), kRed); }))
      << colour(116, 128).name().toStdString();
  EXPECT_TRUE(near(colour(116, 108 + 380), kBlue)) << colour(116, 488).name().toStdString();
  EXPECT_EQ(colour(16 + 150, 80 + 3), QColor(0x1C, 0x24, 0x30));

  const qint64 handle = view->viewerHandle();
  o.reset();
  EXPECT_EQ(RemoteViewer::byHandle(handle), nullptr);
  const std::vector<Json> closes = stub.log("viewer_close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].value("handle", 0), handle);
}

// A window opened or closed beside another leaves that one's viewer alone: each peer's viewer is
// opened once and the first window's view is the same object throughout.
TEST_F(MediaFloat, AnotherWindowLeavesTheOpenViewersAlone) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  boot({{"frames", {kRedBlue}}});
  // The layer's windows open their viewers on the application's state.
  Tolva& app = Tolva::I();
  app.timing.refreshPeriod = std::chrono::hours(1);
  run(app.boot(true, stub.dir()));
  ASSERT_TRUE(app.ready());
  QQuickWindow window;
  window.resize(800, 600);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent c(&engine);
  c.setData("import QtQuick\nimport Tolva\nItem { FloatVideoLayer {} }\n", QUrl());
  std::unique_ptr<QObject> o(c.create());
  ASSERT_TRUE(o) << c.errorString().toStdString();
  qobject_cast<QQuickItem*>(o.get())->setParentItem(window.contentItem());
  window.show();
  FloatVideo& f = AppContext::I().floatVideo();
  ASSERT_TRUE(f.hasLayer());
  // The windows' views, below the slots the layer's rows made (which have no object parent).
  const auto views = [&] {
    QList<FloatVideoView*> out;
    std::vector<QQuickItem*> todo{qobject_cast<QQuickItem*>(o.get())};
    while (!todo.empty()) {
      QQuickItem* i = todo.back();
      todo.pop_back();
      for (FloatVideoView* v : i->findChildren<FloatVideoView*>())
        if (!out.contains(v)) out << v;
      for (QQuickItem* child : i->childItems()) todo.push_back(child);
    }
    return out;
  };
  const auto opensOf = [&](const std::string& peer) {
    std::size_t n = 0;
    for (const Json& line : stub.log("viewer_open")) n += line.value("peer", "") == peer ? 1 : 0;
    return n;
  };

  f.show("a", "A", "111");
  ASSERT_EQ(views().size(), 1);
  QPointer<FloatVideoView> first = views()[0];
  ASSERT_NE(first->viewer(), nullptr);
  const qint64 handle = first->viewerHandle();
  f.show("b", "B", "222", "");
  f.show("c", "C", "333");
  f.close("c");
  // The repeater lets go of a closed window's slot with a deferred delete.
  ASSERT_TRUE(waitUntil([&] {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return views().size() == 2;
  })) << views().size();
  ASSERT_FALSE(first.isNull()) << "the first window's view was made again";
  EXPECT_EQ(first->viewerHandle(), handle);
  EXPECT_EQ(opensOf("111"), 1u);
  EXPECT_EQ(opensOf("222"), 1u);
  EXPECT_EQ(stub.log("viewer_open").size(), 3u);
  EXPECT_EQ(stub.log("viewer_close").size(), 1u) << "only the closed window's viewer";
  o.reset();
}

// What a peer presents opens a floating window of its camera or screen and its end closes it;
// after the window's own close button the next offer opens it again.
TEST_F(MediaFloat, PresentsOpenAndCloseTheirWindows) {
  boot();
  FloatVideo& f = AppContext::I().floatVideo();
  f.attachLayer();
  PresentWatcher p(t, nullptr);
  const auto present = [&](const char* what, bool on) {
    p._on({{"ev", "present"}, {"from", "777"}, {"what", what}, {"on", on}, {"name", "甲"}});
  };
  present("camera", true);
  present("screen", true);
  ASSERT_EQ(f.windows().size(), 2);
  EXPECT_EQ(f.windows()[0].toMap().value("key"), "present:777:camera");
  EXPECT_EQ(f.windows()[0].toMap().value("title"), "甲's camera");
  EXPECT_EQ(f.windows()[0].toMap().value("display"), "camera");
  EXPECT_EQ(f.windows()[1].toMap().value("display"), "") << "the peer's screen";
  EXPECT_EQ(f.windows()[1].toMap().value("peer"), "777");
  present("camera", false);
  EXPECT_FALSE(f.isOpen("present:777:camera"));
  EXPECT_EQ(p.overlayKeys(), QStringList{"present:777:screen"});
  f.closeClicked("present:777:screen");
  EXPECT_TRUE(p.overlayKeys().isEmpty());
  present("screen", true);
  EXPECT_TRUE(f.isOpen("present:777:screen"));
  f.detachLayer();
}

using MediaImage = Media;

// A viewer owned elsewhere, painted plain, mirrored and covering; its close leaves the picture.
TEST_F(MediaImage, PaintsAViewerItDoesNotOwn) {
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  boot({{"frames", {kRedBlue}}});
  std::unique_ptr<RemoteViewer> owner = RemoteViewer::open(stub.dir(), "111");
  QQuickWindow window;
  window.resize(200, 200);
  ViewerImage image(window.contentItem());
  image.setSize(QSizeF(200, 200));
  window.show();
  const auto colour = [&](int x, int y) { return window.grabWindow().pixelColor(x, y); };
  EXPECT_FALSE(image.hasImage());
  image.setViewer(owner->handle());
  ASSERT_TRUE(waitUntil([&] { return image.hasImage(); }));
  EXPECT_EQ(image.pictureSize(), QSize(2, 1));
  // Contained: 200 × 100 in the middle.
  ASSERT_TRUE(waitUntil([&] { return near(colour(10, 100), kRed); }))
      << colour(10, 100).name().toStdString();
  EXPECT_TRUE(near(colour(190, 100), kBlue));
  EXPECT_FALSE(near(colour(10, 20), kRed)) << "letterboxed";
  image.setMirror(true);
  ASSERT_TRUE(waitUntil([&] { return near(colour(10, 100), kBlue); }));
  image.setMirror(false);
  image.setFit("cover");
  ASSERT_TRUE(waitUntil([&] { return near(colour(5, 20), kRed); })) << "covering";
  owner.reset();
  EXPECT_EQ(stub.log("viewer_close").size(), 1u);
  image.update();
  EXPECT_TRUE(waitUntil([&] { return near(colour(5, 20), kRed); }))
      << "the last picture stays after its viewer closed";
}

TEST(MediaImagePlace, TheTurnedPictureIsFittedOrCovers) {
  EXPECT_EQ(ViewerImage::placed({640, 480}, {400, 400}, 0, false), QRectF(0, 50, 400, 300));
  EXPECT_EQ(ViewerImage::placed({640, 480}, {400, 400}, 1, false), QRectF(50, 0, 300, 400));
  EXPECT_EQ(ViewerImage::placed({640, 480}, {400, 400}, -1, false), QRectF(50, 0, 300, 400));
  EXPECT_EQ(ViewerImage::placed({640, 480}, {400, 300}, 2, true), QRectF(0, 0, 400, 300));
  EXPECT_EQ(ViewerImage::placed({640, 480}, {300, 300}, 0, true), QRectF(-50, 0, 400, 300));
  EXPECT_TRUE(ViewerImage::placed({}, {300, 300}, 0, false).isEmpty());
}

// ---- the media links

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

class MediaLink : public Media {
 protected:
  MediaLink() {
    AppContext::I().media()._forget();
    AppContext::I().media().state = &t;
    AppContext::I().assistant()._forget();
    AppContext::I().assistant().tolvaState = &t;
  }
  ~MediaLink() override {
    AppContext::I().media()._forget();
    AppContext::I().assistant()._forget();
  }
  void touch(const QString& name) { QFile(stub.path(name)).open(QIODevice::WriteOnly); }
  std::string gate(const char* name) { return stub.path(name).toStdString(); }
  // The handle of the stream whose request matched.
  qint64 handleOf(const std::function<bool(const Json&)>& match) const {
    for (const Json& line : stub.log("request"))
      if (match(member(line, "req"))) return line.value("handle", qint64{0});
    return 0;
  }
  bool closed(qint64 handle) const {
    for (const Json& line : stub.log("close"))
      if (line.value("handle", qint64{0}) == handle) return true;
    return false;
  }
  // The messages written on a stream after its request.
  std::vector<Json> written(qint64 handle) const {
    std::string all;
    for (const Json& w : stub.log("write"))
      if (w.value("handle", qint64{0}) == handle) all += unhex(w.value("hex", ""));
    std::vector<Json> out;
    for (std::size_t at = 0; at + 4 <= all.size();) {
      const std::uint32_t n = readBe32(reinterpret_cast<const unsigned char*>(all.data() + at));
      out.push_back(Json::parse(all.substr(at + 4, n)));
      at += 4 + n;
    }
    return out;
  }
  static Json held(const Json& first = {{"ok", true}}) {
    return {{"$frames", Json::array({first})}, {"$hold", true}};
  }
};

using MediaLinksTest = MediaLink;

TEST_F(MediaLinksTest, TheFolderIsAskedFirstAndACancelSendsNothing) {
  boot(Json::object(), {{"present", held()}});
  MediaLinks& links = AppContext::I().media();
  MediaSheetModel sheet;
  sheet.peer = "222";
  int asked = 0;
  QObject::connect(&sheet, &MediaSheetModel::dirAsked, &guard, [&] { ++asked; });
  sheet.toggle("dir", true);
  EXPECT_EQ(asked, 1);
  sheet.cancelDir();
  sheet.answerDir("   ");
  EXPECT_TRUE(stub.requests("present").empty());
  EXPECT_FALSE(links.isOn("222", "dir"));

  sheet.toggle("dir", true);
  sheet.answerDir(" ~ ");
  ASSERT_TRUE(waitUntil([&] { return links.isOn("222", "dir"); }));
  ASSERT_EQ(stub.requests("present").size(), 1u);
  EXPECT_EQ(stub.requests("present")[0],
            (Json{{"op", "present"}, {"peer", "222"}, {"what", "dir:~"}}));
  EXPECT_EQ(links.folder("222"), "~");
  EXPECT_FALSE(sheet.busy("dir"));
  links.stop("222", "dir");
  EXPECT_EQ(links.folder("222"), "");
}

TEST_F(MediaLinksTest, AStartingSwitchIsBusyAndTheOthersWork) {
  Json late = held();
  late["$after"] = gate("late");
  boot(Json::object(), {{"present", Json::array({late, held()})}, {"audio", held()}});
  MediaLinks& links = AppContext::I().media();
  MediaSheetModel sheet;
  sheet.peer = "222";
  sheet.toggle("camera", true);
  EXPECT_TRUE(sheet.busy("camera"));
  EXPECT_FALSE(sheet.busy("screen"));
  sheet.toggle("camera", true);
  // The stub answers in the order the requests come: the camera's is the late one.
  ASSERT_TRUE(waitUntil([&] { return stub.requests("present").size() == 1; }));
  sheet.toggle("screen", true);
  sheet.toggle("listen", true);
  ASSERT_TRUE(
      waitUntil([&] { return links.isOn("222", "screen") && links.isOn("222", "listen"); }));
  EXPECT_TRUE(sheet.busy("camera"));
  EXPECT_FALSE(links.isOn("222", "camera"));
  EXPECT_EQ(stub.requests("present").size(), 2u) << "a busy switch starts nothing more";
  EXPECT_EQ(stub.requests("audio")[0],
            (Json{{"op", "audio"}, {"peer", "222"}, {"mode", "listen"}}));
  touch("late");
  ASSERT_TRUE(waitUntil([&] { return links.isOn("222", "camera"); }));
  EXPECT_FALSE(sheet.busy("camera"));
  EXPECT_TRUE(toasts.empty());
}

TEST_F(MediaLinksTest, ALinkTheDaemonEndsTurnsOffAndTalkOffClosesAtOnce) {
  Json listen = held();
  listen["$frames"].push_back({{"packets", 1}, {"bytes", 960}});
  listen.erase("$hold");
  listen["$until"] = gate("peer-stops");
  boot(Json::object(), {{"audio", Json::array({listen, held()})}});
  MediaLinks& links = AppContext::I().media();
  int notified = 0;
  QObject::connect(&links, &MediaLinks::changed, &guard, [&] { ++notified; });
  EXPECT_EQ(run(links.start("222", "listen")), std::nullopt);
  EXPECT_EQ(run(links.start("222", "listen")), std::nullopt) << "on already: nothing sent";
  EXPECT_EQ(run(links.start("222", "talk")), std::nullopt);
  EXPECT_EQ(stub.requests("audio").size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return links.bytes("222", "listen") == 960; }));
  const int before = notified;
  touch("peer-stops");
  ASSERT_TRUE(waitUntil([&] { return !links.isOn("222", "listen"); }));
  EXPECT_GT(notified, before);
  EXPECT_EQ(links.bytes("222", "listen"), 0);

  const qint64 talk = handleOf([](const Json& r) { return r.value("mode", "") == "talk"; });
  ASSERT_TRUE(links.isOn("222", "talk"));
  links.stop("222", "talk");
  EXPECT_FALSE(links.isOn("222", "talk")) << "off before the daemon ends anything";
  EXPECT_TRUE(closed(talk));
}

TEST_F(MediaLinksTest, RefusalsAndSilenceAreShownAndLeaveTheSwitchOff) {
  boot(Json::object(), {{"present", Json::array({{{"ok", false}, {"why", "没开界面，看不到"}},
                                                 {{"$none", true}}})}});
  MediaSheetModel sheet;
  sheet.peer = "222";
  sheet.toggle("screen", true);
  ASSERT_TRUE(waitUntil([&] { return !sheet.busy("screen"); }));
  sheet.toggle("camera", true);
  ASSERT_TRUE(waitUntil([&] { return !sheet.busy("camera"); }));
  EXPECT_EQ(toasts, (std::vector<QString>{"没开界面，看不到", "后台没回"}));
  sheet.shown = false;
  sheet.toggle("listen", true);
  ASSERT_TRUE(waitUntil([&] { return !sheet.busy("listen"); }));
  EXPECT_EQ(toasts.size(), 2u) << "a notice after the sheet closed";
  EXPECT_FALSE(AppContext::I().media().isOn("222", "screen"));
  EXPECT_FALSE(AppContext::I().media().isOn("222", "camera"));
}

// ---- the voice assistant

using MediaAssistant = MediaLink;

TEST_F(MediaAssistant, EventsFillTheTranscriptAndTheFlags) {
  boot(Json::object(), {{"assistant", held()}});
  AssistantLink& a = AppContext::I().assistant();
  EXPECT_EQ(run(a.start("222")), std::nullopt);
  ASSERT_EQ(a.state(), "on");
  EXPECT_EQ(stub.requests("assistant")[0], (Json{{"op", "assistant"}, {"peer", "222"}}));
  EXPECT_EQ(a.chipKey("222"), "asst_listening");
  EXPECT_EQ(a.chipKey("333"), "asst_off");
  a._event({{"ev", "stt"}, {"text", "  \t "}});
  a._event({{"ev", "stt"}});
  EXPECT_TRUE(a.lines().empty()) << "blank speech adds nothing";
  a._event({{"ev", "stt"}, {"text", " 你好 "}});
  a._event({{"ev", "stt"}, {"text", "别管"}, {"aside", true}});
  a._event({{"ev", "tts"}, {"state", "sentence_start"}, {"text", ""}});
  EXPECT_TRUE(a.speaking()) << "an empty sentence still speaks";
  EXPECT_EQ(a.chipKey("222"), "asst_speaking");
  a._event({{"ev", "tts"}, {"state", "sentence_start"}, {"text", "在呢"}});
  a._event({{"ev", "tts"}, {"state", "stop"}});
  EXPECT_FALSE(a.speaking());
  a._event({{"ev", "state"}, {"monitor", false}, {"paused", true}, {"interject", 1}});
  EXPECT_FALSE(a.monitor());
  EXPECT_TRUE(a.paused());
  EXPECT_FALSE(a.interject()) << "true only when true";
  EXPECT_EQ(a.chipKey("222"), "asst_paused");
  a._event({{"ev", "stats"}, {"up", 5}, {"down", 7}, {"queued_ms", 120}});
  EXPECT_EQ(a.stats().value("queued_ms", 0), 120);
  a._event({{"ev", "error"}, {"why", "网关卡了"}});
  a._event({{"ev", "nonsense"}});
  ASSERT_EQ(a.lines().size(), 4);
  const std::vector<std::pair<QString, QString>> want = {
      {"user", "你好"}, {"aside", "别管"}, {"bot", "在呢"}, {"sys", "网关卡了"}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(a.lines()[int(i)].who, want[i].first);
    EXPECT_EQ(a.lines()[int(i)].text, want[i].second);
  }
  for (int i = 0; i < 201; ++i) a._add("user", QString::number(i));
  ASSERT_EQ(a.lines().size(), 200);
  EXPECT_EQ(a.lines().front().text, "1");
  EXPECT_EQ(a.lines().back().text, "200");
}

TEST_F(MediaAssistant, HoldToTalkSendsInterjectOnAndOffAndFlagsChangeAtOnce) {
  boot(Json::object(), {{"assistant", held()}});
  AssistantLink& a = AppContext::I().assistant();
  a.cmd("pause", true);
  EXPECT_TRUE(a.paused()) << "without a connection only the flag changes";
  a.cmd("pause", false);
  run(a.start("222"));
  const qint64 h = handleOf([](const Json& r) { return r.value("op", "") == "assistant"; });
  a.cmd("interject", true);
  EXPECT_TRUE(a.interject());
  EXPECT_EQ(a.chipKey("222"), "asst_interjecting");
  a.cmd("interject", false);
  a.cmd("abort");
  EXPECT_FALSE(a.interject());
  ASSERT_TRUE(waitUntil([&] { return written(h).size() == 3; }));
  EXPECT_EQ(written(h), (std::vector<Json>{{{"cmd", "interject"}, {"on", true}},
                                           {{"cmd", "interject"}, {"on", false}},
                                           {{"cmd", "abort"}, {"on", false}}}));
}

TEST_F(MediaAssistant, StartingForAnotherPeerClosesTheFirstAndClearsTheTranscript) {
  boot(Json::object(), {{"assistant", held()}});
  AssistantLink& a = AppContext::I().assistant();
  run(a.start("A"));
  a._event({{"ev", "stt"}, {"text", "one"}});
  const qint64 ha = handleOf([](const Json& r) { return r.value("peer", "") == "A"; });
  EXPECT_EQ(run(a.start("A")), std::nullopt);
  EXPECT_EQ(stub.requests("assistant").size(), 1u) << "on already";
  run(a.start("B"));
  EXPECT_TRUE(closed(ha));
  EXPECT_EQ(a.peer(), "B");
  EXPECT_EQ(a.state(), "on");
  EXPECT_TRUE(a.lines().empty());
}

TEST_F(MediaAssistant, AStopWhileConnectingAbandonsTheStartAndALateReplyIsClosed) {
  Json late = held();
  late["$after"] = gate("a-ok");
  boot(Json::object(), {{"assistant", Json::array({late, held()})}});
  AssistantLink& a = AppContext::I().assistant();
  AssistantSheetModel sheet;
  sheet.peer = "A";
  sheet.opened();
  EXPECT_EQ(a.state(), "connecting");
  EXPECT_TRUE(a.isOn("A"));
  sheet.opened();
  ASSERT_TRUE(waitUntil([&] { return stub.requests("assistant").size() == 1; }));
  a.stop();
  EXPECT_EQ(a.state(), "off");
  touch("a-ok");
  const qint64 ha = handleOf([](const Json& r) { return r.value("peer", "") == "A"; });
  ASSERT_TRUE(waitUntil([&] { return closed(ha); })) << "the late reply's connection stays open";
  EXPECT_EQ(a.state(), "off");
  EXPECT_FALSE(a.hasConn());
  EXPECT_TRUE(toasts.empty()) << "an abandoned start is no failure";
  EXPECT_EQ(stub.requests("assistant").size(), 1u);
}

TEST_F(MediaAssistant, AnOlderStartsLateReplyLeavesTheLinkToTheNewerPeer) {
  Json late = held();
  late["$after"] = gate("a-ok");
  boot(Json::object(), {{"assistant", Json::array({late, held()})}});
  AssistantLink& a = AppContext::I().assistant();
  QCoro::Task<std::optional<QString>> first = a.start("A");
  ASSERT_TRUE(waitUntil([&] { return stub.requests("assistant").size() == 1; }));
  a.stop();
  EXPECT_EQ(run(a.start("B")), std::nullopt);
  const qint64 ha = handleOf([](const Json& r) { return r.value("peer", "") == "A"; });
  const qint64 hb = handleOf([](const Json& r) { return r.value("peer", "") == "B"; });
  touch("a-ok");
  EXPECT_EQ(run(std::move(first)), std::nullopt);
  EXPECT_TRUE(closed(ha));
  EXPECT_FALSE(closed(hb));
  EXPECT_EQ(a.peer(), "B");
  EXPECT_EQ(a.state(), "on");
  EXPECT_TRUE(a.hasConn());
}

TEST_F(MediaAssistant, ClosedGivesTheReasonAndTheEndTurnsItOff) {
  Json ended = {{"$frames", Json::array({{{"ok", true}},
                                         {{"ev", "stt"}, {"text", "在吗"}},
                                         {{"ev", "closed"}, {"why", "语音网关的令牌不对"}}})}};
  boot(Json::object(),
       {{"assistant",
         Json::array({ended,
                      {{"ok", false}, {"why", "还没设语音助手（设置里填网关节点和令牌）"}},
                      {{"$none", true}}})}});
  AssistantLink& a = AppContext::I().assistant();
  run(a.start("222"));
  ASSERT_TRUE(waitUntil([&] { return a.state() == "off"; }));
  EXPECT_EQ(a.why(), "语音网关的令牌不对");
  ASSERT_EQ(a.lines().size(), 2);
  EXPECT_EQ(a.lines().back().who, "sys");
  EXPECT_EQ(a.lines().back().text, "语音网关的令牌不对");
  EXPECT_EQ(run(a.start("222")), "还没设语音助手（设置里填网关节点和令牌）");
  EXPECT_EQ(a.state(), "off");
  EXPECT_TRUE(toasts.empty());
  // Opened from the sheet, the failure is also a notice.
  AssistantSheetModel sheet;
  sheet.peer = "222";
  sheet.opened();
  ASSERT_TRUE(waitUntil([&] { return !toasts.empty(); }));
  EXPECT_EQ(toasts, std::vector<QString>{"后台没回"});
  EXPECT_EQ(a.why(), "后台没回");
  EXPECT_EQ(a.state(), "off");
}

}  // namespace
}  // namespace tolva::ui
