// The VPN tab's switch: the request, the one password prompt and retry, the status line.
#include "app/session/vpn_tab.hpp"

#include <QPointer>
#include <QRegularExpression>

#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

VpnTabState::VpnTabState(QObject* parent) : VpnTabState(Tolva::I(), parent) {}

VpnTabState::VpnTabState(Tolva& state, QObject* parent) : QObject(parent), state_(state) {}

QStringList VpnTabState::_cidrs(const QString& field) {
  static const QRegularExpression separators(QStringLiteral("[,，\\s]+"));
  return field.split(separators, Qt::SkipEmptyParts);
}

QCoro::Task<Json> VpnTabState::_vpn(bool want) {
  std::vector<std::string> routes;
  for (const QString& r : _cidrs(routesField_)) routes.push_back(r.toStdString());
  // Named: GCC 12 mishandles temporaries in a co_await's full expression.
  IpcReq request = ipc::Vpn{peer_.toStdString(), want, std::move(routes), exit_, {}, {}};
  auto asking = state_.req(std::move(request));
  co_return co_await std::move(asking);
}

QCoro::Task<void> VpnTabState::_toggle(bool want) {
  if (busy_) co_return;
  QPointer<VpnTabState> self(this);
  busy_ = true;
  emit changed();
  auto first = _vpn(want);
  Json reply = co_await std::move(first);
  if (self && !isTrue(reply, "ok") && textAt(reply, "why").contains("要密码")) {
    QString name = state_.nameOf(peer_);
    if (name.isEmpty()) name = fmtId(peer_);
    PasswordQuestion question{name, std::nullopt, false};
    auto asking = Dialogs::I().askPassword(std::move(question));
    const std::optional<QString> password = co_await std::move(asking);
    if (self && password) {
      auto login = state_.login(peer_, *password);
      reply = co_await std::move(login);
      if (self && isTrue(reply, "ok")) {
        auto again = _vpn(want);
        reply = co_await std::move(again);
      }
    }
  }
  if (!self) co_return;
  busy_ = false;
  const bool ok = isTrue(reply, "ok");
  statusIsError_ = !ok;
  if (ok) up_ = want;
  status_ = textAt(reply, "why");
  if (status_.isEmpty()) status_ = ui::tr(want ? "vpn_on" : "vpn_off");
  emit changed();
}

}  // namespace tolva::ui
