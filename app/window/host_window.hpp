// The main window of the program: the view of the interface module, the program's side of the
// window and link channels, the close button's question to the interface, the tray icon and
// its menu, the hand-off from later instances, full screen, the pointer lock and the keyboard
// grab.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QObject>
#include <QRect>
#include <QStringList>
#include <QVariant>

#include "app/core/channel.hpp"

class QLocalServer;
class QMenu;
class QQuickView;
class QSystemTrayIcon;

namespace tolva::window {

class X11Input;

// Where a window opens on a screen whose free area is `available`: its frame at (10, 10) from
// the area's corner, its view 1280 x 720, cut so that the frame keeps 10 pixels clear of the
// other edges.
QRect openingGeometry(const QRect& available);
// The smallest size the window can be made there: below it the pages lose their content.
QSize smallestSize(const QRect& available);

class HostWindow : public QObject {
  Q_OBJECT

 public:
  struct Flags {
    bool hidden = false;  // started hidden: only the tray icon shows (shown without a tray)
    bool desk = false;    // a separate desktop window: no tray, no link channel, close ends it
  };
  HostWindow(QQuickView* view, Flags flags);
  ~HostWindow() override;

  // Once the interface module has set its root: shows the window when the scene is first
  // ready (unless hidden), adds the tray icon in the main instance.
  void start();
  // The running instance's socket for later instances' command lines.
  bool listen(const std::string& path);
  // A later instance's arguments (program name first): false while quitting.
  bool receiveHandOff(const std::vector<std::string>& args);
  bool quitting() const { return quitting_; }
  QSystemTrayIcon* tray() const { return tray_; }
  // Whether the desktop has a tray to show the icon in; asked again every few seconds, since a
  // panel can come or go. Tests put their own in before start().
  std::function<bool()> trayAvailable;

  // Test hooks: every call between the program and the interface, and a call of the window
  // channel made as the interface would make it.
  std::function<void(const QString& direction, const QString& method, const QVariant& arg,
                     const QVariant& reply)>
      observe;
  void callAsInterface(const QString& method, const QVariant& arg);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void handleWindowCall(const QString& method, const QVariant& arg, ui::ChannelEnd::Reply reply);
  void handleLinkCall(const QString& method, ui::ChannelEnd::Reply reply);
  void toInterface(const QString& method, const QVariant& arg = QVariant());
  void invokeWindowMethod(const QString& method, void (HostWindow::*fallback)());
  void hideFallback();
  // Hides the window to the tray, or minimises it where there is no tray to bring it back from.
  void conceal();
  void checkTray();
  void quitFallback();
  void showWindow();
  bool setFullscreen(bool on);
  void addTrayIcon();
  void shutdown();

  QQuickView* view_;
  Flags flags_;
  ui::ChannelEnd* window_ = nullptr;
  ui::ChannelEnd* link_ = nullptr;
  std::unique_ptr<X11Input> input_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> menu_;
  QLocalServer* server_ = nullptr;
  QStringList pending_;
  bool quitting_ = false;
  bool stayHidden_ = false;
  bool shown_ = false;
  bool fullscreen_ = false;
  QRect savedGeometry_;
  bool down_ = false;
  bool trayThere_ = true;
};

}  // namespace tolva::window
