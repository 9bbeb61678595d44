// A separate desktop window: the command line the main window starts it with, and its start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

class QObject;
class QQuickView;
class QTimer;

namespace tolva::ui {

struct DeskWindowArgs {
  QString peer;
  QString display;
  QString dir;
  QString title;

  // None: the process is the main window.
  static std::optional<DeskWindowArgs> parse(const QStringList& args);
  QStringList toArgs() const;
};

class DeskWindow {
 public:
  // None on success, else the text to show.
  static std::optional<QString> open(const QString& peer, const QString& display,
                                     const QString& title);
};

// The separate window's entry: its root view with one desktop tab, the title, the attach boot and,
// while a system service hosts the daemon, the watch that closes the window when it stops.
void deskWindowMain(QQuickView& view, const DeskWindowArgs& args);

// Every period, the service state, asked on the blocking pool; the first 2 (installed but not
// running) stops the watch and quits. The timer is a child of parent.
QTimer* watchService(QObject* parent, std::function<int()> state, std::function<void()> quit,
                     std::chrono::milliseconds period = std::chrono::seconds(2));

}  // namespace tolva::ui
