// The window program's side of its channels against a fake interface: the replies of the window
// and link channels, the close button's question and its fallback, and the hand-off.
#include "app/window/host_window.hpp"

#include <QQuickView>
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

}  // namespace
}  // namespace tolva::window
