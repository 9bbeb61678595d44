// The clipboard sync with one peer as the interface sees it: one object per peer in a
// process-wide registry, turning the daemon's always-sync on and off, watching its events, and
// the one-shot fetch and send, with the image transfer in progress and a short log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class IpcConn;
class Tolva;

// The image transfer shown now.
struct ClipXfer {
  bool inbound = false;
  int w = 0;
  int h = 0;
  qint64 done = 0;
  qint64 total = 0;
  std::optional<QString> why;  // set once it failed
  quint64 serial = 0;          // which transfer this is, for the failure timer

  double frac() const;
  int pct() const;
};

struct ClipLogLine {
  QDateTime at;
  QString text;
  bool error = false;
};

class ClipSync : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("one per peer through ClipSync.of")
  Q_PROPERTY(QString peer READ peer CONSTANT)
  Q_PROPERTY(bool on READ on NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString stateText READ stateText NOTIFY changed)
  // Null, or {inbound, w, h, done, total, frac, pct, failed, why}.
  Q_PROPERTY(QVariant xfer READ xferVariant NOTIFY changed)
  // Newest first: {time "HH:mm:ss", text, error}.
  Q_PROPERTY(QVariantList log READ logVariant NOTIFY changed)

 public:
  static constexpr int kMaxLog = 30;
  static constexpr std::chrono::milliseconds kFailShown{12000};
  static constexpr std::chrono::milliseconds kRewatch{3000};

  // The timers and the log's clock; tests put in their own.
  struct Clock {
    std::function<QDateTime()> now;
    std::function<int(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<void(int)> cancel;
  };
  static Clock& clock();
  static Clock realClock();
  // The application state the syncs use (the process's when none is set).
  static void useState(Tolva* state);
  static Tolva& tolva();

  static ClipSync& of(const QString& peer);
  // The objects whose on is true, in registry order.
  static std::vector<ClipSync*> keeping();
  static int rev();
  // Tests only: drops every object from the registry (they stay allocated: their waits may
  // still resume).
  static void _forget();

  static QCoro::Task<void> autoStart(QString peer);
  static QCoro::Task<void> restore();
  static QCoro::Task<void> kick();

  QCoro::Task<void> start();
  void stop();
  // The "done" record; throws Refused.
  QCoro::Task<Json> once(QString act);
  Q_INVOKABLE void dismiss();
  QString stateText() const;

  QString peer() const { return peer_; }
  bool on() const { return on_; }
  bool busy() const { return busy_; }
  QString state() const { return state_; }
  const std::optional<QString>& why() const { return why_; }
  std::optional<qint64> retry() const { return retry_; }
  const std::optional<ClipXfer>& xfer() const { return xfer_; }
  const std::vector<ClipLogLine>& log() const { return log_; }
  const std::optional<Json>& lastDone() const { return lastDone_; }
  bool hasConn() const { return conn_ != nullptr; }
  QVariant xferVariant() const;
  QVariantList logVariant() const;

  // ---- internal steps
  QCoro::Task<std::shared_ptr<IpcConn>> _open(QString act);
  QCoro::Task<void> _attach(QString act);
  // The "end" record, or none at the end of the stream.
  QCoro::Task<std::optional<Json>> _pump(std::shared_ptr<IpcConn> channel);
  void _onEvent(const Json& record);
  void _setState(const Json& record, bool log = true);
  void _note(const QString& text, bool error = false);
  static QString _short(const QString& text);
  static QString _mb(std::optional<qint64> bytes);
  void notifyListeners();

 signals:
  void changed();

 private:
  explicit ClipSync(QString peer);
  QCoro::Task<void> follow(std::shared_ptr<IpcConn> channel);
  void storeClipOff(bool on);

  QString peer_;
  std::shared_ptr<IpcConn> conn_;
  bool on_ = false;
  QString state_;
  std::optional<QString> why_;
  std::optional<qint64> retry_;
  bool busy_ = false;
  std::optional<ClipXfer> xfer_;
  std::vector<ClipLogLine> log_;
  std::optional<Json> lastDone_;
  std::optional<int> failTimer_;
  quint64 xferSerial_ = 0;
};

// QML's view: ClipSync.of(peer), keeping and rev.
class ClipSyncQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(ClipSyncs)
  QML_SINGLETON
  Q_PROPERTY(int rev READ rev NOTIFY revChanged)

 public:
  static ClipSyncQml* create(QQmlEngine* qml, QJSEngine* js);

  int rev() const { return ClipSync::rev(); }
  Q_INVOKABLE tolva::ui::ClipSync* of(const QString& peer) const;
  // Each {peer, name, stateText, state}.
  Q_INVOKABLE QVariantList keeping() const;
  Q_INVOKABLE void autoStart(const QString& peer) const;

 signals:
  void revChanged();

 private:
  friend class AppContext;
  ClipSyncQml() = default;
};

}  // namespace tolva::ui
