// The device lists' rows and their probing.
#include "app/core/devices.hpp"

#include <algorithm>

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QRegularExpression>

#include "app/core/account.hpp"
#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/link_text.hpp"
#include "app/core/links.hpp"
#include "app/core/sessions.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

bool defaultAwake() {
  const Qt::ApplicationState s = QGuiApplication::applicationState();
  return s == Qt::ApplicationActive || s == Qt::ApplicationInactive;
}

}  // namespace

QString peerTargetBad(const QString& text) {
  constexpr qsizetype kShown = 40;
  QString shown = text.left(kShown);
  if (text.size() > kShown) shown += QChar(0x2026);
  return ui::tr(QStringLiteral("peer_target_bad"), {{QStringLiteral("text"), shown}});
}

QString wakeNotice(const QString& id, const QString& name, const QStringList& macs) {
  return ui::tr(QStringLiteral("wol_sent"),
                {{QStringLiteral("name"), name.isEmpty() ? fmtId(id) : name},
                 {QStringLiteral("mac"), macs.join(QLatin1Char(' '))}});
}

QVariant DeviceRows::data(const QModelIndex& index, int role) const {
  const DeviceRow* r = rowAt(index);
  if (r == nullptr) return {};
  switch (role) {
    case PeerRole:
      return r->peer;
    case NameRole:
      return r->name;
    case SubtitleRole:
      return r->subtitle;
    case PresenceRole:
      return r->presence;
    case FavoriteRole:
      return r->favorite;
    default:
      return {};
  }
}

QHash<int, QByteArray> DeviceRows::roleNames() const {
  return {{PeerRole, "peer"},
          {NameRole, "name"},
          {SubtitleRole, "subtitle"},
          {PresenceRole, "presence"},
          {FavoriteRole, "favorite"}};
}

QList<int> DeviceRows::changedRoles(const DeviceRow& old, const DeviceRow& now) const {
  QList<int> roles;
  if (old.name != now.name) roles << NameRole;
  if (old.subtitle != now.subtitle) roles << SubtitleRole;
  if (old.presence != now.presence) roles << PresenceRole;
  if (old.favorite != now.favorite) roles << FavoriteRole;
  return roles;
}

DeviceLists::DeviceLists(QObject* parent)
    : DeviceLists(Tolva::I(), AppContext::I().account(), parent) {}

DeviceLists::DeviceLists(Tolva& state, Account& account, QObject* parent)
    : QObject(parent), state_(state), account_(account) {
  appAwake = defaultAwake;
  connect(&state_, &Tolva::changed, this, &DeviceLists::changed);
  connect(&account_, &Account::changed, this, &DeviceLists::changed);
  connect(&state_, &Tolva::changed, this, &DeviceLists::refreshRows);
  connect(&account_, &Account::changed, this, &DeviceLists::refreshRows);
  refreshRows();
}

void DeviceLists::refreshRows() {
  std::vector<DeviceRow> rows;
  for (auto& [id, name] : _ids()) {
    rows.push_back({id, name, subtitle(id), presence(id), isFavorite(id)});
  }
  rows_.update(std::move(rows));
  if (QVariantList now = active(); now != active_) {
    active_ = std::move(now);
    emit activeChanged();
  }
}

void DeviceLists::setList(const QString& list) {
  if (list == list_) return;
  list_ = list;
  refreshRows();
  emit changed();
  if (list_ == QLatin1String("account")) {
    [](QPointer<DeviceLists> self) -> QCoro::Task<void> {
      co_await self->account_.loadDevices();
      if (self) co_await self->_probeAll(false);
    }(this);
  }
}

void DeviceLists::setShown(bool on) {
  if (on == shown_) return;
  shown_ = on;
  emit changed();
}

std::vector<DeviceLists::Row> DeviceLists::_ids() const {
  std::vector<Row> rows;
  if (list_ == QLatin1String("recent")) {
    for (const Json& e : state_.recent()) {
      const QString id = asText(member(e, "id"));
      QString name = state_.nameOf(id);
      if (name.isEmpty()) name = asText(member(e, "name"));
      rows.emplace_back(id, name);
    }
  } else if (list_ == QLatin1String("fav")) {
    for (const Json& f : state_.favorites()) {
      const QString id = asText(member(f, "id"));
      rows.emplace_back(id, state_.nameOf(id));
    }
  } else if (list_ == QLatin1String("lan")) {
    const Json& lan = state_.lastStatus() ? member(*state_.lastStatus(), "lan") : Json();
    if (lan.is_array()) {
      for (const Json& e : lan)
        rows.emplace_back(asText(member(e, "id")), asText(member(e, "name")));
    }
  } else if (list_ == QLatin1String("known")) {
    for (auto it = state_.knownNames().begin(); it != state_.knownNames().end(); ++it)
      rows.emplace_back(it.key(), it.value());
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      const int c = a.second.compare(b.second, Qt::CaseSensitive);
      return c != 0 ? c < 0 : a.first < b.first;
    });
  } else if (list_ == QLatin1String("account")) {
    for (const Json& d : account_.devices()) {
      const QString id = asText(member(d, "id"));
      QString name = state_.nameOf(id);
      if (name.isEmpty()) name = asText(member(d, "name"));
      rows.emplace_back(id, name);
    }
  }
  return rows;
}

