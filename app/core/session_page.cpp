// The session page's tab, shown flag, tab layout and status row.
#include "app/core/session_page.hpp"

#include <algorithm>

#include <QGuiApplication>

#include "app/core/desk_prefs.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/peer_kind.hpp"
#include "app/core/tolva.hpp"
#include "app/core/tools.hpp"

namespace tolva::ui {

SessionPageModel::SessionPageModel(QObject* parent) : SessionPageModel(Tolva::I(), parent) {}

SessionPageModel::SessionPageModel(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  connect(&state_, &Tolva::changed, this, &SessionPageModel::changed);
  if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
    connect(app, &QGuiApplication::applicationStateChanged, this, &SessionPageModel::setAppState);
}

void SessionPageModel::setPeer(const QString& peer) {
  if (peer_ == peer) return;
  peer_ = peer;
  emit changed();
}

void SessionPageModel::setName(const QString& name) {
  if (name_ == name) return;
  name_ = name;
  emit changed();
}

int SessionPageModel::clampTab(int tab) { return std::clamp(tab, 0, kTabs - 1); }

void SessionPageModel::setCurrent(int tab) {
  tab = clampTab(tab);
  if (tab != current_) {
    current_ = tab;
    emit currentChanged();
  }
  recompute();
}

bool SessionPageModel::request(int tab, int requests) {
  if (requests_ && *requests_ == requests) return false;
  requests_ = requests;
  const int before = current_;
  setCurrent(tab);
  return current_ != before;
}

void SessionPageModel::setLayerActive(bool on) {
  if (layerActive_ == on) return;
  layerActive_ = on;
  recompute();
  emit shownChanged();
}

void SessionPageModel::setAppState(Qt::ApplicationState s) {
  appState_ = s;
  recompute();
}

void SessionPageModel::recompute() {
  // Hidden, paused or detached all come as suspended or hidden on this platform.
  const bool foreground =
      !appState_ || *appState_ == Qt::ApplicationActive || *appState_ == Qt::ApplicationInactive;
  const bool shown = foreground && current_ == 0 && layerActive_;
  if (shown == shown_) return;
  shown_ = shown;
  emit shownChanged();
}

void SessionPageModel::start() {
  if (PeerKind::os(state_, peer_).isEmpty()) state_.probe(peer_);
  ClipSync::autoStart(peer_);
  recompute();
}

void SessionPageModel::notInBuild() const { toast(QString::fromLatin1(kNotInBuild), true); }

QString SessionPageModel::displayName() const {
  const QString known = state_.nameOf(peer_);
  return known.isEmpty() ? name_ : known;
}

QString SessionPageModel::statusText() const {
  QStringList parts{fmtId(peer_)};
  if (const QString claimed = state_.claimedOf(peer_); !claimed.isEmpty())
    parts << ui::tr(QStringLiteral("claimed_id"), {{QStringLiteral("id"), fmtId(claimed)}});
  if (const std::optional<Tolva::PathInfo> path = state_.pathOf(peer_)) {
    QString p = pathLabel(path->kind);
    if (path->rtt) p += QLatin1Char(' ') + QString::number(*path->rtt, 'f', 1) + " ms";
    parts << p;
  }
  if (const QString note = DeskPrefs::note(state_, peer_); !note.isEmpty()) parts << note;
  return parts.join(QStringLiteral("  ·  "));
}

QString SessionPageModel::presence() const { return state_.presence(peer_); }

int SessionPageModel::inlineLabels(double W, const QVariantList& labelWidths, int current) {
  double full = 0;
  for (const QVariant& w : labelWidths) full += w.toDouble() + 44;
  if (full <= W) return 0;
  const double own =
      current >= 0 && current < labelWidths.size() ? labelWidths[current].toDouble() : 0;
  return 38.0 * kTabs + 6 + own <= W ? 1 : 2;
}

}  // namespace tolva::ui
