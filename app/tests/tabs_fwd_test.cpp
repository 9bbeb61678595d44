// The forward and VPN tabs over the stand-in library: the Remote Desktop command line and its
// free port, the add form's checks and requests, removal, the Remote Desktop launch with a
// recording client on PATH, the VPN routes, the switch with one password prompt, and both views.
#include <QDir>
#include <QFile>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "app/core/dialogs.hpp"
#include "app/core/rdp.hpp"
#include "app/core/tolva.hpp"
#include "app/session/forward_tab.hpp"
#include "app/session/vpn_tab.hpp"
#include "app/tests/test_support.hpp"

namespace tolva::ui {
namespace {

using test::Stub;
using test::waitUntil;

TEST(RdpCommand, LineQuotesOnlyWhatNeedsIt) {
  struct Case {
    QStringList args;
    const char* line;
  };
  const Case cases[] = {
      {{"/v:127.0.0.1:50123"}, "xfreerdp /v:127.0.0.1:50123"},
      {{"/v:127.0.0.1:1", "/title:my pc"}, "xfreerdp /v:127.0.0.1:1 \"/title:my pc\""},
      {{"a&b"}, "xfreerdp \"a&b\""},
      {{"50%"}, "xfreerdp \"50%\""},
      {{"tab\there"}, "xfreerdp \"tab\there\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ((RdpCommand{"xfreerdp", c.args, true}.line()), c.line);
  }
  const RdpCommand rdp = rdpCommand(50123);
  EXPECT_EQ(rdp.exe, "xfreerdp");
  EXPECT_EQ(rdp.args, QStringList{"/v:127.0.0.1:50123"});
  EXPECT_TRUE(rdp.detached);
  EXPECT_EQ(rdp.line(), "xfreerdp /v:127.0.0.1:50123");
  const int port = freeLocalPort();
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
}

// A state booted over the stand-in; toasts kept; a recording xfreerdp first on PATH.
class FwdTab : public testing::Test {
 protected:
  FwdTab() {
    Dialogs::I().setHasScreen(true);
    QObject::connect(&Dialogs::I(), &Dialogs::toastAsked, &receiver,
                     [this](const QString& text, bool error) {
                       toasts.push_back({text, error});
                     });
    oldPath = qgetenv("PATH");
    QFile client(bin.filePath("xfreerdp"));
    client.open(QIODevice::WriteOnly);
    client.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" >>" + args() + "\n").toUtf8());
    client.close();
    client.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);
  }
  ~FwdTab() override {
    qputenv("PATH", oldPath);
    Dialogs::I().setHasScreen(false);
  }
  QString args() const { return bin.filePath("args"); }
  void boot(const Json& ops) {
    Json all = {{"status", test::statusReply()}, {"settings", {{"$settings", true}}}};
    for (const auto& [k, v] : ops.items()) all[k] = v;
    stub.write(Json{{"daemon", true}, {"settings", {{"ui", Json::object()}}}, {"ops", all}});
    t.timing.refreshPeriod = std::chrono::hours(1);
    test::run(t.boot(true, stub.dir()));
    ASSERT_TRUE(t.ready());
  }
  // The requests that would reach the daemon or a peer for a forward.
  std::size_t sent() const {
    return stub.requests("open").size() + stub.requests("forward").size();
  }

  QTemporaryDir bin;
  QByteArray oldPath;
  Stub stub;
  Tolva t{nullptr};
  QObject receiver;
  std::vector<std::pair<QString, bool>> toasts;
};

TEST_F(FwdTab, BadPortsNeverLeaveTheTab) {
  boot({});
  ForwardTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  const std::size_t logged = stub.log().size();
  struct Case {
    const char* local;
    const char* port;
  };
  for (const Case& c : {Case{"0", "80"}, Case{"65536", "80"}, Case{"x", "80"}, Case{"8080", ""},
                        Case{" ", "80"}, Case{"8080", "-1"}}) {
    toasts.clear();
    tab.setProperty("localPortField", c.local);
    tab.setProperty("portField", c.port);
    test::run(tab._add());
    ASSERT_EQ(toasts.size(), 1u) << c.local << " " << c.port;
    EXPECT_EQ(toasts[0].first, "Local port / Port：1–65535");
    EXPECT_TRUE(toasts[0].second);
    EXPECT_FALSE(tab.adding());
    EXPECT_EQ(tab.property("localPortField").toString(), c.local) << "the form keeps its entries";
  }
  EXPECT_EQ(sent(), 0u) << "nothing reached the daemon or the peer";
  EXPECT_EQ(stub.log().size(), logged) << "nothing in the stub's log";
}

