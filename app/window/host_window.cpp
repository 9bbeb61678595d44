// The main window.
#include "app/window/host_window.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QQuickView>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariantMap>

#include "app/core/native.hpp"
#include "app/core/theme.hpp"
#include "app/window/handoff.hpp"
#include "app/window/linux/x11_input.hpp"

namespace tolva::window {

namespace {

using ui::ChannelEnd;
using ui::MethodChannel;
using ui::MethodReply;

bool chineseUi() { return QLocale::system().language() == QLocale::Chinese; }

QIcon appIcon() {
  QIcon icon;
  for (int size : {16, 24, 32, 48, 64, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor::fromRgba(ui::kSeedColour));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(0, 0, size, size), size / 5.0, size / 5.0);
    p.setPen(Qt::white);
    QFont font;
    font.setPixelSize(size * 2 / 3);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QStringLiteral("t"));
    p.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

bool serviceRunning() {
  try {
    return ui::Native::I().serviceState() == 1;
  } catch (const ui::NativeError&) {
    return false;
  }
}

bool isDouble(const QVariant& v) { return v.typeId() == QMetaType::Double; }

constexpr int kMargin = 10;
constexpr QSize kOpening{1280, 720};
constexpr QSize kSmallest{640, 440};
// Room for the window manager's borders and title bar around the view.
constexpr QSize kFrame{8, 32};

}  // namespace

QRect openingGeometry(const QRect& available) {
  const int w =
      std::max(1, std::min(kOpening.width(), available.width() - 2 * kMargin - kFrame.width()));
  const int h =
      std::max(1, std::min(kOpening.height(), available.height() - 2 * kMargin - kFrame.height()));
  return {available.x() + kMargin, available.y() + kMargin, w, h};
}

QSize smallestSize(const QRect& available) {
  return kSmallest.boundedTo(openingGeometry(available).size());
}

HostWindow::HostWindow(QQuickView* view, Flags flags) : view_(view), flags_(flags) {
  window_ = &MethodChannel::named(ui::kWindowChannel).program();
  window_->setHandler([this](const QString& m, const QVariant& a, ChannelEnd::Reply r) {
    handleWindowCall(m, a, std::move(r));
  });
  if (!flags_.desk) {
    link_ = &MethodChannel::named(ui::kLinkChannel).program();
    link_->setHandler(
        [this](const QString& m, const QVariant&, ChannelEnd::Reply r) { handleLinkCall(m, r); });
  }
  view_->setTitle(QStringLiteral("tolva"));
  view_->setIcon(appIcon());
  const QRect available = view_->screen() != nullptr ? view_->screen()->availableGeometry()
                                                     : QRect(QPoint(0, 0), kOpening * 2);
  view_->setMinimumSize(smallestSize(available));
  // The origin is the frame's, as on the desktops where the title bar is part of the window.
  const QRect opening = openingGeometry(available);
  view_->resize(opening.size());
  view_->setFramePosition(opening.topLeft());
  view_->installEventFilter(this);
  input_ = std::make_unique<X11Input>(view_);
  input_->onDelta = [this](double dx, double dy) {
    toInterface(QStringLiteral("pointer_delta"), QVariantList{dx, dy});
  };
  input_->onUnlocked = [this] { toInterface(QStringLiteral("pointer_unlocked")); };
  input_->onKey = [this](std::uint32_t scan, std::uint32_t vk, bool down) {
    toInterface(QStringLiteral("grab_key"),
                QVariantList{static_cast<int>(scan), static_cast<int>(vk), down});
  };
  connect(qApp, &QCoreApplication::aboutToQuit, this, &HostWindow::shutdown);
}

HostWindow::~HostWindow() { shutdown(); }

void HostWindow::start() {
  if (!flags_.desk) {
    if (!trayAvailable) trayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
    // Its menu is a widget (the model tests run without the widgets application).
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) addTrayIcon();
    trayThere_ = trayAvailable();
    toInterface(QStringLiteral("tray_changed"), trayThere_);
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &HostWindow::checkTray);
    timer->start(2000);
  }
  auto ready = [this] {
    if (shown_ || view_->status() != QQuickView::Ready) return;
    shown_ = true;
    // Without a tray a hidden start would leave nothing to open the window from.
    if (!flags_.hidden || !trayThere_) view_->show();
  };
  connect(view_, &QQuickView::statusChanged, this, ready);
  ready();
}

