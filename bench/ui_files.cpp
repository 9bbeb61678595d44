// Typing in the files tab: the tab in an offscreen window (software renderer) over the stand-in
// library listing a folder of 30,000 entries, keys typed into its path and "Download to" boxes
// one by one, each waited for until its text is painted; the GUI thread's CPU time per key (the
// key handled, and with its frame, which the software renderer paints on that thread) and the
// resident memory before and after, beside the same typing over a folder of 30 entries.
// ui_files [ENTRIES [KEYS]]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "app/core/app_context.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"
#include "bench/timing.hpp"

namespace {

using tolva::ui::Json;

double threadMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Finds the line "VmRSS:   123456 kB", takes the number after the label and divides by 1024, here
// 120.6 MiB. Gives 0 if the file cannot be opened or has no such line.
double rssMiB() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n')) {
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ')[0].toDouble() / 1024;
  }
  return 0;
}

// The stand-in's script: a running daemon whose peer lists a folder of n entries.
Json script(int n) {
  Json entries = Json::array();
  for (int i = 0; i < n; ++i) {
    // Every tenth entry is a folder: 30 entries give folders 0, 10 and 20 and 27 files. The padded
    // numbers keep names of one kind in index order up to 99999.
    const bool dir = i % 10 == 0;
    char name[32];
    std::snprintf(name, sizeof name, "%s-%05d%s", dir ? "folder" : "file", i, dir ? "" : ".txt");
    entries.push_back(Json{{"name", name},
                           {"kind", dir ? "dir" : "file"},
                           {"size", dir ? 0 : 1000 + i},
                           {"mtime", 1700000000 + i}});
  }
  // The listing arrives as three frames: the acceptance, one frame holding all entries, and the
  // end with the path and its parent.
  const Json listing = {
      {"$frames", Json::array({Json{{"ok", true}}, Json{{"t", "entries"}, {"entries", entries}},
                               Json{{"t", "end"}, {"path", "/far"}, {"parent", "/"}}})}};
  const Json status = {{"ok", true},
                       {"server", {{"id", "123456789"}, {"connected", true}}},
                       {"name", "bench"},
                       {"peers", Json::array()},
                       {"lan", Json::array()}};
  return {
      {"daemon", true},
      {"version", ""},
      {"settings", {{"ui", Json::object()}}},
      {"ops", {{"status", status}, {"settings", {{"$settings", true}}}, {"open:list", listing}}}};
}

// Times are CPU milliseconds of the GUI thread and the rss fields are MiB.
struct Figures {
  int listed = 0;
  double handled = 0;      // median: the key's event delivered, the bindings it moved evaluated
  double msPerKey = 0;     // median: until its frame is painted
  double msPerKeyMax = 0;  // the slowest key
  double rssBefore = 0;
  double rssAfter = 0;
  double rssMax = 0;
};

