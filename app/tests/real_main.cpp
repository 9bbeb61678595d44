// The application state over the real libtolva_ffi, with a daemon in this process: driven by
// e2e/ui/ui_core_real.sh, which reads the lines it prints and acts in between.
//   tolva_app_real ensure-config DIR   writes the default tolva.json into DIR
//   tolva_app_real run                 boots on the library's default directory and reports
//                                      "ready ID", "hello", "link TARGET", "ask ID",
//                                      "reopened MS" and "done"
//   tolva_app_real list DIR PEER PATH  the files tab's listing of PATH through the daemon of
//                                      DIR: "listed N" and "more" or "end"
#include <chrono>
#include <cstdio>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/host.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/links.hpp"
#include "app/core/native.hpp"
#include "app/core/pool.hpp"
#include "app/core/tolva.hpp"

namespace {

using namespace tolva::ui;

void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

[[noreturn]] void fail(const QString& why) {
  say("FAIL " + why);
  std::exit(1);
}

// Spins the event loop until pred holds; fails with what after the deadline.
void await(const std::function<bool()>& pred, const QString& what, int seconds = 60) {
  QElapsedTimer clock;
  clock.start();
  while (!pred()) {
    if (clock.elapsed() > seconds * 1000)
      fail("no " + what + " within " + QString::number(seconds) + " s");
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
}

template <class T>
T result(QFuture<T> future, const QString& what, int seconds = 60) {
  await([&] { return future.isFinished(); }, what, seconds);
  return future.result();
}

int runApp() {
  const QString dir = Host::configDir();
  if (dir != qEnvironmentVariable("TOLVA_DIR")) fail("default directory " + dir);

  // No daemon yet: the request layer says so, with the library's words.
  const Json before = result(ipcRequest(dir, tolva::ipc::Status{}), "pre-start reply");
  const QString why = textAt(before, "why");
  if (!isTrue(before, "no_daemon") ||
      !why.startsWith("连不上本机的 tolva（" + dir + "/tolva.sock）："))
    fail("before the start: " + asText(before));

  Tolva& t = Tolva::I();
  // Times taken where the state tells of them, not when this loop notices.
  QElapsedTimer clock;
  clock.start();
  int hellos = 0;
  qint64 helloAt = -1;
  QObject::connect(&t, &Tolva::eventArrived, [&](const QVariantMap& e) {
    if (e.value("ev") == "hello") {
      ++hellos;
      helloAt = clock.elapsed();
      say("hello");
    }
  });
  bool restarting = false;
  qint64 clearedAt = -1;
  QObject::connect(&t, &Tolva::changed, [&] {
    if (restarting && clearedAt < 0 && t.pendingAsks().empty()) clearedAt = clock.elapsed();
  });
  QString linked;
  QObject::connect(
      &AppContext::I().links(), &Links::openSession,
      [&](const QString& target, const QString&, const QVariant&) { linked = target; });
  // The link names a device never connected to: the question is answered yes.
  QObject::connect(&Dialogs::I(), &Dialogs::linkAsked, [](const QString&, bool) {
    QTimer::singleShot(0, [] { Dialogs::I().answerLink(true); });
  });
  AppContext::I().links().init({});
  AppContext::I().links().setRootReady(true);

  bool booted = false;
  [](Tolva& state, bool& done) -> QCoro::Task<void> {
    co_await state.boot();
    done = true;
  }(t, booted);
  await([&] { return booted; }, "boot");
  if (!t.ready()) fail("boot: " + t.lastError().value_or(""));
  if (!t.inProcess()) fail("the daemon is not in this process");
  await([&] { return QRegularExpression("^\\d{9}$").match(t.myId()).hasMatch(); }, "device ID");
  say("ready " + t.myId());

  await([&] { return hellos == 1; }, "hello");
  await([&] { return !linked.isEmpty(); }, "link", 30);
  say("link " + linked);
  await([&] { return !t.pendingAsks().empty(); }, "ask", 30);
  say("ask " + QString::number(t.pendingAsks().begin()->first));

  // The daemon goes and comes back: the subscription drops, forgets the pending asks and
  // comes back 2 s later.
  restarting = true;
  QFuture<CodeText> restarted = nativeRestart(dir);
  await([&] { return clearedAt >= 0; }, "cleared asks", 30);
  const CodeText started = result(restarted, "restart");
  if (started.code < 0) fail("restart: " + started.text);
  await([&] { return hellos == 2; }, "second hello");
  const qint64 ms = helloAt - clearedAt;
  say("reopened " + QString::number(ms));
  if (ms < 2000) fail("the subscription came back sooner than 2 s after the drop");

  Native::I().closeAll();
  result(runBlocking([] { return Native::I().stop(); }), "stop");
  say("done");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  if (args.size() == 3 && args[1] == "ensure-config") {
    try {
      writeDefaultConfig(args[2], Host::deviceName());
    } catch (const std::exception& e) {
      fail(QString::fromUtf8(e.what()));
    }
    return 0;
  }
  if (args.size() == 2 && args[1] == "run") {
    AppContext context;
    return runApp();
  }
  if (args.size() == 5 && args[1] == "list") {
    AppContext context;
    const Json r = result(listDir(args[2], args[3], args[4]), "listing", 240);
    if (!isTrue(r, "ok")) fail("listing: " + textAt(r, "why"));
    say("listed " + QString::number(member(r, "entries").size()) + " " +
        (isTrue(r, "more") ? "more" : "end"));
    return 0;
  }
  std::fprintf(stderr, "usage: tolva_app_real ensure-config DIR | run | list DIR PEER PATH\n");
  return 2;
}
