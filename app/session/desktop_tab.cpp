// The desktop tab's state: opening and stopping the stream, the frame pull, the status tick, the
// password loop, the auto-pause and the texts the view shows.
#include "app/session/desktop_tab.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <QDebug>
#include <QEvent>
#include <QQuickWindow>

#include "app/core/desk_prefs.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/peer_kind.hpp"
#include "app/core/tolva.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_video.hpp"

namespace tolva::ui {

namespace {

// Uses the minutes text only for whole minutes from 60 seconds up: 120 gives minutes_n with 2,
// while 90 stays secs_n with 90, so no remainder is ever dropped.
QString durationText(int s) {
  if (s > 59 && s % 60 == 0) return ui::tr(QStringLiteral("minutes_n"), {{"n", s / 60}});
  return ui::tr(QStringLiteral("secs_n"), {{"n", s}});
}

// A statistic in milliseconds, rounded, or the dash when it was not measured (a negative
// estimate is one not made yet).
QString msOrDash(const Json& status, std::string_view key) {
  const Json& v = member(status, key);
  if (!v.is_number() || v.get<double>() < 0) return QStringLiteral("–");
  return QString::number(std::llround(v.get<double>())) + " ms";
}

double numberAt(const Json& status, std::string_view key) {
  const Json& v = member(status, key);
  return v.is_number() ? v.get<double>() : 0.0;
}

// Brings a statistic into 0 to 1000000 before the cast, because converting a double outside the
// range of int is undefined. So -3 gives 0, 1920.7 gives 1920 and 5e9 gives 1000000; a value that
// is not a number, NaN or an infinity gives 0.
int wholeAt(const Json& status, std::string_view key) {
  const Json& v = member(status, key);
  if (!v.is_number()) return 0;
  const double d = v.get<double>();
  return std::isfinite(d) ? static_cast<int>(std::clamp(d, 0.0, 1e6)) : 0;
}

// Joins mode and percentage into one string, such as "fit:100", so that _onSession can tell a
// change of scale from the session's other changes with a single comparison.
QString scaleKey(const DeskSession& s) { return s.scale + ":" + QString::number(s.scalePct); }

}  // namespace

// Any reason other than left gets the idle wording. The counts of both limits go to durationText
// as seconds.
QString deskPausedText(DeskPause pause) {
  if (pause == DeskPause::left) {
    return ui::tr(QStringLiteral("desk_paused_left"),
                  {{"t", durationText(static_cast<int>(DeskAuto::kLeft.count()))}});
  }
  return ui::tr(QStringLiteral("desk_paused_idle"),
                {{"t", durationText(static_cast<int>(DeskAuto::kIdle.count()))}});
}

DesktopTabState::DesktopTabState(QQuickItem* parent) : QQuickItem(parent) {}

// The stop runs with rebuild off, so it does not itself ask the view to rebuild its texts during
// destruction. The session is not deleted here, so it is disconnected to keep its later signals
// from reaching this object.
DesktopTabState::~DesktopTabState() {
  if (activityWindow_) activityWindow_->removeEventFilter(this);
  _stop(false);
  if (ds_ != nullptr) ds_->disconnect(this);
}

Tolva& DesktopTabState::t() const { return t_ != nullptr ? *t_ : Tolva::I(); }

void DesktopTabState::setPeer(const QString& peer) {
  if (peer == peer_) return;
  peer_ = peer;
  emit configChanged();
}

// The existence of auto_ is the embedded flag itself, so each test of auto_ in this class also
// asks whether the tab is embedded. Turning it on makes a fresh DeskAuto with no earlier activity
// time.
void DesktopTabState::setEmbedded(bool on) {
  if (on == embedded()) return;
  auto_ = on ? std::make_unique<DeskAuto>() : nullptr;
  emit configChanged();
}

void DesktopTabState::setShown(bool on) {
  if (on == shown_) return;
  shown_ = on;
  emit shownChanged();
  _onShown();
}

// The running stream stays open: _send tests viewOnly_ for each record, so the switch takes effect
// at once, and open() hands the value to the next viewer.
void DesktopTabState::setViewOnly(bool on) {
  if (on == viewOnly_) return;
  viewOnly_ = on;
  input_.syncGrab();
  redraw();
}

// Makes the session on first use. The peer, the secondary flag and the application state are
// handed over only here, so they must be set before the first call.
DeskSession* DesktopTabState::session() {
  if (ds_ == nullptr) {
    ds_ = new DeskSession(peer_, secondary, t(), this);
    // Recorded before the signal is connected, so the first change of the session is compared with
    // the scale it started with.
    lastScaleKey_ = scaleKey(*ds_);
    connect(ds_, &DeskSession::changed, this, &DesktopTabState::_onSession);
    ds_->confirmBig = [this](QString text) { return bigConfirm_.ask(std::move(text)); };
  }
  return ds_;
}

void DesktopTabState::componentComplete() {
  QQuickItem::componentComplete();
  // QML has assigned the initial properties by now, so the session gets the configured peer and
  // secondary flag.
  session();
  if (autoStart) {
    afterFirstFrame([this] {
      // Tested again when the frame arrives, since a stream may have been started in the meantime.
      if (viewer_ == nullptr && RemoteViewer::supported()) _start();
    });
  }
  if (embedded()) {
    afterFirstFrame([this] {
      // Until this is set, _onShown does nothing and setShown merely stores its value; _applyShown
      // then acts on the latest one.
      firstFrame_ = true;
      _applyShown();
    });
  }
}

// Runs fn after the window has next presented a frame, or on a later pass of the event loop when
// the item has no window. The guarded pointer drops the call if the tab is gone by then.
void DesktopTabState::afterFirstFrame(std::function<void()> fn) {
  QPointer<DesktopTabState> self(this);
  auto run = [self, fn = std::move(fn)] {
    if (self) fn();
  };
  if (QQuickWindow* w = window()) {
    // The connection is held in shared storage because the handler needs it to disconnect itself,
    // and it does not exist yet when the lambda is built. The queued delivery brings the handler
    // to this object's thread, as frameSwapped can be emitted from the render thread.
    auto conn = std::make_shared<QMetaObject::Connection>();
    *conn = connect(
        w, &QQuickWindow::frameSwapped, this,
        [conn, run] {
          QObject::disconnect(*conn);
          run();
        },
        Qt::QueuedConnection);
    // An idle window swaps no frames, so one is requested; otherwise fn could wait indefinitely.
    w->update();
  } else {
    QTimer::singleShot(0, this, run);
  }
}

void DesktopTabState::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  // The window member of the change data is valid for a scene change only, and is null when the
  // item leaves its window.
  if (change != ItemSceneChange) return;
  watchActivity(data.window);
}

