// The VPN tab's state: the switch, the extra networks and the exit choice, one request to the
// daemon per switch, with one password prompt when the peer wants one.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

class VpnTabState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer MEMBER peer_ NOTIFY changed)
  Q_PROPERTY(bool up READ up NOTIFY changed)
  Q_PROPERTY(bool exit MEMBER exit_ NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(QString status READ status NOTIFY changed)
  Q_PROPERTY(bool statusIsError READ statusIsError NOTIFY changed)
  Q_PROPERTY(QString routesField MEMBER routesField_ NOTIFY changed)

 public:
  explicit VpnTabState(QObject* parent = nullptr);
  VpnTabState(Tolva& state, QObject* parent);

  bool up() const { return up_; }
  bool busy() const { return busy_; }
  QString status() const { return status_; }
  bool statusIsError() const { return statusIsError_; }

  Q_INVOKABLE void toggle(bool want) { _toggle(want); }
  QCoro::Task<void> _toggle(bool want);
  QCoro::Task<Json> _vpn(bool want);
  // The routes text split at every run of commas ("," or "，") and white space.
  static QStringList _cidrs(const QString& field);

 signals:
  void changed();

 private:
  Tolva& state_;
  QString peer_;
  bool up_ = false;
  bool exit_ = false;
  bool busy_ = false;
  QString status_;
  bool statusIsError_ = false;
  QString routesField_;
};

}  // namespace tolva::ui