void HostWindow::shutdown() {
  if (down_) return;
  down_ = true;
  input_.reset();
  if (tray_ != nullptr) {
    tray_->hide();
    delete tray_;
    tray_ = nullptr;
  }
  if (window_ != nullptr) window_->setHandler({});
  if (link_ != nullptr) link_->setHandler({});
  window_ = nullptr;
  link_ = nullptr;
}

void HostWindow::toInterface(const QString& method, const QVariant& arg) {
  if (window_ == nullptr) return;
  if (observe) observe(QStringLiteral("to_app"), method, arg, QVariant());
  window_->invoke(method, arg);
}

void HostWindow::invokeWindowMethod(const QString& method, void (HostWindow::*fallback)()) {
  if (window_ == nullptr) {
    (this->*fallback)();
    return;
  }
  if (observe) observe(QStringLiteral("to_app"), method, QVariant(), QVariant());
  QPointer<HostWindow> self(this);
  window_->invoke(method, QVariant(), [self, fallback](MethodReply r) {
    if (self && !r.isTrue()) (self.data()->*fallback)();
  });
}

void HostWindow::hideFallback() { conceal(); }

void HostWindow::conceal() {
  if (flags_.desk || !trayAvailable || trayAvailable()) {
    view_->hide();
  } else {
    view_->showMinimized();
  }
}

void HostWindow::checkTray() {
  const bool there = trayAvailable();
  if (there == trayThere_) return;
  trayThere_ = there;
  toInterface(QStringLiteral("tray_changed"), there);
  // A window hidden to a tray that went away would be out of reach.
  if (!there && shown_ && !view_->isVisible()) view_->showMinimized();
}

void HostWindow::quitFallback() {
  quitting_ = true;
  view_->close();
}

void HostWindow::showWindow() {
  if (view_->windowState() & Qt::WindowMinimized) {
    view_->showNormal();
  } else {
    view_->show();
  }
  view_->raise();
  view_->requestActivate();
}

bool HostWindow::setFullscreen(bool on) {
  if (on == fullscreen_) return fullscreen_;
  if (on) {
    if (view_->windowState() & Qt::WindowMaximized) view_->showNormal();
    savedGeometry_ = view_->geometry();
    view_->showFullScreen();
  } else {
    view_->showNormal();
    view_->setGeometry(savedGeometry_);
  }
  fullscreen_ = on;
  return fullscreen_;
}

void HostWindow::handleWindowCall(const QString& method, const QVariant& arg,
                                  ChannelEnd::Reply reply) {
  MethodReply out = MethodReply::ok();
  if (method == "fullscreen") {
    out = MethodReply::ok(setFullscreen(arg.typeId() == QMetaType::Bool && arg.toBool()));
  } else if (method == "present") {
    showWindow();
  } else if (method == "hide") {
    conceal();
  } else if (method == "quit") {
    QMetaObject::invokeMethod(this, &HostWindow::quitFallback, Qt::QueuedConnection);
  } else if (method == "title") {
    if (arg.typeId() == QMetaType::QString && !arg.toString().isEmpty()) {
      view_->setTitle(arg.toString());
    }
  } else if (method == "pointer_lock") {
    const QVariantMap m = arg.toMap();
    const QVariant on = m.value("on"), x = m.value("x"), y = m.value("y");
    const bool want = on.typeId() == QMetaType::Bool && on.toBool();
    out = MethodReply::ok(input_ != nullptr &&
                          input_->setPointerLock(want, isDouble(x) ? x.toDouble() : -1,
                                                 isDouble(y) ? y.toDouble() : -1));
  } else if (method == "key_grab") {
    if (input_ != nullptr) input_->setKeyboardGrab(arg.typeId() == QMetaType::Bool && arg.toBool());
    out = MethodReply::ok(true);
  } else {
    out = MethodReply::notImplemented();
  }
  if (observe) {
    observe(QStringLiteral("from_app"), method, arg,
            out.kind == MethodReply::Kind::success ? out.value : QVariant(QStringLiteral("$none")));
  }
  reply(out);
}

