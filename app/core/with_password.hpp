// Running an operation against a peer that may want a password: ask for it, log in, run the
// operation again; when the peer's user may also click Allow, a retry in the background closes
// the dialog once it gets through.
#pragma once

#include <chrono>
#include <functional>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/core/dialogs.hpp"
#include "app/core/wire_text.hpp"

namespace tolva::ui {

struct WithPasswordParts {
  // Whether the caller's view is still shown.
  std::function<bool()> shown = [] { return true; };
  // The password dialog: a password, the approval marker or none; approve() closes an open one
  // with the marker.
  std::function<QCoro::Task<std::optional<QString>>(PasswordQuestion)> ask;
  std::function<void()> approve;
  // The control request auth with the peer and a password.
  std::function<QCoro::Task<Json>(QString peer, QString password)> login;
  std::function<QString(QString peer)> nameOf;
  std::chrono::milliseconds retryEvery{2000};
  std::chrono::milliseconds retryAfterDenied{86400 * 1000};
};

// The process's dialog and state.
WithPasswordParts withPasswordDefaults();

// The operation throws Refused when the peer refuses; its result or its failure is passed on.
QCoro::Task<Json> withPassword(QString peer, std::function<QCoro::Task<Json>()> operation,
                               WithPasswordParts parts = withPasswordDefaults());

}  // namespace tolva::ui
