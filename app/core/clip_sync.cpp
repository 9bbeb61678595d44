// The per-peer clipboard sync: its channels to the daemon, the event records they carry, and
// the state, transfer and log the views show.
#include "app/core/clip_sync.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <QJSEngine>
#include <QQmlEngine>
#include <QTimer>

#include "app/core/app_context.hpp"
#include "app/core/desk_prefs.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

// Refusal text when a channel gives no reply record at all; a reply that says no carries its own
// reason.
constexpr const char* kClosedSilently = "后台没回就关了";
// Refusal text for a one-shot whose stream ended with no done record and no error line at the
// front of the log.
constexpr const char* kCutOff = "没收完就断了";

// The objects are held twice: byPeer finds one by name, while order keeps creation order, which a
// map sorted by name would lose.
struct ClipRegistry {
  std::vector<ClipSync*> order;
  std::map<QString, ClipSync*> byPeer;
  std::vector<ClipSync*> forgotten;
  int rev = 0;
  Tolva* state = nullptr;
};

ClipRegistry& clipRegistry() {
  static ClipRegistry r;
  return r;
}

qint64 clipInt(const Json& v) {
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return 0;
  return static_cast<qint64>(std::clamp(d, -9.0e18, 9.0e18));
}

// A null value gives no text, which stays distinct from an empty string.
std::optional<QString> clipOptText(const Json& record, const char* key) {
  const Json& v = member(record, key);
  if (v.is_null()) return std::nullopt;
  return asText(v);
}

// The peer is empty for the acts that concern all syncs, "keeps" and "kick".
IpcReq clipReq(const QString& peer, const char* act) { return ipc::Clip{peer.toStdString(), act}; }

}  // namespace

