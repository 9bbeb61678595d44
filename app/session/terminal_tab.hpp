// The terminal tab's state: the peer's kept sessions, one shell's service channel at a time
// pumped into a fresh emulator, and what the tab shows when that channel ends.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"
#include "app/session/term_emulator.hpp"

namespace tolva::ui {

class IpcConn;
class Tolva;

// "1 h", "61 min", "59 s" (and the Chinese forms) of a duration in seconds.
QString fmtDur(double seconds);

class TerminalTabState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY changed)
  Q_PROPERTY(QString phase READ phase NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(bool slow READ slow NOTIFY changed)
  // The kept session's ID, or undefined.
  Q_PROPERTY(QVariant sessionId READ sessionIdValue NOTIFY changed)
  Q_PROPERTY(int keepSecs READ keepSecs NOTIFY changed)
  Q_PROPERTY(QVariantList sessions READ sessionList NOTIFY changed)
  Q_PROPERTY(TermEmulator* terminal READ terminal NOTIFY changed)
  // The card texts of the phases.
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString lostText READ lostText NOTIFY changed)
  Q_PROPERTY(QString takenText READ takenText NOTIFY changed)
  // The sessions dialog: shown while open, over its own list.
  Q_PROPERTY(bool dialogOpen READ dialogOpen NOTIFY dialogChanged)
  Q_PROPERTY(QVariantList dialogSessions READ dialogSessions NOTIFY dialogChanged)

 public:
  explicit TerminalTabState(QObject* parent = nullptr);
  TerminalTabState(Tolva& state, QObject* parent);
  ~TerminalTabState() override;

  QString peer() const { return peer_; }
  void setPeer(const QString& peer);
  QString phase() const { return phase_; }
  QString errorText() const { return error_; }
  bool slow() const { return slow_; }
  std::optional<qint64> sessionId() const { return sessionId_; }
  QVariant sessionIdValue() const;
  int keepSecs() const { return keepSecs_; }
  const Json& sessions() const { return sessions_; }
  QVariantList sessionList() const;
  TermEmulator* terminal() const { return terminal_; }
  QString statusText() const;
  QString lostText() const;
  QString takenText() const;
  bool dialogOpen() const { return dialogOpen_; }
  QVariantList dialogSessions() const;
  IpcConn* conn() const { return conn_.get(); }

  // Once, after the tab's first frame; again from "Reconnect".
  Q_INVOKABLE void start() { _start(); }
  // A new shell for an undefined id, else attaching to that kept session.
  Q_INVOKABLE void open(const QVariant& id);
  Q_INVOKABLE void closeSession(qint64 id);
  Q_INVOKABLE void sessionsDialog() { _sessionsDialog(); }
  // The dialog's answer: "new", "attach" with an ID, or anything else for none.
  Q_INVOKABLE void dialogDone(const QString& what, qint64 id);
  // The session list's lines of one record.
  Q_INVOKABLE QString listDesc() const;
  Q_INVOKABLE QString rowTitle(const QVariantMap& record) const;
  Q_INVOKABLE QString rowSubtitle(const QVariantMap& record) const;
  Q_INVOKABLE bool rowCurrent(const QVariantMap& record) const;
  Q_INVOKABLE static QString dur(double seconds) { return fmtDur(seconds); }

  QCoro::Task<void> _start();
  QCoro::Task<Json> _list();
  QCoro::Task<void> _open(std::optional<qint64> id);
  void _bindTerm();
  QCoro::Task<void> _closeSession(qint64 id);
  QCoro::Task<void> _sessionsDialog();

 signals:
  void changed();
  void dialogChanged();
  // The view moves the keyboard focus to the terminal.
  void focusTerminal();

 private:
  QCoro::Task<void> _closeInChooser(qint64 id);
  QCoro::Task<void> _closeInDialog(qint64 id);
  void sendSize(int cols, int rows);
  // Frames for the shell go out in order through the library's background write, so that a
  // daemon or peer that stops reading never holds up the event loop.
  void sendFrame(int kind, const QByteArray& payload);
  void dropConn();
  struct Outbox {
    std::shared_ptr<IpcConn> conn;
    QByteArray pending;
    bool writing = false;
  };
  static QCoro::Task<void> drain(std::shared_ptr<Outbox> box);

  Tolva& state_;
  QString peer_;
  QString phase_ = QStringLiteral("listing");
  QString error_;
  bool slow_ = false;
  std::optional<qint64> sessionId_;
  int keepSecs_ = 0;
  Json sessions_ = Json::array();
  std::shared_ptr<IpcConn> conn_;
  std::shared_ptr<Outbox> outbox_;  // of conn_
  QPointer<TermEmulator> terminal_;
  QSet<TermEmulator*> pumping_;
  bool dialogOpen_ = false;
  Json dialogSessions_ = Json::array();
};

}  // namespace tolva::ui