// Tests the condition before the clock, so one that already holds returns true without handling
// any event. Gives up with false after 120 seconds.
bool waitFor(QGuiApplication& app, const std::function<bool()>& done) {
  const auto t0 = bench::Clock::now();
  while (!done()) {
    if (bench::Clock::now() - t0 > std::chrono::seconds(120)) return false;
    app.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// The tab over a folder of n entries, keys typed into each box.
std::optional<Figures> measure(QGuiApplication& app, const QString& dir, int n, int keys) {
  {
    QFile f(dir + "/stub-" + QString::number(n) + ".json");
    if (!f.open(QIODevice::WriteOnly)) return std::nullopt;
    f.write(QByteArray::fromStdString(script(n).dump()));
    qputenv("TOLVA_TEST_STUB_SCRIPT", f.fileName().toUtf8());
  }
  tolva::ui::AppContext context;
  tolva::ui::Tolva& t = context.tolva();
  // An hour is far longer than a usual run, so a refresh on this period does not fall among the
  // measured keys.
  t.timing.refreshPeriod = std::chrono::hours(1);
  t.boot(true, dir);
  if (!waitFor(app, [&] { return t.ready(); })) return std::nullopt;

  QQuickWindow window;
  window.resize(1280, 760);
  QQmlEngine engine;
  context.attach(&engine);
  engine.addImportPath(QStringLiteral("qrc:/"));
  QQmlComponent c(&engine);
  c.setData("import Tolva\nFilesTab { peer: \"bench\"; path: \"/far\" }\n", QUrl());
  // Creation is split in two so that the tab has its parent and size before completeCreate
  // finishes it. The object is declared after the window, engine and context, and is therefore
  // destroyed before them.
  std::unique_ptr<QObject> object(c.beginCreate(engine.rootContext()));
  auto* tab = qobject_cast<QQuickItem*>(object.get());
  if (tab == nullptr) {
    std::fprintf(stderr, "ui_files: %s\n", qPrintable(c.errorString()));
    return std::nullopt;
  }
  tab->setParentItem(window.contentItem());
  tab->setSize(QSizeF(1280, 760));
  c.completeCreate();
  qint64 frames = 0;
  QObject::connect(&window, &QQuickWindow::frameSwapped, &window, [&] { ++frames; });
  window.show();
  window.requestActivate();

  auto* list = tab->findChild<QObject*>(QStringLiteral("files-list"));
  if (list == nullptr) return std::nullopt;
  QObject* st = tab->property("st").value<QObject*>();
  // Both conditions are needed: loading may be false before the listing has begun, and the count
  // alone could be reached while it is still running. An empty folder never satisfies this.
  if (!waitFor(app, [&] {
        return !st->property("loading").toBool() && list->property("count").toInt() > 0;
      })) {
    std::fprintf(stderr, "ui_files: the folder was not listed\n");
    return std::nullopt;
  }
  Figures out;
  out.listed = list->property("count").toInt();
  // Settled: the first frames with the list painted.
  const qint64 settled = frames + 2;
  waitFor(app, [&] { return frames >= settled; });
  out.rssBefore = rssMiB();
  out.rssMax = out.rssBefore;

  std::vector<double> perKey;
  std::vector<double> handled;
  const QString typed = QStringLiteral("/home/someone/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t");
  for (const char* box : {"remote-path", "download-dir"}) {
    auto* field = tab->findChild<QQuickItem*>(QString::fromLatin1(box));
    if (field == nullptr) return std::nullopt;
    // The selection makes the first key replace the old text, which is why the expected text for k
    // == 0 is that character alone. Later keys append.
    QMetaObject::invokeMethod(field, "selectAll");
    field->forceActiveFocus();
    if (!waitFor(app, [&] { return field->hasActiveFocus(); })) {
      std::fprintf(stderr, "ui_files: %s takes no focus\n", box);
      return std::nullopt;
    }
    for (int k = 0; k < keys; ++k) {
      // The sample text has 53 characters; further keys start again from its beginning.
      const QChar ch = typed.at(k % typed.size());
      const QString want = k == 0 ? QString(ch) : field->property("text").toString() + ch;
      // The frame count and the CPU clock are both read before the events are sent, so a frame
      // painted earlier cannot satisfy the wait below.
      const qint64 before = frames;
      const double cpu0 = threadMs();
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
      QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(ch));
      // sendEvent delivers the event directly and returns once it is handled, so the sample taken
      // after the release covers the handling but no later frame.
      QGuiApplication::sendEvent(&window, &press);
      QGuiApplication::sendEvent(&window, &release);
      handled.push_back(threadMs() - cpu0);
      // The key counts until the window has painted its text.
      if (!waitFor(app,
                   [&] { return field->property("text").toString() == want && frames > before; })) {
        std::fprintf(stderr, "ui_files: the key was not shown in %s\n", box);
        return std::nullopt;
      }
      // Measured from the same start as handled, so it contains that share too. Time asleep in the
      // event loop adds nothing, as this is CPU time. Memory is read afterwards to keep its cost
      // out of the sample.
      perKey.push_back(threadMs() - cpu0);
      out.rssMax = std::max(out.rssMax, rssMiB());
    }
  }
  out.rssAfter = rssMiB();
  // The medians and the maximum span both boxes: 21 keys each give 42 samples, so a median is the
  // mean of the 21st and 22nd in order.
  out.handled = bench::median(handled);
  out.msPerKey = bench::median(perKey);
  out.msPerKeyMax = *std::max_element(perKey.begin(), perKey.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 30000;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 21;
  // The platform and the renderer must be chosen before the application object and the first
  // window exist, as Qt reads them then.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("TOLVA_FFI_LIB", TOLVA_STUB_LIB);
  QTemporaryDir dir;
  qputenv("TOLVA_TEST_STUB_LOG", dir.filePath("stub.log").toUtf8());
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QGuiApplication app(argc, argv);

  // The small folder goes first. Both runs share the process, so the large folder's starting
  // memory includes whatever the first run left resident.
  const std::optional<Figures> small = measure(app, dir.path(), 30, keys);
  const std::optional<Figures> large = measure(app, dir.path(), entries, keys);
  if (!small || !large) return 1;
  std::printf("%d keys typed into each of the files tab's two boxes, software renderer\n", keys);
  for (const auto& [what, f] :
       {std::pair{"large folder", *large}, std::pair{"small folder", *small}}) {
    std::printf(
        "%s (%d entries listed): gui cpu per key %.2f ms handled, %.2f ms with its "
        "frame painted (slowest %.2f ms), rss %.1f -> %.1f MiB (max %.1f)\n",
        what, f.listed, f.handled, f.msPerKey, f.msPerKeyMax, f.rssBefore, f.rssAfter, f.rssMax);
  }
  // The goal is only printed beside the figure; missing it does not change the exit code.
  std::printf("gui cpu per key handled, large folder: %.2f ms (goal 5)\n", large->handled);
  std::printf("gui cpu per key with its frame, large folder: %.2f ms\n", large->msPerKey);
  std::printf("gui cpu per key with its frame, small folder: %.2f ms\n", small->msPerKey);
  std::printf("rss growth while typing, large folder: %.1f MiB\n",
              large->rssAfter - large->rssBefore);
  return 0;
}