QString DeviceLists::presence(const QString& id) const { return state_.presence(id); }

QString DeviceLists::_presenceText(const QString& id) const {
  const QString p = state_.presence(id);
  if (p == QLatin1String("connected")) {
    QString text = ui::tr(QStringLiteral("connected"));
    if (const auto path = state_.pathOf(id)) {
      text += QStringLiteral(" · ") + pathLabel(path->kind);
      if (path->rtt) text += QStringLiteral(" %1 ms").arg(*path->rtt, 0, 'f', 1);
    }
    return text;
  }
  if (p == QLatin1String("lan")) return ui::tr(QStringLiteral("lan"));
  return ui::tr(p);
}

QString DeviceLists::_osOf(const QString& id) const {
  for (const Json& d : account_.devices()) {
    if (asText(member(d, "id")) != id) continue;
    const QString os = asText(member(d, "os"));
    return os.isEmpty() ? QString() : QStringLiteral("  ·  ") + os;
  }
  return QString();
}

QString DeviceLists::title(const QString& id, const QString& name) const {
  // Anyone on the LAN names a row of its list.
  return name.isEmpty() ? fmtId(id) : shownText(name);
}

QString DeviceLists::subtitle(const QString& id) const {
  QString s = fmtId(id) + QStringLiteral("  ·  ") + _presenceText(id);
  if (list_ == QLatin1String("account")) s += _osOf(id);
  const Json& note = member(member(member(state_.lastSettings(), "ui"), "notes"), id.toStdString());
  if (note.is_string() && !note.get_ref<const std::string&>().empty())
    s += QLatin1Char('\n') + asText(note);
  return s;
}

QStringList DeviceLists::macsOf(const QString& id) const { return state_.macsOf(id); }

bool DeviceLists::isFavorite(const QString& id) const { return state_.isFavorite(id); }

QString DeviceLists::linkOf(const QString& id) const { return Links::linkOf(id); }

QCoro::Task<void> DeviceLists::_probeAll(bool onlyRecent) {
  QPointer<DeviceLists> self(this);
  if (list_ == QLatin1String("account") && !onlyRecent) {
    co_await account_.loadDevices();
    if (!self) co_return;
  }
  QStringList ids;
  if (onlyRecent) {
    for (const Json& e : state_.recent()) {
      if (ids.size() >= kStartProbes) break;
      ids.append(asText(member(e, "id")));
    }
  } else {
    for (const auto& row : _ids()) ids.append(row.first);
  }
  if (ids.isEmpty()) co_return;
  probing_ = true;
  emit changed();
  std::vector<QCoro::Task<void>> probes;
  for (const QString& id : ids) {
    if (!state_.peer(id)) probes.push_back(state_.probe(id));
  }
  for (auto& p : probes) {
    try {
      co_await p;
    } catch (...) {
      // One peer's failed probe leaves it "unknown"; the others still count.
    }
  }
  if (!self) co_return;
  probing_ = false;
  emit changed();
}

QCoro::Task<void> DeviceLists::_recheckOnline() {
  QPointer<DeviceLists> self(this);
  if (probing_ || !shown_ || !appAwake()) co_return;
  QStringList ids;
  for (const auto& [id, name] : _ids()) {
    if (ids.size() >= kRecheckMax) break;
    if (!state_.peer(id) && state_.presence(id) == QLatin1String("online") && state_.probeStale(id))
      ids.append(id);
  }
  for (const QString& id : ids) {
    try {
      co_await state_.probe(id);
    } catch (...) {
      // Ignored: the next peer follows.
    }
    if (!self) co_return;
  }
}

QCoro::Task<void> DeviceLists::_wake(QString id, QString name) {
  const Json reply = co_await state_.wake(id);
  if (isTrue(reply, "ok")) {
    QStringList macs;
    const Json& m = member(reply, "macs");
    if (m.is_array()) {
      for (const Json& v : m) macs.append(asText(v));
    }
    toast(wakeNotice(id, name, macs));
  } else {
    toast(textAt(reply, "why", QStringLiteral("?")), true);
  }
}

void DeviceLists::_shortcut(const QString& id, const QString& name) {
  try {
    const QString path = Links::createShortcut(id, name);
    toast(ui::tr(QStringLiteral("shortcut_done"), {{QStringLiteral("path"), path}}));
  } catch (const std::exception& e) {
    toast(QString::fromUtf8(e.what()), true);
  }
}

QCoro::Task<void> DeviceLists::_star(QString id, QString name) {
  co_await state_.setFavorite(id, name, !state_.isFavorite(id));
}

