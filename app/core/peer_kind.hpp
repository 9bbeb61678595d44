// Which operating system and kind of device a peer is: from its last probe reply, else from
// what earlier probes stored in its desktop preferences, so that it outlives restarts.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class Tolva;

class PeerKind {
 public:
  // Stores the reply's os and kind (a missing kind as null) unless they are stored already.
  static QCoro::Task<void> remember(Tolva& t, QString peer, Json reply);
  static QString os(const Tolva& t, const QString& peer);
  static QString kind(const Tolva& t, const QString& peer);
  static bool isCar(const Tolva& t, const QString& peer);
  static bool isAndroid(const Tolva& t, const QString& peer);
  static Json _probe(const Tolva& t, const QString& peer);
};

class PeerKindQml : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(PeerKind)
  QML_SINGLETON

 public:
  static PeerKindQml* create(QQmlEngine* qml, QJSEngine* js);
  explicit PeerKindQml(QObject* parent) : QObject(parent) {}

  Q_INVOKABLE QString os(const QString& peer) const;
  Q_INVOKABLE QString kind(const QString& peer) const;
};

}  // namespace tolva::ui
