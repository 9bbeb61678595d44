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

// Every channel to the daemon ends before the program does, and so does the daemon in this
// process: the exit that follows destroys the libraries' static objects, which its threads would
// go on using (a packet sent to a peer grew the table of socket bindings that exit had freed).
// The library gives the daemon's nodes and workers 2 s each to stop; without a daemon in the
// process there is nothing to stop.
void endOnExit(AppContext& context) {
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [&context] {
    if (!context.nativeLoaded()) return;
    context.native().closeAll();
    context.native().stop();
  });
}

// The link channel: "pending" fetches the links the window program holds, "open" takes one.
QCoro::Task<void> takeHeldLinks(Links& links) {
  auto asking = MethodChannel::named(kLinkChannel).app().call(QStringLiteral("initial"));
  const MethodReply reply = co_await std::move(asking);
  if (reply.kind != MethodReply::Kind::success) co_return;
  for (const QVariant& link : reply.value.toList()) {
    if (link.typeId() == QMetaType::QString) links.arrive(link.toString());
  }
}

void installLinkChannel(Links& links) {
  MethodChannel::named(kLinkChannel)
      .app()
      .setHandler([&links](const QString& method, const QVariant& arg, ChannelEnd::Reply reply) {
        if (method == "pending") {
          takeHeldLinks(links);
        } else if (method == "open" && arg.typeId() == QMetaType::QString) {
          links.arrive(arg.toString());
        }
        reply(MethodReply::ok());
      });
}

void followLanguage(Tolva& state) {
  QLocale::setDefault(localeOf(state.lang()));
  QObject::connect(&state, &Tolva::changed, qApp,
                   [&state] { QLocale::setDefault(localeOf(state.lang())); });
}

}  // namespace

void appMain(AppContext& context, QQuickView& view, const QStringList& args) {
  context.attach(view.engine());
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  // The module's qmldir sits at qrc:/Tolva/ (Qt 6.4), where the QML files of one folder find
  // those of another.
  view.engine()->addImportPath(QStringLiteral("qrc:/"));
  Tolva& state = context.tolva();
  Links& links = context.links();
  followLanguage(state);
  if (const std::optional<DeskWindowArgs> desk = DeskWindowArgs::parse(args)) {
    endOnExit(context);
    view.setTitle(QStringLiteral("tolva"));
    deskWindowMain(view, *desk);
    return;
  }
  registerThirdPartyLicenses();
  installLinkChannel(links);
  links.init(args);
  takeHeldLinks(links);
  Sessions& sessions = context.sessions();
  QObject::connect(&links, &Links::openSession, &sessions,
                   [&sessions](const QString& target, const QString& name, const QVariant& tab) {
                     sessions.openVariant(target, name, tab);
                   });
  Dialogs& dialogs = context.dialogs();
  QObject::connect(&links, &Links::notice, &dialogs,
                   [&dialogs](const QString& text, bool error) { dialogs.toast(text, error); });
  ClosePrompt& prompt = context.closePrompt();
  context.window().init();
  context.window().closeHook = [&prompt] { return prompt.onClose(); };
  context.window().quitHook = [&prompt] { return prompt.quitAll(); };
  view.setSource(QUrl(QStringLiteral("qrc:/Tolva/ui/TolvaApp.qml")));
  links.setRootReady(true);
  endOnExit(context);
  state.boot();
  state.onLogin = [](const QString& peer) { ClipSync::autoStart(peer); };
  auto restored = std::make_shared<bool>(false);
  QObject::connect(&state, &Tolva::changed, qApp, [restored, &state] {
    if (*restored || !state.ready()) return;
    *restored = true;
    ClipSync::restore();
  });
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, qApp,
                   [](Qt::ApplicationState state) {
                     if (state == Qt::ApplicationActive) ClipSync::kick();
                   });
}

AppStart* AppStart::create(QQmlEngine*, QJSEngine* js) {
  return new AppStart(AppContext::of(js).tolva());
}

QString AppStart::notInBuild() const { return QString::fromUtf8(kNotInBuild); }

void AppStart::retryBoot() { state_.boot(); }

}  // namespace tolva::ui
