// withPassword and its background retry.
#include "app/core/with_password.hpp"

#include <exception>
#include <memory>

#include <QCoro/QCoroTimer>

#include "app/core/format.hpp"
#include "app/core/ipc.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

using Operation = std::function<QCoro::Task<Json>()>;

struct Flow {
  bool over = false;
  bool retryOk = false;
  Json result;
};

QCoro::Task<void> retryInBackground(std::shared_ptr<Flow> flow, std::shared_ptr<Operation> op,
                                    std::shared_ptr<WithPasswordParts> parts) {
  std::chrono::milliseconds wait = parts->retryEvery;
  while (true) {
    co_await QCoro::sleepFor(wait);
    if (flow->over) co_return;
    wait = parts->retryEvery;
    bool denied = false;
    try {
      Json r = co_await (*op)();
      if (flow->over) co_return;
      flow->retryOk = true;
      flow->result = std::move(r);
      if (parts->approve) parts->approve();
      co_return;
    } catch (const Refused& r) {
      denied = r.denied();
    } catch (...) {
    }
    if (denied) wait = parts->retryAfterDenied;
  }
}

}  // namespace

WithPasswordParts withPasswordDefaults() {
  WithPasswordParts p;
  p.ask = [](PasswordQuestion q) { return Dialogs::I().askPassword(std::move(q)); };
  p.approve = [] { Dialogs::I().approvePassword(); };
  p.login = [](QString peer, QString pw) { return Tolva::I().login(peer, pw); };
  p.nameOf = [](QString peer) { return Tolva::I().nameOf(peer); };
  return p;
}

QCoro::Task<Json> withPassword(QString peer, std::function<QCoro::Task<Json>()> operation,
                               WithPasswordParts given) {
  auto op = std::make_shared<Operation>(std::move(operation));
  auto parts = std::make_shared<WithPasswordParts>(std::move(given));
  std::exception_ptr first;
  std::optional<QString> auth;
  try {
    co_return co_await (*op)();
  } catch (const Refused& r) {
    first = std::current_exception();
    if (!r.needPassword() || !parts->shown()) throw;
    auth = r.auth;
  }
  auto flow = std::make_shared<Flow>();
  struct End {
    std::shared_ptr<Flow> flow;
    ~End() { flow->over = true; }
  } end{flow};
  const bool orClick = auth == "password_or_ask";
  if (orClick) retryInBackground(flow, op, parts);
  QString name = parts->nameOf ? parts->nameOf(peer) : QString();
  if (name.isEmpty()) name = fmtId(peer);
  std::optional<QString> error;
  while (true) {
    // Named, not a temporary of the co_await's full expression (GCC 12 destroys those twice).
    PasswordQuestion question{name, error, orClick};
    auto asking = parts->ask(std::move(question));
    const std::optional<QString> answer = co_await std::move(asking);
    if (flow->retryOk || answer == approvalMarker()) co_return flow->result;
    if (!answer) std::rethrow_exception(first);
    auto login = parts->login(peer, *answer);
    const Json reply = co_await std::move(login);
    if (isTrue(reply, "ok")) break;
    if (!parts->shown()) std::rethrow_exception(first);
    if (flow->retryOk) co_return flow->result;
    error = textAt(reply, "why");
  }
  flow->over = true;
  co_return co_await (*op)();
}

}  // namespace tolva::ui
