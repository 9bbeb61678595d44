// Host helpers on Linux: XDG folders, xdg-open, the autostart desktop entry.
#include "app/core/host.hpp"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>

#include "app/core/native.hpp"

namespace tolva::ui {

namespace {

QString envOr(const char* name, const QString& fallback) {
  const QString v = qEnvironmentVariable(name);
  return v.isEmpty() ? fallback : v;
}

QString homeOr(const QString& fallback) { return envOr("HOME", envOr("USERPROFILE", fallback)); }

// A desktop entry's Exec argument: quoted, with the characters the quoting reserves escaped,
// then escaped once more as the entry's string values are.
QString execArgument(const QString& path) {
  QString quoted;
  for (const QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted.replace("\\", "\\\\");
  return '"' + quoted + '"';
}

}  // namespace

QString Host::configDir() { return Native::I().defaultDir(); }

QString Host::deviceName() { return QSysInfo::machineHostName(); }

QString Host::downloadsDir() {
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  return dir.isEmpty() ? homeOr(QStringLiteral(".")) : dir;
}

QString Host::executable() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::canonical("/proc/self/exe", ec);
  return ec ? QString() : QString::fromStdString(exe.string());
}

std::optional<QString> Host::launch(const QString& program, const QStringList& args) {
  QProcess process;
  process.setProgram(program);
  process.setArguments(args);
  process.setStandardInputFile(QProcess::nullDevice());
  process.setStandardOutputFile(QProcess::nullDevice());
  // Only the three standard descriptors reach the program; Qt's own report pipe is
  // close-on-exec already, so marking the rest keeps its start report working.
  process.setChildProcessModifier([] { ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC); });
  if (!process.startDetached()) return process.errorString();
  return std::nullopt;
}

std::optional<QString> Host::openUrl(const QString& url) {
  return launch(QStringLiteral("xdg-open"), {url});
}

QString Host::autostartFile() {
  const QString config = envOr("XDG_CONFIG_HOME", homeOr(QStringLiteral(".")) + "/.config");
  return config + "/autostart/tolva.desktop";
}

void Host::setAutostart(bool on) {
  const QString path = autostartFile();
  if (!on) {
    QFile file(path);
    if (file.exists() && !file.remove()) {
      throw std::runtime_error(("删不掉 " + path + "：" + file.errorString()).toStdString());
    }
    return;
  }
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw std::runtime_error(("写 " + path + "：" + file.errorString()).toStdString());
  }
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=tolva\n"
                            "Exec=%1 --hidden\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(execArgument(executable()));
  const QByteArray bytes = entry.toUtf8();
  if (file.write(bytes) != bytes.size() || !file.flush()) {
    throw std::runtime_error(("写 " + path + "：" + file.errorString()).toStdString());
  }
}

}  // namespace tolva::ui
