// The voice-assistant link: at most one assistant session at a time, for one peer, with its
// transcript, its switches and the last statistics; and the sheet's start on opening.
#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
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

struct AssistantLine {
  QString who;  // "user", "aside", "bot" or "sys"
  QString text;
};

class AssistantLink : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString peer READ peer NOTIFY changed)
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString why READ why NOTIFY changed)
  Q_PROPERTY(bool monitor READ monitor NOTIFY changed)
  Q_PROPERTY(bool paused READ paused NOTIFY changed)
  Q_PROPERTY(bool interject READ interject NOTIFY changed)
  Q_PROPERTY(bool speaking READ speaking NOTIFY changed)
  Q_PROPERTY(QVariantMap stats READ statsMap NOTIFY changed)
  // The transcript, oldest first: {who, text}.
  Q_PROPERTY(QVariantList lines READ linesList NOTIFY changed)

 public:
  static constexpr int kMaxLines = 200;

  static AssistantLink* create(QQmlEngine* qml, QJSEngine* js);

  QString peer() const { return peer_; }
  QString state() const { return state_; }
  QString why() const { return why_; }
  bool monitor() const { return monitor_; }
  bool paused() const { return paused_; }
  bool interject() const { return interject_; }
  bool speaking() const { return speaking_; }
  const Json& stats() const { return stats_; }
  QVariantMap statsMap() const;
  const QList<AssistantLine>& lines() const { return lines_; }
  QVariantList linesList() const;
  bool hasConn() const { return conn_ != nullptr; }

  // Also while connecting.
  Q_INVOKABLE bool isOn(const QString& peer) const;
  // Null when the link is on or was on or connecting for that peer already, or when a stop or
  // another start overtook this one; else why not.
  QCoro::Task<std::optional<QString>> start(QString peer);
  // Ends the link, whatever its peer, and abandons a start still waiting for its reply.
  Q_INVOKABLE void stop();
  Q_INVOKABLE void cmd(const QString& name, bool on = false);
  // The sheet's status chip: the localisation key for a sheet of that peer.
  Q_INVOKABLE QString chipKey(const QString& peer) const;

  void _event(const Json& m);
  void _add(const QString& who, const QString& text);
  // The data directory's owner; the context's state unless a test sets another.
  Tolva* tolvaState;
  void _forget();

 signals:
  void changed();

 private:
  friend class AppContext;
  explicit AssistantLink(Tolva& state) : tolvaState(&state) {}
  QCoro::Task<void> read(std::shared_ptr<IpcConn> conn);

  QString peer_;
  QString state_ = QStringLiteral("off");
  QString why_;
  bool monitor_ = true;
  bool paused_ = false;
  bool interject_ = false;
  bool speaking_ = false;
  Json stats_ = Json::object();
  QList<AssistantLine> lines_;
  std::shared_ptr<IpcConn> conn_;
  // The number of the newest start; a reply to an older one is not taken.
  quint64 startNo_ = 0;
};

// The assistant sheet's opening: starts the link for its peer unless it is on or connecting.
class AssistantSheetModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer MEMBER peer NOTIFY changed)
  // Whether the sheet is on the screen: a start that fails after it closed shows no notice.
  Q_PROPERTY(bool shown MEMBER shown NOTIFY changed)

 public:
  using QObject::QObject;
  QString peer;
  bool shown = true;
  // Starts the link; a failure shows in a notice while the sheet lives.
  Q_INVOKABLE void start();
  Q_INVOKABLE void opened();

 signals:
  void changed();

 private:
  QCoro::Task<void> run(QString peer);
};

}  // namespace tolva::ui
