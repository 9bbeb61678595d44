// The interface's side of the window channel: the window program's state as the pages see it
// (full screen, the pointer lock), the close and quit hooks, and one call per window operation.
#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace tolva::ui {

class ChannelEnd;

class AppWindow : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(bool full READ full NOTIFY fullChanged)
  Q_PROPERTY(bool nativeFull READ nativeFull NOTIFY nativeFullChanged)
  Q_PROPERTY(bool pointerLocked READ pointerLocked NOTIFY pointerLockedChanged)
  Q_PROPERTY(QPointF macTitle READ macTitle NOTIFY macTitleChanged)
  // Whether the desktop shows a tray for the program's icon: without one, closing to the tray
  // minimises and the close choices leave the tray out. True until the program says otherwise.
  Q_PROPERTY(bool tray READ tray NOTIFY trayChanged)

 public:
  using Hook = std::function<QCoro::Task<void>()>;
  using KeyCallback = std::function<void(int scan, int vk, bool down)>;

  static AppWindow* create(QQmlEngine* qml, QJSEngine* js);
  // A window side of its own, on the given channel end (tests).
  explicit AppWindow(ChannelEnd* end, QObject* parent = nullptr);

  bool full() const { return full_; }
  bool nativeFull() const { return nativeFull_; }
  bool pointerLocked() const { return pointerLocked_; }
  QPointF macTitle() const { return {28, 78}; }
  bool tray() const { return tray_; }

  // Installs the channel's handler the first time.
  void init();
  QCoro::Task<void> setFull(bool on);
  QCoro::Task<void> setTitle(QString text);
  QCoro::Task<void> quit();
  QCoro::Task<void> present();
  QCoro::Task<void> hide();
  // The reply when locking (false when missing or failed), true when unlocking. The point is in
  // logical units of the view; none: the window's centre.
  QCoro::Task<bool> lockPointer(bool on, std::optional<QPointF> at = std::nullopt);
  // One owner at a time holds the grab; a new owner takes over without a second call.
  void grabKeys(QObject* owner, bool on, KeyCallback onKey = {});
  QObject* grabOwner() const { return grabOwner_; }

  Q_INVOKABLE void requestFull(bool on) { setFull(on); }
  Q_INVOKABLE void requestTitle(const QString& text) { setTitle(text); }

  Hook closeHook;
  Hook quitHook;
  std::function<void(double dx, double dy)> onMotion;
  std::function<void(int button, bool down)> onButton;
  std::function<void(double dx, double dy)> onScroll;

 signals:
  void fullChanged();
  void nativeFullChanged();
  void pointerLockedChanged();
  void macTitleChanged();
  void trayChanged();

 private:
  void handle(const QString& method, const QVariant& arg, std::function<void(QVariant)> answer);
  QCoro::Task<void> send(QString method, QVariant arg);
  void setPointerLocked(bool on);

  ChannelEnd* end_;
  bool installed_ = false;
  bool full_ = false;
  bool nativeFull_ = false;
  bool pointerLocked_ = false;
  bool tray_ = true;
  QPointer<QObject> grabOwner_;
  bool grabbing_ = false;
  KeyCallback onKey_;
};

}  // namespace tolva::ui
