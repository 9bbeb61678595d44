// The media links: a link is on from its accepted request until it is stopped or its connection
// ends, which the watch of that same connection notices; the sheet's busy marks and folder ask.
#include "app/core/media.hpp"

#include <QJSEngine>
#include <QPointer>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

const QString kLinkNoReply = QStringLiteral("后台没回");

}  // namespace

MediaLinks* MediaLinks::create(QQmlEngine*, QJSEngine* js) {
  MediaLinks* m = &AppContext::of(js).media();
  QJSEngine::setObjectOwnership(m, QJSEngine::CppOwnership);
  return m;
}

std::optional<IpcReq> MediaLinks::request(const QString& peer, const QString& kind,
                                          const QString& dir) {
  if (kind == QLatin1String("listen") || kind == QLatin1String("talk"))
    return ipc::Audio{peer.toStdString(), kind.toStdString()};
  if (kind == QLatin1String("camera") || kind == QLatin1String("screen"))
    return ipc::Present{peer.toStdString(), kind.toStdString()};
  if (kind == QLatin1String("dir"))
    return ipc::Present{peer.toStdString(), (QStringLiteral("dir:") + dir).toStdString()};
  return std::nullopt;
}

bool MediaLinks::isOn(const QString& peer, const QString& kind) const {
  return links_.contains(_key(peer, kind));
}

QString MediaLinks::folder(const QString& peer) const {
  return folders_.value(_key(peer, QStringLiteral("dir")));
}

double MediaLinks::bytes(const QString& peer, const QString& kind) const {
  return bytes_.value(_key(peer, kind));
}

void MediaLinks::notify() {
  ++rev_;
  emit changed();
}

QCoro::Task<std::optional<QString>> MediaLinks::start(QString peer, QString kind, QString dir) {
  const QString key = _key(peer, kind);
  if (links_.contains(key)) co_return std::nullopt;
  const std::optional<IpcReq> req = request(peer, kind, dir);
  if (!req) co_return QStringLiteral("不认得 ") + kind;
  Tolva& t = *state;
  std::shared_ptr<IpcConn> conn;
  try {
    conn = co_await IpcConn::open(t.configDir());
  } catch (const Refused& e) {
    co_return e.why;
  }
  std::optional<Json> reply;
  if (conn->send(*req)) {
    try {
      reply = co_await conn->msg();
    } catch (const std::exception&) {
      reply.reset();
    }
  }
  if (!reply || member(*reply, "ok") != Json(true)) {
    conn->close();
    const Json& why = reply ? member(*reply, "why") : Json();
    co_return why.is_string() ? qs(why.get<std::string>()) : kLinkNoReply;
  }
  // Two starts of one link at once: the later accepted one replaces the earlier.
  if (auto old = links_.value(key)) old->close();
  links_.insert(key, conn);
  if (kind == QLatin1String("dir")) folders_.insert(key, dir);
  notify();
  watch(key, conn);
  co_return std::nullopt;
}

QCoro::Task<void> MediaLinks::watch(QString key, std::shared_ptr<IpcConn> conn) {
  while (true) {
    std::optional<Json> m;
    try {
      m = co_await conn->msg();
    } catch (const std::exception&) {
      m.reset();
    }
    if (!m) break;
    // The audio session's progress: the sheet shows its byte count.
    if (const Json& n = member(*m, "bytes"); n.is_number() && links_.value(key) == conn) {
      bytes_.insert(key, n.get<double>());
      notify();
    }
  }
  // A link stopped or replaced meanwhile is not this connection's to end.
  if (links_.value(key) != conn) co_return;
  links_.remove(key);
  folders_.remove(key);
  bytes_.remove(key);
  conn->close();
  notify();
}

void MediaLinks::stop(const QString& peer, const QString& kind) {
  const QString key = _key(peer, kind);
  if (std::shared_ptr<IpcConn> conn = links_.take(key)) conn->close();
  folders_.remove(key);
  bytes_.remove(key);
  notify();
}

void MediaLinks::_forget() {
  for (const auto& conn : std::as_const(links_)) conn->close();
  links_.clear();
  folders_.clear();
  bytes_.clear();
  notify();
}

// ---- the sheet

MediaSheetModel::MediaSheetModel(QObject* parent) : QObject(parent) {
  connect(&AppContext::I().media(), &MediaLinks::changed, this, [this] {
    ++rev_;
    emit changed();
  });
}

void MediaSheetModel::toggle(const QString& kind, bool on) {
  if (!on) {
    AppContext::I().media().stop(peer, kind);
    return;
  }
  if (busy_.contains(kind)) return;
  if (kind == QLatin1String("dir")) {
    emit dirAsked();
    return;
  }
  run(kind, QString());
}

void MediaSheetModel::answerDir(const QString& text) {
  const QString dir = text.trimmed();
  if (dir.isEmpty() || busy_.contains(QStringLiteral("dir"))) return;
  run(QStringLiteral("dir"), dir);
}

QCoro::Task<void> MediaSheetModel::run(QString kind, QString dir) {
  busy_.insert(kind);
  ++rev_;
  emit changed();
  QPointer<MediaSheetModel> self(this);
  const std::optional<QString> why = co_await AppContext::I().media().start(peer, kind, dir);
  if (!self) co_return;
  busy_.remove(kind);
  ++rev_;
  emit changed();
  if (why && shown) toast(*why, true);
}

}  // namespace tolva::ui
