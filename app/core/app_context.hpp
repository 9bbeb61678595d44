// The application context: the state, the services and the models QML reaches as singletons,
// one of each, owned by the program's main. Its members are made in the order they depend on
// one another and destroyed in the reverse; QML's singleton factories hand out these members.
#pragma once

#include <memory>
#include <mutex>

#include "app/core/account.hpp"
#include "app/core/app_window.hpp"
#include "app/core/assistant.hpp"
#include "app/core/call.hpp"
#include "app/core/clip_sync.hpp"
#include "app/core/close_prompt.hpp"
#include "app/core/devmap.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/links.hpp"
#include "app/core/media.hpp"
#include "app/core/native.hpp"
#include "app/core/sessions.hpp"
#include "app/core/theme.hpp"
#include "app/core/tolva.hpp"
#include "app/session/desk_chat.hpp"
#include "app/ui/float_video.hpp"

class QJSEngine;

namespace tolva::ui {

class AppContext {
 public:
  // GUI thread, with the application object made; one context at a time.
  AppContext();
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  // The engine's singletons come from this context from now on.
  void attach(QJSEngine* engine);
  // The context attached to engine, else the living one (engines of tests that attach none).
  static AppContext& of(QJSEngine* engine);
  // The living context. QML makes its elements without arguments, and a few free helpers
  // (toast, tr) are called where nobody holds the context: those take it from here. Everything
  // the context makes gets its parts by reference instead.
  static AppContext& I();
  static bool exists();

  // The binding of libtolva_ffi at Native::_load(), made on first use by any thread. A failure
  // throws NativeError and keeps nothing, so the next call tries again.
  Native& native();
  bool nativeLoaded() const;
  Tolva& tolva() { return tolva_; }
  Dialogs& dialogs() { return dialogs_; }
  AppTheme& theme() { return theme_; }
  L& l10n() { return l10n_; }
  Sessions& sessions() { return sessions_; }
  AppWindow& window() { return window_; }
  Account& account() { return account_; }
  Links& links() { return links_; }
  FolderPicker& folderPicker() { return folderPicker_; }
  ClosePrompt& closePrompt() { return closePrompt_; }
  DevMap& devMap() { return devMap_; }
  MediaLinks& media() { return media_; }
  AssistantLink& assistant() { return assistant_; }
  CallPages& callPages() { return callPages_; }
  ClipSyncQml& clipSyncs() { return clipSyncs_; }
  DeskChatHost& deskChat() { return deskChat_; }
  FloatVideo& floatVideo() { return floatVideo_; }

 private:
  // First made and last gone: members may reach the context while it is built and torn down.
  struct Living {
    explicit Living(AppContext* context);
    ~Living();
  };
  Living living_;
  // Before everything that holds channels, which close through it when they go.
  mutable std::mutex nativeMutex_;
  std::unique_ptr<Native> native_;
  Tolva tolva_;
  Dialogs dialogs_;
  AppTheme theme_;
  L l10n_;
  AppWindow window_;
  Sessions sessions_;
  Account account_;
  Links links_;
  FolderPicker folderPicker_;
  ClosePrompt closePrompt_;
  DevMap devMap_;
  MediaLinks media_;
  AssistantLink assistant_;
  CallPages callPages_;
  ClipSyncQml clipSyncs_;
  DeskChatHost deskChat_;
  FloatVideo floatVideo_;
};

}  // namespace tolva::ui
