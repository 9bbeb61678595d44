// The window program's side of its channels against a fake interface: the replies of the window
// and link channels, the close button's question and its fallback, and the hand-off.
#include "app/window/host_window.hpp"

#include <QFile>
#include <QQuickView>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/channel.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::window {
namespace {

using ui::MethodChannel;
using ui::MethodReply;
using ui::test::run;
using ui::test::waitUntil;

class ShellHost : public testing::Test {
 protected:
  ShellHost() {
    app().setHandler([this](const QString& m, const QVariant&, ui::ChannelEnd::Reply r) {
      asked << m;
      r(answer);
    });
    link().setHandler([this](const QString& m, const QVariant&, ui::ChannelEnd::Reply r) {
      linkAsked << m;
      r(MethodReply::ok());
    });
  }
  ~ShellHost() override {
    app().setHandler({});
    link().setHandler({});
  }
  static ui::ChannelEnd& app() { return MethodChannel::named(ui::kWindowChannel).app(); }
  static ui::ChannelEnd& link() { return MethodChannel::named(ui::kLinkChannel).app(); }
  MethodReply call(const QString& method, const QVariant& arg = QVariant()) {
    return run(app().call(method, arg));
  }

  QQuickView view;
  HostWindow host{&view, HostWindow::Flags{}};
  QStringList asked, linkAsked;
  MethodReply answer = MethodReply::ok(true);
};

TEST_F(ShellHost, WindowCalls) {
  EXPECT_EQ(call("fullscreen", QStringLiteral("yes")).value, QVariant(false));
  EXPECT_EQ(call("key_grab", true).value, QVariant(true));
  EXPECT_EQ(call("key_grab", false).value, QVariant(true));
  EXPECT_EQ(call("pointer_lock", QVariantMap{{"on", true}}).value, QVariant(false))
      << "an unmapped window cannot lock";
  EXPECT_EQ(call("pointer_lock", QVariantMap{{"on", false}}).value, QVariant(true));
  view.setTitle("tolva");
  call("title", 5);
  call("title", QString());
  EXPECT_EQ(view.title(), "tolva");
  call("title", QStringLiteral("远程"));
  EXPECT_EQ(view.title(), "远程");
  EXPECT_EQ(call("fullscreenX").kind, MethodReply::Kind::notImplemented);
}

TEST_F(ShellHost, CloseAsksTheInterfaceAndHidesWithoutAYes) {
  view.show();
  answer = MethodReply::ok(true);
  view.close();
  ASSERT_TRUE(waitUntil([&] { return asked.size() == 1; }));
  EXPECT_EQ(asked[0], "close_requested");
  EXPECT_TRUE(view.isVisible()) << "a yes leaves the window as the interface does";
  for (MethodReply other : {MethodReply::ok(false), MethodReply::notImplemented(),
                            MethodReply::failed("x"), MethodReply::ok(1)}) {
    view.show();
    answer = other;
    view.close();
    EXPECT_TRUE(waitUntil([&] { return !view.isVisible(); }));
  }
  const qsizetype before = asked.size();
  view.close();  // invisible: ignored
  call("nothing");
  EXPECT_EQ(asked.size(), before);
}

TEST_F(ShellHost, HandOffsQueueLinksUntilInitial) {
  EXPECT_TRUE(host.receiveHandOff({"tolva-app", "tolva://1", "--hidden"}));
  EXPECT_FALSE(view.isVisible()) << "--hidden: nothing shown";
  EXPECT_TRUE(host.receiveHandOff({"tolva-app", "--title", "a --hidden b", "TOLVA://2"}));
  EXPECT_TRUE(view.isVisible());
  ASSERT_TRUE(waitUntil([&] { return linkAsked.size() == 2; }));
  EXPECT_EQ(linkAsked, (QStringList{"pending", "pending"}));
  const MethodReply first = run(link().call("initial"));
  EXPECT_EQ(first.value.toStringList(), (QStringList{"tolva://1", "TOLVA://2"}));
  EXPECT_TRUE(run(link().call("initial")).value.toStringList().isEmpty());
  EXPECT_EQ(run(link().call("open")).kind, MethodReply::Kind::notImplemented);
  EXPECT_TRUE(host.receiveHandOff({"tolva-app"}));
  ASSERT_TRUE(call("quit").kind == MethodReply::Kind::success);
  ASSERT_TRUE(waitUntil([&] { return host.quitting(); }));
  EXPECT_FALSE(host.receiveHandOff({"tolva-app", "tolva://3"})) << "refused while quitting";
}

// Nothing may leave the window out of reach on a desktop without a tray: a hidden start shows it,
// closing to the tray and "hide" minimise it, and the interface hears whether there is a tray,
// again when one comes or goes. With a tray all of it is as before.
TEST(ShellHostTray, WithoutATrayTheWindowStaysReachable) {
  QTemporaryDir dir;
  QFile qml(dir.filePath("root.qml"));
  ASSERT_TRUE(qml.open(QIODevice::WriteOnly));
  qml.write("import QtQuick\nItem { width: 10; height: 10 }\n");
  qml.close();
  ui::ChannelEnd& app = MethodChannel::named(ui::kWindowChannel).app();
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    QVariantList reported;
    app.setHandler([&](const QString& m, const QVariant& a, ui::ChannelEnd::Reply r) {
      if (m == "tray_changed") reported << a;
      r(MethodReply::ok(false));  // no close hook: the program's own fallback
    });
    QQuickView view;
    HostWindow host(&view, HostWindow::Flags{true, false});
    bool there = tray;
    host.trayAvailable = [&] { return there; };
    view.setSource(QUrl::fromLocalFile(qml.fileName()));
    host.start();
    ASSERT_TRUE(waitUntil([&] { return reported.size() == 1; }));
    EXPECT_EQ(reported[0], QVariant(tray));
    EXPECT_EQ(view.isVisible(), !tray) << "--hidden shows the window only where no tray is";

    view.show();
    view.close();
    ASSERT_TRUE(waitUntil([&] {
      return tray ? !view.isVisible() : (view.windowStates() & Qt::WindowMinimized) != 0;
    }));
    EXPECT_EQ(view.isVisible(), !tray);
    view.showNormal();
    EXPECT_EQ(run(app.call("hide", QVariant())).kind, MethodReply::Kind::success);
    EXPECT_TRUE(tray ? !view.isVisible() : (view.windowStates() & Qt::WindowMinimized) != 0);

    there = !tray;
    ASSERT_TRUE(waitUntil([&] { return reported.size() == 2; }, std::chrono::seconds(10)))
        << "a tray that comes or goes is reported";
    EXPECT_EQ(reported[1], QVariant(!tray));
    if (tray) {
      EXPECT_TRUE(view.isVisible() && (view.windowStates() & Qt::WindowMinimized) != 0)
          << "hidden to a tray that went away: minimised instead";
    }
    app.setHandler({});
  }
}

// The window opens inside the screen's free area, 1280 x 720 at (10, 10) where that fits, and
// cannot be made smaller than its pages can be laid out in.
TEST(ShellHostGeometry, OpensInsideTheFreeArea) {
  struct Case {
    QRect available;
    QRect opening;
    QSize smallest;
  };
  const Case cases[] = {
      {{0, 0, 1600, 900}, {10, 10, 1280, 720}, {640, 440}},
      {{0, 0, 1280, 800}, {10, 10, 1252, 720}, {640, 440}},
      {{0, 24, 1280, 776}, {10, 34, 1252, 720}, {640, 440}},  // a panel on top
      {{0, 0, 1024, 600}, {10, 10, 996, 548}, {640, 440}},
      {{0, 0, 600, 400}, {10, 10, 572, 348}, {572, 348}},          // smaller than the smallest
      {{1920, 0, 1920, 1080}, {1930, 10, 1280, 720}, {640, 440}},  // a second screen
  };
  for (const Case& c : cases) {
    EXPECT_EQ(openingGeometry(c.available), c.opening) << c.available.width();
    EXPECT_EQ(smallestSize(c.available), c.smallest) << c.available.width();
  }
}

}  // namespace
}  // namespace tolva::window
