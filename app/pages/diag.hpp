// The diagnostics page's state: this device's network position, the live connections with their
// paths and ping results, how the daemon runs, and the daemon's log tail (read every 3 s) with
// its export to the Downloads folder.
#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

namespace tolva::ui {

class Tolva;

class DiagState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int rev READ rev NOTIFY changed)
  Q_PROPERTY(QString logText READ logText NOTIFY changed)

 public:
  static constexpr qint64 kTailBytes = 32768;
  static constexpr int kLogLines = 80;
  static constexpr int kExportLines = 5000;

  explicit DiagState(QObject* parent = nullptr);
  DiagState(Tolva& state, QObject* parent);

  int rev() const { return rev_; }
  QString logText() const { return logText_; }
  QString _logFile() const;

  // Each {label, value, mono} of the section "This device".
  Q_INVOKABLE QVariantList localRows() const;
  Q_INVOKABLE QString connectionsTitle() const;
  // Each {id, outgoing, title, ping, paths: [{selected, kind, addr, rtt}]}.
  Q_INVOKABLE QVariantList connections() const;
  Q_INVOKABLE QString daemonText() const;
  // The capture helper's row, or empty when it is not shown.
  Q_INVOKABLE QString agentText() const;
  // Whether the daemon's log can be read here (in this process or the system service).
  Q_INVOKABLE bool hasLogs() const;

  QCoro::Task<void> _readLog();
  QCoro::Task<void> _doPing(QString peer);
  QCoro::Task<void> _export();
  Q_INVOKABLE void ping(const QString& peer) { _doPing(peer); }
  Q_INVOKABLE void exportLogs() { _export(); }

  // The file's last kTailBytes decoded, its last kLogLines lines joined by "\n"; none when it
  // cannot be read.
  static std::optional<QString> tailOf(const QString& path);
  static QString exportName(const QDateTime& local);

  // Seams for tests: the export's folder and the local time.
  std::function<QString()> downloadsDir;
  std::function<QDateTime()> now = [] { return QDateTime::currentDateTime(); };

 signals:
  void changed();

 private:
  void bump();

  Tolva& state_;
  int rev_ = 0;
  QString logText_;
  QHash<QString, QString> pings_;
  QTimer* timer_ = nullptr;
};

}  // namespace tolva::ui
