// The desktop tab's input: keys from the video area and from the window program's grab, the
// paste chord, mouse and wheel, touches, the picture's placement and scrolling, and relative
// mouse mode over the window program's pointer lock.
#include <algorithm>
#include <cmath>

#include <QDebug>
#include <QKeyEvent>
#include <QStringList>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/peer_kind.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desk_keys.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_video.hpp"
#include "app/session/desktop_tab.hpp"
#include "app/session/touch_mouse.hpp"

namespace tolva::ui {

namespace {

// The local mask bit of each record number: primary, middle, secondary, back, forward.
constexpr int kMaskOf[] = {1, 4, 2, 8, 16};

Json keyRecord(const QString& code, const QString& label, bool down) {
  return {{"t", "key"}, {"code", js(code)}, {"key", js(label)}, {"down", down}};
}

int swapped(int number, bool swap) {
  if (!swap) return number;
  return number == 0 ? 2 : number == 2 ? 0 : number;
}

}  // namespace

AppWindow& DesktopTabState::win() const {
  return appWindow_ != nullptr ? *appWindow_ : AppContext::I().window();
}

void DesktopTabState::hold(const QString& id) {
  if (held.contains(id)) return;
  held.insert(id);
  heldOrder_ << id;
}

bool DesktopTabState::unhold(const QString& id) {
  heldOrder_.removeAll(id);
  return held.remove(id);
}

bool DesktopTabState::androidKeys() const {
  return controlling() && ds_ != nullptr && ds_->hostAndroid();
}

bool DesktopTabState::powerKey() const { return !PeerKind::isCar(t(), peer_); }

void DesktopTabState::sendNav(const QString& name) { _send({{"t", "nav"}, {"k", js(name)}}); }

// ---- keyboard

void DesktopTabState::_syncGrab() {
  const bool want = video_ && video_->hasActiveFocus() && viewer_ != nullptr && !viewOnly_;
  if (want == grabbing) return;
  grabbing = want;
  QPointer<DesktopTabState> self(this);
  win().grabKeys(this, want, [self](int scan, int vk, bool down) {
    if (self) self->_onGrabKey(scan, vk, down);
  });
}

QString DesktopTabState::_idOf(const QString& code, const QString& label) const {
  auto [c, l] = ds_ != nullptr && ds_->swapCmd ? swapCtrlMeta(code, label)
                                               : std::pair<QString, QString>{code, label};
  return c.isEmpty() ? "key:" + l : c;
}

bool DesktopTabState::_heldLocal(const QString& name, const QSet<QString>& ids) const {
  QString n = name;
  if (ds_ != nullptr && ds_->swapCmd) {
    if (name == QLatin1String("Control")) n = QStringLiteral("Meta");
    if (name == QLatin1String("Meta")) n = QStringLiteral("Control");
  }
  return ids.contains(n + "Left") || ids.contains(n + "Right");
}

bool DesktopTabState::_pasteChordHeld() const {
  auto any = [this](const char* prefix) {
    return std::any_of(held.begin(), held.end(),
                       [prefix](const QString& id) { return id.startsWith(prefix); });
  };
  if (any("Alt")) return false;
  const QString os = ds_ != nullptr ? ds_->hostOs() : QString();
  if (os.isEmpty()) return any("Control") || any("Meta");
  return os == QLatin1String("macos") ? any("Meta") : any("Control");
}

bool DesktopTabState::_holdUp(const QString& id) {
  if (pasting <= 0 || !isModifierCode(id) || !held.contains(id)) return false;
  deferredUps.insert(id);
  return true;
}

void DesktopTabState::_flushUps() {
  const QSet<QString> ups = std::exchange(deferredUps, {});
  for (const QString& id : heldOrder_) {
    if (ups.contains(id)) _send(keyRecord(id, modKeyName(id), false));
  }
  for (const QString& id : ups) unhold(id);
}

void DesktopTabState::_onGrabKey(int scan, int vk, bool down) {
  if (!grabbing || viewer_ == nullptr || viewOnly_) return;
  const QString code = w3cCode(7, hidOfSet1(scan));
  const QString label = vkLabel(vk);
  if (code.isEmpty() && label.isEmpty()) return;
  _act();
  const QString chord = code.isEmpty() ? "key:" + label : code;
  const QString id = _idOf(code, label);
  const bool wasHeld = down && held.contains(id);
  if (down && !wasHeld) {
    if (relative) {
      QSet<QString> with = held;
      with.insert(id);
      if (_heldLocal("Control", with) && _heldLocal("Alt", with) && _heldLocal("Shift", with)) {
        session()->setRelative(false);
        return;
      }
    }
    if (code == QLatin1String("KeyV") && session()->autoSend && session()->hasConfig &&
        _pasteChordHeld()) {
      pasteKeys.insert(chord);
      _paste(code, label);
      return;
    }
  }
  if (pasteKeys.contains(chord)) {
    if (!down) pasteKeys.remove(chord);
    return;
  }
  if (!down && _holdUp(id)) return;
  _sendKey(!down ? KeyAct::release : wasHeld ? KeyAct::repeat : KeyAct::press, code, label);
}

bool DesktopTabState::_onKey(const QKeyEvent& e) {
  _act();
  if (viewer_ == nullptr || viewOnly_) return false;
  const bool press = e.type() == QEvent::KeyPress;
  constexpr auto kChord = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
  if (relative && press && (e.modifiers() & kChord) == kChord) {
    session()->setRelative(false);
    return true;
  }
  const int evdev = static_cast<int>(e.nativeScanCode()) - 8;
  const QString code = evdev > 0 ? w3cCode(7, hidOfEvdev(evdev)) : QString();
  const QString label = keyLabel(e, code);
  const QString chord = code.isEmpty() ? "key:" + label : code;
  if (press && !e.isAutoRepeat() && session()->autoSend && session()->hasConfig &&
      (code == QLatin1String("KeyV") || label == QLatin1String("v")) && _pasteChordHeld()) {
    pasteKeys.insert(chord);
    _paste(code, label);
    return true;
  }
  if (pasteKeys.contains(chord)) {
    if (!press) pasteKeys.remove(chord);
    return true;
  }
  if (!press && _holdUp(_idOf(code, label))) return true;
  const KeyAct act = !press ? KeyAct::release : e.isAutoRepeat() ? KeyAct::repeat : KeyAct::press;
  return _sendKey(act, code, label);
}

bool DesktopTabState::_sendKey(KeyAct act, QString code, QString label) {
  if (session()->swapCmd) std::tie(code, label) = swapCtrlMeta(code, label);
  if (code.isEmpty() && label.isEmpty()) return false;
  const QString id = code.isEmpty() ? "key:" + label : code;
  switch (act) {
    case KeyAct::repeat:
      if (session()->keyRep() && held.contains(id) && !isModifierCode(code)) {
        Json r = keyRecord(code, label, true);
        r["rep"] = true;
        _send(r);
      }
      break;
    case KeyAct::press:
      hold(id);
      _send(keyRecord(code, label, true));
      break;
    case KeyAct::release:
      if (unhold(id)) _send(keyRecord(code, label, false));
      break;
  }
  return true;
}

QCoro::Task<void> DesktopTabState::_paste(QString code, QString label) {
  QPointer<DesktopTabState> self(this);
  ++pasting;
  auto finish = [self] {
    if (!self) return;
    if (--self->pasting == 0 && self->viewer_ != nullptr && !self->viewOnly_) self->_flushUps();
  };
  try {
    auto now = _pasteNow(std::move(code), std::move(label));
    co_await std::move(now);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

QCoro::Task<bool> DesktopTabState::_pasteNow(QString code, QString label) {
  QPointer<DesktopTabState> self(this);
  if (session()->swapCmd) std::tie(code, label) = swapCtrlMeta(code, label);
  QStringList mods;
  for (const QString& id : heldOrder_) {
    if (isModifierCode(id)) mods << id;
  }
  bool go = true;
  if (session()->pasteLocalFiles) {
    auto sending = session()->pasteLocalFiles();
    go = co_await std::move(sending);
  }
  if (!go || !self || viewer_ == nullptr || viewOnly_) co_return go;
  const bool stillDown =
      std::all_of(mods.begin(), mods.end(), [this](const QString& m) { return held.contains(m); });
  const QStringList again = stillDown ? QStringList() : mods;
  for (const QString& m : again) _send(keyRecord(m, modKeyName(m), true));
  _send(keyRecord(code, label, true));
  _send(keyRecord(code, label, false));
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    _send(keyRecord(*it, modKeyName(*it), false));
  }
  co_return true;
}

// ---- the picture's size and place

QString DesktopTabState::_scaleMode() const {
  const QString mode = ds_ != nullptr ? ds_->scale : QString();
  return mode == QLatin1String("original") || mode == QLatin1String("custom")
             ? mode
             : QStringLiteral("fit");
}

QSize DesktopTabState::pictureSize() const {
  return image_.isNull() ? QSize(remoteW_, remoteH_) : image_.size();
}

std::optional<QSizeF> DesktopTabState::videoSizeOf(QSizeF pic, QSizeF area, const QString& mode,
                                                   int pct, double dpr) {
  if (pic.width() <= 0 || pic.height() <= 0 || area.width() <= 0 || area.height() <= 0) {
    return std::nullopt;
  }
  const double d = dpr > 0 ? dpr : 1;
  if (mode == QLatin1String("custom")) return pic * (pct / 100.0) / d;
  if (mode == QLatin1String("original")) return pic / d;
  const double s = std::min(area.width() / pic.width(), area.height() / pic.height());
  return pic * s;
}

DesktopTabState::Overflow DesktopTabState::overflowOf(QSizeF video, QSizeF area) {
  Overflow o;
  const double w = video.width(), h = video.height(), W = area.width(), H = area.height();
  o.h = w > W + 0.5;
  o.v = h > H + 0.5;
  if (o.h && !o.v) o.v = h > H - kBar + 0.5;
  if (o.v && !o.h) o.h = w > W - kBar + 0.5;
  o.visW = o.v ? W - kBar : W;
  o.visH = o.h ? H - kBar : H;
  o.maxX = o.h ? std::max(0.0, w - o.visW) : 0;
  o.maxY = o.v ? std::max(0.0, h - o.visH) : 0;
  return o;
}

std::optional<QSizeF> DesktopTabState::_videoSize() const {
  return videoSizeOf(QSizeF(pictureSize()), viewSize, _scaleMode(), ds_ ? ds_->scalePct : 100, dpr);
}

DesktopTabState::Overflow DesktopTabState::_overflow(QSizeF video) const {
  return overflowOf(video, viewSize);
}

std::optional<QRectF> DesktopTabState::_baseRect() {
  const std::optional<QSizeF> v = _videoSize();
  if (!v) return std::nullopt;
  if (_scaleMode() == QLatin1String("fit")) {
    return QRectF(
        QPointF((viewSize.width() - v->width()) / 2, (viewSize.height() - v->height()) / 2), *v);
  }
  const Overflow o = _overflow(*v);
  scroll = QPointF(std::clamp(scroll.x(), 0.0, o.maxX), std::clamp(scroll.y(), 0.0, o.maxY));
  const double d = dpr > 0 ? dpr : 1;
  auto whole = [d](double x) { return std::round(x * d) / d; };
  const double left = whole(o.h ? -scroll.x() : (o.visW - v->width()) / 2);
  const double top = whole(o.v ? -scroll.y() : (o.visH - v->height()) / 2);
  return QRectF(left, top, v->width(), v->height());
}

std::optional<QRectF> DesktopTabState::_videoRect() {
  const std::optional<QRectF> base = _baseRect();
  if (!base || !zoom.zoomed()) return base;
  if (_scaleMode() == QLatin1String("fit")) return zoom.apply(*base, viewSize);
  zoom.reset();
  return base;
}

std::optional<QPointF> DesktopTabState::_norm(QPointF p) {
  const std::optional<QRectF> r = _videoRect();
  if (!r || r->width() <= 0 || r->height() <= 0) return std::nullopt;
  return QPointF(std::clamp((p.x() - r->left()) / r->width(), 0.0, 1.0),
                 std::clamp((p.y() - r->top()) / r->height(), 0.0, 1.0));
}

// ---- mouse and wheel

void DesktopTabState::_pointerDown(QPointF p, int mask) {
  _move(p);
  _buttonsTo(mask);
}

void DesktopTabState::_pointerUp(int mask) { _buttonsTo(mask); }

void DesktopTabState::_move(QPointF p) {
  if (relative) return;
  _edgeCheck(p);
  if (const std::optional<QPointF> n = _norm(p)) {
    _send({{"t", "move"}, {"x", n->x()}, {"y", n->y()}});
  }
}

void DesktopTabState::_buttonsTo(int mask) {
  const bool swap = ds_ != nullptr && ds_->swapButtons;
  for (int n = 0; n < 5; ++n) {
    const int bit = kMaskOf[n];
    if ((buttons & bit) == (mask & bit)) continue;
    _send({{"t", "button"}, {"button", swapped(n, swap)}, {"down", (mask & bit) != 0}});
  }
  buttons = mask;
}

void DesktopTabState::_onSignal(QPointF delta) {
  const double f = ds_ != nullptr && ds_->invertWheel ? -0.02 : 0.02;
  _send({{"t", "wheel"}, {"dx", delta.x() * f}, {"dy", delta.y() * f}});
}

void DesktopTabState::_onLeave() {
  pointer.reset();
  _edgeStop();
}

// ---- touch

void DesktopTabState::makeTouchMouse() {
  if (tm_) return;
  QPointer<DesktopTabState> self(this);
  TouchMouse::Callbacks cb;
  cb.send = [self](const Json& r) {
    if (self) self->_send(r);
  };
  cb.norm = [self](QPointF p) { return self ? self->_norm(p) : std::nullopt; };
  cb.wheelScale = [self] {
    if (!self) return 1.0;
    const std::optional<QRectF> r = self->_videoRect();
    const QSize pic = self->pictureSize();
    return r && r->width() > 0 && pic.width() > 0 ? pic.width() / r->width() : 1.0;
  };
  cb.holdFeedback = [] {};
  cb.rightTapFeedback = [] {};
  cb.log = [](const QString& text) { qDebug().noquote() << QStringLiteral("tolva 手势：") + text; };
  cb.zoomed = [self] { return self && self->zoom.zoomed(); };
  cb.zoomBy = [self](double factor, QPointF start, QPointF now, bool begin) {
    if (!self || self->_scaleMode() != QLatin1String("fit")) return;
    const std::optional<QRectF> base = self->_baseRect();
    if (!base) return;
    self->zoom.gesture(start, now, begin, *base, self->viewSize, factor);
    self->redraw();
  };
  tm_ = std::make_unique<TouchMouse>(std::move(cb));
}

void DesktopTabState::_touchDown(int id, QPointF p, qint64 time) {
  if (session()->hostAndroid()) {
    _touch(id, QStringLiteral("down"), _norm(p));
    return;
  }
  makeTouchMouse();
  tmPointers.insert(id);
  tm_->swapButtons = session()->swapButtons;
  tm_->invertWheel = session()->invertWheel;
  tm_->down(id, p, time);
}

void DesktopTabState::_touchMove(int id, QPointF p, qint64 time) {
  if (tmPointers.contains(id) && tm_) {
    tm_->move(id, p, time);
  } else {
    _touch(id, QStringLiteral("move"), _norm(p));
  }
}

void DesktopTabState::_touchUp(int id, QPointF p, qint64 time) {
  if (tmPointers.remove(id) && tm_) {
    tm_->up(id, p, time);
  } else {
    _touch(id, QStringLiteral("up"), _norm(p));
  }
}

void DesktopTabState::_touchCancel(int id) {
  if (tmPointers.remove(id) && tm_) {
    tm_->cancel(id);
  } else {
    _touch(id, QStringLiteral("cancel"), std::nullopt);
  }
}

void DesktopTabState::_touch(int pointerId, const QString& phase, std::optional<QPointF> p) {
  int id = 0;
  if (phase == QLatin1String("down")) {
    if (touchIds.contains(pointerId)) return;
    const QList<int> taken = touchIds.values();
    while (taken.contains(id)) ++id;
    touchIds.insert(pointerId, id);
  } else {
    if (!touchIds.contains(pointerId)) return;
    id = touchIds.value(pointerId);
    if (phase == QLatin1String("up") || phase == QLatin1String("cancel")) {
      touchIds.remove(pointerId);
    }
  }
  if (!p && phase != QLatin1String("cancel")) return;
  const QPointF at = p.value_or(QPointF());
  _send({{"t", "touch"}, {"id", id}, {"phase", js(phase)}, {"x", at.x()}, {"y", at.y()}});
}

// ---- scrolling and edge panning

QVariantMap DesktopTabState::viewState() {
  QVariantMap out{{"zoomed", false}, {"h", false}, {"v", false}};
  const std::optional<QSizeF> v = _videoSize();
  if (!v) return out;
  out["zoomed"] = _scaleMode() == QLatin1String("fit") && zoom.zoomed();
  if (_scaleMode() == QLatin1String("fit")) return out;
  _baseRect();  // clamps scroll to this layout
  const Overflow o = _overflow(*v);
  out.insert({{"h", o.h},
              {"v", o.v},
              {"visW", o.visW},
              {"visH", o.visH},
              {"w", v->width()},
              {"hgt", v->height()},
              {"x", scroll.x()},
              {"y", scroll.y()}});
  return out;
}

void DesktopTabState::resetZoom() {
  zoom.reset();
  if (video_) video_->update();
  redraw();
}

namespace {
struct Thumb {
  double len = 0;
  double start = 0;
  double largest = 0;
};
Thumb thumbOf(double track, double viewport, double content, double offset) {
  Thumb t;
  t.largest = std::max(0.0, content - viewport);
  t.len =
      content > 0 ? std::clamp(track * viewport / content, std::min(24.0, track), track) : track;
  if (t.largest > 0 && track > t.len) t.start = (track - t.len) * offset / t.largest;
  return t;
}
}  // namespace

QVariantMap DesktopTabState::barThumb(double track, double viewport, double content,
                                      double offset) {
  const Thumb t = thumbOf(track, viewport, content, offset);
  return {{"len", t.len}, {"start", t.start}};
}

double DesktopTabState::barTap(double at, double track, double viewport, double content,
                               double offset) {
  const Thumb t = thumbOf(track, viewport, content, offset);
  double ask = offset;
  if (at < t.start) {
    ask = offset - 0.9 * viewport;
  } else if (at > t.start + t.len) {
    ask = offset + 0.9 * viewport;
  } else {
    return -1;
  }
  return std::clamp(ask, 0.0, t.largest);
}

double DesktopTabState::barDrag(double distance, double track, double viewport, double content,
                                double offset) {
  const Thumb t = thumbOf(track, viewport, content, offset);
  if (track <= t.len) return std::clamp(offset, 0.0, t.largest);
  return std::clamp(offset + distance * t.largest / (track - t.len), 0.0, t.largest);
}

void DesktopTabState::_scrollTo(QPointF offset) {
  if (offset == scroll) return;
  scroll = offset;
  if (video_) video_->update();
  redraw();
}

double DesktopTabState::edgeAxis(double p, double extent, double offset, double largest) {
  constexpr double kBand = 28, kStep = 20;
  if (largest <= 0) return 0;
  if (p < kBand && offset > 0) {
    return -kStep * std::clamp(1 - std::clamp(p, 0.0, kBand) / kBand, 0.15, 1.0);
  }
  if (p > extent - kBand && offset < largest) {
    return kStep * std::clamp(1 - std::clamp(extent - p, 0.0, kBand) / kBand, 0.15, 1.0);
  }
  return 0;
}

QPointF DesktopTabState::_edgeVelocity(QPointF p) const {
  const std::optional<QSizeF> v = _videoSize();
  if (!v || _scaleMode() == QLatin1String("fit")) return {};
  const Overflow o = _overflow(*v);
  return {edgeAxis(p.x(), o.visW, scroll.x(), o.maxX), edgeAxis(p.y(), o.visH, scroll.y(), o.maxY)};
}

void DesktopTabState::_edgeCheck(QPointF p) {
  pointer = p;
  if (_edgeVelocity(p).isNull()) {
    _edgeStop();
    return;
  }
  if (edgeTimer == nullptr) {
    edgeTimer = new QTimer(this);
    edgeTimer->setInterval(kEdgeMs);
    connect(edgeTimer, &QTimer::timeout, this, &DesktopTabState::_edgeStep);
  }
  if (!edgeTimer->isActive()) edgeTimer->start();
}

void DesktopTabState::_edgeStep() {
  const QPointF v = pointer ? _edgeVelocity(*pointer) : QPointF();
  if (v.isNull()) {
    _edgeStop();
    return;
  }
  _scrollTo(scroll + v);
  _baseRect();  // clamps the offset at the end
  if (const std::optional<QPointF> n = _norm(*pointer)) {
    _send({{"t", "move"}, {"x", n->x()}, {"y", n->y()}});
  }
}

void DesktopTabState::_edgeStop() {
  if (edgeTimer != nullptr) edgeTimer->stop();
}

// ---- relative mouse mode

void DesktopTabState::setLockReceivers(bool on) {
  AppWindow& w = win();
  if (!on) {
    w.onMotion = {};
    w.onButton = {};
    w.onScroll = {};
    return;
  }
  QPointer<DesktopTabState> self(this);
  w.onMotion = [self](double dx, double dy) {
    if (self) self->_onDelta(dx, dy);
  };
  w.onButton = [self](int b, bool down) {
    if (self) self->_onLockedButton(b, down);
  };
  w.onScroll = [self](double dx, double dy) {
    if (self) self->_onLockedScroll(dx, dy);
  };
}

QCoro::Task<void> DesktopTabState::_setLock(bool on) {
  if (on == relative) co_return;
  QPointer<DesktopTabState> self(this);
  relative = on;
  _edgeStop();
  if (on) {
    setLockReceivers(true);
    connect(&win(), &AppWindow::pointerLockedChanged, this, &DesktopTabState::_onPointerLock,
            Qt::UniqueConnection);
    std::optional<QPointF> at;
    if (video_ && video_->width() > 0) {
      const std::optional<QRectF> r = _videoRect();
      const QPointF c = r ? r->center() : QPointF(video_->width() / 2, video_->height() / 2);
      at = video_->mapToScene(c);
    }
    auto locking = win().lockPointer(true, at);
    const bool ok = co_await std::move(locking);
    if (!self) co_return;
    if (ok) {
      if (video_ && !video_->hasActiveFocus()) video_->forceActiveFocus();
    } else if (relative) {
      relative = false;
      setLockReceivers(false);
      session()->setRelative(false);
      toast(ui::tr(QStringLiteral("desk_relative_failed")), true);
    }
  } else {
    setLockReceivers(false);
    auto unlocking = win().lockPointer(false);
    co_await std::move(unlocking);
    if (!self) co_return;
    if (ds_ != nullptr && ds_->relative) ds_->setRelative(false);
  }
  redraw();
}

void DesktopTabState::_onPointerLock() {
  if (!relative || win().pointerLocked()) return;
  relative = false;
  setLockReceivers(false);
  session()->setRelative(false);
  redraw();
}

void DesktopTabState::_onDelta(double dx, double dy) {
  if (!relative) return;
  _send({{"t", "move_rel"}, {"dx", dx}, {"dy", dy}});
}

void DesktopTabState::_onLockedButton(int button, bool down) {
  static constexpr int kWindowButtons[] = {1, 2, 3, 8, 9};
  static constexpr int kNumbers[] = {0, 1, 2, 3, 4};
  if (!relative) return;
  const auto* it = std::find(std::begin(kWindowButtons), std::end(kWindowButtons), button);
  if (it == std::end(kWindowButtons)) return;
  const int n = kNumbers[it - std::begin(kWindowButtons)];
  buttons = down ? buttons | kMaskOf[n] : buttons & ~kMaskOf[n];
  _send({{"t", "button"},
         {"button", swapped(n, ds_ != nullptr && ds_->swapButtons)},
         {"down", down}});
}

void DesktopTabState::_onLockedScroll(double dx, double dy) {
  if (!relative) return;
  const double s = ds_ != nullptr && ds_->invertWheel ? -1 : 1;
  _send({{"t", "wheel"}, {"dx", dx * s}, {"dy", dy * s}});
}

}  // namespace tolva::ui
