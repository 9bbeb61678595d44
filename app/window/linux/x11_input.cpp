// Pointer lock and keyboard grab on X11.
#include "app/window/linux/x11_input.hpp"

#include <cstdlib>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QSocketNotifier>
#include <QWindow>

#include "app/window/key_rules.hpp"

// After Qt: its macros would break Qt's headers.
#include <xcb/xcb.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
// The header names a member "explicit".
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace tolva::window {

namespace {

QNativeInterface::QX11Application* x11() {
  return qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
}

xcb_connection_t* conn() {
  auto* x = x11();
  return x != nullptr ? x->connection() : nullptr;
}

Display* qtDisplay() {
  auto* x = x11();
  return x != nullptr ? x->display() : nullptr;
}

}  // namespace

X11Input::X11Input(QWindow* window) : window_(window) {
  connect(window_, &QWindow::activeChanged, this, &X11Input::activeChanged);
  auto follow = [this] {
    if (locked_) warpToAnchor();
  };
  connect(window_, &QWindow::xChanged, this, follow);
  connect(window_, &QWindow::yChanged, this, follow);
  connect(window_, &QWindow::widthChanged, this, follow);
  connect(window_, &QWindow::heightChanged, this, follow);
  qApp->installNativeEventFilter(this);
  // Repeats of a held key come as presses only, so a release is a real one.
  if (xcb_connection_t* c = conn()) {
    xcb_xkb_use_extension_reply_t* use =
        xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
    std::free(use);
    const uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
  }
}

X11Input::~X11Input() {
  qApp->removeNativeEventFilter(this);
  if (locked_) release();
  ungrabKeyboard();
  rawNotifier_.reset();
  if (rawDisplay_ != nullptr) XCloseDisplay(static_cast<Display*>(rawDisplay_));
}

std::uint32_t X11Input::blankCursor() {
  if (blank_ != 0) return blank_;
  xcb_connection_t* c = conn();
  const xcb_pixmap_t pixmap = xcb_generate_id(c);
  xcb_create_pixmap(c, 1, pixmap, static_cast<xcb_window_t>(window_->winId()), 1, 1);
  // A fresh pixmap's content is undefined: clear it, so that source and mask show nothing.
  const xcb_gcontext_t gc = xcb_generate_id(c);
  const uint32_t zero = 0;
  xcb_create_gc(c, gc, pixmap, XCB_GC_FOREGROUND, &zero);
  const xcb_rectangle_t r{0, 0, 1, 1};
  xcb_poly_fill_rectangle(c, pixmap, gc, 1, &r);
  xcb_free_gc(c, gc);
  blank_ = xcb_generate_id(c);
  xcb_create_cursor(c, blank_, pixmap, pixmap, 0, 0, 0, 0, 0, 0, 0, 0);
  xcb_free_pixmap(c, pixmap);
  return blank_;
}

bool X11Input::setPointerLock(bool on, double x, double y) {
  if (!on) {
    if (locked_) release();
    return true;
  }
  if (locked_) return true;
  xcb_connection_t* c = conn();
  if (c == nullptr || !window_->isExposed()) return false;
  if (rawDisplay_ == nullptr) {
    Display* d = XOpenDisplay(DisplayString(qtDisplay()));
    if (d == nullptr) return false;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(d, "XInputExtension", &xiOpcode_, &event, &error) ||
        XIQueryVersion(d, &major, &minor) != Success) {
      XCloseDisplay(d);
      return false;
    }
    rawDisplay_ = d;
    rawNotifier_ = std::make_unique<QSocketNotifier>(ConnectionNumber(d), QSocketNotifier::Read);
    connect(rawNotifier_.get(), &QSocketNotifier::activated, this, &X11Input::readRaw);
  }
  Display* d = static_cast<Display*>(rawDisplay_);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
  if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) != Success) return false;
  XSync(d, False);

  const auto win = static_cast<xcb_window_t>(window_->winId());
  const uint16_t events = XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                          XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_ENTER_WINDOW |
                          XCB_EVENT_MASK_LEAVE_WINDOW;
  xcb_grab_pointer_reply_t* grab = xcb_grab_pointer_reply(
      c,
      xcb_grab_pointer(c, 1, win, events, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, win,
                       blankCursor(), XCB_CURRENT_TIME),
      nullptr);
  const bool grabbed = grab != nullptr && grab->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(grab);
  if (!grabbed) {
    XIEventMask none{XIAllMasterDevices, 0, nullptr};
    XISelectEvents(d, DefaultRootWindow(d), &none, 1);
    XSync(d, False);
    return false;
  }
  const double scale = window_->devicePixelRatio();
  const Anchor a = anchorOf(x, y, scale, static_cast<int>(window_->width() * scale),
                            static_cast<int>(window_->height() * scale));
  anchorX_ = a.x;
  anchorY_ = a.y;
  dx_ = dy_ = 0;
  locked_ = true;
  warpToAnchor();
  return true;
}

