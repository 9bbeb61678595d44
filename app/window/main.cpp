// tolva-app, the desktop application's window program: one main instance per session (a later
// one hands its command line over and ends), the X display, the application with its main
// window and both channels, then the interface module's entry.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <QApplication>
#include <QQmlError>
#include <QQuickView>
#include <QStringList>

#include "app/core/app_context.hpp"
#include "app/core/start.hpp"
#include "app/window/handoff.hpp"
#include "app/window/host_window.hpp"
#include "app/window/instance.hpp"
#include "app/window/renderer.hpp"
#ifdef TOLVA_TEST_HOOKS
#include "app/window/test_hooks.hpp"
#endif

// After Qt: its macros would break Qt's headers.
#include <X11/Xlib.h>

int main(int argc, char** argv) {
  using namespace tolva::window;
  // The interface reads its own options (--display, --title…) from these; Qt, given them, would
  // take --display and --title for its own.
  const std::vector<std::string> args(argv, argv + argc);
  const bool desk = hasFlag(args, "--desk");
  const bool hidden = hasFlag(args, "--hidden");

  int lockFd = -1;
  std::optional<std::string> dir;
  const char* tolvaDir = std::getenv("TOLVA_DIR");
  if (!desk && (tolvaDir == nullptr || *tolvaDir == '\0')) {
    dir = instanceDir();
    if (dir) {
      lockFd = tryLock(lockPath(*dir));
      if (lockFd == -1 && handOffToRunningInstance(*dir, args, lockFd)) return 0;
    }
  }

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    const char* name = std::getenv("DISPLAY");
    std::fprintf(stderr, "tolva-app: cannot open the X display %s\n",
                 name != nullptr && *name != '\0' ? name : "(DISPLAY is not set)");
    return 1;
  }
  XCloseDisplay(display);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb");
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QApplication app(qtArgc, qtArgv);
  app.setQuitOnLastWindowClosed(false);
  app.setApplicationName(QStringLiteral("tolva"));
  app.setDesktopFileName(QStringLiteral("tolva-app"));  // its entry, tolva-app.desktop
  std::fprintf(stderr, "%s\n", qPrintable(applyRenderer()));

  // Made before the view, whose singletons are its members, and never freed: when the event loop
  // ends, the blocking pool's threads and the in-process daemon's may still be inside a request
  // or an event that reaches it, and the process ends anyway.
  tolva::ui::AppContext& context = *new tolva::ui::AppContext;
  QQuickView view;
  HostWindow host(&view, HostWindow::Flags{hidden, desk});
  if (lockFd >= 0 && dir) host.listen(socketPath(*dir));
#ifdef TOLVA_TEST_HOOKS
  installTestHooks(&view, &host);
#endif

  QStringList appArgs;
  for (std::size_t i = 1; i < args.size(); ++i) appArgs << QString::fromLocal8Bit(args[i].c_str());
  tolva::ui::appMain(context, view, appArgs);
  if (view.status() == QQuickView::Error) {
    for (const QQmlError& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return 1;
  }
  host.start();
  return app.exec();
}
