// The terminal tab: listing, opening and attaching kept sessions, the frames of one shell.
#include "app/session/terminal_tab.hpp"

#include <chrono>
#include <cmath>

#include <QCoro/QCoroTimer>
#include <QStringDecoder>
#include <QTimer>

#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"
#include "app/core/with_password.hpp"

namespace tolva::ui {

namespace {

constexpr auto kSlowAfter = std::chrono::milliseconds(1500);

// Output, exit code and error text from the peer; keyboard input and size to it.
constexpr int kFrameInput = 1;
constexpr int kFrameOutput = 3;
constexpr int kFrameOutputToo = 4;
constexpr int kFrameExit = 5;
constexpr int kFrameError = 6;
constexpr int kFrameSize = 7;

QByteArray sizePayload(int cols, int rows) {
  QByteArray p(4, '\0');
  p[0] = static_cast<char>((cols >> 8) & 0xff);
  p[1] = static_cast<char>(cols & 0xff);
  p[2] = static_cast<char>((rows >> 8) & 0xff);
  p[3] = static_cast<char>(rows & 0xff);
  return p;
}

QCoro::Task<Json> tabGone() {
  throw Refused(QString(), std::nullopt);
  co_return Json();
}

double numberOr(const Json& v, std::string_view key, double fallback) {
  const Json& n = member(v, key);
  return n.is_number() ? n.get<double>() : fallback;
}

// The JSON object of a reply's why, or null.
Json objectOf(const std::optional<QString>& why) {
  if (!why) return Json();
  try {
    Json j = readJson(why->toStdString());
    return j.is_object() ? j : Json();
  } catch (const std::exception&) {
    return Json();
  }
}

QString endedLine(const std::optional<qint32>& exitCode) {
  QString line = QStringLiteral("\r\n\x1b[2m[") + ui::tr("session_ended");
  if (exitCode) line += QStringLiteral("，exit ") + QString::number(*exitCode);
  return line + QStringLiteral("]\x1b[0m\r\n");
}

}  // namespace

QString fmtDur(double seconds) {
  const qint64 s = std::llround(seconds);
  if (s >= 3600 && s % 3600 == 0) return ui::tr("hours_n", {{"n", s / 3600}});
  if (s < 60) return ui::tr("secs_n", {{"n", s}});
  return ui::tr("minutes_n",
                {{"n", static_cast<qint64>(std::llround(static_cast<double>(s) / 60))}});
}

TerminalTabState::TerminalTabState(QObject* parent) : TerminalTabState(Tolva::I(), parent) {}

TerminalTabState::TerminalTabState(Tolva& state, QObject* parent)
    : QObject(parent), state_(state), terminal_(new TermEmulator(80, 24, this)) {}

TerminalTabState::~TerminalTabState() {
  if (conn_) conn_->close();
}

void TerminalTabState::setPeer(const QString& peer) {
  if (peer == peer_) return;
  peer_ = peer;
  emit changed();
}

QVariant TerminalTabState::sessionIdValue() const {
  return sessionId_ ? QVariant(*sessionId_) : QVariant();
}

QVariantList TerminalTabState::sessionList() const { return toVariant(sessions_).toList(); }
QVariantList TerminalTabState::dialogSessions() const {
  return toVariant(dialogSessions_).toList();
}

QString TerminalTabState::statusText() const {
  return slow_ ? ui::tr("connecting") + "  " + ui::tr("wait_peer") : ui::tr("connecting");
}

QString TerminalTabState::lostText() const {
  return ui::tr("term_lost", {{"id", sessionId_.value_or(0)}}) + "（" + fmtDur(keepSecs_) + "）";
}

QString TerminalTabState::takenText() const {
  return ui::tr("term_taken", {{"id", sessionId_.value_or(0)}});
}

QString TerminalTabState::listDesc() const {
  return ui::tr("term_sessions_desc",
                {{"keep", keepSecs_ < 1 ? QStringLiteral("-") : fmtDur(keepSecs_)}});
}

bool TerminalTabState::rowCurrent(const QVariantMap& record) const {
  return sessionId_ && phase_ == "open" && record.value("id").toLongLong() == *sessionId_ &&
         record.contains("id");
}

QString TerminalTabState::rowTitle(const QVariantMap& record) const {
  const qint64 id = record.value("id").toLongLong();
  QString state;
  if (rowCurrent(record)) {
    state = ui::tr("term_current");
  } else if (record.value("attached").typeId() == QMetaType::Bool &&
             record.value("attached").toBool()) {
    state = ui::tr("term_attached");
  } else {
    state = ui::tr("term_detached", {{"ago", fmtDur(record.value("detached_secs").toDouble())},
                                     {"left", fmtDur(record.value("left_secs").toDouble())}});
  }
  return ui::tr("term_session_n", {{"id", id}}) + "  ·  " + record.value("shell").toString() +
         "  ·  " + state;
}

QString TerminalTabState::rowSubtitle(const QVariantMap& record) const {
  QString out = ui::tr("term_opened", {{"time", fmtTime(record.value("created").toDouble())}}) +
                "  ·  " + QString::number(record.value("cols").toLongLong()) + "×" +
                QString::number(record.value("rows").toLongLong());
  const QString last = record.value("last").toString();
  if (!last.isEmpty()) out += "  ·  " + last;
  return out;
}

QCoro::Task<void> TerminalTabState::_start() {
  QPointer<TerminalTabState> self(this);
  phase_ = QStringLiteral("listing");
  emit changed();
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [self] { return !self.isNull(); };
  std::function<QCoro::Task<Json>()> op = [self]() { return self ? self->_list() : tabGone(); };
  try {
    auto listing = withPassword(peer_, std::move(op), std::move(parts));
    Json list = co_await std::move(listing);
    if (!self) co_return;
    bool free = false;
    for (const Json& s : list) free = free || !isTrue(s, "attached");
    if (free) {
      sessions_ = std::move(list);
      phase_ = QStringLiteral("choose");
      emit changed();
    } else {
      _open(std::nullopt);
    }
  } catch (const std::exception& e) {
    if (!self) co_return;
    phase_ = QStringLiteral("error");
    error_ = refusalText(e);
    emit changed();
  }
}

QCoro::Task<Json> TerminalTabState::_list() {
  QPointer<TerminalTabState> self(this);
  const QString dir = state_.configDir();
  const IpcReq request = ipc::Open{peer_.toStdString(), vq::msg::req::Term{"list"}};
  const Json reply = co_await ipcRequest(dir, request);
  if (!isTrue(reply, "ok")) {
    const QString why = textAt(reply, "why");
    const Json& auth = member(reply, "auth");
    if (!auth.is_string() && why.contains(QStringLiteral("对方没回"))) co_return Json::array();
    throw Refused(why, auth.is_string() ? std::optional<QString>(asText(auth)) : std::nullopt);
  }
  Json why;
  try {
    why = member(reply, "why").is_string() ? readJson(member(reply, "why").get<std::string>())
                                           : Json::object();
  } catch (const std::exception&) {
    co_return Json::array();
  }
  if (self && member(why, "keep").is_number()) {
    self->keepSecs_ = static_cast<int>(member(why, "keep").get<double>());
  }
  Json out = Json::array();
  for (const Json& s : member(why, "sessions")) {
    if (s.is_object()) out.push_back(s);
  }
  co_return out;
}

void TerminalTabState::open(const QVariant& id) {
  if (!id.isValid() || id.isNull()) {
    _open(std::nullopt);
  } else {
    _open(id.toLongLong());
  }
}

void TerminalTabState::dropConn() {
  if (conn_) conn_->close();
  conn_.reset();
  outbox_.reset();
}

void TerminalTabState::sendSize(int cols, int rows) {
  sendFrame(kFrameSize, sizePayload(cols, rows));
}

void TerminalTabState::sendFrame(int kind, const QByteArray& payload) {
  if (!conn_) return;
  if (!outbox_ || outbox_->conn != conn_)
    outbox_ = std::make_shared<Outbox>(Outbox{conn_, {}, false});
  const std::string f = encodeTypedFrame(
      static_cast<std::uint8_t>(kind),
      std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
  outbox_->pending.append(f.data(), static_cast<qsizetype>(f.size()));
  if (!outbox_->writing) drain(outbox_);
}

QCoro::Task<void> TerminalTabState::drain(std::shared_ptr<Outbox> box) {
  box->writing = true;
  // What was typed while one write was under way goes out together in the next.
  while (!box->pending.isEmpty()) {
    QByteArray bytes = std::exchange(box->pending, QByteArray());
    const bool written = co_await box->conn->writeAsync(std::move(bytes));
    if (!written) {
      box->pending.clear();
      break;
    }
  }
  box->writing = false;
}

void TerminalTabState::_bindTerm() {
  TermEmulator* term = terminal_;
  connect(term, &TermEmulator::output, this,
          [this](const QByteArray& bytes) { sendFrame(kFrameInput, bytes); });
  connect(term, &TermEmulator::resized, this, [this](int cols, int rows) { sendSize(cols, rows); });
}

QCoro::Task<void> TerminalTabState::_open(std::optional<qint64> id) {
  QPointer<TerminalTabState> self(this);
  dropConn();
  TermEmulator* old = terminal_;
  QPointer<TermEmulator> made(new TermEmulator(terminal_ ? terminal_->cols() : 80,
                                               terminal_ ? terminal_->rows() : 24, this));
  terminal_ = made;
  _bindTerm();
  phase_ = QStringLiteral("connecting");
  slow_ = false;
  error_.clear();
  emit changed();
  // An emulator goes when it is replaced and no open pumps it any more.
  if (old && !pumping_.contains(old)) old->deleteLater();
  pumping_.insert(made);
  struct Done {
    QPointer<TerminalTabState> self;
    QPointer<TermEmulator> made;
    TermEmulator* raw;
    ~Done() {
      if (!self) return;
      self->pumping_.remove(raw);
      if (made && self->terminal_ != made) made->deleteLater();
    }
  } done{self, made, made.data()};
  QTimer::singleShot(kSlowAfter, this, [this, made] {
    if (terminal_ == made && phase_ == "connecting") {
      slow_ = true;
      emit changed();
    }
  });
  // One turn of the event loop: the view has sized the new emulator by then.
  co_await QCoro::sleepFor(std::chrono::milliseconds(0));
  if (!self || !made) co_return;
  const auto cols = static_cast<std::uint16_t>(made->cols());
  const auto rows = static_cast<std::uint16_t>(made->rows());
  vq::msg::Req request =
      id ? vq::msg::Req(vq::msg::req::Term{"attach", static_cast<std::uint64_t>(*id), cols, rows})
         : vq::msg::Req(vq::msg::req::Pty{cols, rows, "xterm-256color"});
  const QString dir = state_.configDir();
  const QString peer = peer_;
  auto slot = std::make_shared<std::shared_ptr<IpcConn>>();
  std::function<QCoro::Task<Json>()> op = [dir, peer, request, slot]() -> QCoro::Task<Json> {
    std::shared_ptr<IpcConn> c = co_await IpcConn::service(dir, peer, request);
    // A retry in the background and the one after a login may both get through: one is kept.
    if (*slot)
      c->close();
    else
      *slot = c;
    co_return Json::object();
  };
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [self] { return !self.isNull(); };
  std::shared_ptr<IpcConn> channel;
  try {
    auto opening = withPassword(peer, std::move(op), std::move(parts));
    co_await std::move(opening);
    channel = *slot;
    if (!self || terminal_ != made || !made || !channel) {
      if (channel) channel->close();
      co_return;
    }
    conn_ = channel;
    const Json note = objectOf(channel->why());
    if (note.is_object()) {
      const Json& sid = member(note, "id");
      sessionId_ = sid.is_number() ? std::optional<qint64>(sid.get<qint64>()) : std::nullopt;
      keepSecs_ = static_cast<int>(numberOr(note, "keep", 0));
    } else {
      sessionId_.reset();
    }
    phase_ = QStringLiteral("open");
    emit changed();
    emit focusTerminal();
    state_.refresh();
    sendSize(made->cols(), made->rows());

    QStringDecoder decoder(QStringDecoder::Utf8);
    std::optional<qint32> exitCode;
    std::optional<QString> errorText;
    while (true) {
      auto reading = channel->readFrame();
      std::optional<std::pair<int, QByteArray>> f = co_await std::move(reading);
      if (!f) break;
      const auto& [kind, payload] = *f;
      if (kind == kFrameOutput || kind == kFrameOutputToo) {
        const QString text = decoder.decode(payload);
        if (made) made->write(text.toUtf8());
      } else if (kind == kFrameExit && payload.size() == 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(payload.constData());
        exitCode = static_cast<qint32>((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                                       (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]});
      } else if (kind == kFrameError) {
        errorText = QString::fromUtf8(payload);
      }
    }
    channel->close();
    if (!self || conn_ != channel) co_return;
    conn_.reset();
    outbox_.reset();
    if (exitCode) {
      phase_ = QStringLiteral("ended");
      if (made) made->write(endedLine(exitCode).toUtf8());
    } else if (!errorText) {
      if (!sessionId_ || keepSecs_ < 1) {
        phase_ = QStringLiteral("ended");
        if (made) made->write(endedLine(std::nullopt).toUtf8());
      } else {
        phase_ = QStringLiteral("lost");
      }
    } else {
      phase_ = errorText->contains(QStringLiteral("在别处接上了")) ? QStringLiteral("taken")
                                                                   : QStringLiteral("error");
      error_ = *errorText;
    }
    emit changed();
  } catch (const std::exception& e) {
    if (channel) channel->close();
    if (!self) co_return;
    // A failure of an open that a later one replaced changes nothing.
    if (terminal_ != made) co_return;
    if (conn_ == channel) {
      conn_.reset();
      outbox_.reset();
    }
    phase_ = QStringLiteral("error");
    error_ = refusalText(e);
    // A session the peer no longer has (it started again, or time closed it) is gone.
    if (id && error_.contains(QStringLiteral("没有终端会话"))) {
      error_ = ui::tr("term_gone", {{"id", *id}});
    }
    emit changed();
  }
}

void TerminalTabState::closeSession(qint64 id) {
  if (dialogOpen_) {
    _closeInDialog(id);
  } else {
    _closeInChooser(id);
  }
}

QCoro::Task<void> TerminalTabState::_closeSession(qint64 id) {
  const IpcReq request =
      ipc::Open{peer_.toStdString(), vq::msg::req::Term{"close", static_cast<std::uint64_t>(id)}};
  const Json reply = co_await ipcRequest(state_.configDir(), request);
  if (isTrue(reply, "ok")) {
    toast(ui::tr("term_closed_one", {{"id", id}}));
  } else {
    toast(textAt(reply, "why"), true);
  }
}

QCoro::Task<void> TerminalTabState::_closeInChooser(qint64 id) {
  QPointer<TerminalTabState> self(this);
  auto closing = _closeSession(id);
  co_await std::move(closing);
  if (!self) co_return;
  try {
    auto listing = _list();
    Json list = co_await std::move(listing);
    if (!self || phase_ != "choose") co_return;
    bool free = false;
    for (const Json& s : list) free = free || !isTrue(s, "attached");
    if (!free) {
      _open(std::nullopt);
      co_return;
    }
    sessions_ = std::move(list);
    emit changed();
  } catch (const std::exception&) {
    // The old list stays.
  }
}

QCoro::Task<void> TerminalTabState::_closeInDialog(qint64 id) {
  QPointer<TerminalTabState> self(this);
  auto closing = _closeSession(id);
  co_await std::move(closing);
  if (!self) co_return;
  try {
    auto listing = _list();
    Json list = co_await std::move(listing);
    if (!self) co_return;
    dialogSessions_ = std::move(list);
    emit dialogChanged();
    emit changed();
  } catch (const std::exception&) {
    // The old list stays.
  }
}

QCoro::Task<void> TerminalTabState::_sessionsDialog() {
  QPointer<TerminalTabState> self(this);
  WithPasswordParts parts = withPasswordDefaults();
  parts.shown = [self] { return !self.isNull(); };
  std::function<QCoro::Task<Json>()> op = [self]() { return self ? self->_list() : tabGone(); };
  try {
    auto listing = withPassword(peer_, std::move(op), std::move(parts));
    Json list = co_await std::move(listing);
    if (!self) co_return;
    dialogSessions_ = std::move(list);
    dialogOpen_ = true;
    emit dialogChanged();
    emit changed();
  } catch (const std::exception& e) {
    toast(refusalText(e), true);
  }
}

void TerminalTabState::dialogDone(const QString& what, qint64 id) {
  if (!dialogOpen_) return;
  dialogOpen_ = false;
  emit dialogChanged();
  if (what == "new") {
    _open(std::nullopt);
  } else if (what == "attach") {
    _open(id);
  }
}

}  // namespace tolva::ui
