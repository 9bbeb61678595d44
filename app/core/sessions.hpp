// The open sessions of the main window in strip order, and which one is shown (-1: Home).
#pragma once

#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class AppWindow;
class Tolva;

struct OpenSession {
  QString peer;
  QString name;
  int tab = 0;
  int tabRequests = 0;
};

// A row per session; roles peer, name, tab, requests.
class Sessions : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(int selected READ selected NOTIFY selectedChanged)

 public:
  static Sessions* create(QQmlEngine* qml, QJSEngine* js);
  // Not default-constructible, so that QML takes its singleton from create (Qt 6.4 prefers a
  // default constructor to the factory).
  Sessions(Tolva& state, AppWindow& window, QObject* parent = nullptr)
      : QAbstractListModel(parent), state_(state), window_(window) {}

  enum Role { PeerRole = Qt::UserRole + 1, NameRole, TabRole, RequestsRole };
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const std::vector<OpenSession>& sessions() const { return sessions_; }
  int count() const { return static_cast<int>(sessions_.size()); }
  int selected() const { return selected_; }

  void open(const QString& peer, const QString& name, std::optional<int> tab = std::nullopt);
  // A tab given as a number; anything else is none.
  Q_INVOKABLE void openVariant(const QString& peer, const QString& name, const QVariant& tab);
  Q_INVOKABLE void close(const QString& peer);
  Q_INVOKABLE void select(int index);
  Q_INVOKABLE int indexOf(const QString& peer) const;
  // The strip's label: the state's name for the peer, else the session's name, else the ID.
  Q_INVOKABLE QString labelOf(const QString& peer, const QString& name) const;
  Q_INVOKABLE QString presenceOf(const QString& peer) const;

 signals:
  void countChanged();
  void selectedChanged();

 private:
  void setSelected(int index);

  Tolva& state_;
  AppWindow& window_;
  std::vector<OpenSession> sessions_;
  int selected_ = -1;
};

// Opens or shows the session page of a peer.
void openSession(const QString& peer, const QString& name, std::optional<int> tab = std::nullopt);

}  // namespace tolva::ui