void DeviceLists::start() {
  _probeAll(true);
  if (!recheck_) {
    recheck_ = new QTimer(this);
    recheck_->setInterval(60000);
    connect(recheck_, &QTimer::timeout, this, [this] { _recheckOnline(); });
    recheck_->start();
  }
}

void DeviceLists::copyLink(const QString& id) {
  QGuiApplication::clipboard()->setText(Links::linkOf(id));
  toast(ui::tr(QStringLiteral("copied")));
}

void DeviceLists::removeRecent(const QString& id) { state_.removeRecent(id); }

void DeviceLists::open(const QString& rawId, const QVariant& name) {
  QString id = rawId;
  id.remove(QRegularExpression(QStringLiteral("\\s")));
  if (id.isEmpty()) return;
  if (!isPeerTarget(id.toStdString())) {
    toast(peerTargetBad(id), true);
    return;
  }
  const QString n = name.isValid() && !name.isNull() ? name.toString() : state_.nameOf(id);
  state_.addRecent(id, n);
  AppContext::I().sessions().open(id, n);
}

QString DeviceLists::keepTargetChars(const QString& text) {
  QString out = text;
  static const QRegularExpression kOther(QStringLiteral("[^0-9a-zA-Z .:\\[\\]%-]"));
  out.remove(kOther);
  return out;
}

QString DeviceLists::serverLine() const {
  QString line = state_.runningName() + QStringLiteral("  ·  ");
  if (state_.serverUp()) return line + ui::tr(QStringLiteral("server_ok"));
  line += ui::tr(QStringLiteral("server_wait"));
  const QString error =
      state_.lastStatus() ? textAt(member(*state_.lastStatus(), "server"), "error") : QString();
  if (!error.isEmpty()) line += QStringLiteral("（") + error + QStringLiteral("）");
  return line;
}

QString DeviceLists::localProblem() const {
  const QString p = state_.localProblem();
  return p.isEmpty() ? QString() : ui::tr(QStringLiteral("local_") + p);
}

QString DeviceLists::localHint() const {
  const QString p = state_.localProblem();
  if (p.isEmpty()) return QString();
  if (state_.serviceState() != 0) return ui::tr(QStringLiteral("local_hint_svc"));
  if (state_.inProcess()) return ui::tr(QStringLiteral("local_hint_in"));
  return ui::tr(p == QLatin1String("not_answering") ? QStringLiteral("local_hint_stuck")
                                                    : QStringLiteral("local_hint_out"));
}

bool DeviceLists::authPassword() const { return state_.authPassword(); }

QString DeviceLists::lanAddr() const {
  const QStringList a = state_.lanAddrs();
  return a.isEmpty() ? QString() : a.first();
}

void DeviceLists::refreshOtp() { state_.refreshOtp(); }

QVariantList DeviceLists::active() const {
  if (!state_.lastStatus()) return {};
  const Json& peers = member(*state_.lastStatus(), "peers");
  return peers.is_array() ? toVariant(peers).toList() : QVariantList();
}

QString DeviceLists::activeSubtitle(const QVariantMap& e) const {
  const QString id = e.value(QStringLiteral("id")).toString();
  QStringList parts{ui::tr(e.value(QStringLiteral("outgoing")).toBool()
                               ? QStringLiteral("outgoing")
                               : QStringLiteral("incoming"))};
  if (const auto path = state_.pathOf(id)) {
    QString p = pathLabel(path->kind);
    if (path->rtt) p += QStringLiteral(" %1 ms").arg(*path->rtt, 0, 'f', 1);
    parts.append(p);
  }
  parts.append(fmtDuration(e.value(QStringLiteral("secs")).toLongLong()));
  return parts.join(QStringLiteral("  ·  "));
}

QString DeviceLists::deniedLine(const QVariantMap& e) const {
  if (e.value(QStringLiteral("outgoing")).toBool()) return QString();
  const QVariantList denied = e.value(QStringLiteral("denied")).toList();
  if (denied.isEmpty()) return QString();
  QStringList svcs;
  for (const QVariant& d : denied) svcs.append(svcLabel(d.toString()));
  return ui::tr(QStringLiteral("active_denied"),
                {{QStringLiteral("svcs"), svcs.join(QStringLiteral("、"))}});
}

QString DeviceLists::usedLine(const QVariantMap& e) const {
  if (e.value(QStringLiteral("outgoing")).toBool()) return QString();
  const QVariantList used = e.value(QStringLiteral("svcs")).toList();
  if (used.isEmpty()) return QString();
  QStringList svcs;
  for (const QVariant& u : used) svcs.append(svcLabel(u.toString()));
  return ui::tr(QStringLiteral("active_used"),
                {{QStringLiteral("svcs"), svcs.join(QStringLiteral("、"))}});
}

QString DeviceLists::myLink(bool withOtp) const {
  return Links::linkOf(state_.myId(), withOtp ? state_.otp() : QString());
}

}  // namespace tolva::ui
