// Deep links as the application opens them, and desktop shortcut files.
#include "app/core/links.hpp"

#include <algorithm>
#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QJSEngine>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>

#include "app/core/app_context.hpp"
#include "app/core/devices.hpp"
#include "app/core/dialogs.hpp"
#include "app/core/format.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

Links* Links::create(QQmlEngine*, QJSEngine* js) {
  Links* l = &AppContext::of(js).links();
  QJSEngine::setObjectOwnership(l, QJSEngine::CppOwnership);
  return l;
}

bool Links::isLink(const QString& text) { return isLinkText(text.toStdString()); }

QString Links::linkOf(const QString& target, const QString& password) {
  return qs(linkOfTarget(target.toStdString(), password.toStdString()));
}

std::optional<LinkTarget> Links::parse(const QString& text) {
  return parseLinkText(text.toStdString());
}

QString Links::_desktopDir() {
  const QString env = qEnvironmentVariable("TOLVA_DESKTOP_DIR");
  if (!env.isEmpty()) return env;
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  if (!desktop.isEmpty()) return desktop;
  QString home = qEnvironmentVariable("HOME");
  if (home.isEmpty()) home = qEnvironmentVariable("USERPROFILE");
  if (home.isEmpty()) home = QStringLiteral(".");
  return home + "/Desktop";
}

QString Links::createShortcut(const QString& id, const QString& name) {
  const QString dir = _desktopDir();
  QDir().mkpath(dir);
  QString title = name.isEmpty() ? fmtId(id) : name;
  for (QChar& c : title) {
    if (QStringLiteral("\\/:*?\"<>|\n\r\t").contains(c)) c = '_';
  }
  // A leading dot would hide the entry from the desktop.
  for (QChar& c : title) {
    if (c != '.') break;
    c = '_';
  }
  // A desktop entry that starts this program with the link, which hands it to the running
  // window. Executable: file managers launch only such entries from the desktop.
  const QString path = dir + "/" + title + ".desktop";
  const QString text = "[Desktop Entry]\nType=Application\nName=" + title +
                       "\nExec=" + Host::execArgument(Host::executable()) + " " +
                       Host::execArgument(linkOf(id)) +
                       "\nIcon=tolva-app\nTerminal=false\nStartupNotify=false\n";
  QFile file(path);
  const QByteArray bytes = text.toUtf8();
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() ||
      !file.flush() ||
      !file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                           QFile::ExeOther)) {
    throw std::runtime_error(("写 " + path + "：" + file.errorString()).toStdString());
  }
  return path;
}

bool Links::connectedBefore(const Tolva& state, const QString& target) {
  if (state.knownNames().contains(target)) return true;
  const Json& recent = state.recent();
  return std::any_of(recent.begin(), recent.end(),
                     [&](const Json& e) { return asText(member(e, "id")) == target; });
}

bool Links::init(const QStringList& args) {
  if (!following_) {
    following_ = true;
    connect(&state_, &Tolva::eventArrived, this, [this](const QVariantMap& event) {
      if (event.value("ev").toString() == "link") arrive(event.value("url").toString());
    });
  }
  for (const QString& a : args) {
    if (isLink(a)) arrive(a);
  }
  return false;
}

void Links::arrive(const QString& text) {
  pending_.append(text);
  if (scheduled_) return;
  scheduled_ = true;
  waiting_ = connect(&state_, &Tolva::changed, this, &Links::step);
  QTimer::singleShot(0, this, &Links::step);
}

void Links::setRootReady(bool ready) {
  rootReady_ = ready;
  if (scheduled_) QTimer::singleShot(0, this, &Links::step);
}

void Links::step() {
  if (!scheduled_ || !state_.ready() || !rootReady_) return;
  disconnect(waiting_);
  scheduled_ = false;
  const QStringList links = std::exchange(pending_, {});
  for (const QString& link : links) _open(link);
}

QCoro::Task<void> Links::_open(QString text) {
  QPointer<Links> self(this);
  const std::optional<LinkTarget> link = parse(text);
  if (!link) {
    emit notice(ui::tr("link_bad", {{"url", text}}), true);
    co_return;
  }
  if (link->target.empty()) co_return;
  const QString target = qs(link->target);
  if (!isPeerTarget(link->target)) {
    emit notice(peerTargetBad(target), true);
    co_return;
  }
  // A link can come from anyone: to a device never connected to, it opens only when the user
  // says so; nor is its password proved unasked, or any page could guess a known device's.
  const bool known = connectedBefore(state_, target);
  if (!known || link->password) {
    const bool open = co_await dialogs_.askLink(fmtId(target), link->password.has_value(), known);
    if (!self || !open) co_return;
  }
  if (link->password) {
    const Json reply = co_await state_.login(target, qs(*link->password));
    if (!self) co_return;
    if (!isTrue(reply, "ok")) emit notice(textAt(reply, "why"), true);
  }
  Tolva& state = state_;
  const QString name = state.nameOf(target);
  state.addRecent(target, name);
  emit openSession(target, name, link->tab ? QVariant(*link->tab) : QVariant());
}

}  // namespace tolva::ui