double ClipXfer::frac() const {
  if (total < 1) return 0;
  return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

// Rounds down so that 100 is not shown early: 199 of 200 gives 0.995 and so 99.
int ClipXfer::pct() const { return static_cast<int>(std::floor(frac() * 100)); }

// ---- registry, clock and state

ClipSync::Clock ClipSync::realClock() {
  // The map is shared by after and cancel, and outlives this call because both lambdas hold it.
  auto timers = std::make_shared<std::map<int, QTimer*>>();
  auto next = std::make_shared<int>(0);
  Clock c;
  c.now = [] { return QDateTime::currentDateTime(); };
  c.after = [timers, next](std::chrono::milliseconds ms, std::function<void()> fn) {
    const int id = ++*next;
    auto* t = new QTimer;
    t->setSingleShot(true);
    QObject::connect(t, &QTimer::timeout, t, [timers, id, t, fn = std::move(fn)] {
      // The id leaves the map before fn runs, so a cancel of it from inside fn finds nothing.
      // deleteLater keeps the timer, and with it this lambda and its captures, alive until fn has
      // returned.
      timers->erase(id);
      t->deleteLater();
      fn();
    });
    (*timers)[id] = t;
    t->start(ms);
    return id;
  };
  c.cancel = [timers](int id) {
    // An id that has fired or was cancelled before is no longer in the map, so cancelling it again
    // does nothing.
    auto it = timers->find(id);
    if (it == timers->end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers->erase(it);
  };
  return c;
}

ClipSync::Clock& ClipSync::clock() {
  static Clock c = realClock();
  return c;
}

void ClipSync::useState(Tolva* state) { clipRegistry().state = state; }

Tolva& ClipSync::tolva() {
  Tolva* s = clipRegistry().state;
  return s != nullptr ? *s : Tolva::I();
}

ClipSync::ClipSync(QString peer) : peer_(std::move(peer)) {}

ClipSync& ClipSync::of(const QString& peer) {
  ClipRegistry& r = clipRegistry();
  auto it = r.byPeer.find(peer);
  if (it != r.byPeer.end()) return *it->second;
  auto* made = new ClipSync(peer);
  // A parentless object returned to QML from an invokable would otherwise belong to the JavaScript
  // engine and could be garbage collected while the registry still points to it.
  QJSEngine::setObjectOwnership(made, QJSEngine::CppOwnership);
  r.byPeer.emplace(peer, made);
  r.order.push_back(made);
  return *made;
}

std::vector<ClipSync*> ClipSync::keeping() {
  std::vector<ClipSync*> out;
  for (ClipSync* c : clipRegistry().order) {
    if (c->on_) out.push_back(c);
  }
  return out;
}

int ClipSync::rev() { return clipRegistry().rev; }

void ClipSync::_forget() {
  ClipRegistry& r = clipRegistry();
  for (ClipSync* c : r.order) {
    // conn_ is emptied before the close, so when follow() resumes it sees another value there and
    // leaves the object alone. With on_ false, a pending rewatch does nothing either.
    if (c->conn_) std::exchange(c->conn_, nullptr)->close();
    c->on_ = false;
    if (c->failTimer_) clock().cancel(*std::exchange(c->failTimer_, std::nullopt));
    r.forgotten.push_back(c);
  }
  r.order.clear();
  r.byPeer.clear();
}

// Signals twice: changed for bindings on this object, then the registry-wide revision for views
// that list several. The count goes up before revChanged, so a binding that rereads it gets the
// new value.
void ClipSync::notifyListeners() {
  emit changed();
  ++clipRegistry().rev;
  emit AppContext::I().clipSyncs().revChanged();
}

// ---- channels

QCoro::Task<std::shared_ptr<IpcConn>> ClipSync::_open(QString act) {
  // Opens a new connection, sends one act and waits for one reply. The channel is handed over only
  // when ok is exactly true; otherwise it is closed before Refused is thrown. A failed send and an
  // exception while reading both count as no reply.
  const QString dir = tolva().configDir();
  std::shared_ptr<IpcConn> ch = co_await IpcConn::open(dir);
  std::optional<Json> reply;
  if (ch->send(clipReq(peer_, act.toUtf8().constData()))) {
    try {
      reply = co_await ch->msg();
    } catch (const std::exception&) {
      reply.reset();
    }
  }
  if (reply && member(*reply, "ok") == Json(true)) co_return ch;
  ch->close();
  if (!reply) throw Refused(kClosedSilently, std::nullopt);
  throw Refused(asText(member(*reply, "why")), clipOptText(*reply, "auth"));
}

QCoro::Task<void> ClipSync::_attach(QString act) {
  std::shared_ptr<IpcConn> ch;
  try {
    ch = co_await _open(act);
  } catch (const Refused&) {
    // A refused watch means the sync is no longer kept, so it falls through with no channel and
    // turns on_ off. For other acts the refusal goes to the caller and on_ stays as it was.
    if (act != "watch") throw;
  }
  if (!ch) {
    on_ = false;
    notifyListeners();
    co_return;
  }
  // The new channel is open before the old one is closed, and conn_ is replaced in the same step,
  // so the old follow() finds it has been superseded.
  if (conn_) conn_->close();
  conn_ = ch;
  on_ = true;
  notifyListeners();
  // Not awaited: _attach finishes once the channel is in place, while follow() runs on for as long
  // as the stream lasts.
  follow(ch);
}

QCoro::Task<void> ClipSync::follow(std::shared_ptr<IpcConn> channel) {
  const std::optional<Json> end = co_await _pump(channel);
  // A replaced or stopped channel's end changes nothing.
  if (conn_ != channel) co_return;
  conn_ = nullptr;
  channel->close();
  // An end record is a deliberate stop, so the sync goes off. A stream that just breaks leaves on_
  // true and is watched again after kRewatch. The timer's id is not kept, so its callback checks
  // on_ and conn_ again in case stop() or start() ran in those three seconds.
  if (end) {
    on_ = false;
    state_.clear();
  } else if (on_) {
    clock().after(kRewatch, [this] {
      if (on_ && !conn_) _attach("watch");
    });
  }
  notifyListeners();
}

// Feeds records to _onEvent in order until the end record, which is returned and not dispatched. A
// read error is treated like the end of the stream, so callers see an empty result for both.
QCoro::Task<std::optional<Json>> ClipSync::_pump(std::shared_ptr<IpcConn> channel) {
  while (true) {
    std::optional<Json> m;
    try {
      m = co_await channel->msg();
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
    if (!m) co_return std::nullopt;
    if (textAt(*m, "ev") == "end") co_return m;
    _onEvent(*m);
  }
}

// ---- events

void ClipSync::_onEvent(const Json& r) {
  const QString ev = textAt(r, "ev");
  const bool incoming = textAt(r, "dir") == "in";
  const QString arrow = incoming ? QStringLiteral("←") : QStringLiteral("→");
  if (ev == "state") {
    _setState(r);
  } else if (ev == "progress") {
    const qint64 done = clipInt(member(r, "done"));
    const qint64 total = clipInt(member(r, "total"));
    // A record starts a new transfer when none is shown, the direction differs, the count is back
    // at 0 or the shown one has failed. So 0 of 200000 creates one with a new serial, and 65536 of
    // 200000 then just moves its counts, keeping w, h and serial.
    if (!xfer_ || xfer_->inbound != incoming || done == 0 || xfer_->why) {
      if (failTimer_) clock().cancel(*std::exchange(failTimer_, std::nullopt));
      ClipXfer x;
      x.inbound = incoming;
      x.w = static_cast<int>(clipInt(member(r, "w")));
      x.h = static_cast<int>(clipInt(member(r, "h")));
      x.serial = ++xferSerial_;
      xfer_ = x;
    }
    xfer_->done = done;
    xfer_->total = total;
  } else if (ev == "done") {
    // Kept for once(), which returns this record after its pump has ended.
    lastDone_ = r;
    // The direction test keeps an outbound image on display when something inbound completes.
    if (xfer_ && xfer_->inbound == incoming) xfer_.reset();
    const QString kind = textAt(r, "kind");
    if (kind == "image") {
      const TrValues v{{"w", QVariant(clipInt(member(r, "w")))},
                       {"h", QVariant(clipInt(member(r, "h")))},
                       {"size", _mb(clipInt(member(r, "bytes")))}};
      _note(arrow + " " + ui::tr(incoming ? "clip_got_img" : "clip_sent_img", v));
    } else if (kind == "text") {
      _note(arrow + " " + _short(textAt(r, "text")));
    } else if (kind == "stale") {
      _note(arrow + " " + ui::tr("clip_stale"));
    } else {
      _note(arrow + " —");
    }
  } else if (ev == "failed") {
    const QString why = asText(member(r, "why"));
    ClipXfer x;
    // A failure marks the transfer on display and keeps its size and counts. With none on display,
    // an empty one is made so that the reason can still be shown.
    if (xfer_) {
      x = *xfer_;
    } else {
      x.inbound = incoming;
      x.serial = ++xferSerial_;
    }
    x.why = why;
    xfer_ = x;
    _note(arrow + " " + why, true);
    if (failTimer_) clock().cancel(*failTimer_);
    const quint64 serial = x.serial;
    // The failed transfer is removed after kFailShown. The serial makes sure that a newer transfer
    // started meanwhile is not removed in its place.
    failTimer_ = clock().after(kFailShown, [this, serial] {
      failTimer_.reset();
      if (xfer_ && xfer_->serial == serial) {
        xfer_.reset();
        notifyListeners();
      }
    });
  }
  notifyListeners();
}

void ClipSync::_setState(const Json& r, bool log) {
  const QString s = textAt(r, "state");
  const std::optional<QString> w = clipOptText(r, "why");
  // Logs a change of state or reason, so a repeated identical record adds no line. The comparison
  // has to come before the fields are overwritten below.
  if (log && (s != state_ || w != why_)) {
    if (s == "on") {
      _note(ui::tr("clip_keep_on"));
    } else if (s == "wait" && w && !w->isEmpty()) {
      _note(ui::tr("clip_keep_wait", {{"why", *w}}), true);
    } else if (s == "auth") {
      _note(ui::tr("clip_keep_auth", {{"why", w.value_or(QString())}}), true);
    }
  }
  state_ = s;
  why_ = w;
  const Json& retry = member(r, "retry");
  retry_ = retry.is_number() ? std::optional<qint64>(clipInt(retry)) : std::nullopt;
}

void ClipSync::_note(const QString& text, bool error) {
  // The newest line goes to the front, where once() looks for an error, and the oldest drops off
  // the back beyond kMaxLog.
  log_.insert(log_.begin(), ClipLogLine{clock().now(), text, error});
  if (log_.size() > static_cast<std::size_t>(kMaxLog)) log_.pop_back();
}

QString ClipSync::_short(const QString& text) {
  QString out = text;
  // One character replaces one, so the length stays the same and the full size shown at the end is
  // that of the original text: 75 units become the first 60 plus a count of 75.
  out.replace(QChar('\n'), QStringLiteral("⏎"));
  if (out.size() <= 60) return out;
  // Never through a surrogate pair: no lone half reaches the log.
  qsizetype cut = 60;
  if (out.at(cut - 1).isHighSurrogate()) --cut;
  return out.left(cut) + "…（" + QString::number(text.size()) + "）";
}

QString ClipSync::_mb(std::optional<qint64> bytes) {
  const qint64 b = bytes.value_or(0);
  // From 1048576 bytes on it shows MiB with one decimal, so 1572864 gives "1.5 MiB". Below that it
  // rounds to whole KiB: 1536 gives "2 KiB" and 400 gives "0 KiB".
  if (b >= 1048576) return QString::number(static_cast<double>(b) / 1048576.0, 'f', 1) + " MiB";
  return QString::number(std::round(static_cast<double>(b) / 1024.0), 'f', 0) + " KiB";
}

// ---- operations

QCoro::Task<void> ClipSync::autoStart(QString peer) {
  ClipSync& c = of(peer);
  if (c.on_ || DeskPrefs::flag(tolva(), peer, "clip_off")) co_return;
  try {
    // Only a peer the clipboard is already kept in sync with: a password from a link, or a
    // session opened once, would otherwise hand a stranger every later copy.
    const Json reply = co_await tolva().req(clipReq(QString(), "keeps"));
    const Json& peers = member(reply, "peers");
    if (!peers.is_array() || std::none_of(peers.begin(), peers.end(), [&](const Json& rec) {
          return asText(member(rec, "peer")) == peer;
        }))
      co_return;
    // Checked again because start() or restore() may have turned the sync on while the request was
    // waiting.
    if (c.on_) co_return;
    co_await c._attach("auto");
  } catch (...) {
  }
}

void ClipSync::storeClipOff(bool on) {
  DeskPrefs::Entries e{{"clip_off", on ? std::optional<Json>(Json(true)) : std::nullopt}};
  DeskPrefs::set(tolva(), peer_, std::move(e));
}

QCoro::Task<void> ClipSync::start() {
  // Clears the mark that stop() leaves, which would keep autoStart() from attaching this peer.
  if (DeskPrefs::flag(tolva(), peer_, "clip_off")) storeClipOff(false);
  co_await _attach("keep");
}

void ClipSync::stop() {
  // Emptying conn_ first makes follow() ignore the end of this channel, so no rewatch is
  // scheduled.
  if (auto ch = std::exchange(conn_, nullptr)) ch->close();
  storeClipOff(true);
  if (on_) {
    on_ = false;
    state_.clear();
    // The result is not awaited; the object already counts as off.
    tolva().req(clipReq(peer_, "unkeep"));
  }
  notifyListeners();
}

QCoro::Task<Json> ClipSync::once(QString act) {
  busy_ = true;
  notifyListeners();
  std::shared_ptr<IpcConn> ch;
  try {
    // The one-shot has its own channel, which is not stored in conn_, so a running sync is left
    // undisturbed. busy_ is cleared on the refusal path as well.
    ch = co_await _open(act);
  } catch (...) {
    busy_ = false;
    notifyListeners();
    throw;
  }
  // Drops the record of an earlier run, which would otherwise pass for the result of this one.
  lastDone_.reset();
  const std::optional<Json> end = co_await _pump(ch);
  ch->close();
  busy_ = false;
  notifyListeners();
  if (end && member(*end, "ok") == Json(false)) throw Refused(asText(member(*end, "why")), {});
  if (!lastDone_) {
    // A failed event puts its reason, arrow included, at the front of the log, so that line
    // becomes the message.
    const bool errorLine = !log_.empty() && log_.front().error;
    throw Refused(errorLine ? log_.front().text : QString(kCutOff), std::nullopt);
  }
  co_return *lastDone_;
}

void ClipSync::dismiss() {
  // A transfer still running is left in place. The failure timer may still fire later, but then
  // finds no matching transfer.
  if (xfer_ && xfer_->why) {
    xfer_.reset();
    notifyListeners();
  }
}

QCoro::Task<void> ClipSync::kick() {
  if (keeping().empty()) co_return;
  co_await tolva().req(clipReq(QString(), "kick"));
}

QCoro::Task<void> ClipSync::restore() {
  try {
    const Json reply = co_await tolva().req(clipReq(QString(), "keeps"));
    const Json& peers = member(reply, "peers");
    if (!peers.is_array()) co_return;
    for (const Json& rec : peers) {
      ClipSync& c = of(asText(member(rec, "peer")));
      // Marked as on before a channel exists, so views show the sync at once; a refused watch
      // turns it off again. The state is set without logging, since it is a snapshot and not a
      // change.
      c.on_ = true;
      c._setState(Json(rec), false);
      c.notifyListeners();
      if (!c.conn_) c._attach("watch");
    }
  } catch (...) {
  }
}

QString ClipSync::stateText() const {
  if (state_ == "on") return ui::tr("clip_keep_state_on");
  if (state_ == "wait") {
    return ui::tr("clip_keep_state_wait",
                  {{"why", why_.value_or(QString())}, {"s", QVariant(retry_.value_or(0))}});
  }
  if (state_ == "auth") return ui::tr("clip_keep_state_auth", {{"why", why_.value_or(QString())}});
  // Covers the empty state too, as when a channel is attached but no state record has come yet.
  return ui::tr("clip_keep_state_connecting");
}

// The byte counts go out as double because JavaScript numbers are doubles, exact up to 2^53.
QVariant ClipSync::xferVariant() const {
  if (!xfer_) return QVariant();
  return QVariantMap{{"inbound", xfer_->inbound},
                     {"w", xfer_->w},
                     {"h", xfer_->h},
                     {"done", static_cast<double>(xfer_->done)},
                     {"total", static_cast<double>(xfer_->total)},
                     {"frac", xfer_->frac()},
                     {"pct", xfer_->pct()},
                     {"failed", xfer_->why.has_value()},
                     {"why", xfer_->why.value_or(QString())}};
}

QVariantList ClipSync::logVariant() const {
  QVariantList out;
  for (const ClipLogLine& l : log_) {
    out.push_back(
        QVariantMap{{"time", l.at.toString("HH:mm:ss")}, {"text", l.text}, {"error", l.error}});
  }
  return out;
}

// ---- QML

ClipSyncQml* ClipSyncQml::create(QQmlEngine*, QJSEngine* js) {
  ClipSyncQml* p = &AppContext::of(js).clipSyncs();
  // Without this the QML engine would take ownership of the singleton, which belongs to
  // AppContext.
  QJSEngine::setObjectOwnership(p, QJSEngine::CppOwnership);
  return p;
}

ClipSync* ClipSyncQml::of(const QString& peer) const { return &ClipSync::of(peer); }

QVariantList ClipSyncQml::keeping() const {
  QVariantList out;
  for (ClipSync* c : ClipSync::keeping()) {
    out.push_back(QVariantMap{{"peer", c->peer()},
                              {"name", ClipSync::tolva().nameOf(c->peer())},
                              {"stateText", c->stateText()},
                              {"state", c->state()}});
  }
  return out;
}

// The task is dropped, so QML does not wait and learns of the result through the change signals.
void ClipSyncQml::autoStart(const QString& peer) const { ClipSync::autoStart(peer); }

}  // namespace tolva::ui
