// A separate desktop window: the command line the main window starts it with, and its start.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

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

}  // namespace tolva::ui
