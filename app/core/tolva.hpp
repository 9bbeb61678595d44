// The application state: one object every page reads, which brings the daemon up (the system
// service, a daemon already answering, or one inside this process), keeps its status, settings
// and events current, and remembers peers. It tells its listeners through changed().
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class IpcConn;

class Tolva : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString configDir READ configDir NOTIFY changed)
  Q_PROPERTY(int serviceState READ serviceState NOTIFY changed)
  Q_PROPERTY(bool inProcess READ inProcess NOTIFY changed)
  Q_PROPERTY(bool ready READ ready NOTIFY changed)
  Q_PROPERTY(QVariant lastError READ lastErrorVariant NOTIFY changed)
  Q_PROPERTY(QString myId READ myId NOTIFY changed)
  Q_PROPERTY(QString runningName READ runningName NOTIFY changed)
  Q_PROPERTY(bool serverUp READ serverUp NOTIFY changed)
  Q_PROPERTY(QString otp READ otp NOTIFY changed)
  Q_PROPERTY(QString lang READ lang NOTIFY changed)
  Q_PROPERTY(QString localProblem READ localProblem NOTIFY changed)

 public:
  using Clock = std::chrono::steady_clock;

  // The waits of boot, restart and the event subscription; tests shorten them.
  struct Timing {
    std::chrono::milliseconds statusPoll{200};
    std::chrono::milliseconds restartPoll{500};
    std::chrono::milliseconds eventsRetry{2000};
    std::chrono::milliseconds refreshPeriod{2000};
  };

  static constexpr int kServicePolls = 25;
  static constexpr int kStartPolls = 300;
  static constexpr int kRestartPolls = 40;
  static constexpr int kMaxRecent = 30;

  // The application context's state, for what has nobody to hand it over: the parameterless
  // constructors QML calls, tr and the formatters. The context's members take it by reference.
  // GUI thread.
  static Tolva& I();
  // QML's singleton is the process's one.
  static Tolva* create(QQmlEngine* qml, QJSEngine* js);

  // Not default-constructible, so that QML takes its singleton from create (Qt 6.4 prefers a
  // default constructor to the factory); tests make states of their own.
  explicit Tolva(QObject* parent);
  ~Tolva() override;

  // ---- members
  QString configDir() const { return configDir_; }
  QString recentDir() const { return recentDir_; }
  int serviceState() const { return serviceState_; }
  bool inProcess() const { return inProcess_; }
  bool ready() const { return ready_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  QVariant lastErrorVariant() const { return lastError_ ? QVariant(*lastError_) : QVariant(); }
  const std::optional<Json>& lastStatus() const { return lastStatus_; }
  // Since the last status request: "not_running" when no local daemon took the channel,
  // "not_answering" when one took it and said nothing; empty while one answers.
  QString localProblem() const { return localProblem_; }
  const Json& lastSettings() const { return lastSettings_; }
  const Json& recent() const { return recent_; }
  const QHash<QString, QString>& knownNames() const { return knownNames_; }
  const QHash<QString, Json>& probeReplies() const { return probeReplies_; }
  const std::map<qint64, Json>& pendingAsks() const { return pendingAsks_; }
  bool eventsStarted() const { return eventsStarted_; }
  std::function<void(const QString&)> onLogin;
  Timing timing;
  // When now is, for probe ages and recent entries.
  std::function<Clock::time_point()> steadyNow = [] { return Clock::now(); };
  std::function<qint64()> unixNow;

  // ---- boot and hosting
  QCoro::Task<void> boot(bool attach = false, QString configDir = QString());
  // One control request to the daemon of configDir; always a map.
  QCoro::Task<Json> req(IpcReq request);
  QCoro::Task<void> loadSettings();
  QCoro::Task<Json> saveSettings(Json set);
  // A change of the ui map: edits are applied one after the other, each to the newest accepted
  // map, and the whole map is sent each time. The reply of this edit's request.
  QCoro::Task<Json> updateUi(QString key, std::function<Json(const Json& old)> edit);
  QCoro::Task<Json> setUi(QString key, Json value);
  QString lang() const;
  static QString systemLang();
  QString closeAction() const;
  // None on success, else why the restart failed.
  QCoro::Task<std::optional<QString>> restartDaemon();
  void _ensureConfig();
  QString _userDir() const;

  // ---- status, events and peers
  QCoro::Task<void> refresh();
  QString myId() const;
  QString runningName() const;
  bool serverUp() const;
  QString otp() const;
  bool authPassword() const;
  bool service() const;
  QStringList lanAddrs() const;

  std::optional<Json> peer(const QString& id) const;
  struct PathInfo {
    QString kind;
    std::optional<double> rtt;
  };
  std::optional<PathInfo> pathOf(const QString& id) const;
  bool onLan(const QString& id) const;
  QString presence(const QString& id) const;
  QCoro::Task<void> probe(QString id);
  bool probeStale(const QString& id) const;
  QString nameOf(const QString& id) const;
  QStringList macsOf(const QString& id) const;
  QString claimedOf(const QString& id) const;

  void _loadRecent();
  void addRecent(const QString& id, const QString& name);
  void removeRecent(const QString& id);
  Json favorites() const;
  bool isFavorite(const QString& id) const;
  QCoro::Task<void> setFavorite(QString id, QString name, bool on);

  QCoro::Task<Json> login(QString peer, QString password);
  QCoro::Task<Json> answer(qint64 id, bool allow, bool remember);
  // (text, error): the log's last lines, or the daemon's why.
  QCoro::Task<std::pair<QString, std::optional<QString>>> logTail(int lines);
  QCoro::Task<Json> wake(QString peer);
  QCoro::Task<void> refreshOtp();

  QString _recentFile() const;
  void _loadKnown();
  void _fillRecentNames();
  void _recheckDropped();
  void _onEvent(const Json& event);

 signals:
  void changed();
  // Every daemon event, in order, after the state took it in.
  void eventArrived(const QVariantMap& event);

 private:
  QCoro::Task<void> _eventsLoop();
  QCoro::Task<void> runUiEdits();
  QCoro::Task<void> fetchKnown();
  void writeRecent() const;
  void startRefreshTimer();

  QString configDir_;
  QString recentDir_;
  int serviceState_ = 0;
  bool inProcess_ = false;
  bool ready_ = false;
  std::optional<QString> lastError_;
  QString localProblem_;
  std::optional<Json> lastStatus_;
  Json lastSettings_ = Json::object();
  Json recent_ = Json::array();
  QHash<QString, QString> knownNames_;
  QHash<QString, Json> probeReplies_;
  QHash<QString, Clock::time_point> probedAt_;
  std::set<QString> lastConnected_;
  std::set<QString> probing_;
  std::map<qint64, Json> pendingAsks_;
  QTimer* refreshTimer_ = nullptr;
  bool eventsStarted_ = false;
  std::optional<Clock::time_point> knownFetchedAt_;
  std::shared_ptr<IpcConn> eventsConn_;

  struct UiEdit;
  std::deque<std::shared_ptr<UiEdit>> uiEdits_;
  bool uiEditsRunning_ = false;
};

// The default tolva.json of an in-process start, written into dir when it has none: an existing
// file is never touched, also one that appears while this one is written. beforeLink runs
// between writing the temporary file and linking it into place (a seam for tests). Throws
// std::runtime_error with the file error's text.
void writeDefaultConfig(const QString& dir, const QString& deviceName,
                        const std::function<void()>& beforeLink = {});

}  // namespace tolva::ui