void DesktopTabState::watchActivity(QQuickWindow* w) {
  if (activityWindow_) activityWindow_->removeEventFilter(this);
  activityWindow_ = w;
  if (w != nullptr) w->installEventFilter(this);
}

// Feeds the idle clock of an embedded, visible tab with an open viewer. Keys count only while the
// video area has the focus, touches count anywhere in the window, and pointer events count only
// inside this item. It returns false on every path, so the window still handles each event.
bool DesktopTabState::eventFilter(QObject* watched, QEvent* event) {
  if (watched != activityWindow_ || !auto_ || viewer_ == nullptr || !isVisible()) return false;
  switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      if (video_ && video_->hasActiveFocus()) _act();
      break;
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
      _act();
      break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::NativeGesture:
      // The window's hovering arrives as mouse moves.
      if (contains(mapFromScene(static_cast<const QSinglePointEvent*>(event)->scenePosition()))) {
        _act();
      }
      break;
    default:
      break;
  }
  return false;
}

void DesktopTabState::redraw() { emit changed(); }

// ---- shown and the auto-pause

void DesktopTabState::_onShown() {
  if (!embedded() || !firstFrame_) return;
  _applyShown();
}

// DeskAuto hears of the change first, and a pause it returns ends the matter. Otherwise a tab in
// front starts its stream by itself once: autoStarted_ stays set, so coming back to the tab does
// not restart a stream the user stopped.
void DesktopTabState::_applyShown() {
  if (!auto_) return;
  if (const std::optional<DeskPause> p =
          auto_->setShown(shown_, now(), _busy(), viewer_ != nullptr)) {
    _autoStop(*p);
    return;
  }
  if (shown_ && viewer_ == nullptr && !autoStarted_ && !paused_ && RemoteViewer::supported()) {
    autoStarted_ = true;
    _start();
  }
}

