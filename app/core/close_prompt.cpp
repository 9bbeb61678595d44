// The close prompt and the quit routine.
#include "app/core/close_prompt.hpp"

#include <QCoro/QCoroFuture>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

// Clears a flag when the routine ends, whichever way.
struct Clear {
  bool& flag;
  ~Clear() { flag = false; }
};

}  // namespace

ClosePrompt::Parts ClosePrompt::defaults(AppWindow& window, Tolva& state, Dialogs& dialogs) {
  Parts p;
  p.window = &window;
  p.state = &state;
  p.hasScreen = [&dialogs] { return dialogs.hasScreen(); };
  p.askClose = [&dialogs] { return dialogs.askClose(); };
  p.askQuitFailed = [&dialogs](QString e) { return dialogs.askQuitFailed(std::move(e)); };
  p.serviceState = [] {
    try {
      return Native::I().serviceState();
    } catch (const NativeError&) {
      return 0;
    }
  };
  p.stopService = []() -> QCoro::Task<CodeText> { co_return co_await nativeServiceCtl(2); };
  return p;
}

QCoro::Task<std::optional<QString>> ClosePrompt::ask() {
  if (!parts_.hasScreen()) co_return QStringLiteral("tray");
  const std::optional<CloseChoice> choice = co_await parts_.askClose();
  if (!choice) co_return std::nullopt;
  if (choice->remember) {
    // Named arguments: GCC 12 destroys temporaries of a co_await's full expression twice.
    const QString key = QStringLiteral("close_action");
    auto saving = parts_.state->setUi(key, js(choice->action));
    co_await std::move(saving);
  }
  co_return choice->action;
}

QCoro::Task<void> ClosePrompt::onClose() {
  if (closing_) co_return;
  closing_ = true;
  Clear clear{closing_};
  try {
    QString action = parts_.state->closeAction();
    if (action == "ask") {
      const std::optional<QString> chosen = co_await ask();
      if (!chosen) co_return;
      action = *chosen;
    }
    if (action == "quit") {
      co_await quitRoutine();
    } else {
      co_await parts_.window->hide();
    }
  } catch (...) {
    // The flag is cleared, so the next close request is handled again.
  }
}

QCoro::Task<void> ClosePrompt::quitAll() {
  if (quitting_) co_return;
  try {
    co_await quitRoutine();
  } catch (...) {
    quitting_ = false;
  }
}

QCoro::Task<void> ClosePrompt::quitRoutine() {
  quitting_ = true;
  bool ending = false;
  struct Reset {
    bool& flag;
    bool& ending;
    ~Reset() {
      if (!ending) flag = false;
    }
  } reset{quitting_, ending};
  if (parts_.serviceState() == 1) {
    co_await parts_.window->hide();
    const CodeText stopped = co_await parts_.stopService();
    if (stopped.code != 0) {
      co_await parts_.window->present();
      if (parts_.hasScreen()) {
        auto asking = parts_.askQuitFailed(stopped.text);
        const bool quitAnyway = co_await std::move(asking);
        if (!quitAnyway) co_return;
      }
    }
  }
  ending = true;
  co_await parts_.window->quit();
}

}  // namespace tolva::ui
