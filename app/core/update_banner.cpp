// The update banner's facts from the status and the ui map.
#include "app/core/update_banner.hpp"

#include <QUrl>

#include "app/core/dialogs.hpp"
#include "app/core/host.hpp"
#include "app/core/json_qt.hpp"
#include "app/core/l10n/l10n.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

std::optional<QString> notHttps(const QString& url) {
  // A downloaded manifest names the address; xdg-open of a path or another scheme can start
  // programs.
  const QUrl u(url, QUrl::StrictMode);
  if (u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty())
    return std::nullopt;
  return QStringLiteral("不是 https 地址，不交给浏览器");
}

UpdateBanner::UpdateBanner(QObject* parent) : UpdateBanner(Tolva::I(), parent) {}

UpdateBanner::UpdateBanner(Tolva& state, QObject* parent) : QObject(parent), state_(state) {
  openUrl = [](const QString& url) { return Host::openUrl(url); };
  connect(&state_, &Tolva::changed, this, &UpdateBanner::changed);
}

Json UpdateBanner::update() const {
  if (!state_.lastStatus()) return Json();
  const Json& u = member(*state_.lastStatus(), "update");
  return u.is_object() ? u : Json();
}

bool UpdateBanner::shown() const {
  const Json u = update();
  if (u.is_null()) return false;
  const QString version = asText(member(u, "version"));
  if (version.isEmpty()) return false;
  const Json& skip = member(member(state_.lastSettings(), "ui"), "update_skip");
  return !(skip.is_string() && asText(skip) == version);
}

QString UpdateBanner::title() const {
  const Json u = update();
  QString cur = textAt(u, "current");
  if (!has(u, "current") && state_.lastStatus()) cur = textAt(*state_.lastStatus(), "app_version");
  return ui::tr(
      QStringLiteral("update_title"),
      {{QStringLiteral("v"), asText(member(u, "version"))}, {QStringLiteral("cur"), cur}});
}

QString UpdateBanner::notes() const {
  const Json u = update();
  const Json& n = member(u, "notes");
  if (!n.is_object()) return QString();
  return textAt(n, state_.lang() == QLatin1String("en") ? "en" : "zh");
}

bool UpdateBanner::resign() const { return isTrue(update(), "resign"); }

void UpdateBanner::later() {
  state_.setUi(QStringLiteral("update_skip"), js(asText(member(update(), "version"))));
}

void UpdateBanner::get() { _get(); }

std::optional<QString> UpdateBanner::_get() {
  const QString url = textAt(update(), "url");
  std::optional<QString> why = notHttps(url);
  if (!why) why = openUrl(url);
  if (why)
    toast(ui::tr(QStringLiteral("update_open_failed"),
                 {{QStringLiteral("why"), *why}, {QStringLiteral("url"), url}}),
          true);
  return why;
}

}  // namespace tolva::ui
