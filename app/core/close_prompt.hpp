// What closing the main window and the tray's quit entry do: hide to the tray, quit, or ask;
// a quit while the daemon is the system service stops the service first.
#pragma once

#include <functional>
#include <optional>

#include <QCoro/QCoroTask>
#include <QString>

#include "app/core/dialogs.hpp"
#include "app/core/native.hpp"

namespace tolva::ui {

class AppWindow;
class Tolva;

class ClosePrompt {
 public:
  // Where the prompt reaches the window, the state, the dialogs and the service; tests give
  // fakes.
  struct Parts {
    AppWindow* window = nullptr;
    Tolva* state = nullptr;
    std::function<bool()> hasScreen;
    std::function<QCoro::Task<std::optional<CloseChoice>>()> askClose;
    std::function<QCoro::Task<bool>(QString)> askQuitFailed;
    std::function<int()> serviceState;
    std::function<QCoro::Task<CodeText>()> stopService;
  };
  static Parts defaults(AppWindow& window, Tolva& state, Dialogs& dialogs);

  explicit ClosePrompt(Parts parts) : parts_(std::move(parts)) {}

  QCoro::Task<void> onClose();
  QCoro::Task<void> quitAll();
  bool closing() const { return closing_; }
  bool quitting() const { return quitting_; }

 private:
  QCoro::Task<std::optional<QString>> ask();
  QCoro::Task<void> quitRoutine();

  Parts parts_;
  bool closing_ = false;
  bool quitting_ = false;
};

}  // namespace tolva::ui
