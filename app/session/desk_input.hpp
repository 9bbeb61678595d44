// The desktop tab's input: keys from the video area and from the window program's grab, the
// paste chord, mouse and wheel, touches through the touch mouse, and relative mouse mode over
// the window program's pointer lock. What it holds on the host it can let go of at once.
#pragma once

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QHash>
#include <QPointF>
#include <QSet>
#include <QString>
#include <QStringList>

class QKeyEvent;

namespace tolva::ui {

class AppWindow;
class DesktopTabState;
class TouchMouse;

class DeskInput {
 public:
  explicit DeskInput(DesktopTabState& tab);
  ~DeskInput();
  DeskInput(const DeskInput&) = delete;
  DeskInput& operator=(const DeskInput&) = delete;

  // ---- the video area's events
  // A key event; true when handled.
  bool key(const QKeyEvent& event);
  void pointerDown(QPointF p, int mask);
  void pointerUp(int mask);
  void pointerMove(QPointF p);
  void buttonsTo(int mask);
  // A scroll delta in logical pixels (positive: down and right).
  void wheel(QPointF delta);
  void leave();
  void touchDown(int id, QPointF p, qint64 time);
  void touchMove(int id, QPointF p, qint64 time);
  void touchUp(int id, QPointF p, qint64 time);
  void touchCancel(int id);

  // ---- the window program's side
  // Grabs the keys while the video area has the focus and the tab controls the host.
  void syncGrab();
  // A key of the grab: its set-1 scan code and virtual-key code.
  void onGrabKey(int scan, int vk, bool down);
  // Relative mouse mode on or off, with the pointer lock.
  QCoro::Task<void> setLock(bool on);
  // The window side that grabs keys and locks the pointer (tests give their own).
  void setAppWindow(AppWindow* w) { appWindow_ = w; }

  // Lets go of every key, button and touch held on the host (one record when anything is).
  void releaseAll();

  bool relative() const { return relative_; }
  bool grabbing() const { return grabbing_; }
  bool pasting() const { return pasting_ > 0; }
  const QSet<QString>& held() const { return held_; }
  int buttons() const { return buttons_; }
  // The touch mouse that the pointer handlers drive, once they made one.
  TouchMouse* touchMouse() const { return tm_.get(); }
  void setTouchMouse(std::unique_ptr<TouchMouse> tm);

  // Seams for tests: the grab and relative mode as the window program would leave them (no
  // lock), and input held on the host.
  void setGrabbing(bool on) { grabbing_ = on; }
  void setRelativeState(bool on) { relative_ = on; }
  void setHeld(QSet<QString> ids, int buttons);

 private:
  enum class KeyAct { press, repeat, release };

  AppWindow& win() const;
  bool sendKey(KeyAct act, QString code, QString label);
  QString idOf(const QString& code, const QString& label) const;
  bool heldLocal(const QString& name, const QSet<QString>& ids) const;
  void hold(const QString& id);
  bool unhold(const QString& id);
  bool holdUp(const QString& id);
  void flushUps();
  bool pasteChordHeld() const;
  QCoro::Task<void> paste(QString code, QString label);
  QCoro::Task<bool> pasteNow(QString code, QString label);
  void touch(int id, const QString& phase, std::optional<QPointF> p);
  void makeTouchMouse();
  void setLockReceivers(bool on);
  void onPointerLock();
  void onDelta(double dx, double dy);
  void onLockedButton(int button, bool down);
  void onLockedScroll(double dx, double dy);

  DesktopTabState& tab_;
  AppWindow* appWindow_ = nullptr;
  QSet<QString> held_;
  QStringList heldOrder_;
  QSet<QString> deferredUps_;
  QSet<QString> pasteKeys_;
  int pasting_ = 0;
  bool grabbing_ = false;
  bool relative_ = false;
  int buttons_ = 0;
  QHash<int, int> touchIds_;
  QSet<int> tmPointers_;
  std::unique_ptr<TouchMouse> tm_;
  AppWindow* lockWatched_ = nullptr;
};

}  // namespace tolva::ui
