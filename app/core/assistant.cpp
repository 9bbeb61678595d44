// The assistant link: "off" → "connecting" → "on" → "off". Each start is numbered, and a stop or a
// newer start makes an older start's late reply close its connection instead of taking the link:
// the peer's microphone must not stream to the gateway after the user turned the assistant off.
#include "app/core/assistant.hpp"

#include <QJSEngine>
#include <QPointer>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

// Used as the reason when no reply came, and also for a refusal whose "why" is missing or not a
// text.
const QString kAsstNoReply = QStringLiteral("后台没回");

}  // namespace

AssistantLink* AssistantLink::create(QQmlEngine*, QJSEngine* js) {
  AssistantLink* a = &AppContext::of(js).assistant();
  QJSEngine::setObjectOwnership(a, QJSEngine::CppOwnership);
  return a;
}

QVariantMap AssistantLink::statsMap() const { return toVariant(stats_).toMap(); }

QVariantList AssistantLink::linesList() const {
  QVariantList out;
  for (const AssistantLine& l : lines_)
    out << QVariantMap{{QStringLiteral("who"), l.who}, {QStringLiteral("text"), l.text}};
  return out;
}

bool AssistantLink::isOn(const QString& peer) const {
  return peer_ == peer && state_ != QLatin1String("off");
}

QCoro::Task<std::optional<QString>> AssistantLink::start(QString peer) {
  if (isOn(peer)) co_return std::nullopt;
  stop();
  // This start's ticket, compared again after each await. With startNo_ at 4, stop makes it 5 and
  // this start takes 6; a stop during the wait makes it 7, and 6 no longer matches.
  const quint64 no = ++startNo_;
  peer_ = peer;
  state_ = QStringLiteral("connecting");
  why_.clear();
  lines_.clear();
  emit changed();
  // Records the failure and returns the reason, so one co_return both updates the page and informs
  // the caller.
  const auto fail = [this](const QString& why) {
    state_ = QStringLiteral("off");
    why_ = why;
    emit changed();
    return why;
  };
  Tolva& t = *tolvaState;
  std::shared_ptr<IpcConn> conn;
  try {
    conn = co_await IpcConn::open(t.configDir());
  } catch (const Refused& e) {
    // An overtaken start reports nothing and touches nothing: state_ and why_ already belong to
    // whoever raised the number.
    if (no != startNo_) co_return std::nullopt;
    co_return fail(e.why);
  }
  if (no != startNo_) {
    // The connection is not yet in conn_, so the stop that overtook this start could not close it.
    // It has to be closed here.
    conn->close();
    co_return std::nullopt;
  }
  std::optional<Json> reply;
  // A send that fails leaves reply empty and ends in the same branch as a lost connection.
  if (conn->send(ipc::Assistant{peer.toStdString()})) {
    try {
      reply = co_await conn->msg();
    } catch (const std::exception&) {
      reply.reset();
    }
  }
  if (no != startNo_) {
    conn->close();
    co_return std::nullopt;
  }
  // Just a JSON true is accepted; a missing "ok", a 1 or a text "true" counts as a refusal.
  if (!reply || member(*reply, "ok") != Json(true)) {
    conn->close();
    const Json& why = reply ? member(*reply, "why") : Json();
    co_return fail(why.is_string() ? qs(why.get<std::string>()) : kAsstNoReply);
  }
  conn_ = conn;
  state_ = QStringLiteral("on");
  // A new session begins with the default switches, not those of the last one. A later "state"
  // event overwrites them.
  monitor_ = true;
  speaking_ = interject_ = paused_ = false;
  emit changed();
  // Not awaited: the reader runs on with its own share of the connection while start returns to
  // its caller.
  read(conn);
  co_return std::nullopt;
}

QCoro::Task<void> AssistantLink::read(std::shared_ptr<IpcConn> conn) {
  while (conn_ == conn) {
    std::optional<Json> m;
    try {
      m = co_await conn->msg();
    } catch (const std::exception&) {
      m.reset();
    }
    // Checked again after the wait, so an event that arrives after a stop does not reach the
    // transcript.
    if (!m || conn_ != conn) break;
    _event(*m);
  }
  // The link was stopped or replaced meanwhile. stop has closed this connection, and state_ may
  // already describe a newer link, so nothing may be changed here.
  if (conn_ != conn) co_return;
  conn_ = nullptr;
  conn->close();
  state_ = QStringLiteral("off");
  emit changed();
}

