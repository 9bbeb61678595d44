// The forward tab's requests, each after the peer check, with their toasts.
#include "app/session/forward_tab.hpp"

#include <algorithm>
#include <functional>

#include <QPointer>

#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/peer_kind.hpp"
#include "app/core/rdp.hpp"
#include "app/core/tolva.hpp"
#include "app/core/with_password.hpp"

namespace tolva::ui {

namespace {

constexpr int kRdpPort = 3389;

std::optional<int> portOf(const QString& field) {
  bool ok = false;
  const int port = field.trimmed().toInt(&ok);
  if (!ok || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The peer's answer to opening fwd to host:port; a refusal as Refused, so that withPassword can
// ask for the password and check again.
QCoro::Task<Json> peerCheck(QString dir, QString peer, QString host, int port) {
  // Named: GCC 12 mishandles temporaries in a co_await's full expression.
  const Json req = {{"svc", "fwd"}, {"host", js(host)}, {"port", port}};
  auto asking = checkService(dir, peer, req);
  Json r = co_await std::move(asking);
  if (!isTrue(r, "ok")) {
    const Json& auth = member(r, "auth");
    throw Refused(textAt(r, "why"),
                  auth.is_string() ? std::optional<QString>(asText(auth)) : std::nullopt);
  }
  co_return r;
}

}  // namespace

ForwardTabState::ForwardTabState(QObject* parent) : ForwardTabState(Tolva::I(), parent) {}

ForwardTabState::ForwardTabState(Tolva& state, QObject* parent) : QObject(parent), state_(state) {}

QVariantList ForwardTabState::forwardList() const { return toVariant(forwards_).toList(); }

bool ForwardTabState::windows() const { return PeerKind::os(state_, peer_) == "windows"; }

QString ForwardTabState::subtitleOf(const QVariantMap& row, bool windows) const {
  if (row.value("config").toBool()) return QStringLiteral("tolva.json");
  if (windows && row.value("host").toString() == "127.0.0.1" &&
      row.value("port").toInt() == kRdpPort)
    return ui::tr("rdp");
  return {};
}

std::optional<int> ForwardTabState::_rdpPort() const {
  for (const Json& f : forwards_) {
    const Json& port = member(f, "port");
    if (textAt(f, "host") != "127.0.0.1" || !port.is_number_integer() ||
        port.get<int>() != kRdpPort)
      continue;
    const QString listen = textAt(f, "listen");
    const QString tail = listen.mid(listen.lastIndexOf(':') + 1);
    bool whole = !tail.isEmpty() && std::all_of(tail.begin(), tail.end(),
                                                [](QChar c) { return c >= '0' && c <= '9'; });
    const int n = whole ? tail.toInt(&whole) : 0;
    if (whole) return n;
  }
  return std::nullopt;
}

QCoro::Task<void> ForwardTabState::_refresh() {
  QPointer<ForwardTabState> self(this);
  IpcReq request = ipc::Forwards{};
  auto asking = state_.req(std::move(request));
  const Json r = co_await std::move(asking);
  if (!self) co_return;
  const Json& list = member(r, "list").is_array() ? member(r, "list") : member(r, "forwards");
  Json mine = Json::array();
  if (list.is_array()) {
    for (const Json& f : list) {
      if (f.is_object() && textAt(f, "peer") == peer_) mine.push_back(f);
    }
  }
  forwards_ = std::move(mine);
  emit changed();
}

QCoro::Task<void> ForwardTabState::_add() {
  if (adding_) co_return;
  QPointer<ForwardTabState> self(this);
  const std::optional<int> local = portOf(localPortField_);
  const std::optional<int> port = portOf(portField_);
  if (!local || !port) {
    toast(ui::tr("fwd_local") + " / " + ui::tr("fwd_port") + "：1–65535", true);
    co_return;
  }
  const QString trimmed = hostField_.trimmed();
  const QString host = trimmed.isEmpty() ? QStringLiteral("127.0.0.1") : trimmed;
  adding_ = true;
  emit changed();
  const QString peer = peer_;
  const QString dir = state_.configDir();
  Tolva* state = &state_;
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [self] { return !self.isNull(); };
  try {
    std::function<QCoro::Task<Json>()> check = [dir, peer, host, port] {
      return peerCheck(dir, peer, host, *port);
    };
    auto checking = withPassword(peer, std::move(check), std::move(parts));
    co_await std::move(checking);
    IpcReq request = ipc::Forward{peer.toStdString(), "127.0.0.1:" + std::to_string(*local),
                                  host.toStdString(), static_cast<std::uint16_t>(*port), true};
    auto asking = state->req(std::move(request));
    const Json r = co_await std::move(asking);
    if (!isTrue(r, "ok")) throw Refused(textAt(r, "why"), std::nullopt);
    toast(ui::tr("fwd_added") + "：127.0.0.1:" + QString::number(*local) + " → " + host + ":" +
          QString::number(*port));
    if (self) {
      localPortField_.clear();
      portField_.clear();
    }
  } catch (const std::exception& e) {
    toast(refusalText(e), true);
  }
  if (!self) co_return;
  adding_ = false;
  emit changed();
  auto refreshing = _refresh();
  co_await std::move(refreshing);
}

QCoro::Task<void> ForwardTabState::_remove(QString listen) {
  QPointer<ForwardTabState> self(this);
  IpcReq request = ipc::Unforward{listen.toStdString()};
  auto asking = state_.req(std::move(request));
  const Json r = co_await std::move(asking);
  if (!isTrue(r, "ok")) toast(textAt(r, "why"), true);
  if (!self) co_return;
  auto refreshing = _refresh();
  co_await std::move(refreshing);
}

QCoro::Task<void> ForwardTabState::_openRdp() {
  if (rdpBusy_) co_return;
  QPointer<ForwardTabState> self(this);
  rdpBusy_ = true;
  emit changed();
  const QString peer = peer_;
  const QString dir = state_.configDir();
  Tolva* state = &state_;
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [self] { return !self.isNull(); };
  try {
    std::function<QCoro::Task<Json>()> check = [dir, peer] {
      return peerCheck(dir, peer, QStringLiteral("127.0.0.1"), kRdpPort);
    };
    auto checking = withPassword(peer, std::move(check), std::move(parts));
    co_await std::move(checking);
    if (!self) co_return;
    auto refreshing = _refresh();
    co_await std::move(refreshing);
    if (!self) co_return;
    std::optional<int> port = _rdpPort();
    if (!port) {
      port = freeLocalPort();
      // Without keep: the Remote Desktop forward lasts as long as this daemon runs.
      IpcReq request = ipc::Forward{peer.toStdString(), "127.0.0.1:" + std::to_string(*port),
                                    "127.0.0.1", static_cast<std::uint16_t>(kRdpPort)};
      auto asking = state->req(std::move(request));
      const Json r = co_await std::move(asking);
      if (!isTrue(r, "ok")) throw Refused(textAt(r, "why"), std::nullopt);
    }
    const QString addr = QStringLiteral("127.0.0.1:%1").arg(*port);
    const RdpCommand command = rdpCommand(*port);
    const std::optional<QString> failed = launchRdp(command);
    if (self) {
      rdpNote_ = failed ? ui::tr("rdp_launch_failed",
                                 {{"addr", addr}, {"cmd", command.line()}, {"why", *failed}})
                        : ui::tr("rdp_launched", {{"addr", addr}, {"cmd", command.line()}});
    }
  } catch (const std::exception& e) {
    QString text = refusalText(e);
    const auto* r = dynamic_cast<const Refused*>(&e);
    if (r != nullptr && !r->auth && r->why.startsWith("127.0.0.1:3389 "))
      text += "\n" + ui::tr("rdp_port_closed");
    toast(text, true);
  }
  if (!self) co_return;
  rdpBusy_ = false;
  emit changed();
  auto refreshing = _refresh();
  co_await std::move(refreshing);
}

}  // namespace tolva::ui
