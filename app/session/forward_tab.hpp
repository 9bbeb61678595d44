// The forward tab's state: this peer's local port forwards, the add form with its peer check,
// removal, and the Remote Desktop launch through a forward of its own.
#pragma once

#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "app/core/wire_text.hpp"

namespace tolva::ui {

class Tolva;

class ForwardTabState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString peer MEMBER peer_ NOTIFY changed)
  Q_PROPERTY(int kind MEMBER kind_ NOTIFY changed)
  Q_PROPERTY(QVariantList forwards READ forwardList NOTIFY changed)
  Q_PROPERTY(QString localPortField MEMBER localPortField_ NOTIFY changed)
  Q_PROPERTY(QString hostField MEMBER hostField_ NOTIFY changed)
  Q_PROPERTY(QString portField MEMBER portField_ NOTIFY changed)
  Q_PROPERTY(bool adding READ adding NOTIFY changed)
  Q_PROPERTY(bool rdpBusy READ rdpBusy NOTIFY changed)
  Q_PROPERTY(QString rdpNote READ rdpNote NOTIFY changed)
  // The local port of the Remote Desktop forward, 0 for none.
  Q_PROPERTY(int rdpPort READ rdpPortOrZero NOTIFY changed)

 public:
  explicit ForwardTabState(QObject* parent = nullptr);
  ForwardTabState(Tolva& state, QObject* parent);

  const Json& forwards() const { return forwards_; }
  QVariantList forwardList() const;
  bool adding() const { return adding_; }
  bool rdpBusy() const { return rdpBusy_; }
  QString rdpNote() const { return rdpNote_; }
  std::optional<int> _rdpPort() const;
  int rdpPortOrZero() const { return _rdpPort().value_or(0); }

  Q_INVOKABLE void refresh() { _refresh(); }
  Q_INVOKABLE void add() { _add(); }
  Q_INVOKABLE void remove(const QString& listen) { _remove(listen); }
  Q_INVOKABLE void openRdp() { _openRdp(); }
  // A row's subtitle: "tolva.json" for a saved forward, the Remote Desktop label for one to a
  // Windows peer's port 3389, else empty.
  Q_INVOKABLE QString subtitleOf(const QVariantMap& row, bool windows) const;
  Q_INVOKABLE bool windows() const;

  QCoro::Task<void> _refresh();
  QCoro::Task<void> _add();
  QCoro::Task<void> _remove(QString listen);
  QCoro::Task<void> _openRdp();

 signals:
  void changed();

 private:
  Tolva& state_;
  QString peer_;
  int kind_ = 0;
  Json forwards_ = Json::array();
  QString localPortField_;
  QString hostField_ = QStringLiteral("127.0.0.1");
  QString portField_;
  bool adding_ = false;
  bool rdpBusy_ = false;
  QString rdpNote_;
};

}  // namespace tolva::ui