void DesktopTabState::_autoStop(DeskPause pause) {
  if (viewer_ == nullptr) return;
  qDebug().noquote() << QStringLiteral("tolva 远程桌面：") +
                            (pause == DeskPause::left ? QStringLiteral("离开")
                                                      : QStringLiteral("没操作")) +
                            QStringLiteral("超时，断开画面");
  // The stop leaves out its own redraw, since the reason is stored after it and one redraw then
  // shows the paused screen. A later successful open() clears the reason.
  _stop(false);
  paused_ = pause;
  redraw();
}

void DesktopTabState::_act() {
  if (auto_) auto_->lastActive = now();
}

bool DesktopTabState::_busy() const { return ds_ != nullptr && (ds_->recording || ds_->busy > 0); }

// ---- the stream

void DesktopTabState::_start() {
  retries_ = 0;
  reconnecting_ = false;
  retryAt_.reset();
  open(false);
}

// Opens a viewer and starts both timers. A ViewerError leaves its text in error_ and gives false,
// with status_ and paused_ untouched. keepPicture decides only the focus here: a reconnect must
// not pull the keyboard away from where the user has moved it.
bool DesktopTabState::open(bool keepPicture) {
  DeskSession* s = session();
  try {
    RemoteViewer::Options o;
    o.display = display;
    o.viewOnly = viewOnly_;
    o.codec = DeskPrefs::codec(t(), peer_);
    viewer_ = RemoteViewer::open(t().configDir(), peer_, o);
  } catch (const ViewerError& e) {
    error_ = QString::fromUtf8(e.what());
    redraw();
    return false;
  }
  // The session gets a bare pointer while viewer_ keeps ownership, so it has to be detached before
  // the viewer is reset.
  s->attach(viewer_.get());
  if (auto_) auto_->started(now());
  startTicker();
  if (timer_ == nullptr) {
    timer_ = new QTimer(this);
    timer_->setInterval(kTick);
    connect(timer_, &QTimer::timeout, this, &DesktopTabState::_tick);
  }
  timer_->start();
  error_.clear();
  paused_.reset();
  // Stands in until the first tick reads real statistics. It also replaces an old "closed", so
  // linkState gives "reconnecting" instead of "waiting" during a retry.
  status_ = Json{{"state", "connecting"}};
  redraw();
  if (video_ && !keepPicture) video_->forceActiveFocus();
  input_.syncGrab();
  return true;
}

void DesktopTabState::_reconnect() {
  // The old stream goes as a stop would take it, the picture and the tick stay.
  if (ds_ != nullptr && ds_->relative) ds_->setRelative(false);
  if (input_.relative()) input_.setLock(false);
  view_.edgeStop();
  input_.releaseAll();
  if (ds_ != nullptr && ds_->viewer() != nullptr) ds_->detach();
  if (viewer_) {
    viewer_->close();
    viewer_.reset();
  }
  // A picture of the old stream that was not painted yet is dropped, and the cleared flag lets
  // _onTick take frames from the new viewer. image_ stays on screen meanwhile.
  pending_ = QImage();
  decoding_ = false;
  // Counted before opening, so each further failure picks a longer wait: after the first loss the
  // wait is 1 second, after this try fails it is 2.
  ++retries_;
  reconnecting_ = true;
  retryAt_.reset();
  qDebug().noquote() << QStringLiteral("tolva 远程桌面：第 ") + QString::number(retries_) +
                            QStringLiteral(" 次重连 ") + peer_;
  // The library refuses only what no later try would mend.
  if (!open(true)) _stop();
}

// A first connection that fails without "lost" stays closed for the user to see. Once
// reconnecting_ is set, the same failure counts as one more try.
bool DesktopTabState::comesBack() const {
  if (textAt(status_, "state") != "closed") return false;
  // A refusal that names how the peer admits (a denial) stays; a password has its own loop.
  if (!textAt(status_, "auth").isEmpty()) return false;
  // A stream that broke with its connection, or any failure to reach the peer while trying.
  return isTrue(status_, "lost") || reconnecting_;
}

