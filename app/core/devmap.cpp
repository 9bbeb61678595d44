// The mount rules, the daemon's mount requests, the per-tab controller and the mount dialog.
#include "app/core/devmap.hpp"

#include <QRegularExpression>

#include "app/core/app_context.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/folder_picker.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

QCoro::Task<Json> DevMap::req(IpcReq request) {
  Tolva& t = *state;
  co_return co_await t.req(std::move(request));
}

QString DevMap::home() {
  QString h = qEnvironmentVariable("HOME");
  if (h.isEmpty()) h = qEnvironmentVariable("USERPROFILE");
  return h;
}

std::optional<QString> DevMap::openFolder(const QString& path) {
  const QStringList args{path};
  if (launch) return launch(QStringLiteral("xdg-open"), args);
  return Host::launch(QStringLiteral("xdg-open"), args);
}

Json listOf(const Json& reply) {
  Json out = Json::array();
  const Json& list = member(reply, "list");
  if (!list.is_array()) return out;
  for (const Json& m : list) {
    if (m.is_object()) out.push_back(m);
  }
  return out;
}

QString freeDrive(const std::function<bool(const QString& root)>& exists) {
  for (char c = 'Z'; c >= 'D'; --c) {
    const QString letter = QString(QChar(c)) + ":";
    if (!exists(letter + "\\")) return letter;
  }
  return QStringLiteral("*:");
}

QString expandHome(const QString& text, const QString& home) {
  const QString t = text.trimmed();
  if (t == "~") return home;
  if (t.startsWith("~/") || t.startsWith("~\\")) return home + t.mid(1);
  return t;
}

bool mountTargetOk(const QString& text) {
  static const QRegularExpression drive(QStringLiteral(R"(^([A-Za-z*]:\\?|[A-Za-z]:[\\/].+)$)"));
  return drive.match(text).hasMatch() || text.startsWith('/');
}

bool mountDenied(const QString& text) {
  return text.contains("os error 13") || text.contains("Permission denied");
}

bool dokanMissing(const QString& text) { return text.contains("FUSE 3"); }

QString mountFieldStart(const QString& peer) { return QStringLiteral("~/tolva/") + peer; }

// ---- the controller

MountCtl::MountCtl(QString peer, QObject* parent) : QObject(parent), peer_(std::move(peer)) {}

QVariantList MountCtl::mountList() const { return toVariant(mounts_).toList(); }

QCoro::Task<void> MountCtl::_refresh() {
  QPointer<MountCtl> self(this);
  // Named: GCC 12 mishandles braced temporaries in a co_await's full expression.
  IpcReq request = ipc::Mounts{};
  auto asking = AppContext::I().devMap().req(std::move(request));
  Json reply = co_await std::move(asking);
  if (!self || disposed_) co_return;
  Json mine = Json::array();
  for (const Json& m : listOf(reply)) {
    if (textAt(m, "peer") == peer_) mine.push_back(m);
  }
  mounts_ = std::move(mine);
  emit changed();
}

QCoro::Task<Json> MountCtl::mount(QString path, QString local) {
  QPointer<MountCtl> self(this);
  IpcReq request = ipc::Mount{peer_.toStdString(), path.toStdString(), local.toStdString()};
  auto asking = AppContext::I().devMap().req(std::move(request));
  Json reply = co_await std::move(asking);
  if (self) co_await _refresh();
  co_return reply;
}

namespace {

QString mountWhy(const Json& reply) {
  const Json& why = member(reply, "why");
  return why.is_string() ? asText(why) : QString::fromStdString(reply.dump());
}

}  // namespace

QCoro::Task<void> MountCtl::_umount(QString local) {
  QPointer<MountCtl> self(this);
  IpcReq request = ipc::Umount{local.toStdString()};
  auto asking = AppContext::I().devMap().req(std::move(request));
  Json reply = co_await std::move(asking);
  if (isTrue(reply, "ok")) {
    toast(ui::tr(QStringLiteral("mount_umounted")));
  } else {
    toast(mountWhy(reply), true);
  }
  if (self) co_await _refresh();
}

void MountCtl::open(const QString& local) {
  if (std::optional<QString> why = AppContext::I().devMap().openFolder(local)) {
    toast(ui::tr(QStringLiteral("mount_open_failed"), {{QStringLiteral("why"), *why}}), true);
  }
}

// ---- the dialog

void MountDialogState::reset(const QString& remote) {
  remote_ = remote;
  local_ = mountFieldStart(ctl_ ? ctl_->peer() : QString());
  busy_ = false;
  open_ = true;
  error_.reset();
  emit changed();
}

QCoro::Task<void> MountDialogState::_go() {
  QPointer<MountDialogState> self(this);
  const QString text = expandHome(local_, DevMap::home());
  if (!mountTargetOk(text)) {
    error_ = ui::tr(QStringLiteral("mount_need_abs_win"));
    emit changed();
    co_return;
  }
  if (!ctl_ || busy_) co_return;
  busy_ = true;
  error_.reset();
  emit changed();
  Json reply = co_await ctl_->mount(remote_, text);
  if (!self || !open_) co_return;
  busy_ = false;
  if (isTrue(reply, "ok")) {
    open_ = false;
    emit changed();
    emit finished();
    co_return;
  }
  error_ = mountWhy(reply);
  emit changed();
}

QCoro::Task<void> MountDialogState::_choose() {
  QPointer<MountDialogState> self(this);
  std::optional<QString> picked = co_await AppContext::I().folderPicker().pick(DevMap::home());
  if (!self || !picked) co_return;
  local_ = *picked;
  emit changed();
}

}  // namespace tolva::ui
