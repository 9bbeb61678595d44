// The account model: every request is the daemon's "account" op, every error text its why.
#include "app/core/account.hpp"

#include <QQmlEngine>

#include "app/core/app_context.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

// A refusal without a text reason shows as "?", so the caller still gets an error that is not
// empty. That matters in sendCode, where an empty string means signed in.
QString accountWhy(const Json& reply) { return textAt(reply, "why", QStringLiteral("?")); }

}  // namespace

Account* Account::create(QQmlEngine*, QJSEngine* js) {
  Account* a = &AppContext::of(js).account();
  // The object is a member of the context, so the engine must not delete it along with its own
  // singletons.
  QQmlEngine::setObjectOwnership(a, QQmlEngine::CppOwnership);
  return a;
}

Account::Account(Tolva& state, QObject* parent) : QObject(parent), state_(state) {}

QVariantList Account::devicesVariant() const { return toVariant(devices_).toList(); }

void Account::watch() {
  // The timer is made once, so a repeated call starts no second poll. It still refreshes at once
  // instead of leaving the page to wait for the next tick.
  if (!pollTimer_) {
    pollTimer_ = new QTimer(this);
    pollTimer_->setInterval(15000);
    connect(pollTimer_, &QTimer::timeout, this, [this] { refresh(); });
    pollTimer_->start();
  }
  refresh();
}

// Arguments are taken by value because the coroutine's frame must own them across the await. A
// thrown std::exception becomes a reply shaped like a refusal, so callers need only test "ok" and
// read "why".
QCoro::Task<Json> Account::_req(QString act, QString email, QString code) {
  IpcReq request = ipc::Account{act.toStdString(), email.toStdString(), code.toStdString()};
  try {
    co_return co_await state_.req(std::move(request));
  } catch (const std::exception& e) {
    co_return Json{{"ok", false}, {"why", e.what()}};
  }
}

QCoro::Task<void> Account::refresh() {
  // The account may be destroyed while the request waits. The QPointer turns null then, and it is
  // checked before members are touched again.
  QPointer<Account> self(this);
  const Json reply = co_await _req(QStringLiteral("status"));
  // A failed status request keeps the last known state, so a daemon that is briefly away does not
  // look like a sign-out.
  if (!self || !isTrue(reply, "ok")) co_return;
  const QString oldEmail = email_;
  const bool oldIn = loggedIn_;
  email_ = textAt(reply, "email");
  loggedIn_ = isTrue(reply, "logged_in");
  if (!loggedIn_) devices_ = Json::array();
  if (email_ != oldEmail || loggedIn_ != oldIn) emit changed();
}

QCoro::Task<void> Account::loadDevices() {
  QPointer<Account> self(this);
  // The flag is also the guard: a second call while the first one waits returns at once.
  if (!loggedIn_ || loadingDevices_) co_return;
  loadingDevices_ = true;
  emit changed();
  const Json reply = co_await _req(QStringLiteral("devices"));
  if (!self) co_return;
  // Cleared before the outcome is looked at; left set after a failure, it would block later loads.
  loadingDevices_ = false;
  if (isTrue(reply, "ok")) {
    devices_ = Json::array();
    const Json& list = member(reply, "devices");
    if (list.is_array()) {
      // An entry that is not an object becomes an empty one, so positions and length stay as sent:
      // [{...}, 5] gives two entries, the second {}.
      for (const Json& d : list) devices_.push_back(d.is_object() ? d : Json::object());
    }
    devicesError_.clear();
  } else {
    devicesError_ = accountWhy(reply);
    // The refusal may go with a changed sign-in, so the status is read again before the error is
    // announced. This waits too, hence the second check.
    co_await refresh();
    if (!self) co_return;
  }
  emit changed();
}

QCoro::Task<std::optional<QString>> Account::sendCode(QString email) {
  QPointer<Account> self(this);
  const Json reply = co_await _req(QStringLiteral("send_code"), email);
  if (!isTrue(reply, "ok")) co_return accountWhy(reply);
  if (isTrue(reply, "sent")) co_return std::nullopt;
  // Accepted but not sent means signed in without a code. The status is read first, so loggedIn_
  // is current when the caller gets the empty string.
  if (self) co_await refresh();
  co_return QString();
}

QCoro::Task<std::optional<QString>> Account::login(QString email, QString code) {
  QPointer<Account> self(this);
  const Json reply = co_await _req(QStringLiteral("login"), email, code);
  if (!isTrue(reply, "ok")) co_return accountWhy(reply);
  if (!self) co_return std::nullopt;
  const Json& tfa = member(reply, "tfa");
  if (tfa.is_null()) {
    tfa_.clear();
    co_await refresh();
    // Must follow the refresh, since loadDevices returns at once while loggedIn_ is false. It is
    // not awaited, so the sign-in's result does not wait for the list.
    if (self) loadDevices();
    co_return std::nullopt;
  }
  tfa_ = asText(tfa);
  tfaEmail_ = textAt(reply, "email", email);
  emit changed();
  co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> Account::verifyTfa(QString code) {
  QPointer<Account> self(this);
  const Json reply = co_await _req(QStringLiteral("tfa"), QString(), code);
  if (!isTrue(reply, "ok")) co_return accountWhy(reply);
  if (!self) co_return std::nullopt;
  tfa_.clear();
  co_await refresh();
  if (self) loadDevices();
  co_return std::nullopt;
}

QCoro::Task<void> Account::logout() {
  QPointer<Account> self(this);
  co_await _req(QStringLiteral("logout"));
  if (!self) co_return;
  devices_ = Json::array();
  co_await refresh();
  // refresh is silent when the status request fails or finds nothing new, but the device list was
  // emptied above, so the signal goes out here regardless.
  if (self) emit changed();
}

// An empty string stays a valid QVariant, so QML can tell "signed in without a code" from the null
// of "code sent".
void Account::finish(const std::optional<QString>& r) { emit done(r ? QVariant(*r) : QVariant()); }

void Account::sendCodeQml(const QString& email) {
  // The lambda captures nothing and takes what it needs as parameters: the lambda object dies at
  // the end of the statement, while parameters live on in the coroutine's frame.
  [](QPointer<Account> self, QString e) -> QCoro::Task<void> {
    auto r = co_await self->sendCode(e);
    if (self) self->finish(r);
  }(this, email);
}

void Account::loginQml(const QString& email, const QString& code) {
  [](QPointer<Account> self, QString e, QString c) -> QCoro::Task<void> {
    auto r = co_await self->login(e, c);
    if (self) self->finish(r);
  }(this, email, code);
}

void Account::verifyTfaQml(const QString& code) {
  [](QPointer<Account> self, QString c) -> QCoro::Task<void> {
    auto r = co_await self->verifyTfa(c);
    if (self) self->finish(r);
  }(this, code);
}

}  // namespace tolva::ui
