// The separate desktop window's command line.
#include "app/core/desk_window.hpp"

#include <memory>

#include <QCoro/QCoroFuture>
#include <QFuture>
#include <QQuickView>
#include <QTimer>
#include <QVariantMap>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/host.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/native.hpp"
#include "app/core/pool.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

QString after(const QStringList& args, const QString& option) {
  const qsizetype i = args.indexOf(option);
  return i >= 0 && i + 1 < args.size() ? args[i + 1] : QString();
}

}  // namespace

std::optional<DeskWindowArgs> DeskWindowArgs::parse(const QStringList& args) {
  const qsizetype i = args.indexOf(QStringLiteral("--desk"));
  if (i < 0 || i + 1 >= args.size()) return std::nullopt;
  return DeskWindowArgs{args[i + 1], after(args, "--display"), after(args, "--dir"),
                        after(args, "--title")};
}

QStringList DeskWindowArgs::toArgs() const {
  QStringList out{"--desk", peer, "--display", display};
  if (!dir.isEmpty()) out << "--dir" << dir;
  if (!title.isEmpty()) out << "--title" << title;
  return out;
}

std::optional<QString> DeskWindow::open(const QString& peer, const QString& display,
                                        const QString& title) {
  const DeskWindowArgs args{peer, "@" + display, Tolva::I().configDir(), title};
  const std::optional<QString> failed = Host::launch(Host::executable(), args.toArgs());
  if (!failed) return std::nullopt;
  return tr("desk_window_failed") + "：" + *failed;
}

QTimer* watchService(QObject* parent, std::function<int()> state, std::function<void()> quit,
                     std::chrono::milliseconds period) {
  auto* timer = new QTimer(parent);
  timer->setInterval(period);
  // The state may take a while (systemctl, a busy bus): it is asked on the pool, one question
  // at a time, and the window keeps painting meanwhile.
  auto asking = std::make_shared<bool>(false);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, state, quit, asking] {
    if (*asking) return;
    *asking = true;
    runBlocking(state).then(timer, [timer, quit, asking](QFuture<int> answered) {
      *asking = false;
      int now = 0;
      try {
        now = answered.result();
      } catch (const std::exception&) {
        return;
      }
      if (now != 2 || !timer->isActive()) return;
      timer->stop();
      quit();
    });
  });
  timer->start();
  return timer;
}

namespace {

int serviceState() {
  try {
    return Native::I().serviceState();
  } catch (const NativeError&) {
    return 0;
  }
}

QCoro::Task<void> bootAndWatch(QQuickView* view, QString dir) {
  co_await Tolva::I().boot(true, dir);
  const int state = co_await runBlocking(serviceState);
  if (state == 0) co_return;
  watchService(view, serviceState, [] { AppContext::I().window().quit(); });
}

}  // namespace

void deskWindowMain(QQuickView& view, const DeskWindowArgs& args) {
  AppContext::I().window().init();
  view.setInitialProperties({{"peer", args.peer}, {"display", args.display}});
  view.setSource(QUrl(QStringLiteral("qrc:/Tolva/ui/DeskWindowApp.qml")));
  if (!args.title.isEmpty()) AppContext::I().window().setTitle(args.title);
  bootAndWatch(&view, args.dir);
}

}  // namespace tolva::ui
