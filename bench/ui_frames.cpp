// The desktop tab's frame path: the tab in an offscreen window (software renderer) against the
// stand-in library serving 1920×1080 pictures as fast as they are pulled; pictures pulled and
// painted per second and CPU time per picture, beside plain copies of the same pictures.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "app/core/app_context.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desktop_tab.hpp"
#include "bench/timing.hpp"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TOLVA_FFI_LIB", TOLVA_STUB_LIB);
  QTemporaryDir dir;
  const QString script = dir.filePath("stub.json");
  {
    QFile f(script);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(QStringLiteral(R"({"viewer": {"gen": {"w": %1, "h": %2, "period_ms": 0}}})")
                .arg(kWidth)
                .arg(kHeight)
                .toUtf8());
  }
  qputenv("TOLVA_TEST_STUB_SCRIPT", script.toUtf8());
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);
  tolva::ui::AppContext context;

  QQuickWindow window;
  window.resize(1280, 760);
  QQmlEngine engine;
  context.attach(&engine);
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent c(&engine);
  c.setData("import Tolva\nDesktopTab { peer: \"bench\" }\n", QUrl());
  std::unique_ptr<QObject> object(c.beginCreate(engine.rootContext()));
  auto* tab = qobject_cast<tolva::ui::DesktopTabState*>(object.get());
  if (tab == nullptr) {
    std::fprintf(stderr, "ui_frames: %s\n", qPrintable(c.errorString()));
    return 1;
  }
  tab->setParentItem(window.contentItem());
  tab->setSize(QSizeF(1280, 760));
  c.completeCreate();
  window.show();

  // Painted: a frame whose picture differs from the one before.
  qint64 painted = 0;
  qint64 lastKey = 0;
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] {
    const qint64 key = tab->image().cacheKey();
    if (!tab->image().isNull() && key != lastKey) {
      lastKey = key;
      ++painted;
    }
  });
  tab->start();
  // The first picture makes the buffers; counting starts after it.
  while (painted == 0) app.processEvents(QEventLoop::AllEvents, 50);
  const qint64 seq0 = tab->viewer()->lastSeq();
  const qint64 painted0 = painted;
  const double cpu0 = cpuSeconds();
  const auto t0 = bench::Clock::now();
  // Waits for events between them, so the CPU time is the tab's and not a spinning loop's (the
  // tab's pull timer wakes it at least every 15 ms).
  while (std::chrono::duration<double>(bench::Clock::now() - t0).count() < seconds) {
    app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  const double wall = std::chrono::duration<double>(bench::Clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  const qint64 pulled = tab->viewer()->lastSeq() - seq0;
  const qint64 shown = painted - painted0;
  tab->stop();

  // The reference: the same picture copied from one buffer into a fresh one, as fast as it goes.
  const QByteArray source(kWidth * kHeight * 4, '\x80');
  qint64 copies = 0;
  const auto r0 = bench::Clock::now();
  while (std::chrono::duration<double>(bench::Clock::now() - r0).count() < seconds) {
    QByteArray copy(source.size(), Qt::Uninitialized);
    std::memcpy(copy.data(), source.constData(), static_cast<std::size_t>(source.size()));
    if (copy.at(copy.size() / 2) != '\x80') return 1;
    ++copies;
  }
  const double refWall = std::chrono::duration<double>(bench::Clock::now() - r0).count();

  std::printf("1920x1080 pictures through the desktop tab, software renderer, %.1f s\n", wall);
  std::printf("pulled: %.1f pictures/s\n", static_cast<double>(pulled) / wall);
  std::printf("painted: %.1f pictures/s\n", static_cast<double>(shown) / wall);
  std::printf("cpu per painted picture: %.2f ms\n",
              shown > 0 ? cpu * 1000 / static_cast<double>(shown) : 0.0);
  std::printf("plain copies of the same picture: %.1f copies/s\n",
              static_cast<double>(copies) / refWall);
  return 0;
}
