// The application context's construction and the engines' way to it.
#include "app/core/app_context.hpp"

#include <cstdio>
#include <cstdlib>

#include <QJSEngine>
#include <QVariant>

#include "app/core/channel.hpp"

namespace tolva::ui {

namespace {

AppContext* living = nullptr;

constexpr const char* kEngineProperty = "_tolvaAppContext";

}  // namespace

AppContext::Living::Living(AppContext* context) {
  if (living != nullptr) {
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
      sessions_(nullptr),
      window_(&MethodChannel::named(kWindowChannel).app()),
      account_(tolva_, nullptr),
      closePrompt_(ClosePrompt::defaults(window_, tolva_, dialogs_)),
      deskChat_(tolva_) {}

AppContext::~AppContext() = default;

void AppContext::attach(QJSEngine* engine) {
  engine->setProperty(kEngineProperty, QVariant::fromValue(reinterpret_cast<quintptr>(this)));
}

AppContext& AppContext::of(QJSEngine* engine) {
  const QVariant v = engine != nullptr ? engine->property(kEngineProperty) : QVariant();
  if (v.isValid()) return *reinterpret_cast<AppContext*>(v.value<quintptr>());
  return I();
}

AppContext& AppContext::I() {
  if (living == nullptr) {
    std::fprintf(stderr, "tolva-app: no application context\n");
    std::abort();
  }
  return *living;
}

}  // namespace tolva::ui
