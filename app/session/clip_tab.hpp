// The clipboard tab's actions: the sync switch and the one-shot transfers of one peer, each
// through the password flow, with their toasts.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/core/clip_sync.hpp"

namespace tolva::ui {

class ClipTabState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer READ peer WRITE setPeer NOTIFY peerChanged)
  Q_PROPERTY(tolva::ui::ClipSync* sync READ sync NOTIFY peerChanged)

 public:
  explicit ClipTabState(QObject* parent = nullptr) : QObject(parent) {}

  QString peer() const { return peer_; }
  void setPeer(const QString& peer);
  // The registry's object for peer, looked up on every use.
  ClipSync* sync() const;

  Q_INVOKABLE void start();
  Q_INVOKABLE void stop();
  Q_INVOKABLE void get() { once("get"); }
  Q_INVOKABLE void set() { once("set"); }
  Q_INVOKABLE QString historyName() const;
  QCoro::Task<void> _start();
  QCoro::Task<void> _once(QString act);

 signals:
  void peerChanged();

 private:
  void once(const QString& act);

  QString peer_;
};

}  // namespace tolva::ui
