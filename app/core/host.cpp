// Host helpers on Linux: XDG folders, xdg-open, the autostart desktop entry.
#include "app/core/host.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

}  // namespace

// Quoted, with the characters the quoting reserves escaped, then escaped once more as the
// entry's string values are.
QString Host::execArgument(const QString& path) {
  QString quoted;
  for (const QChar c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted.replace("\\", "\\\\");
  return '"' + quoted + '"';
}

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
  // Spawned here rather than through QProcess::startDetached, which in Qt 6.4 hands the child
  // every descriptor of ours that is not close-on-exec and skips the child modifier.
  std::vector<QByteArray> texts{program.toLocal8Bit()};
  for (const QString& a : args) texts.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session, no signal of ours blocked, and the signals we ignore (the daemon in this
  // process ignores SIGPIPE) back to their defaults.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig = 1; sig < SIGRTMIN; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return program + "：" + QString::fromLocal8Bit(std::strerror(err));
  // Nobody waits for it to finish, but it is reaped by its own pid when it does.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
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
