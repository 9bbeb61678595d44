// The window channel as the interface uses it.
#include "app/core/app_window.hpp"

#include <QJSEngine>
#include <QVariantList>
#include <QVariantMap>

#include "app/core/app_context.hpp"
#include "app/core/channel.hpp"

namespace tolva::ui {

namespace {

// Goes by the stored type. QVariant's own conversion test would also let through a flag or a text
// such as "3".
bool isNumber(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
      return true;
    default:
      return false;
  }
}

// A list of at least n numbers (the last of "grab_key" may be a flag).
bool numbers(const QVariant& arg, int n, QVariantList& out) {
  // Checks the type and the length alone; what the elements hold is left to the caller.
  if (arg.typeId() != QMetaType::QVariantList) return false;
  out = arg.toList();
  return out.size() >= n;
}

// The state may come as a flag or as a number. Of the numbers just 1 means down, so 0 and 2 both
// read as up, as does a text.
bool downOf(const QVariant& v) {
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  return isNumber(v) && v.toDouble() == 1;
}

}  // namespace

AppWindow* AppWindow::create(QQmlEngine*, QJSEngine* js) {
  AppWindow* w = &AppContext::of(js).window();
  QJSEngine::setObjectOwnership(w, QJSEngine::CppOwnership);
  return w;
}

AppWindow::AppWindow(ChannelEnd* end, QObject* parent) : QObject(parent), end_(end) {}

void AppWindow::init() {
  if (installed_) return;
  installed_ = true;
  // The handler can be called after this object is gone. It then still replies, so that the other
  // side is not left waiting.
  QPointer<AppWindow> self(this);
  end_->setHandler([self](const QString& method, const QVariant& arg, ChannelEnd::Reply reply) {
    if (!self) {
      reply(MethodReply::ok());
      return;
    }
    self->handle(method, arg, [reply](QVariant v) { reply(MethodReply::ok(std::move(v))); });
  });
}

// Each path calls answer exactly once: the close and quit branch answers for itself and returns,
// the others fall through to the empty answer at the end, also for an unknown method or a
// malformed argument.
void AppWindow::handle(const QString& method, const QVariant& arg,
                       std::function<void(QVariant)> answer) {
  QVariantList items;
  if (method == "fullscreen_changed") {
    const bool on = arg.typeId() == QMetaType::Bool && arg.toBool();
    if (on != nativeFull_) {
      nativeFull_ = on;
      emit nativeFullChanged();
    }
    // The program can leave full screen by itself. If full_ stayed true, the next setFull(true)
    // would return early and send nothing. Entering full screen natively leaves full_ alone.
    if (!on && full_) {
      full_ = false;
      emit fullChanged();
    }
  } else if (method == "tray_changed") {
    const bool on = arg.typeId() == QMetaType::Bool && arg.toBool();
    if (on != tray_) {
      tray_ = on;
      emit trayChanged();
    }
  } else if (method == "pointer_delta" || method == "pointer_scroll") {
    auto& handler = method == "pointer_delta" ? onMotion : onScroll;
    if (numbers(arg, 2, items) && isNumber(items[0]) && isNumber(items[1]) && handler) {
      handler(items[0].toDouble(), items[1].toDouble());
    }
  } else if (method == "pointer_button") {
    if (numbers(arg, 2, items) && onButton) onButton(items[0].toInt(), items[1].toDouble() != 0);
  } else if (method == "grab_key") {
    if (numbers(arg, 3, items) && onKey_) {
      onKey_(items[0].toInt(), items[1].toInt(), downOf(items[2]));
    }
  } else if (method == "pointer_unlocked") {
    // The lock is already gone on the other side, so just the state changes here and no call goes
    // back.
    setPointerLocked(false);
  } else if (method == "close_requested" || method == "quit_requested") {
    const Hook& hook = method == "close_requested" ? closeHook : quitHook;
    // False says that no hook took the request. True says that the hook was started: it is a
    // coroutine and is not awaited, so the answer does not tell how it ended.
    if (!hook) {
      answer(false);
      return;
    }
    hook();
    answer(true);
    return;
  }
  answer(QVariant());
}

// Callers name each method once here, so that no co_await has a temporary argument (GCC 12
// destroys those twice).
QCoro::Task<void> AppWindow::send(QString method, QVariant arg) {
  auto calling = end_->call(std::move(method), std::move(arg));
  co_await std::move(calling);
}

QCoro::Task<void> AppWindow::setFull(bool on) {
  if (on == full_) co_return;
  // Set before the call goes out, so the page changes at once and a second identical request
  // during the wait sends nothing.
  full_ = on;
  emit fullChanged();
  auto sending = send(QStringLiteral("fullscreen"), on);
  co_await std::move(sending);
}

QCoro::Task<void> AppWindow::setTitle(QString text) { return send(QStringLiteral("title"), text); }
QCoro::Task<void> AppWindow::quit() { return send(QStringLiteral("quit"), QVariant()); }
QCoro::Task<void> AppWindow::present() { return send(QStringLiteral("present"), QVariant()); }
QCoro::Task<void> AppWindow::hide() { return send(QStringLiteral("hide"), QVariant()); }

void AppWindow::setPointerLocked(bool on) {
  if (on == pointerLocked_) return;
  pointerLocked_ = on;
  emit pointerLockedChanged();
}

QCoro::Task<bool> AppWindow::lockPointer(bool on, std::optional<QPointF> at) {
  QPointer<AppWindow> self(this);
  // Without a point both coordinates go out as -1.
  const QVariantMap arg{{"on", on}, {"x", at ? at->x() : -1.0}, {"y", at ? at->y() : -1.0}};
  auto calling = end_->call(QStringLiteral("pointer_lock"), arg);
  const MethodReply reply = co_await std::move(calling);
  const bool locked = reply.isTrue();
  // The object is gone, so there is no state to update, but the caller gets the result it would
  // have had.
  if (!self) co_return on ? locked : true;
  // Unlocking counts as done whatever the reply says, so the page does not stay in the locked
  // state after a failed call.
  if (!on) {
    setPointerLocked(false);
    co_return true;
  }
  setPointerLocked(locked);
  co_return locked;
}

void AppWindow::grabKeys(QObject* owner, bool on, KeyCallback onKey) {
  if (on) {
    // Just the first grab is sent. An owner that takes over replaces the callback while the grab
    // on the other side goes on.
    const bool first = !grabbing_;
    grabOwner_ = owner;
    onKey_ = std::move(onKey);
    grabbing_ = true;
    if (first) send(QStringLiteral("key_grab"), true);
    return;
  }
  // A page that has lost the grab to a newer owner can release late without ending the new owner's
  // grab.
  if (!grabbing_ || owner != grabOwner_.data()) return;
  grabOwner_.clear();
  onKey_ = {};
  grabbing_ = false;
  send(QStringLiteral("key_grab"), false);
}

}  // namespace tolva::ui