TEST_F(FwdTab, AddChecksThePeerKeepsTheForwardAndEmptiesThePorts) {
  const Json mine = {{"peer", "B"},
                     {"listen", "127.0.0.1:8080"},
                     {"host", "db"},
                     {"port", 5432},
                     {"config", true}};
  const Json other = {
      {"peer", "C"}, {"listen", "127.0.0.1:9"}, {"host", "h"}, {"port", 1}, {"config", false}};
  boot({{"open:fwd", {{"ok", true}}},
        {"forward", {{"ok", true}}},
        {"forwards", Json::array({Json::array({other, mine})})}});
  ForwardTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  tab.setProperty("localPortField", " 8080 ");
  tab.setProperty("hostField", " db ");
  tab.setProperty("portField", "5432");
  test::run(tab._add());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "Added：127.0.0.1:8080 → db:5432");
  EXPECT_FALSE(toasts[0].second);
  EXPECT_EQ(tab.property("localPortField").toString(), "");
  EXPECT_EQ(tab.property("portField").toString(), "");
  EXPECT_EQ(tab.property("hostField").toString(), " db ");
  const auto opens = stub.requests("open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0]["peer"], "B");
  EXPECT_EQ(opens[0]["req"], (Json{{"svc", "fwd"}, {"host", "db"}, {"port", 5432}}));
  const auto forwards = stub.requests("forward");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_EQ(forwards[0], (Json{{"op", "forward"},
                               {"peer", "B"},
                               {"listen", "127.0.0.1:8080"},
                               {"host", "db"},
                               {"port", 5432},
                               {"keep", true}}));
  // Only this peer's forwards are listed.
  ASSERT_EQ(tab.forwards().size(), 1u);
  EXPECT_EQ(tab.forwards()[0], mine);
  EXPECT_FALSE(tab.adding());
  // A saved row is labelled by the file, and can be removed like any other.
  const QVariantMap row = tab.forwardList()[0].toMap();
  EXPECT_EQ(tab.subtitleOf(row, true), "tolva.json");
  QVariantMap rdpRow = row;
  rdpRow["config"] = false;
  rdpRow["host"] = "127.0.0.1";
  rdpRow["port"] = 3389;
  EXPECT_EQ(tab.subtitleOf(rdpRow, true), "Remote Desktop (RDP)");
  EXPECT_EQ(tab.subtitleOf(rdpRow, false), "");
  test::run(tab._remove("127.0.0.1:8080"));
  const auto removed = stub.requests("unforward");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["listen"], "127.0.0.1:8080");

  // An empty host goes to 127.0.0.1; a daemon's refusal is the toast and the ports stay.
  stub.write(Json{{"daemon", true},
                  {"ops",
                   {{"open:fwd", {{"ok", true}}},
                    {"forward", {{"ok", false}, {"why", "127.0.0.1:8081 监听不了"}}},
                    {"forwards", Json::array({Json::array()})}}}});
  toasts.clear();
  tab.setProperty("localPortField", "8081");
  tab.setProperty("hostField", "");
  tab.setProperty("portField", "22");
  test::run(tab._add());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "127.0.0.1:8081 监听不了");
  EXPECT_TRUE(toasts[0].second);
  EXPECT_EQ(stub.requests("forward").back()["host"], "127.0.0.1");
  EXPECT_EQ(tab.property("localPortField").toString(), "8081");
  EXPECT_TRUE(tab.forwards().empty());
}

