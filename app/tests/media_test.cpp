// The viewer image, the floating video windows, the media links and the voice assistant over the
// stand-in library: the windows' places, sizes and turns, their end texts, the painted picture,
// the links' switches and the assistant's transcript and commands.
#include <cstdlib>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <gtest/gtest.h>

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
  ~Media() override { FloatVideo::I()._forget(); }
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
  FloatVideo& f = FloatVideo::I();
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
      "import Tolva\nFloatVideoWindow { key: \"k\"; title: \"T\"; peer: \"111\"; display: "
      "\"camera\"; posX: 16; posY: 80; areaWidth: 400; areaHeight: 600 }\n",
      QUrl());
  std::unique_ptr<QObject> o(c.beginCreate(engine.rootContext()));
  ASSERT_TRUE(o) << c.errorString().toStdString();
  auto* view = o->findChild<FloatVideoView*>();
  ASSERT_NE(view, nullptr);
  view->state = &t;
  auto* card = qobject_cast<QQuickItem*>(o.get());
  card->setParentItem(window.contentItem());
  c.completeCreate();
  window.show();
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

// What a peer presents opens a floating window of its camera or screen and its end closes it;
// after the window's own close button the next offer opens it again.
TEST_F(MediaFloat, PresentsOpenAndCloseTheirWindows) {
  boot();
  FloatVideo& f = FloatVideo::I();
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

}  // namespace
}  // namespace tolva::ui
