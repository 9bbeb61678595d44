// The separate desktop window's command line.
#include "app/core/desk_window.hpp"

#include "app/core/host.hpp"
#include "app/core/l10n/l10n.hpp"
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

}  // namespace tolva::ui
