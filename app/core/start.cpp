// Start-up of the interface module.
#include "app/core/start.hpp"

#include <QGuiApplication>
#include <QJSEngine>
#include <QLocale>
#include <QQmlEngine>
#include <QQuickView>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/channel.hpp"
#include "app/core/close_prompt.hpp"
#include "app/core/desk_window.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/links.hpp"
#include "app/core/native.hpp"
#include "app/core/outward.hpp"
#include "app/core/sessions.hpp"
#include "app/core/tolva.hpp"
#include "app/core/tools.hpp"

namespace tolva::ui {

namespace {

// Every channel to the daemon ends before the program does.
void closeChannelsOnExit() {
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] {
    if (Native::loaded()) Native::I().closeAll();
  });
}

// The link channel: "pending" fetches the links the window program holds, "open" takes one.
QCoro::Task<void> takeHeldLinks() {
  auto asking = MethodChannel::named(kLinkChannel).app().call(QStringLiteral("initial"));
  const MethodReply reply = co_await std::move(asking);
  if (reply.kind != MethodReply::Kind::success) co_return;
  for (const QVariant& link : reply.value.toList()) {
    if (link.typeId() == QMetaType::QString) AppContext::I().links().arrive(link.toString());
  }
}

void installLinkChannel() {
  MethodChannel::named(kLinkChannel)
      .app()
      .setHandler([](const QString& method, const QVariant& arg, ChannelEnd::Reply reply) {
        if (method == "pending") {
          takeHeldLinks();
        } else if (method == "open" && arg.typeId() == QMetaType::QString) {
          AppContext::I().links().arrive(arg.toString());
        }
        reply(MethodReply::ok());
      });
}

void followLanguage() {
  QLocale::setDefault(localeOf(Tolva::I().lang()));
  QObject::connect(&Tolva::I(), &Tolva::changed, qApp,
                   [] { QLocale::setDefault(localeOf(Tolva::I().lang())); });
}

}  // namespace

void appMain(AppContext& context, QQuickView& view, const QStringList& args) {
  context.attach(view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  // The module's qmldir sits at qrc:/Tolva/ (Qt 6.4), where the QML files of one folder find
  // those of another.
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  followLanguage();
  if (const std::optional<DeskWindowArgs> desk = DeskWindowArgs::parse(args)) {
    closeChannelsOnExit();
    view.setTitle(QStringLiteral("tolva"));
    deskWindowMain(view, *desk);
    return;
  }
  registerThirdPartyLicenses();
  installLinkChannel();
  AppContext::I().links().init(args);
  takeHeldLinks();
  QObject::connect(&AppContext::I().links(), &Links::openSession, &AppContext::I().sessions(),
                   [](const QString& target, const QString& name, const QVariant& tab) {
                     AppContext::I().sessions().openVariant(target, name, tab);
                   });
  QObject::connect(&AppContext::I().links(), &Links::notice, &Dialogs::I(),
                   [](const QString& text, bool error) { toast(text, error); });
  AppContext::I().window().init();
  AppContext::I().window().closeHook = [] { return AppContext::I().closePrompt().onClose(); };
  AppContext::I().window().quitHook = [] { return AppContext::I().closePrompt().quitAll(); };
  view.setSource(QUrl(QStringLiteral("qrc:/Tolva/ui/TolvaApp.qml")));
  AppContext::I().links().setRootReady(true);
  closeChannelsOnExit();
  Tolva::I().boot();
  Tolva::I().onLogin = [](const QString& peer) { ClipSync::autoStart(peer); };
  auto restored = std::make_shared<bool>(false);
  QObject::connect(&Tolva::I(), &Tolva::changed, qApp, [restored] {
    if (*restored || !Tolva::I().ready()) return;
    *restored = true;
    ClipSync::restore();
  });
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                   [](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) ClipSync::kick();
                   });
}

AppStart* AppStart::create(QQmlEngine*, QJSEngine*) { return new AppStart; }

QString AppStart::notInBuild() const { return QString::fromUtf8(kNotInBuild); }

void AppStart::retryBoot() { Tolva::I().boot(); }

}  // namespace tolva::ui
