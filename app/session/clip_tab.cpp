// The clipboard tab's actions.
#include "app/session/clip_tab.hpp"

#include <QPointer>

#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app/core/with_password.hpp"

namespace tolva::ui {

namespace {

QCoro::Task<Json> startOp(QString peer) {
  co_await ClipSync::of(peer).start();
  co_return Json::object();
}

QCoro::Task<Json> onceOp(QString peer, QString act) {
  co_return co_await ClipSync::of(peer).once(act);
}

WithPasswordParts partsFor(QPointer<ClipTabState> tab) {
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [tab] { return !tab.isNull(); };
  return parts;
}

}  // namespace

void ClipTabState::setPeer(const QString& peer) {
  if (peer == peer_) return;
  peer_ = peer;
  emit peerChanged();
}

ClipSync* ClipTabState::sync() const { return peer_.isEmpty() ? nullptr : &ClipSync::of(peer_); }

QString ClipTabState::historyName() const {
  const QString name = ClipSync::tolva().nameOf(peer_);
  return name.isEmpty() ? peer_ : name;
}

void ClipTabState::start() { _start(); }

QCoro::Task<void> ClipTabState::_start() {
  const QString peer = peer_;
  std::function<QCoro::Task<Json>()> op = [peer] { return startOp(peer); };
  try {
    co_await withPassword(peer, std::move(op), partsFor(this));
  } catch (const std::exception& e) {
    toast(refusalText(e), true);
  }
}

void ClipTabState::stop() {
  if (!peer_.isEmpty()) ClipSync::of(peer_).stop();
}

void ClipTabState::once(const QString& act) { _once(act); }

QCoro::Task<void> ClipTabState::_once(QString act) {
  const QString peer = peer_;
  std::function<QCoro::Task<Json>()> op = [peer, act] { return onceOp(peer, act); };
  Json done;
  try {
    done = co_await withPassword(peer, std::move(op), partsFor(this));
  } catch (const std::exception& e) {
    toast(refusalText(e), true);
    co_return;
  }
  // The toast comes also when the tab has closed meanwhile.
  if (textAt(done, "kind") == "empty")
    toast(QStringLiteral("← ") + ui::tr("clip_empty"));
  else
    toast(ui::tr(act == "get" ? "clip_got" : "clip_sent"));
}

}  // namespace tolva::ui