void HostWindow::handleLinkCall(const QString& method, ChannelEnd::Reply reply) {
  if (method != "initial") {
    reply(MethodReply::notImplemented());
    return;
  }
  reply(MethodReply::ok(QVariant(std::exchange(pending_, {}))));
}

void HostWindow::callAsInterface(const QString& method, const QVariant& arg) {
  MethodChannel::named(ui::kWindowChannel).app().invoke(method, arg, [](MethodReply) {});
}

bool HostWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == view_ && event->type() == QEvent::Close) {
    if (flags_.desk || quitting_) {
      // The window goes, and with it the program.
      QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
      return false;
    }
    event->ignore();
    if (!view_->isVisible()) return true;
    if (view_->windowState() & Qt::WindowMinimized) view_->showNormal();
    invokeWindowMethod(QStringLiteral("close_requested"), &HostWindow::hideFallback);
    return true;
  }
  return QObject::eventFilter(watched, event);
}

void HostWindow::addTrayIcon() {
  if (tray_ != nullptr) return;
  const bool zh = chineseUi();
  menu_ = std::make_unique<QMenu>();
  QAction* open =
      menu_->addAction(zh ? QStringLiteral("打开 tolva") : QStringLiteral("Open tolva"));
  menu_->addSeparator();
  QAction* quit =
      menu_->addAction(zh ? QStringLiteral("完全退出 tolva（别人就连不上这台电脑了）")
                          : QStringLiteral("Quit tolva completely (others can no longer connect)"));
  connect(open, &QAction::triggered, this, &HostWindow::showWindow);
  connect(quit, &QAction::triggered, this, [this] {
    invokeWindowMethod(QStringLiteral("quit_requested"), &HostWindow::quitFallback);
  });
  tray_ = new QSystemTrayIcon(appIcon(), this);
  const bool svc = serviceRunning();
  tray_->setToolTip(
      svc ? (zh ? QStringLiteral("tolva：后台是系统服务，关掉窗口别人照样能连这台电脑")
                : QStringLiteral("tolva: the daemon is a system service"))
          : (zh ? QStringLiteral("tolva 在后台跑着：别人能连这台电脑")
                : QStringLiteral("tolva is running in the background")));
  tray_->setContextMenu(menu_.get());
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) showWindow();
  });
  tray_->show();
}

bool HostWindow::receiveHandOff(const std::vector<std::string>& args) {
  if (quitting_) return false;
  const HandOff h = takeHandOff(args);
  for (const std::string& link : h.links) pending_.append(QString::fromStdString(link));
  if (!h.links.empty() && link_ != nullptr) {
    if (observe)
      observe(QStringLiteral("to_app"), QStringLiteral("pending"), QVariant(), QVariant());
    link_->invoke(QStringLiteral("pending"));
  }
  if (h.stayHidden) return true;
  showWindow();
  return true;
}

bool HostWindow::listen(const std::string& path) {
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  ::unlink(path.c_str());
  if (!server_->listen(QString::fromStdString(path))) return false;
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(static_cast<int>(s->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred,
                       &len) != 0 ||
          cred.uid != ::getuid()) {
        s->abort();
        continue;
      }
      auto buffer = std::make_shared<std::string>();
      connect(s, &QLocalSocket::readyRead, this, [this, s, buffer] {
        const QByteArray bytes = s->readAll();
        buffer->append(bytes.constData(), static_cast<std::size_t>(bytes.size()));
        const HandOffRead r = readHandOff(*buffer);
        if (r.state == HandOffRead::State::more) return;
        const char answer = r.state == HandOffRead::State::done && receiveHandOff(r.args) ? 1 : 0;
        s->write(&answer, 1);
        s->flush();
        s->disconnectFromServer();
      });
    }
  });
  return true;
}

}  // namespace tolva::window
