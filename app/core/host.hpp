// The application's contacts with the host system: the data directory and host name that boot
// needs, the Downloads folder, opening URLs and files in the desktop's handler, and the
// autostart entry.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace tolva::ui {

class Host {
 public:
  // The library's default data directory; empty when it cannot give one. Throws NativeError
  // when the library cannot be bound.
  static QString configDir();
  static QString deviceName();
  static QString downloadsDir();
  // The running program's full path.
  static QString executable();
  // Starts a program detached, with the arguments as given (no shell), standard input and output
  // on /dev/null and no other descriptor of ours; waits only until it started. None, or why it
  // could not be started.
  static std::optional<QString> launch(const QString& program, const QStringList& args);
  // xdg-open with the URL as its one argument.
  static std::optional<QString> openUrl(const QString& url);
  // Writes or removes the desktop's autostart entry of this program (started with --hidden).
  // Throws std::runtime_error when the entry cannot be written or removed.
  static void setAutostart(bool on);
  // Where the desktop's autostart entries live.
  static QString autostartFile();
  // One argument of a desktop entry's Exec line: quoted and escaped as the entry format wants.
  static QString execArgument(const QString& arg);
};

}  // namespace tolva::ui
