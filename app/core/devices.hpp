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

#include "app/core/keyed_rows.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Account;
class Tolva;

// One shown row of a device list.
struct DeviceRow {
  QString peer;
  QString name;
  QString subtitle;
  QString presence;
  bool favorite = false;
  bool operator==(const DeviceRow&) const = default;
};

// The rows of the list shown, kept in step with the state by row: a peer that comes or goes is
// an insert or a removal, one whose presence or name changed a dataChanged of its row.
class DeviceRows : public KeyedRows<DeviceRow> {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { PeerRole = Qt::UserRole + 1, NameRole, SubtitleRole, PresenceRole, FavoriteRole };
  using KeyedRows::KeyedRows;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  void update(std::vector<DeviceRow> rows) {
    if (updateRows(std::move(rows))) emit countChanged();
  }

 signals:
  void countChanged();

 protected:
  QList<int> changedRoles(const DeviceRow& old, const DeviceRow& now) const override;
  bool sameKey(const DeviceRow& a, const DeviceRow& b) const override { return a.peer == b.peer; }
};

class DeviceLists : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString list READ list WRITE setList NOTIFY changed)
  Q_PROPERTY(bool probing READ probing NOTIFY changed)
  Q_PROPERTY(bool shown READ shown WRITE setShown NOTIFY changed)
  Q_PROPERTY(DeviceRows* rows READ rows CONSTANT)
  // The live connections of the status, each {id, name, outgoing, secs, denied, paths}.
  Q_PROPERTY(QVariantList active READ active NOTIFY activeChanged)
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
  DeviceRows* rows() { return &rows_; }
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
  QVariantList active() const;
  Q_INVOKABLE QString activeSubtitle(const QVariantMap& entry) const;
  Q_INVOKABLE QString deniedLine(const QVariantMap& entry) const;
  // The services an incoming connection was allowed, as the daemon lists them; empty when none.
  Q_INVOKABLE QString usedLine(const QVariantMap& entry) const;
  // The own link, with the one-time password when asked.
  Q_INVOKABLE QString myLink(bool withOtp) const;

  // Whether the application is in the foreground or only inactive; tests replace it.
  std::function<bool()> appAwake;

 signals:
  void changed();
  void activeChanged();

 private:
  // The rows of the list shown and the live connections as the state has them now.
  void refreshRows();

  Tolva& state_;
  Account& account_;
  DeviceRows rows_;
  QVariantList active_;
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