TEST_F(FwdTab, RemoteDesktopMakesOneForwardWithoutKeepAndReusesIt) {
  boot({{"open:fwd", {{"ok", true}}},
        {"forward", {{"ok", true}}},
        {"forwards", Json::array({Json::array()})}});
  ForwardTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  test::run(tab._openRdp());
  const auto forwards = stub.requests("forward");
  ASSERT_EQ(forwards.size(), 1u);
  EXPECT_FALSE(forwards[0].contains("keep"));
  EXPECT_EQ(forwards[0]["host"], "127.0.0.1");
  EXPECT_EQ(forwards[0]["port"], 3389);
  const QString listen = QString::fromStdString(forwards[0]["listen"].get<std::string>());
  ASSERT_TRUE(listen.startsWith("127.0.0.1:"));
  const QString port = listen.mid(10);
  EXPECT_EQ(stub.requests("open")[0]["req"],
            (Json{{"svc", "fwd"}, {"host", "127.0.0.1"}, {"port", 3389}}));
  EXPECT_EQ(tab.rdpNote(), "Forwarded " + listen +
                               " → Remote Desktop on the device; started xfreerdp /v:" + listen);
  EXPECT_FALSE(tab.rdpBusy());
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(args()); }));
  QFile got(args());
  ASSERT_TRUE(waitUntil([&] {
    got.open(QIODevice::ReadOnly);
    const bool whole = got.readAll() == "/v:" + listen.toUtf8() + "\n";
    got.close();
    return whole;
  })) << "the client gets exactly one argument";

  // The second launch takes the first forward to 127.0.0.1:3389 whose port is a number.
  const Json rdp = {{"peer", "B"},
                    {"listen", listen.toStdString()},
                    {"host", "127.0.0.1"},
                    {"port", 3389},
                    {"config", false}};
  const Json odd = {{"peer", "B"},
                    {"listen", "127.0.0.1:x1"},
                    {"host", "127.0.0.1"},
                    {"port", 3389},
                    {"config", false}};
  stub.write(Json{{"daemon", true},
                  {"ops",
                   {{"open:fwd", {{"ok", true}}},
                    {"forward", {{"ok", true}}},
                    {"forwards", Json::array({Json::array({odd, rdp})})}}}});
  test::run(tab._openRdp());
  EXPECT_EQ(stub.requests("forward").size(), 1u) << "no second local port";
  EXPECT_EQ(tab._rdpPort(), port.toInt());
  EXPECT_EQ(tab.rdpPortOrZero(), port.toInt());

  // A client that does not start leaves the forward and names the address.
  qputenv("PATH", QDir::root().filePath("nonexistent").toUtf8());
  test::run(tab._openRdp());
  EXPECT_TRUE(tab.rdpNote().startsWith("Forwarded " + listen +
                                       " → Remote Desktop on the device; xfreerdp /v:" + listen +
                                       " did not start (xfreerdp："))
      << tab.rdpNote().toStdString();
  EXPECT_TRUE(tab.rdpNote().endsWith("): connect your RDP client to " + listen));
}

TEST_F(FwdTab, ClosedRemoteDesktopPortGetsItsLine) {
  boot({{"open:fwd", {{"ok", false}, {"why", "127.0.0.1:3389 连不上：Connection refused"}}},
        {"forwards", Json::array({Json::array()})}});
  ForwardTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  test::run(tab._openRdp());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first,
            "127.0.0.1:3389 连不上：Connection refused\nRemote Desktop is off on the device: turn "
            "it on in Settings → System → Remote Desktop there");
  EXPECT_TRUE(toasts[0].second);
  EXPECT_TRUE(stub.requests("forward").empty());
  EXPECT_EQ(tab.rdpNote(), "");
  EXPECT_FALSE(tab.rdpBusy());
  // A refusal for another reason has no such line.
  stub.write(Json{{"daemon", true}, {"ops", {{"open:fwd", {{"ok", false}, {"why", "不在线"}}}}}});
  toasts.clear();
  test::run(tab._openRdp());
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].first, "不在线");
}

