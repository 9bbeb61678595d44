// Pointer lock and keyboard grab on X11: raw motion from XInput 2 on a connection of its own,
// the pointer grabbed on Qt's connection, confined to the window under a blank cursor and put
// back on the anchor; the keyboard grabbed on Qt's connection while the window is active, keys
// sorted by the grab's rules before Qt sees them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <QAbstractNativeEventFilter>
#include <QObject>

class QSocketNotifier;
class QWindow;

namespace tolva::window {

class X11Input : public QObject, public QAbstractNativeEventFilter {
  Q_OBJECT

 public:
  explicit X11Input(QWindow* window);
  ~X11Input() override;

  // True when the pointer is in the asked state; false, with nothing changed, when the window
  // is not mapped, raw motion cannot be selected or the pointer cannot be grabbed.
  bool setPointerLock(bool on, double x, double y);
  bool locked() const { return locked_; }
  void setKeyboardGrab(bool on);

  // The motion summed since the last flush; the lock released because the window went inactive;
  // a swallowed key.
  std::function<void(double dx, double dy)> onDelta;
  std::function<void()> onUnlocked;
  std::function<void(std::uint32_t scan, std::uint32_t vk, bool down)> onKey;

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

 private:
  void release();
  void warpToAnchor();
  void readRaw();
  void flush();
  void activeChanged();
  bool grabKeyboardNow();
  void ungrabKeyboard();
  std::uint32_t blankCursor();

  QWindow* window_;
  void* rawDisplay_ = nullptr;  // Display* of the second connection
  int xiOpcode_ = -1;
  std::unique_ptr<QSocketNotifier> rawNotifier_;
  std::uint32_t blank_ = 0;

  bool locked_ = false;
  int anchorX_ = 0;
  int anchorY_ = 0;
  double dx_ = 0;
  double dy_ = 0;
  bool flushPending_ = false;

  bool grabWanted_ = false;
  bool keyboardGrabbed_ = false;
  std::set<std::uint32_t> held_;
};

}  // namespace tolva::window
