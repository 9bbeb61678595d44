// The connection-log page's state: the daemon's log of connections asked for once and on
// refresh, filtered by direction, and each entry's lines as the page shows them.
#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

class ConnLogState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString filter READ filter WRITE setFilter NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  // "error", "list" or "empty": what fills the page below the hint.
  Q_PROPERTY(QString body READ body NOTIFY changed)

 public:
  static constexpr int kLimit = 500;

  explicit ConnLogState(QObject* parent = nullptr);
  ConnLogState(Tolva& state, QObject* parent);

  QString filter() const { return filter_; }
  void setFilter(const QString& filter);
  bool loading() const { return loading_; }
  QString error() const { return error_; }
  const Json& entries() const { return entries_; }
  // The filtered entries, each {in, title, subtitle, via, used, denied, live}.
  QVariantList rows() const;
  QString body() const;
  static QVariantMap _row(const Json& entry);

  QCoro::Task<void> _load();
  Q_INVOKABLE void load() { _load(); }

 signals:
  void changed();

 private:
  Tolva& state_;
  Json entries_ = Json::array();
  QString filter_ = QStringLiteral("all");
  bool loading_ = true;
  QString error_;
};

}  // namespace tolva::ui
