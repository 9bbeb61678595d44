// The test hooks.
#include "app/window/test_hooks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <QFile>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickView>
#include <QSaveFile>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/theme.hpp"
#include "app/pages/files_tab.hpp"
#include "app/window/host_window.hpp"

namespace tolva::window {

using ui::Json;

void collectControls(QQuickItem* item, Json& out) {
  if (item == nullptr || !item->isVisible()) return;
  const QString name = item->objectName();
  if (!name.isEmpty()) {
    const QPointF at = item->mapToGlobal(QPointF(0, 0));
    Json e = Json::object();
    e["x"] = qRound(at.x());
    e["y"] = qRound(at.y());
    e["w"] = qRound(item->width());
    e["h"] = qRound(item->height());
    e["enabled"] = item->isEnabled();
    // A field that hides what is typed (a password) hides it from the map too.
    const QVariant echo = item->property("echoMode");
    const bool hidden = echo.isValid() && echo.toInt() != 0;
    const QVariant text = item->property("text");
    e["text"] = text.isValid() && !hidden ? ui::js(text.toString()) : Json();
    out[name.toStdString()] = e;
  }
  for (QQuickItem* child : item->childItems()) collectControls(child, out);
}

namespace {

class KeyLog : public QObject {
 public:
  explicit KeyLog(std::function<void(const Json&)> log) : log_(std::move(log)) {}
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
      const auto* k = static_cast<QKeyEvent*>(e);
      log_(Json{{"view_key", k->key()},
                {"down", e->type() == QEvent::KeyPress},
                {"repeat", k->isAutoRepeat()}});
    }
    return QObject::eventFilter(o, e);
  }

 private:
  std::function<void(const Json&)> log_;
};

}  // namespace

void installTestHooks(QQuickView* view, HostWindow* host) {
  const QString map = qEnvironmentVariable("TOLVA_TEST_UI_MAP");
  if (!map.isEmpty()) {
    auto* timer = new QTimer(view);
    auto last = std::make_shared<QByteArray>();
    QObject::connect(timer, &QTimer::timeout, view, [view, host, map, last] {
      Json out = Json::object();
      if (view->isVisible()) collectControls(view->contentItem(), out);
      if (QSystemTrayIcon* tray = host->tray(); tray != nullptr && tray->isVisible()) {
        const QRect r = tray->geometry();
        if (r.isValid()) {
          out["tray"] = Json{{"x", r.x()},      {"y", r.y()},      {"w", r.width()},
                             {"h", r.height()}, {"enabled", true}, {"text", nullptr}};
        }
      }
      out["theme"] =
          Json{{"x", 0},          {"y", 0},
               {"w", 0},          {"h", 0},
               {"enabled", true}, {"text", ui::js(ui::AppContext::I().theme().primary().name())}};
      const QByteArray bytes = QByteArray::fromStdString(out.dump()) + "\n";
      if (bytes == *last) return;
      QSaveFile file(map);
      if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit()) {
        *last = bytes;
      }
    });
    timer->start(200);
  }

  const QString logPath = qEnvironmentVariable("TOLVA_TEST_WINDOW_LOG");
  if (!logPath.isEmpty()) {
    auto* file = new QFile(logPath, view);
    if (file->open(QIODevice::Append | QIODevice::Text)) {
      auto log = [file](const Json& line) {
        file->write(
            QByteArray::fromStdString(line.dump(-1, ' ', false, Json::error_handler_t::replace)) +
            "\n");
        file->flush();
      };
      host->observe = [log](const QString& dir, const QString& method, const QVariant& arg,
                            const QVariant& reply) {
        Json line{{"dir", ui::js(dir)}, {"method", ui::js(method)}, {"arg", ui::fromVariant(arg)}};
        if (dir == "from_app") line["reply"] = ui::fromVariant(reply);
        log(line);
      };
      view->installEventFilter(new KeyLog(log));
      // A toast shows for seconds only: a loaded desktop can draw and clear it between two
      // writes of the map, so the log keeps each one asked for.
      QObject::connect(&ui::Dialogs::I(), &ui::Dialogs::toastAsked, view,
                       [log](const QString& text, bool error) {
                         log(Json{{"toast", ui::js(text)}, {"error", error}});
                       });
    }
  }

  // The folder picker answers with this path instead of opening the platform's dialog.
  const QString folder = qEnvironmentVariable("TOLVA_TEST_FOLDER_PICK");
  if (!folder.isEmpty()) {
    ui::AppContext::I().folderPicker().replace = [folder](const QString&) {
      return std::optional(folder);
    };
  }
  // The save-file dialog answers with the suggested name in this folder.
  const QString saveDir = qEnvironmentVariable("TOLVA_TEST_SAVE_PICK");
  if (!saveDir.isEmpty()) {
    ui::AppContext::I().folderPicker().replaceSave = [saveDir](const QString& name) {
      return std::optional(saveDir + "/" + name);
    };
  }

  // Upload files: the paths in the file (one a line) as the pick, read when the button is used,
  // so that a test can change them in between.
  const QString files = qEnvironmentVariable("TOLVA_TEST_FILES_PICK");
  if (!files.isEmpty()) {
    ui::FilesTabState::filesPick() = [files]() -> std::optional<QStringList> {
      QFile f(files);
      if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
      return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    };
    // The file-open dialog of the picker (the desktop toolbar's send) answers the same.
    ui::AppContext::I().folderPicker().replaceFiles = ui::FilesTabState::filesPick();
  }

  const QString cmd = qEnvironmentVariable("TOLVA_TEST_WINDOW_CMD");
  if (!cmd.isEmpty()) {
    // Read and write, so that a writer closing it is no end of the file.
    const int fd = ::open(cmd.toLocal8Bit().constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, view);
      auto buffer = std::make_shared<std::string>();
      QObject::connect(notifier, &QSocketNotifier::activated, view, [fd, buffer, host] {
        char chunk[4096];
        ssize_t n = 0;
        while ((n = ::read(fd, chunk, sizeof chunk)) > 0)
          buffer->append(chunk, static_cast<std::size_t>(n));
        std::size_t end = 0;
        while ((end = buffer->find('\n')) != std::string::npos) {
          const std::string line = buffer->substr(0, end);
          buffer->erase(0, end + 1);
          try {
            const Json call = ui::readJson(line);
            host->callAsInterface(ui::textAt(call, "method"),
                                  ui::toVariant(ui::member(call, "arg")));
          } catch (const ui::WireError&) {
          }
        }
      });
    }
  }
}

}  // namespace tolva::window
