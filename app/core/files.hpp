// File copies between this computer and a peer: the job the screens list, and the two workers,
// each a thread with a control channel of its own that streams the peer's file records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

// A relative path text a copy may use: empty, or segments (split at "/" and the backslash)
// that are neither empty, "." nor ".."; no leading separator, no ":".
bool _safeRel(const QString& s);

// What a worker gets: the data directory, the peer, the path on the peer and the local path.
struct TransferArgs {
  QString dir;
  QString peer;
  QString remote;
  QString local;
};

// Where a worker's messages go; called on the worker's thread.
using TransferPost = std::function<void(Json)>;

// The workers' bodies, run on the worker's thread. Failures of the bodies escape as exceptions.
void _downloadMain(const TransferPost& post, const TransferArgs& args);
void _uploadMain(const TransferPost& post, const TransferArgs& args);

// The progress counter of one worker: at most one report per 150 ms, unless forced.
struct _Progress {
  explicit _Progress(TransferPost port) : post(std::move(port)) {}
  void tick(bool force = false);

  std::int64_t bytes = 0;
  std::int64_t files = 0;
  std::int64_t last = 0;
  TransferPost post;
};

// One copy as the screens list it. Made only by download and uploadPath; lives on the GUI
// thread and learns of its worker only through the worker's messages.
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

 public:
  // Starts the copy; the job's messages arrive on the event loop, so the caller lists it and
  // connects to it before anything changes. ended is emitted once.
  static Transfer* download(const QString& dir, const QString& peer, const QString& remote,
                            const QString& local, QObject* parent = nullptr);
  static Transfer* uploadPath(const QString& dir, const QString& peer, const QString& local,
                              const QString& remote, QObject* parent = nullptr);
  // A job with no worker: whoever made it gives it the worker's messages through _on (the
  // stand-ins of the tests).
  static Transfer* idle(const QString& name, bool upload, QObject* parent = nullptr);
  // The display name: the last non-empty segment (split at "/" and the backslash), else the path.
  static QString nameOf(const QString& path);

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

  // A worker's body with every failure posted as {error: text}: an escaping exception would end
  // the application.
  static void _runBody(void (*body)(const TransferPost&, const TransferArgs&),
                       const TransferPost& post, const TransferArgs& args);

  Q_INVOKABLE void cancel();
  // One message of the worker, on the GUI thread.
  void _on(const Json& msg);

 signals:
  void changed();
  void ended();

 private:
  struct Port;
  Transfer(QString name, bool upload, QObject* parent);
  static Transfer* run(Transfer* job, void (*body)(const TransferPost&, const TransferArgs&),
                       TransferArgs args);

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
  std::shared_ptr<Port> port_;
};

}  // namespace tolva::ui