// Can be called with nothing running, as each step checks what it needs. status_ and error_ are
// left alone, so the texts can still tell why the stream ended. Callers that redraw themselves, or
// are being destroyed, pass false.
void DesktopTabState::_stop(bool rebuild) {
  retries_ = 0;
  reconnecting_ = false;
  retryAt_.reset();
  if (ds_ != nullptr && ds_->relative) ds_->setRelative(false);
  // The session's change may already have released the lock through _onSession, so this acts only
  // if it is still held.
  if (input_.relative()) input_.setLock(false);
  view_.edgeStop();
  // Comes before the viewer is reset, because _send drops every record once viewer_ is null.
  input_.releaseAll();
  stopTicker();
  if (timer_ != nullptr) timer_->stop();
  if (ds_ != nullptr && ds_->viewer() != nullptr) ds_->detach();
  if (viewer_) {
    viewer_->close();
    viewer_.reset();
  }
  image_ = QImage();
  pending_ = QImage();
  decoding_ = false;
  remoteW_ = remoteH_ = 0;
  input_.syncGrab();
  repaint();
  if (rebuild) redraw();
}

// Input counts as activity only if it is really sent. Of the three overloads, this one alone
// passes its event through the session's withRep; the others send the record as it is.
void DesktopTabState::_send(const vq::msg::InputEvent& event) {
  if (viewer_ == nullptr || viewOnly_) return;
  _act();
  viewer_->input(session()->withRep(event));
}

void DesktopTabState::_send(const vq::msg::DeskFromViewer& record) {
  if (viewer_ == nullptr || viewOnly_) return;
  _act();
  viewer_->input(record);
}

void DesktopTabState::_send(const vq::msg::DeskNav& record) {
  if (viewer_ == nullptr || viewOnly_) return;
  _act();
  viewer_->input(record);
}

void DesktopTabState::focusLost() {
  // The release of a key held now would go to whatever has the focus next, so held input is let go
  // here.
  input_.releaseAll();
  if (ds_ != nullptr && ds_->relative) ds_->setRelative(false);
  input_.syncGrab();
}

// Runs for every change of the session. Panning stops and the video area repaints only when the
// scale differs, while the pointer lock is brought in line with the session's relative flag
// whoever changed it.
void DesktopTabState::_onSession() {
  if (ds_ == nullptr) return;
  const QString key = scaleKey(*ds_);
  if (key != lastScaleKey_) {
    lastScaleKey_ = key;
    view_.edgeStop();
    repaint();
  }
  if (ds_->relative != input_.relative()) input_.setLock(ds_->relative);
  input_.syncGrab();
  redraw();
}

// ---- the frame pull

void DesktopTabState::startTicker() {
  ticking_ = true;
  if (pull_ == nullptr) {
    pull_ = new QTimer(this);
    pull_->setTimerType(Qt::PreciseTimer);
    pull_->setInterval(kPull);
    connect(pull_, &QTimer::timeout, this, &DesktopTabState::_onTick);
  }
  pull_->start();
}

void DesktopTabState::stopTicker() {
  ticking_ = false;
  if (pull_ != nullptr) pull_->stop();
}

void DesktopTabState::_onTick() {
  // decoding_ marks the single pending picture as not yet taken. No further frame is pulled until
  // takePending clears it, so a slow paint holds back the pull and does not build up a queue.
  if (viewer_ == nullptr || decoding_) return;
  if (std::optional<ViewerFrame> f = viewer_->take()) {
    pending_ = std::move(*f).intoImage();
    decoding_ = true;
    // Only a new picture is painted: a still screen costs no frame of the window.
    if (video_) video_->update();
  }
}

QImage DesktopTabState::takePending() {
  if (!decoding_) return QImage();
  decoding_ = false;
  // Compared before the move. The first picture also counts as a change, since a null image has an
  // empty size, and so hasImage is announced.
  const bool sizeChanged = image_.size() != pending_.size();
  image_ = std::exchange(pending_, QImage());
  // The paint runs while the interface thread waits: the texts follow on that thread.
  if (sizeChanged) QMetaObject::invokeMethod(this, &DesktopTabState::redraw, Qt::QueuedConnection);
  return image_;
}

void DesktopTabState::setVideo(DeskVideo* video) { video_ = video; }

DeskVideo* DesktopTabState::video() const { return video_; }

void DesktopTabState::repaint() {
  if (video_) video_->update();
}

// ---- Android hosts

bool DesktopTabState::androidKeys() const {
  return controlling() && ds_ != nullptr && ds_->hostAndroid();
}

bool DesktopTabState::powerKey() const { return !PeerKind::isCar(t(), peer_); }

void DesktopTabState::sendNav(const QString& name) {
  _send(vq::msg::DeskNav(vq::msg::desk_viewer::Nav{name.toStdString()}));
}

// ---- the status tick

