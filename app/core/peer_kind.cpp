// The peer kind memory over the probe replies and the per-peer preferences.
#include "app/core/peer_kind.hpp"

#include <QQmlEngine>

#include "app/core/desk_prefs.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

QString fromReplyOrPrefs(const Tolva& t, const QString& peer, std::string_view replyKey,
                         std::string_view prefKey) {
  const Json reply = PeerKind::_probe(t, peer);
  const Json& r = member(reply, replyKey);
  if (r.is_string()) return asText(r);
  return textAt(DeskPrefs::of(t, peer), prefKey);
}

}  // namespace

QCoro::Task<void> PeerKind::remember(Tolva& t, QString peer, Json reply) {
  const Json& os = member(reply, "os");
  if (!os.is_string() || os.get_ref<const std::string&>().empty()) co_return;
  const Json& k = member(reply, "kind");
  const Json kind = k.is_string() && !k.get_ref<const std::string&>().empty() ? k : Json();
  const Json prefs = DeskPrefs::of(t, peer);
  if (prefs.contains("peer_os") && prefs["peer_os"] == os && prefs.contains("peer_kind") &&
      prefs["peer_kind"] == kind)
    co_return;
  DeskPrefs::Entries entries{{QStringLiteral("peer_os"), os}, {QStringLiteral("peer_kind"), kind}};
  co_await DeskPrefs::set(t, std::move(peer), std::move(entries));
}

QString PeerKind::os(const Tolva& t, const QString& peer) {
  return fromReplyOrPrefs(t, peer, "os", "peer_os");
}

QString PeerKind::kind(const Tolva& t, const QString& peer) {
  return fromReplyOrPrefs(t, peer, "kind", "peer_kind");
}

bool PeerKind::isCar(const Tolva& t, const QString& peer) {
  return kind(t, peer) == QLatin1String("car");
}

bool PeerKind::isAndroid(const Tolva& t, const QString& peer) {
  return os(t, peer) == QLatin1String("android");
}

Json PeerKind::_probe(const Tolva& t, const QString& peer) {
  auto it = t.probeReplies().find(peer);
  return it == t.probeReplies().end() || !it->is_object() ? Json::object() : *it;
}

PeerKindQml* PeerKindQml::create(QQmlEngine* qml, QJSEngine*) { return new PeerKindQml(qml); }

QString PeerKindQml::os(const QString& peer) const { return PeerKind::os(Tolva::I(), peer); }

QString PeerKindQml::kind(const QString& peer) const { return PeerKind::kind(Tolva::I(), peer); }

}  // namespace tolva::ui
