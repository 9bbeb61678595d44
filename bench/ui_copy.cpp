// One copy through the app's copy job (tolva_app's Transfer) without a window, for copy.sh and
// ui_copy.sh:
// ui_copy DIR PEER down REMOTE LOCAL_DIR | ui_copy DIR PEER up LOCAL REMOTE_DIR; prints the
// seconds the job took (the library loaded before), or its error on stderr (exit 1).
#include <cstdio>

#include <QElapsedTimer>
#include <QGuiApplication>

#include "app/core/app_context.hpp"
#include "app/core/files.hpp"
#include "app/core/native.hpp"

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  // The copy job reaches the library through the application's context (which needs a GUI
  // application), as in the window.
  tolva::ui::AppContext context;
  const QStringList a = app.arguments();
  if (a.size() != 6 || (a[3] != "down" && a[3] != "up")) {
    std::fprintf(stderr, "usage: ui_copy DIR PEER down|up FROM TO\n");
    return 2;
  }
  // The application has its library loaded long before a copy: the clock starts after it.
  try {
    context.native();
  } catch (const tolva::ui::NativeError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  QElapsedTimer clock;
  clock.start();
  tolva::ui::Transfer* job = a[3] == "down"
                                 ? tolva::ui::Transfer::download(a[1], a[2], a[4], a[5], &app)
                                 : tolva::ui::Transfer::uploadPath(a[1], a[2], a[4], a[5], &app);
  int rc = 0;
  QObject::connect(job, &tolva::ui::Transfer::ended, &app, [&] {
    if (job->failed()) {
      std::fprintf(stderr, "%s\n", job->errorText().toUtf8().constData());
      rc = 1;
    } else {
      std::printf("%.3f\n", static_cast<double>(clock.nsecsElapsed()) / 1e9);
    }
    app.quit();
  });
  app.exec();
  // Freed while the context that holds its library lives.
  delete job;
  return rc;
}