TEST(VpnRoutes, SplitAtCommasAndWhiteSpace) {
  struct Case {
    const char* text;
    QStringList want;
  };
  const Case cases[] = {
      {"192.168.10.0/24, 10.1.0.0/16", {"192.168.10.0/24", "10.1.0.0/16"}},
      {"10.1.0.0/16，10.2.0.0/16  10.3.0.0/16", {"10.1.0.0/16", "10.2.0.0/16", "10.3.0.0/16"}},
      {"", {}},
      {" ,，\t\n", {}},
      {"a,,b", {"a", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(VpnTabState::_cidrs(c.text), c.want) << c.text;
}

class VpnTab : public FwdTab {};

TEST_F(VpnTab, OnePromptOneRetryAndTheStatus) {
  boot({{"vpn",
         Json::array({Json{{"ok", false}, {"why", "乙机 要密码才能开内网穿透"}},
                      Json{{"ok", true}, {"why", "本机 tolva 10.77.0.2 ↔ 对方 tolva 10.77.0.1"}},
                      Json{{"ok", true}}})},
        {"auth", {{"ok", true}}}});
  std::vector<QString> asked;
  QObject::connect(&Dialogs::I(), &Dialogs::passwordAsked, &receiver,
                   [&](const QString& name, const QString&, bool) {
                     asked.push_back(name);
                     QMetaObject::invokeMethod(
                         &receiver, [] { Dialogs::I().answerPassword(QVariant("pw-7")); },
                         Qt::QueuedConnection);
                   });
  VpnTabState tab(t, nullptr);
  tab.setProperty("peer", "123456789");
  tab.setProperty("routesField", "10.1.0.0/16，10.2.0.0/16");
  tab.setProperty("exit", true);
  test::run(tab._toggle(true));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "123 456 789");
  const auto vpn = stub.requests("vpn");
  ASSERT_EQ(vpn.size(), 2u);
  EXPECT_EQ(vpn[1], (Json{{"op", "vpn"},
                          {"peer", "123456789"},
                          {"up", true},
                          {"routes", {"10.1.0.0/16", "10.2.0.0/16"}},
                          {"exit", true},
                          {"tun_fd", nullptr}}));
  EXPECT_EQ(stub.requests("auth")[0]["password"], "pw-7");
  EXPECT_TRUE(tab.up());
  EXPECT_FALSE(tab.busy());
  EXPECT_FALSE(tab.statusIsError());
  EXPECT_EQ(tab.status(), "本机 tolva 10.77.0.2 ↔ 对方 tolva 10.77.0.1");
  // Off sends the same entries; a reply without why shows the switch's text.
  test::run(tab._toggle(false));
  EXPECT_FALSE(tab.up());
  EXPECT_EQ(tab.status(), "VPN off");
  EXPECT_EQ(stub.requests("vpn").back()["routes"], (Json{"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(stub.requests("vpn").back()["up"], false);
}

TEST_F(VpnTab, CancelledPromptOrFailedLoginEndsIt) {
  boot({{"vpn", {{"ok", false}, {"why", "乙机 要密码"}}},
        {"auth", {{"ok", false}, {"why", "密码不对"}}}});
  int asked = 0;
  bool cancel = true;
  QObject::connect(
      &Dialogs::I(), &Dialogs::passwordAsked, &receiver, [&](const QString&, const QString&, bool) {
        ++asked;
        const QVariant answer = cancel ? QVariant() : QVariant("bad");
        QMetaObject::invokeMethod(
            &receiver, [answer] { Dialogs::I().answerPassword(answer); }, Qt::QueuedConnection);
      });
  VpnTabState tab(t, nullptr);
  tab.setProperty("peer", "B");
  test::run(tab._toggle(true));
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(stub.requests("auth").empty());
  EXPECT_EQ(tab.status(), "乙机 要密码");
  EXPECT_TRUE(tab.statusIsError());
  EXPECT_FALSE(tab.up());
  EXPECT_EQ(stub.requests("vpn")[0]["routes"], Json::array());
  cancel = false;
  test::run(tab._toggle(true));
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(stub.requests("vpn").size(), 2u) << "no retry after a failed login";
  EXPECT_EQ(tab.status(), "密码不对");
  EXPECT_FALSE(tab.up());
}

// Both views build over their states, with the controls the window tests reach by name.
TEST_F(FwdTab, ViewsBuildWithTheirControls) {
  boot({{"forwards", Json::array({Json::array()})}});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/"));
  struct Case {
    const char* qml;
    std::vector<const char*> names;
  };
  const Case cases[] = {
      {"ForwardTab",
       {"fwd-kind", "fwd-local", "fwd-host", "fwd-port", "fwd-add", "fwd-refresh", "rdp-section",
        "rdp-open"}},
      {"VpnTab", {"vpn-routes", "vpn-exit", "vpn-switch", "vpn-lock"}},
  };
  for (const Case& c : cases) {
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Tolva\n") + c.qml +
                          " { width: 800; height: 600; peer: \"B\" }\n",
                      QUrl());
    std::unique_ptr<QObject> view(component.create());
    ASSERT_TRUE(view) << component.errorString().toStdString();
    for (const char* name : c.names) {
      EXPECT_NE(view->findChild<QObject*>(name), nullptr) << c.qml << " " << name;
    }
  }
}

}  // namespace
}  // namespace tolva::ui
