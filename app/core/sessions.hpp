// The open sessions of the main window in strip order, and which one is shown (-1: Home).
#pragma once

#include <optional>
#include <vector>

#include <QObject>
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

class Sessions : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // Each a map {peer, name, tab, requests}.
  Q_PROPERTY(QVariantList list READ list NOTIFY changed)
  Q_PROPERTY(int selected READ selected NOTIFY changed)

 public:
  static Sessions* create(QQmlEngine* qml, QJSEngine* js);
  // Not default-constructible, so that QML takes its singleton from create (Qt 6.4 prefers a
  // default constructor to the factory).
  Sessions(Tolva& state, AppWindow& window, QObject* parent = nullptr)
      : QObject(parent), state_(state), window_(window) {}

  const std::vector<OpenSession>& sessions() const { return sessions_; }
  QVariantList list() const;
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
  void changed();

 private:
  Tolva& state_;
  AppWindow& window_;
  std::vector<OpenSession> sessions_;
  int selected_ = -1;
};

// Opens or shows the session page of a peer.
void openSession(const QString& peer, const QString& name, std::optional<int> tab = std::nullopt);

}  // namespace tolva::ui
