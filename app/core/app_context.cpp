// The application context's construction and the engines' way to it.
#include "app/core/app_context.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include <QJSEngine>
#include <QVariant>

#include "app/core/channel.hpp"

namespace tolva::ui {

namespace {

// Read by pool threads that reach the binding.
std::atomic<AppContext*> living{nullptr};

// attach writes the context's address under this name and of reads it back, so both must keep the
// same name and the same integer type.
constexpr const char* kEngineProperty = "_tolvaAppContext";

}  // namespace

AppContext::Living::Living(AppContext* context) {
  // Living is the first member, so a second context stops here before its other members are made
  // and before it can replace the pointer that I() hands out.
  if (living.load() != nullptr) {
    std::fprintf(stderr, "tolva-app: a second application context\n");
    std::abort();
  }
  living = context;
}

AppContext::Living::~Living() { living = nullptr; }

AppContext::AppContext()
    : living_(this),
      tolva_(nullptr),
      l10n_(tolva_),
      window_(&MethodChannel::named(kWindowChannel).app()),
      sessions_(tolva_, window_),
      account_(tolva_, nullptr),
      links_(tolva_, dialogs_),
      closePrompt_(ClosePrompt::defaults(window_, tolva_, dialogs_)),
      devMap_(tolva_),
      media_(tolva_),
      assistant_(tolva_),
      deskChat_(tolva_) {}

AppContext::~AppContext() = default;

void AppContext::attach(QJSEngine* engine) {
  engine->setProperty(kEngineProperty, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
}

AppContext& AppContext::of(QJSEngine* engine) {
  const QVariant v = engine != nullptr ? engine->property(kEngineProperty) : QVariant();
  // The property holds a bare address with nothing to check it against, so an engine must not be
  // used to look up its context after that context is gone.
  if (v.isValid()) return *reinterpret_cast<AppContext*>(v.value<quintptr>());
  return I();
}

AppContext& AppContext::I() {
  AppContext* context = living.load();
  // There is no object to return a reference to, so the program ends with a message. Code that may
  // run without a context can ask exists() first.
  if (context == nullptr) {
    std::fprintf(stderr, "tolva-app: no application context\n");
    std::abort();
  }
  return *context;
}

bool AppContext::exists() { return living.load() != nullptr; }

Native& AppContext::native() {
  // Held through the load, so two threads that arrive together make one binding and the later one
  // waits for it. The reference stays valid after unlocking because native_ is not replaced once
  // set.
  std::lock_guard lock(nativeMutex_);
  if (!native_) native_ = Native::load(Native::_load());
  return *native_;
}

bool AppContext::nativeLoaded() const {
  std::lock_guard lock(nativeMutex_);
  return native_ != nullptr;
}

}  // namespace tolva::ui