void AssistantLink::stop() {
  ++startNo_;
  // conn_ is emptied before the close, so a reader that wakes because of it sees that its
  // connection is no longer the current one and leaves the state alone.
  if (std::shared_ptr<IpcConn> conn = std::exchange(conn_, nullptr)) conn->close();
  if (state_ != QLatin1String("off")) {
    state_ = QStringLiteral("off");
    emit changed();
  }
}

void AssistantLink::cmd(const QString& name, bool on) {
  // The switch changes here at once, without waiting for an answer. With no connection nothing is
  // sent, yet the flag still changes. A name not listed below is sent but sets no flag.
  if (conn_) conn_->send(vq::msg::AssistantCommand{name.toStdString(), on});
  if (name == QLatin1String("monitor")) {
    monitor_ = on;
  } else if (name == QLatin1String("pause")) {
    paused_ = on;
  } else if (name == QLatin1String("interject")) {
    interject_ = on;
  }
  emit changed();
}

void AssistantLink::_add(const QString& who, const QString& text) {
  lines_.append({who, text});
  // Drops the oldest lines first: at 201 lines one goes and the newest 200 stay.
  if (lines_.size() > kMaxLines) lines_.remove(0, lines_.size() - kMaxLines);
}

void AssistantLink::_event(const Json& m) {
  const QString ev = textAt(m, "ev");
  if (ev == QLatin1String("stt")) {
    const QString text = textAt(m, "text").trimmed();
    if (!text.isEmpty())
      _add(isTrue(m, "aside") ? QStringLiteral("aside") : QStringLiteral("user"), text);
  } else if (ev == QLatin1String("tts")) {
    const QString st = textAt(m, "state");
    if (st == QLatin1String("sentence_start")) {
      const QString text = textAt(m, "text").trimmed();
      if (!text.isEmpty()) _add(QStringLiteral("bot"), text);
      // Set here as well as on "start", so the chip shows speech even if a sentence comes without
      // a "start" before it.
      speaking_ = true;
    } else if (st == QLatin1String("start")) {
      speaking_ = true;
    } else if (st == QLatin1String("stop") || st == QLatin1String("aborted")) {
      speaking_ = false;
    }
  } else if (ev == QLatin1String("state")) {
    monitor_ = isTrue(m, "monitor");
    paused_ = isTrue(m, "paused");
    interject_ = isTrue(m, "interject");
  } else if (ev == QLatin1String("stats")) {
    stats_ = m;
  } else if (ev == QLatin1String("error")) {
    _add(QStringLiteral("sys"), textAt(m, "why"));
  } else if (ev == QLatin1String("closed")) {
    // Just the reason is kept here. The state turns to "off" in read, once the connection itself
    // ends.
    why_ = textAt(m, "why");
    _add(QStringLiteral("sys"), why_);
  }
  emit changed();
}

// The order of the tests is the priority: a session that is both paused and speaking shows as
// paused.
QString AssistantLink::chipKey(const QString& peer) const {
  if (peer_ != peer || state_ == QLatin1String("off")) return QStringLiteral("asst_off");
  if (state_ == QLatin1String("connecting")) return QStringLiteral("asst_connecting");
  if (paused_) return QStringLiteral("asst_paused");
  if (interject_) return QStringLiteral("asst_interjecting");
  if (speaking_) return QStringLiteral("asst_speaking");
  return QStringLiteral("asst_listening");
}

void AssistantLink::_forget() {
  // First, because it raises the start number and detaches the connection. A pending start or
  // reader can then no longer write into the fields cleared below.
  stop();
  peer_.clear();
  why_.clear();
  lines_.clear();
  stats_ = Json::object();
  monitor_ = true;
  paused_ = interject_ = speaking_ = false;
  emit changed();
}

// ---- the sheet

void AssistantSheetModel::start() { run(peer); }

void AssistantSheetModel::opened() {
  if (!AppContext::I().assistant().isOn(peer)) start();
}

QCoro::Task<void> AssistantSheetModel::run(QString peer) {
  QPointer<AssistantSheetModel> self(this);
  const std::optional<QString> why = co_await AppContext::I().assistant().start(peer);
  // An overtaken start gives null as well, so a notice appears just for a real refusal.
  if (self && self->shown && why) toast(*why, true);
}

}  // namespace tolva::ui
