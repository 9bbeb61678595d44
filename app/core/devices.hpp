// The home page's device lists: the rows of the five lists, each peer's presence as text, and
// when peers are probed (the first recent ones at start, all rows on request, online ones again
// every minute).
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Account;
class Tolva;

class DeviceLists : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString list READ list WRITE setList NOTIFY changed)
  Q_PROPERTY(bool probing READ probing NOTIFY changed)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rowsVariant NOTIFY changed)
  Q_PROPERTY(QString serverLine READ serverLine NOTIFY changed)
  Q_PROPERTY(QString localProblem READ localProblem NOTIFY changed)
  Q_PROPERTY(QString localHint READ localHint NOTIFY changed)

 public:
  using Row = std::pair<QString, QString>;
  static constexpr int kStartProbes = 8;
  static constexpr int kRecheckMax = 8;

  // Over the process's state and account (QML's form).
  explicit DeviceLists(QObject* parent = nullptr);
  DeviceLists(Tolva& state, Account& account, QObject* parent);

  QString list() const { return list_; }
  void setList(const QString& list);
  bool probing() const { return probing_; }
  bool shown() const { return shown_; }
  void setShown(bool on);

  std::vector<Row> _ids() const;
  QVariantList rowsVariant() const;
  Q_INVOKABLE QString _presenceText(const QString& id) const;
  Q_INVOKABLE QString _osOf(const QString& id) const;
  Q_INVOKABLE QString presence(const QString& id) const;
  Q_INVOKABLE QString subtitle(const QString& id) const;
  Q_INVOKABLE QString title(const QString& id, const QString& name) const;
  Q_INVOKABLE QStringList macsOf(const QString& id) const;
  Q_INVOKABLE bool isFavorite(const QString& id) const;
  Q_INVOKABLE QString linkOf(const QString& id) const;

  QCoro::Task<void> _probeAll(bool onlyRecent = false);
  QCoro::Task<void> _recheckOnline();
  QCoro::Task<void> _wake(QString id, QString name);
  // The notice of a shortcut written, or the error's text.
  void _shortcut(const QString& id, const QString& name);
  QCoro::Task<void> _star(QString id, QString name);

  // The page's first frame: the first recent peers are probed and the minute's recheck starts.
  Q_INVOKABLE void start();
  Q_INVOKABLE void probeAll() { _probeAll(false); }
  Q_INVOKABLE void star(const QString& id, const QString& name) { _star(id, name); }
  Q_INVOKABLE void wake(const QString& id, const QString& name) { _wake(id, name); }
  Q_INVOKABLE void shortcut(const QString& id, const QString& name) { _shortcut(id, name); }
  Q_INVOKABLE void copyLink(const QString& id);
  Q_INVOKABLE void removeRecent(const QString& id);

  // The page's _open: whitespace removed, the peer moved to the front of the recent list, its
  // session page opened. A name not given is the state's name for the peer. A text that names
  // no peer is refused with a notice and not remembered.
  Q_INVOKABLE void open(const QString& id, const QVariant& name = QVariant());
  // The connect box's filter: the text without the characters a target never holds, so that a
  // pasted ID keeps its digits.
  Q_INVOKABLE static QString keepTargetChars(const QString& text);
  // The "me" block's status line: this device's name and the server state, with the server's
  // error while it is not connected.
  QString serverLine() const;
  // While no local daemon answers: what is wrong and what to do; empty otherwise.
  QString localProblem() const;
  QString localHint() const;
  Q_INVOKABLE bool authPassword() const;
  // The first of this device's private addresses, or empty.
  Q_INVOKABLE QString lanAddr() const;
  Q_INVOKABLE void refreshOtp();
  // The live connections of the status, each {id, name, outgoing, secs, denied, paths}.
  Q_INVOKABLE QVariantList active() const;
  Q_INVOKABLE QString activeSubtitle(const QVariantMap& entry) const;
  Q_INVOKABLE QString deniedLine(const QVariantMap& entry) const;
  // The own link, with the one-time password when asked.
  Q_INVOKABLE QString myLink(bool withOtp) const;

  // Whether the application is in the foreground or only inactive; tests replace it.
  std::function<bool()> appAwake;

 signals:
  void changed();

 private:
  Tolva& state_;
  Account& account_;
  QString list_ = QStringLiteral("recent");
  bool probing_ = false;
  bool shown_ = true;
  QTimer* recheck_ = nullptr;
};

// The notice of a text that names no peer, with its first 40 characters.
QString peerTargetBad(const QString& text);

// The wake notice's text for a row's name (empty: its formatted ID) and the reply's MACs.
QString wakeNotice(const QString& id, const QString& name, const QStringList& macs);

}  // namespace tolva::ui
