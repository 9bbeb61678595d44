// The desktop tab's input: keys from the video area and from the window program's grab, the
// paste chord, mouse and wheel, touches, and relative mouse mode over the window program's
// pointer lock.
#include "app/session/desk_input.hpp"

#include <algorithm>
#include <cmath>

#include <QDebug>
#include <QKeyEvent>
#include <QPointer>
#include <QStringList>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/viewer.hpp"
#include "app/session/desk_keys.hpp"
#include "app/session/desk_session.hpp"
#include "app/session/desk_video.hpp"
#include "app/session/desktop_tab.hpp"
#include "app/session/input_records.hpp"
#include "app/session/touch_mouse.hpp"

namespace tolva::ui {

namespace {

// The local mask bit of each record number: primary, middle, secondary, back, forward.
constexpr int kMaskOf[] = {1, 4, 2, 8, 16};

// Numbers are those of the records: 0 primary, 1 middle, 2 secondary. With swap on, 0 becomes 2
// and 2 becomes 0, while middle, back and forward pass unchanged.
int swapped(int number, bool swap) {
  if (!swap) return number;
  return number == 0 ? 2 : number == 2 ? 0 : number;
}

}  // namespace

DeskInput::DeskInput(DesktopTabState& tab) : tab_(tab) {}

// Defined here rather than in the header, because destroying tm_ needs the complete TouchMouse
// type, which the header only declares.
DeskInput::~DeskInput() = default;

// A window given through setAppWindow wins over the application's own, so grabs and locks in this
// class must go through here.
AppWindow& DeskInput::win() const {
  return appWindow_ != nullptr ? *appWindow_ : AppContext::I().window();
}

// The set answers lookups and the list keeps the order of pressing. An id that is already held is
// skipped, so it stands in the list once and keeps its first place.
void DeskInput::hold(const QString& id) {
  if (held_.contains(id)) return;
  held_.insert(id);
  heldOrder_ << id;
}

// Returns whether the id was held, which sendKey uses to send a release only for a key the host
// saw go down.
bool DeskInput::unhold(const QString& id) {
  heldOrder_.removeAll(id);
  return held_.remove(id);
}

// The ids join those already held, but the button mask replaces the old one.
void DeskInput::setHeld(QSet<QString> ids, int buttons) {
  for (const QString& id : ids) hold(id);
  buttons_ = buttons;
}

void DeskInput::releaseAll() {
  // Fingers live in two places: touchIds_ for touches passed straight on, tm_ for those turned
  // into mouse gestures. Both count as held input.
  const bool anything = !held_.isEmpty() || buttons_ != 0 || !touchIds_.isEmpty() ||
                        (tm_ != nullptr && tm_->fingers() > 0);
  if (tab_.viewer() != nullptr && anything) {
    tab_.viewer()->input(vq::msg::InputEvent(vq::msg::input_event::ReleaseAll{}));
  }
  // The local state is cleared even without a viewer or a record. Emptying deferredUps_ also means
  // that a paste still running has no old key releases left to send when it ends.
  held_.clear();
  heldOrder_.clear();
  deferredUps_.clear();
  buttons_ = 0;
  touchIds_.clear();
  tmPointers_.clear();
  if (tm_) tm_->reset();
}

// ---- keyboard

void DeskInput::syncGrab() {
  const DeskVideo* video = tab_.video();
  const bool want = video != nullptr && video->hasActiveFocus() && tab_.controlling();
  // Only a change reaches the window, so this can be called after any focus or control change
  // without grabbing twice.
  if (want == grabbing_) return;
  grabbing_ = want;
  QPointer<DesktopTabState> self(&tab_);
  win().grabKeys(&tab_, want, [self, this](int scan, int vk, bool down) {
    if (self) onGrabKey(scan, vk, down);
  });
}

// The id under which a key is held, built after the Ctrl/Meta swap just as sendKey builds it; the
// two must agree or releases would not match presses. With swapCmd on, ControlLeft gives
// "MetaLeft"; a key with no code and label "é" gives "key:é".
QString DeskInput::idOf(const QString& code, const QString& label) const {
  const DeskSession* s = tab_.madeSession();
  auto [c, l] = s != nullptr && s->swapCmd ? swapCtrlMeta(code, label)
                                           : std::pair<QString, QString>{code, label};
  return c.isEmpty() ? "key:" + l : c;
}

// Ids are stored as the host sees them, but name is the key the user presses. With swapCmd on, a
// local Control is held as "MetaLeft", so asking for "Control" looks for the Meta ids. Either side
// counts.
bool DeskInput::heldLocal(const QString& name, const QSet<QString>& ids) const {
  QString n = name;
  const DeskSession* s = tab_.madeSession();
  if (s != nullptr && s->swapCmd) {
    if (name == QLatin1String("Control")) n = QStringLiteral("Meta");
    if (name == QLatin1String("Meta")) n = QStringLiteral("Control");
  }
  return ids.contains(n + "Left") || ids.contains(n + "Right");
}

// Works on host-side ids, so after a swap it is the host's own paste modifier that counts: Meta on
// macos, Control elsewhere, either one while the system is unknown. Any held Alt rules the chord
// out. The prefix covers the left and right keys.
bool DeskInput::pasteChordHeld() const {
  auto any = [this](const char* prefix) {
    return std::any_of(held_.begin(), held_.end(),
                       [prefix](const QString& id) { return id.startsWith(prefix); });
  };
  if (any("Alt")) return false;
  const DeskSession* s = tab_.madeSession();
  const QString os = s != nullptr ? s->hostOs() : QString();
  if (os.isEmpty()) return any("Control") || any("Meta");
  return os == QLatin1String("macos") ? any("Meta") : any("Control");
}

// While a paste runs, the release of a held modifier is put off and the id stays in held_, so the
// host still sees the modifier down when the pasted key arrives. True tells the caller not to send
// the release now.
bool DeskInput::holdUp(const QString& id) {
  if (pasting_ <= 0 || !isModifierCode(id) || !held_.contains(id)) return false;
  deferredUps_.insert(id);
  return true;
}

void DeskInput::flushUps() {
  // Sends the put-off releases in the order the keys were pressed. The ids are already host-side,
  // so they go out directly; sendKey would swap Ctrl and Meta a second time.
  const QSet<QString> ups = std::exchange(deferredUps_, {});
  for (const QString& id : heldOrder_) {
    if (ups.contains(id)) tab_._send(keyRecord(id, modKeyName(id), false));
  }
  // Done after the loop, because unhold removes entries from the list that the loop walks.
  for (const QString& id : ups) unhold(id);
}

void DeskInput::onGrabKey(int scan, int vk, bool down) {
  if (!grabbing_ || !tab_.controlling()) return;
  const QString code = w3cCode(7, hidOfSet1(scan));
  const QString label = vkLabel(vk);
  if (code.isEmpty() && label.isEmpty()) return;
  tab_._act();
  // The chord names the key as pressed, before any swap, and is what pasteKeys_ stores; id is the
  // host-side name that held_ stores.
  const QString chord = code.isEmpty() ? "key:" + label : code;
  const QString id = idOf(code, label);
  // The grab reports only down and up, so a down for a key that is already held is taken as a
  // repeat.
  const bool wasHeld = down && held_.contains(id);
  if (down && !wasHeld) {
    if (relative_) {
      // The new key is not in held_ yet, so it is added to a copy before the test. With Control
      // and Alt held, pressing Shift leaves relative mode; that Shift is neither sent nor held,
      // and its later release is dropped by sendKey.
      QSet<QString> with = held_;
      with.insert(id);
      if (heldLocal("Control", with) && heldLocal("Alt", with) && heldLocal("Shift", with)) {
        tab_.session()->setRelative(false);
        return;
      }
    }
    DeskSession* s = tab_.session();
    if (code == QLatin1String("KeyV") && s->autoSend && s->hasConfig && pasteChordHeld()) {
      // pasteNow sends both the press and the release of this key, so the real release must be
      // swallowed. The entry made here is what the check further down finds.
      pasteKeys_.insert(chord);
      paste(code, label);
      return;
    }
  }
  if (pasteKeys_.contains(chord)) {
    if (!down) pasteKeys_.remove(chord);
    return;
  }
  if (!down && holdUp(id)) return;
  // The code and label go in unswapped, because sendKey does the swap itself.
  sendKey(!down ? KeyAct::release : wasHeld ? KeyAct::repeat : KeyAct::press, code, label);
}

bool DeskInput::key(const QKeyEvent& e) {
  tab_._act();
  if (!tab_.controlling()) return false;
  const bool press = e.type() == QEvent::KeyPress;
  constexpr auto kChord = Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier;
  DeskSession* s = tab_.session();
  // All three modifiers must be down; others may be down too. The key that completes the chord
  // counts as handled and does not reach the host.
  if (relative_ && press && (e.modifiers() & kChord) == kChord) {
    s->setRelative(false);
    return true;
  }
  // X keycodes are the kernel's codes plus 8: keycode 38 gives 30, usage 4 and "KeyA". At zero or
  // below there is no code, and the key is known by its label alone.
  const int evdev = static_cast<int>(e.nativeScanCode()) - 8;
  const QString code = evdev > 0 ? w3cCode(7, hidOfEvdev(evdev)) : QString();
  const QString label = keyLabel(e, code);
  const QString chord = code.isEmpty() ? "key:" + label : code;
  // The label "v" also counts, for layouts that put V on another key. Auto-repeats are left out,
  // so holding the chord starts one paste, and the repeats end in the pasteKeys_ check below.
  if (press && !e.isAutoRepeat() && s->autoSend && s->hasConfig &&
      (code == QLatin1String("KeyV") || label == QLatin1String("v")) && pasteChordHeld()) {
    pasteKeys_.insert(chord);
    paste(code, label);
    return true;
  }
  if (pasteKeys_.contains(chord)) {
    if (!press) pasteKeys_.remove(chord);
    return true;
  }
  if (!press && holdUp(idOf(code, label))) return true;
  const KeyAct act = !press ? KeyAct::release : e.isAutoRepeat() ? KeyAct::repeat : KeyAct::press;
  return sendKey(act, code, label);
}

// Swaps first, so what enters held_ is host-side. Returns false only when the key has neither code
// nor label; true means handled, even if nothing was sent, as for a release of a key that was not
// held.
bool DeskInput::sendKey(KeyAct act, QString code, QString label) {
  DeskSession* s = tab_.session();
  if (s->swapCmd) std::tie(code, label) = swapCtrlMeta(code, label);
  if (code.isEmpty() && label.isEmpty()) return false;
  const QString id = code.isEmpty() ? "key:" + label : code;
  switch (act) {
    case KeyAct::repeat:
      // A repeat goes out only if the session wants repeats and the host has the key down.
      // Modifiers are not repeated.
      if (s->keyRep() && held_.contains(id) && !isModifierCode(code)) {
        vq::msg::input_event::Key r = keyRecord(code, label, true);
        r.rep = true;
        tab_._send(r);
      }
      break;
    case KeyAct::press:
      hold(id);
      tab_._send(keyRecord(code, label, true));
      break;
    case KeyAct::release:
      if (unhold(id)) tab_._send(keyRecord(code, label, false));
      break;
  }
  return true;
}

// Pastes can overlap, so pasting_ counts them and only the last to end sends the put-off releases.
// The strings come by value because the coroutine may outlive the caller's copies.
QCoro::Task<void> DeskInput::paste(QString code, QString label) {
  QPointer<DesktopTabState> self(&tab_);
  ++pasting_;
  auto finish = [self, this] {
    // The tab may go away during the wait; then no member may be touched.
    if (!self) return;
    if (--pasting_ == 0 && tab_.controlling()) flushUps();
  };
  try {
    auto now = pasteNow(std::move(code), std::move(label));
    co_await std::move(now);
  } catch (...) {
    // The count must fall on failure too, or modifier releases would be put off from then on.
    finish();
    throw;
  }
  finish();
}

QCoro::Task<bool> DeskInput::pasteNow(QString code, QString label) {
  QPointer<DesktopTabState> self(&tab_);
  DeskSession* s = tab_.session();
  if (s->swapCmd) std::tie(code, label) = swapCtrlMeta(code, label);
  QStringList mods;
  // Taken before the wait, since the held keys can change while local files are being sent.
  for (const QString& id : heldOrder_) {
    if (isModifierCode(id)) mods << id;
  }
  bool go = true;
  if (s->pasteLocalFiles) {
    auto sending = s->pasteLocalFiles();
    go = co_await std::move(sending);
  }
  // Everything known before the wait is checked again: the send may have been declined, the tab
  // closed or control lost. In those cases no key is sent.
  if (!go || !self || !tab_.controlling()) co_return go;
  // Put-off releases stay in held_, so a modifier is missing here only if something like
  // releaseAll dropped it. Then all of them are pressed again around the key: ControlLeft,
  // ShiftLeft, KeyV down and up, then ShiftLeft and ControlLeft up.
  const bool stillDown =
      std::all_of(mods.begin(), mods.end(), [this](const QString& m) { return held_.contains(m); });
  const QStringList again = stillDown ? QStringList() : mods;
  for (const QString& m : again) tab_._send(keyRecord(m, modKeyName(m), true));
  tab_._send(keyRecord(code, label, true));
  tab_._send(keyRecord(code, label, false));
  for (auto it = again.rbegin(); it != again.rend(); ++it) {
    tab_._send(keyRecord(*it, modKeyName(*it), false));
  }
  co_return true;
}

// ---- mouse and wheel

void DeskInput::pointerDown(QPointF p, int mask) {
  // The move goes first so that the press lands at p. In relative mode the move is skipped and
  // only the buttons change.
  pointerMove(p);
  buttonsTo(mask);
}

void DeskInput::pointerUp(int mask) { buttonsTo(mask); }

void DeskInput::pointerMove(QPointF p) {
  // Under the pointer lock, motion arrives through onDelta instead.
  if (relative_) return;
  tab_.view().edgeCheck(p);
  if (const std::optional<QPointF> n = tab_.view().norm(p)) tab_._send(moveRecord(*n));
}

void DeskInput::buttonsTo(int mask) {
  const DeskSession* s = tab_.madeSession();
  const bool swap = s != nullptr && s->swapButtons;
  // Sends one record for each button whose bit differs. Going from mask 1 to mask 2 releases
  // number 0, then presses number 2. buttons_ keeps the local mask, and the swap touches only the
  // record.
  for (int n = 0; n < 5; ++n) {
    const int bit = kMaskOf[n];
    if ((buttons_ & bit) == (mask & bit)) continue;
    tab_._send(buttonRecord(swapped(n, swap), (mask & bit) != 0));
  }
  buttons_ = mask;
}

void DeskInput::wheel(QPointF delta) {
  const DeskSession* s = tab_.madeSession();
  // 50 pixels down become 1.0, or -1.0 with the wheel inverted.
  const double f = s != nullptr && s->invertWheel ? -0.02 : 0.02;
  tab_._send(wheelRecord(delta.x() * f, delta.y() * f));
}

void DeskInput::leave() { tab_.view().leave(); }

// ---- touch

void DeskInput::setTouchMouse(std::unique_ptr<TouchMouse> tm) { tm_ = std::move(tm); }

void DeskInput::makeTouchMouse() {
  // Made once; one given through setTouchMouse is kept.
  if (tm_) return;
  QPointer<DesktopTabState> self(&tab_);
  TouchMouse::Callbacks cb;
  cb.send = [self](const vq::msg::InputEvent& r) {
    if (self) self->_send(r);
  };
  cb.norm = [self](QPointF p) { return self ? self->view().norm(p) : std::nullopt; };
  cb.wheelScale = [self] {
    if (!self) return 1.0;
    const std::optional<QRectF> r = self->view().videoRect();
    const QSize pic = self->view().pictureSize();
    // Picture pixels per pixel on screen: a 1920 wide picture shown 960 wide gives 2.0. It falls
    // back to 1.0 while either width is unknown, which also avoids a division by zero.
    return r && r->width() > 0 && pic.width() > 0 ? pic.width() / r->width() : 1.0;
  };
  cb.holdFeedback = [] {};
  cb.rightTapFeedback = [] {};
  cb.log = [](const QString& text) { qDebug().noquote() << QStringLiteral("tolva 手势：") + text; };
  cb.zoomed = [self] { return self && self->view().zoom().zoomed(); };
  cb.zoomBy = [self](double factor, QPointF start, QPointF now, bool begin) {
    if (self) self->view().zoomBy(factor, start, now, begin);
  };
  tm_ = std::make_unique<TouchMouse>(std::move(cb));
}

void DeskInput::touchDown(int id, QPointF p, qint64 time) {
  DeskSession* s = tab_.session();
  // An Android host gets the fingers as touches; other hosts get mouse input made from gestures.
  // tmPointers_ remembers the choice, so the rest of a finger's events take the same path.
  if (s->hostAndroid()) {
    touch(id, QStringLiteral("down"), tab_.view().norm(p));
    return;
  }
  makeTouchMouse();
  tmPointers_.insert(id);
  // Copied on each new finger, so a changed setting takes effect without a new TouchMouse.
  tm_->swapButtons = s->swapButtons;
  tm_->invertWheel = s->invertWheel;
  tm_->down(id, p, time);
}

void DeskInput::touchMove(int id, QPointF p, qint64 time) {
  if (tmPointers_.contains(id) && tm_) {
    tm_->move(id, p, time);
  } else {
    touch(id, QStringLiteral("move"), tab_.view().norm(p));
  }
}

void DeskInput::touchUp(int id, QPointF p, qint64 time) {
  if (tmPointers_.remove(id) && tm_) {
    tm_->up(id, p, time);
  } else {
    touch(id, QStringLiteral("up"), tab_.view().norm(p));
  }
}

void DeskInput::touchCancel(int id) {
  if (tmPointers_.remove(id) && tm_) {
    tm_->cancel(id);
  } else {
    touch(id, QStringLiteral("cancel"), std::nullopt);
  }
}

void DeskInput::touch(int pointerId, const QString& phase, std::optional<QPointF> p) {
  int id = 0;
  if (phase == QLatin1String("down")) {
    if (touchIds_.contains(pointerId)) return;
    // Takes the lowest free number. Pointers 17 and 42 become 0 and 1; after 17 lifts, the next
    // new pointer gets 0 again.
    const QList<int> taken = touchIds_.values();
    while (taken.contains(id)) ++id;
    touchIds_.insert(pointerId, id);
  } else {
    if (!touchIds_.contains(pointerId)) return;
    id = touchIds_.value(pointerId);
    if (phase == QLatin1String("up") || phase == QLatin1String("cancel")) {
      touchIds_.remove(pointerId);
    }
  }
  if (!p && phase != QLatin1String("cancel")) return;
  const QPointF at = p.value_or(QPointF());
  tab_._send(vq::msg::DeskFromViewer(vq::msg::desk_viewer::Touch{
      static_cast<std::uint64_t>(id), phase.toStdString(), at.x(), at.y()}));
}

// ---- relative mouse mode

void DeskInput::setLockReceivers(bool on) {
  AppWindow& w = win();
  if (!on) {
    w.onMotion = {};
    w.onButton = {};
    w.onScroll = {};
    return;
  }
  QPointer<DesktopTabState> self(&tab_);
  w.onMotion = [self, this](double dx, double dy) {
    if (self) onDelta(dx, dy);
  };
  w.onButton = [self, this](int b, bool down) {
    if (self) onLockedButton(b, down);
  };
  w.onScroll = [self, this](double dx, double dy) {
    if (self) onLockedScroll(dx, dy);
  };
}

QCoro::Task<void> DeskInput::setLock(bool on) {
  if (on == relative_) co_return;
  QPointer<DesktopTabState> self(&tab_);
  // Set before the wait, so a second call with the same value returns at once while the lock is
  // pending.
  relative_ = on;
  tab_.view().edgeStop();
  if (on) {
    setLockReceivers(true);
    // Once per window: a lost lock ends relative mode.
    if (lockWatched_ != &win()) {
      // Remembering the window keeps a second entry into relative mode from adding another
      // connection, which would run onPointerLock twice.
      lockWatched_ = &win();
      QObject::connect(&win(), &AppWindow::pointerLockedChanged, &tab_, [self, this] {
        if (self) onPointerLock();
      });
    }
    std::optional<QPointF> at;
    DeskVideo* video = tab_.video();
    // The pointer is locked at the middle of the picture, or of the video area if the picture has
    // no place yet, in scene coordinates.
    if (video != nullptr && video->width() > 0) {
      const std::optional<QRectF> r = tab_.view().videoRect();
      const QPointF c = r ? r->center() : QPointF(video->width() / 2, video->height() / 2);
      at = video->mapToScene(c);
    }
    auto locking = win().lockPointer(true, at);
    const bool ok = co_await std::move(locking);
    if (!self) co_return;
    if (ok) {
      // Fetched again, since the video area may have changed during the wait. It needs the focus
      // for its keys to arrive.
      video = tab_.video();
      if (video != nullptr && !video->hasActiveFocus()) video->forceActiveFocus();
    } else if (relative_) {
      // Undone only if relative mode is still wanted; a call that turned it off during the wait
      // has already cleaned up.
      relative_ = false;
      setLockReceivers(false);
      tab_.session()->setRelative(false);
      toast(ui::tr(QStringLiteral("desk_relative_failed")), true);
    }
  } else {
    setLockReceivers(false);
    auto unlocking = win().lockPointer(false);
    co_await std::move(unlocking);
    if (!self) co_return;
    const DeskSession* s = tab_.madeSession();
    if (s != nullptr && s->relative) tab_.session()->setRelative(false);
  }
  tab_.redraw();
}

void DeskInput::onPointerLock() {
  // Acts only on a lock lost from outside. When setLock turns the mode off, relative_ is already
  // false.
  if (!relative_ || win().pointerLocked()) return;
  relative_ = false;
  setLockReceivers(false);
  tab_.session()->setRelative(false);
  tab_.redraw();
}

void DeskInput::onDelta(double dx, double dy) {
  if (!relative_) return;
  tab_._send(vq::msg::input_event::MoveRel{static_cast<float>(dx), static_cast<float>(dy)});
}

void DeskInput::onLockedButton(int button, bool down) {
  static constexpr int kWindowButtons[] = {1, 2, 3, 8, 9};
  static constexpr int kNumbers[] = {0, 1, 2, 3, 4};
  if (!relative_) return;
  const auto* it = std::find(std::begin(kWindowButtons), std::end(kWindowButtons), button);
  if (it == std::end(kWindowButtons)) return;
  const int n = kNumbers[it - std::begin(kWindowButtons)];
  // Kept as the local mask, as in buttonsTo, so releaseAll knows of buttons pressed under the
  // lock. Window button 8 is at index 3, so it becomes number 3 with bit 8; a button not in the
  // list is ignored.
  buttons_ = down ? buttons_ | kMaskOf[n] : buttons_ & ~kMaskOf[n];
  const DeskSession* s = tab_.madeSession();
  tab_._send(buttonRecord(swapped(n, s != nullptr && s->swapButtons), down));
}

void DeskInput::onLockedScroll(double dx, double dy) {
  if (!relative_) return;
  const DeskSession* s = tab_.madeSession();
  // Only the direction may change here; the 0.02 scale of wheel is not applied.
  const double f = s != nullptr && s->invertWheel ? -1 : 1;
  tab_._send(wheelRecord(dx * f, dy * f));
}

}  // namespace tolva::ui