void X11Input::release() {
  if (auto* d = static_cast<Display*>(rawDisplay_)) {
    XIEventMask none{XIAllMasterDevices, 0, nullptr};
    XISelectEvents(d, DefaultRootWindow(d), &none, 1);
    XSync(d, False);
  }
  if (xcb_connection_t* c = conn()) {
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
  locked_ = false;
  dx_ = dy_ = 0;
}

void X11Input::warpToAnchor() {
  xcb_connection_t* c = conn();
  if (!locked_ || c == nullptr) return;
  xcb_warp_pointer(c, XCB_NONE, static_cast<xcb_window_t>(window_->winId()), 0, 0, 0, 0,
                   static_cast<int16_t>(anchorX_), static_cast<int16_t>(anchorY_));
  xcb_flush(c);
}

void X11Input::readRaw() {
  auto* d = static_cast<Display*>(rawDisplay_);
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    XGenericEventCookie* cookie = &ev.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != xiOpcode_ ||
        !XGetEventData(d, cookie)) {
      continue;
    }
    if (cookie->evtype == XI_RawMotion && locked_) {
      const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
      const double* values = raw->raw_values;
      double mx = 0, my = 0;
      for (int i = 0; i < raw->valuators.mask_len * 8 && i < 2; ++i) {
        if (!XIMaskIsSet(raw->valuators.mask, i)) continue;
        (i == 0 ? mx : my) = *values++;
      }
      dx_ += mx;
      dy_ += my;
      if (!flushPending_ && (dx_ != 0 || dy_ != 0)) {
        flushPending_ = true;
        QMetaObject::invokeMethod(this, &X11Input::flush, Qt::QueuedConnection);
      }
    }
    XFreeEventData(d, cookie);
  }
}

void X11Input::flush() {
  flushPending_ = false;
  if (locked_ && (dx_ != 0 || dy_ != 0) && onDelta) onDelta(dx_, dy_);
  dx_ = dy_ = 0;
  warpToAnchor();
}

void X11Input::activeChanged() {
  if (window_->isActive()) {
    if (grabWanted_) grabKeyboardNow();
    return;
  }
  ungrabKeyboard();
  if (locked_) {
    release();
    if (onUnlocked) onUnlocked();
  }
}

void X11Input::setKeyboardGrab(bool on) {
  grabWanted_ = on;
  if (!on) {
    ungrabKeyboard();
    return;
  }
  if (window_->isActive()) grabKeyboardNow();
}

bool X11Input::grabKeyboardNow() {
  xcb_connection_t* c = conn();
  if (c == nullptr || keyboardGrabbed_) return keyboardGrabbed_;
  xcb_grab_keyboard_reply_t* r = xcb_grab_keyboard_reply(
      c,
      xcb_grab_keyboard(c, 1, static_cast<xcb_window_t>(window_->winId()), XCB_CURRENT_TIME,
                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr);
  keyboardGrabbed_ = r != nullptr && r->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(r);
  return keyboardGrabbed_;
}

void X11Input::ungrabKeyboard() {
  if (!keyboardGrabbed_) return;
  keyboardGrabbed_ = false;
  if (xcb_connection_t* c = conn()) {
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
  }
}

bool X11Input::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
  if (!grabWanted_ || type != "xcb_generic_event_t") return false;
  const auto* ev = static_cast<const xcb_generic_event_t*>(message);
  const uint8_t kind = ev->response_type & 0x7F;
  if (kind != XCB_KEY_PRESS && kind != XCB_KEY_RELEASE) return false;
  const auto* key = static_cast<const xcb_key_press_event_t*>(message);
  const bool down = kind == XCB_KEY_PRESS;
  const KeySym sym = XkbKeycodeToKeysym(qtDisplay(), key->detail, 0, 0);
  const std::uint32_t vk = virtualKeyOf(static_cast<std::uint32_t>(sym));
  if (vk == 0) return false;
  if (!shouldSwallowKey(vk, down, window_->isActive() && keyboardGrabbed_, held_)) return false;
  if (onKey) onKey(scanCodeOf(key->detail >= 8 ? key->detail - 8u : 0u), vk, down);
  return true;
}

}  // namespace tolva::window
