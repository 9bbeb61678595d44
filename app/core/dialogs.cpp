// The root view's dialogs, awaited by the code that asks.
#include "app/core/dialogs.hpp"

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QJSEngine>
#include <QPromise>

#include "app/core/app_context.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/password.hpp"

namespace tolva::ui {

QString approvalMarker() { return QString(QChar(0)) + QStringLiteral("clicked"); }

template <class T>
struct Dialogs::Waiter {
  explicit Waiter(T none) : fallback(std::move(none)) { promise.start(); }
  ~Waiter() { give(fallback); }
  void give(T value) {
    if (done) return;
    done = true;
    promise.addResult(std::move(value));
    promise.finish();
  }
  QPromise<T> promise;
  T fallback;
  bool done = false;
};

Dialogs& Dialogs::I() { return AppContext::I().dialogs(); }

Dialogs* Dialogs::create(QQmlEngine*, QJSEngine* js) {
  Dialogs* d = &AppContext::of(js).dialogs();
  QJSEngine::setObjectOwnership(d, QJSEngine::CppOwnership);
  return d;
}

void Dialogs::setHasScreen(bool on) {
  if (on == hasScreen_) return;
  hasScreen_ = on;
  emit hasScreenChanged();
}

namespace {

// Replaces the open ask of a kind by a new one; the old one ends without an answer.
template <class W>
std::shared_ptr<W> renew(std::shared_ptr<W>& slot, Dialogs* d, const QString& kind, W* fresh) {
  if (auto old = std::exchange(slot, std::shared_ptr<W>(fresh))) {
    old->give(old->fallback);
    emit d->dismissed(kind);
  }
  return slot;
}

}  // namespace

QCoro::Task<std::optional<CloseChoice>> Dialogs::askClose() {
  auto w = renew(close_, this, QStringLiteral("close"),
                 new Waiter<std::optional<CloseChoice>>(std::nullopt));
  QFuture<std::optional<CloseChoice>> f = w->promise.future();
  w.reset();
  emit closeAsked();
  co_return co_await f;
}

QCoro::Task<bool> Dialogs::askQuitFailed(QString error) {
  auto w = renew(quitFailed_, this, QStringLiteral("quit"), new Waiter<bool>(false));
  QFuture<bool> f = w->promise.future();
  w.reset();
  emit quitFailedAsked(error);
  co_return co_await f;
}

QCoro::Task<std::optional<QString>> Dialogs::askPassword(PasswordQuestion q) {
  auto w = renew(password_, this, QStringLiteral("password"),
                 new Waiter<std::optional<QString>>(std::nullopt));
  QFuture<std::optional<QString>> f = w->promise.future();
  w.reset();
  emit passwordAsked(q.name, q.error ? ui::pwWhy(*q.error) : QString(), q.orClick);
  co_return co_await f;
}

QCoro::Task<bool> Dialogs::askLink(QString target, bool withPassword, bool known) {
  auto w = std::make_shared<Waiter<bool>>(false);
  QFuture<bool> f = w->promise.future();
  links_.push_back({std::move(w), target, withPassword, known});
  if (links_.size() == 1) emit linkAsked(target, withPassword, known);
  co_return co_await f;
}

void Dialogs::approvePassword() {
  if (auto w = std::exchange(password_, nullptr)) {
    w->give(approvalMarker());
    emit dismissed(QStringLiteral("approved"));
  }
}

void Dialogs::answerClose(const QString& choice, bool remember) {
  if (auto w = std::exchange(close_, nullptr)) {
    if (choice == "tray" || choice == "quit") w->give(CloseChoice{choice, remember});
  }
}

void Dialogs::answerQuitFailed(bool quit) {
  if (auto w = std::exchange(quitFailed_, nullptr)) w->give(quit);
}

void Dialogs::answerLink(bool open) {
  if (links_.empty()) return;
  const std::shared_ptr<Waiter<bool>> w = std::move(links_.front().waiter);
  links_.pop_front();
  w->give(open);
  if (!links_.empty()) {
    emit linkAsked(links_.front().target, links_.front().withPassword, links_.front().known);
  }
}

void Dialogs::answerPassword(const QVariant& text) {
  if (auto w = std::exchange(password_, nullptr)) {
    if (text.typeId() == QMetaType::QString) w->give(text.toString());
  }
}

QString Dialogs::normPassword(const QString& text) const { return ui::normPassword(text); }
QString Dialogs::passwordProblem(const QString& text) const {
  return ui::passwordProblem(text).value_or(QString());
}
QString Dialogs::pwWhy(const QString& error) const { return ui::pwWhy(error); }

void Dialogs::toast(const QString& text, bool error) {
  if (hasScreen_) emit toastAsked(text, error);
}

void toast(const QString& text, bool error) { Dialogs::I().toast(text, error); }

}  // namespace tolva::ui