void DesktopTabState::_tick() {
  // The pause is checked first, because it closes the viewer that the rest of the tick reads.
  if (auto_) {
    const std::optional<Tolva::PathInfo> path = t().pathOf(peer_);
    const bool relay = path && path->kind == QLatin1String("relay");
    if (const std::optional<DeskPause> p = auto_->due(now(), _busy(), relay, viewer_ != nullptr)) {
      _autoStop(*p);
      return;
    }
  }
  session()->tick();
  const Json st = viewer_ ? viewer_->stats() : Json::object();
  const QString auth = textAt(st, "auth");
  if (textAt(st, "state") == "closed" &&
      (auth == QLatin1String("password") || auth == QLatin1String("password_or_ask")) && !asking_) {
    // The coroutine runs at once up to its first wait, so asking_ is set and the timers are
    // stopped when this returns. The closed status is not stored, which keeps the retry logic
    // below out of a password refusal.
    _askPassword();
    return;
  }
  status_ = st;
  remoteW_ = wholeAt(st, "w");
  remoteH_ = wholeAt(st, "h");
  if (textAt(status_, "state") == "open") {
    reconnecting_ = false;
    // The waits start again once pictures flow, not when a peer accepts and drops at once.
    if (wholeAt(status_, "frames") > 0) retries_ = 0;
  }
  if (comesBack()) {
    const Clock::time_point at = now();
    if (!retryAt_) {
      // The index stops at the last entry: 0 tries waits 1 second, 5 waits 30, and 9 still waits
      // 30.
      const std::size_t n = std::min<std::size_t>(retries_, std::size(kRetry) - 1);
      retryAt_ = at + kRetry[n];
      reconnecting_ = true;
    } else if (at >= *retryAt_) {
      _reconnect();
      return;
    }
  }
  // Redrawing on each tick is also what makes the countdown in linkText move.
  redraw();
}

// Asks until a login succeeds or the user gives up. The tab may be destroyed during either wait,
// so self is tested after each one before any member is touched.
QCoro::Task<void> DesktopTabState::_askPassword() {
  QPointer<DesktopTabState> self(this);
  asking_ = true;
  _stop();
  std::optional<QString> lastWhy;
  try {
    while (self) {
      const QString name = t().nameOf(peer_);
      PasswordQuestion q{name.isEmpty() ? fmtId(peer_) : name, lastWhy, false};
      const std::optional<QString> pw = co_await Dialogs::I().askPassword(std::move(q));
      if (!self) co_return;
      // No value means the question was dismissed, which ends the loop with a message; an empty
      // password is still a value and is tried.
      if (!pw) {
        error_ = ui::tr(QStringLiteral("need_password"));
        asking_ = false;
        redraw();
        co_return;
      }
      const Json reply = co_await t().login(peer_, *pw);
      if (!self) co_return;
      if (isTrue(reply, "ok")) {
        _start();
        asking_ = false;
        co_return;
      }
      // Carried into the next question, so the user sees why the last password was refused.
      lastWhy = textAt(reply, "why");
    }
  } catch (...) {
    // Without this reset, _tick would never ask again after a failed dialog or login.
    if (self) asking_ = false;
    throw;
  }
}

// ---- texts

QString DesktopTabState::screen() const {
  if (!RemoteViewer::supported()) return QStringLiteral("unsupported");
  // A closed stream waiting for its next try keeps its viewer, so it still counts as running.
  if (viewer_ != nullptr) return QStringLiteral("running");
  return paused_ ? QStringLiteral("paused") : QStringLiteral("idle");
}

QString DesktopTabState::pausedText() const { return paused_ ? deskPausedText(*paused_) : ""; }

QString DesktopTabState::streamState() const { return textAt(status_, "state"); }

QString DesktopTabState::streamError() const { return textAt(status_, "error"); }

QString DesktopTabState::note() const { return DeskPrefs::note(t(), peer_); }

QString DesktopTabState::linkState() const {
  if (viewer_ == nullptr && !reconnecting_) return "";
  const QString state = textAt(status_, "state");
  if (reconnecting_) return state == "closed" ? "waiting" : "reconnecting";
  const Json& quiet = member(status_, "quiet_ms");
  // The limit is inclusive: 3000 ms is quiet, 2999 is not.
  if (state == "open" && quiet.is_number() && quiet.get<double>() >= double(kQuiet.count())) {
    return "quiet";
  }
  return "";
}

