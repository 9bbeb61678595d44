// File copies between this computer and a peer: the job the screens list. The copy itself is
// the C library's, with the sender and receiver of `vqs cp`; the job learns of it through the
// library's events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

// One copy as the screens list it. Made only by download and uploadPath; lives on the GUI
// thread and learns of its copy only through the copy's events.
class Transfer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the files tab")
  Q_PROPERTY(QString name READ name CONSTANT)
  Q_PROPERTY(bool upload READ upload CONSTANT)
  Q_PROPERTY(QDateTime started READ started CONSTANT)
  Q_PROPERTY(qint64 bytes READ bytes NOTIFY changed)
  Q_PROPERTY(qint64 total READ total NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(bool failed READ failed NOTIFY changed)
  Q_PROPERTY(QString where READ whereText NOTIFY changed)
  Q_PROPERTY(bool done READ done NOTIFY changed)
  Q_PROPERTY(bool cancelled READ cancelled NOTIFY changed)
  Q_PROPERTY(QDateTime finished READ finishedAt NOTIFY changed)
  Q_PROPERTY(QStringList skipped READ skipped NOTIFY changed)

 public:
  // Starts the copy; the job's messages arrive on the event loop, so the caller lists it and
  // connects to it before anything changes. ended is emitted once. A download's top item never
  // replaces a local one of the same name: it lands as "name (1)" and so on.
  static Transfer* download(const QString& dir, const QString& peer, const QString& remote,
                            const QString& local, QObject* parent = nullptr);
  static Transfer* uploadPath(const QString& dir, const QString& peer, const QString& local,
                              const QString& remote, QObject* parent = nullptr);
  // A job with no copy: whoever made it gives it the copy's messages through _on (the
  // stand-ins of the tests).
  static Transfer* idle(const QString& name, bool upload, QObject* parent = nullptr);
  // The display name: the last non-empty segment (split at "/" and the backslash), else the path.
  static QString nameOf(const QString& path);
  // The name an upload of this local path takes: its last segment, else the path.
  static QString uploadName(const QString& local);
  // `name` if no entry holds it, else the first free "name (n).ext", as a download's top item
  // is named beside a file it keeps.
  static QString freeName(const QString& name, const QSet<QString>& taken);

  ~Transfer() override;

  QString name() const { return name_; }
  bool upload() const { return upload_; }
  QDateTime started() const { return started_; }
  qint64 bytes() const { return bytes_; }
  qint64 total() const { return total_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  bool failed() const { return error_.has_value(); }
  const std::optional<QString>& where() const { return where_; }
  QString whereText() const { return where_.value_or(QString()); }
  bool done() const { return done_; }
  bool cancelled() const { return cancelled_; }
  std::optional<qint64> handle() const { return handle_; }
  QDateTime finishedAt() const { return finished_.value_or(QDateTime()); }
  // What a finished copy left out (names that cannot travel, special files, links), as the
  // sender named it.
  const QStringList& skipped() const { return skipped_; }

  Q_INVOKABLE void cancel();
  // One message of the copy, on the GUI thread.
  void _on(const Json& msg);

 signals:
  void changed();
  void ended();

 private:
  struct Port;
  Transfer(QString name, bool upload, QObject* parent);
  static Transfer* run(Transfer* job, const QString& dir, const QString& peer,
                       const QString& remote, const QString& local);
  static void onEvent(void* user, std::int64_t copy, const char* json, std::int64_t len);
  // What a cancelled job says, from the copy's last event.
  static QString cancelledText(const Json& last);

  QString name_;
  bool upload_;
  QDateTime started_ = QDateTime::currentDateTime();
  qint64 bytes_ = 0;
  qint64 total_ = -1;
  std::optional<QString> error_;
  std::optional<QString> where_;
  bool done_ = false;
  bool cancelled_ = false;
  bool complete_ = false;
  std::optional<qint64> handle_;
  std::optional<QDateTime> finished_;
  QStringList skipped_;
  std::optional<qint64> copy_;
  std::shared_ptr<Port> port_;
};

}  // namespace tolva::ui