QString DesktopTabState::linkText() const {
  const QString state = linkState();
  if (state == "quiet") {
    // Whole seconds, cut off: 3999 ms reads 3.
    return ui::tr(QStringLiteral("desktop_quiet"), {{"n", wholeAt(status_, "quiet_ms") / 1000}});
  }
  if (state == "reconnecting") return ui::tr(QStringLiteral("desktop_reconnecting"));
  if (state == "waiting") {
    int secs = 0;
    if (retryAt_) {
      // Rounded up, so 1.2 seconds left reads 2. A deadline already passed would be negative and
      // is shown as 0.
      const auto left = std::chrono::ceil<std::chrono::seconds>(*retryAt_ - now());
      secs = static_cast<int>(std::max<std::chrono::seconds::rep>(left.count(), 0));
    }
    return ui::tr(QStringLiteral("desktop_reconnect_in"), {{"n", secs}});
  }
  return "";
}

// Builds the line in a fixed order. Optional parts are left out when they do not apply, while
// frame rate, bit rate and the three timings are always present, as 0 or a dash when unknown.
QString DesktopTabState::statusText() const {
  QStringList parts;
  const DeskSession* s = ds_;
  if (s != nullptr && !s->progress.isEmpty()) parts << s->progress;
  if (s != nullptr && s->recording) {
    QString rec = "● " + ui::tr(QStringLiteral("desk_rec_on"));
    if (isTrue(member(status_, "rec"), "audio")) {
      rec += "（" + ui::tr(QStringLiteral("desk_rec_with_audio")) + "）";
    }
    parts << rec;
  }
  if (s != nullptr && s->blockInput) parts << ui::tr(QStringLiteral("desk_block_input_on"));
  if (s != nullptr && s->privacy) parts << ui::tr(QStringLiteral("desk_privacy_on"));
  if (const std::optional<Tolva::PathInfo> path = t().pathOf(peer_)) {
    QString p = pathLabel(path->kind);
    if (path->rtt) p += " " + QString::number(*path->rtt, 'f', 1) + " ms";
    parts << p;
  }
  // The painted picture's own size wins; the size from the statistics serves until one arrives.
  // After a stop both are 0 and the part disappears.
  const int w = image_.isNull() ? remoteW_ : image_.width();
  const int h = image_.isNull() ? remoteH_ : image_.height();
  if (w > 0) {
    QString size = QString::number(w) + "×" + QString::number(h);
    const QString codec = textAt(status_, "codec");
    if (codec == "av1") {
      size += " AV1";
    } else if (codec == "h264") {
      size += " H.264";
    } else if (codec == "jpeg") {
      size += " JPEG";
    }
    parts << size;
  }
  const Json& fps = member(status_, "fps");
  parts << (fps.is_number() ? qs(fps.dump()) : QStringLiteral("0")) + " " +
               ui::tr(QStringLiteral("desktop_fps"));
  parts << QString::number(numberAt(status_, "kbps") / 1000, 'f', 2) + " Mbit/s";
  parts << ui::tr(QStringLiteral("desktop_net")) + " " + msOrDash(status_, "net_ms");
  // The last round trip says nothing of a connection that carries nothing now.
  const QString link = linkState();
  parts << ui::tr(QStringLiteral("desktop_rtt")) + " " +
               (link == "quiet" ? QStringLiteral("–") : msOrDash(status_, "rtt_ms"));
  parts << ui::tr(QStringLiteral("desktop_decode")) + " " + msOrDash(status_, "decode_ms");
  if (viewOnly_) parts << ui::tr(QStringLiteral("desktop_view_only_short"));
  // Only an explicit false from the peer adds this note, not some other value.
  if (viewer_ != nullptr && !viewOnly_ && s != nullptr && s->hostAndroid() &&
      member(member(status_, "peer"), "touch") == Json(false)) {
    parts << ui::tr(QStringLiteral("desktop_no_a11y"));
  }
  if (link == "quiet") parts << linkText();
  if (textAt(status_, "state") == "closed") {
    QString closed = ui::tr(QStringLiteral("desktop_closed"));
    const QString err = textAt(status_, "error");
    if (!err.isEmpty()) closed += "：" + err;
    parts << closed;
  }
  // Placed after the closed text, so the reason for the loss is read before the countdown.
  if (link == "waiting" || link == "reconnecting") parts << linkText();
  return parts.join(QStringLiteral("  ·  "));
}

}  // namespace tolva::ui
