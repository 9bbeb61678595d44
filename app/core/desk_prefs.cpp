// The per-peer desktop preferences and notes: reads with their defaults, and writes as queued
// edits of the whole map, so that two writes started together are both kept.
#include "app/core/desk_prefs.hpp"

#include <algorithm>
#include <cmath>

#include <QQmlEngine>

#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

int intOf(const Json& v, int fallback) {
  if (!v.is_number()) return fallback;
  const double d = v.get<double>();
  if (!std::isfinite(d)) return fallback;
  return static_cast<int>(std::clamp(d, -2147483648.0, 2147483647.0));
}

}  // namespace

Quality Quality::preset(const QString& name, bool av1) {
  if (name == QLatin1String("clear")) return {30, 0, 8000};
  if (name == QLatin1String("smooth")) return {30, 1280, 1500};
  if (av1) return {15, 0, 2000};
  return {15, 1920, 2000};
}

vq::msg::desk_viewer::Config Quality::toMsg() const {
  auto count = [](int v) {
    return v < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v));
  };
  vq::msg::desk_viewer::Config c;
  c.fps = count(fps);
  c.max_width = count(maxWidth);
  c.kbps = count(kbps);
  return c;
}

Json DeskPrefs::_ui(const Tolva& t) {
  const Json& ui = member(t.lastSettings(), "ui");
  return ui.is_object() ? ui : Json::object();
}

Json DeskPrefs::of(const Tolva& t, const QString& peer) {
  const Json ui = _ui(t);
  const Json& e = member(member(ui, "desk"), peer.toStdString());
  return e.is_object() ? e : Json::object();
}

QCoro::Task<Json> DeskPrefs::set(Tolva& t, QString peer, Entries entries) {
  std::function<Json(const Json&)> edit = [peer, entries](const Json& old) {
    Json desk = old.is_object() ? old : Json::object();
    const std::string key = peer.toStdString();
    Json entry = desk.contains(key) && desk[key].is_object() ? desk[key] : Json::object();
    for (const auto& [k, v] : entries) {
      if (v)
        entry[k.toStdString()] = *v;
      else
        entry.erase(k.toStdString());
    }
    desk[key] = std::move(entry);
    return desk;
  };
  co_return co_await t.updateUi(QStringLiteral("desk"), std::move(edit));
}

bool DeskPrefs::flag(const Tolva& t, const QString& peer, const QString& key) {
  return isTrue(of(t, peer), key.toStdString());
}

QString DeskPrefs::codec(const Tolva& t, const QString& peer) {
  const QString c = textAt(of(t, peer), "codec");
  if (c == QLatin1String("av1") || c == QLatin1String("h264") || c == QLatin1String("jpeg"))
    return c;
  return QStringLiteral("auto");
}

QString DeskPrefs::qualityName(const Tolva& t, const QString& peer) {
  return textAt(of(t, peer), "q", QStringLiteral("balanced"));
}

Quality DeskPrefs::quality(const Tolva& t, const QString& peer, bool av1) {
  const QString name = qualityName(t, peer);
  if (name != QLatin1String("custom")) return Quality::preset(name, av1);
  const Json e = of(t, peer);
  const Quality b = Quality::preset(QStringLiteral("balanced"));
  return {intOf(member(e, "fps"), b.fps), intOf(member(e, "mw"), b.maxWidth),
          intOf(member(e, "kbps"), b.kbps)};
}

int DeskPrefs::scalePct(const Tolva& t, const QString& peer) {
  const Json entry = of(t, peer);
  const Json& v = member(entry, "scale_pct");
  if (!v.is_number()) return 100;
  const double d = v.get<double>();
  if (std::isnan(d)) return 100;
  return static_cast<int>(std::clamp(std::round(d), 25.0, 400.0));
}

QString DeskPrefs::scaleMode(const Tolva& t, const QString& peer) {
  const QString s = textAt(of(t, peer), "scale");
  if (s == QLatin1String("original") || s == QLatin1String("custom")) return s;
  return QStringLiteral("fit");
}

QString DeskPrefs::note(const Tolva& t, const QString& peer) {
  const Json ui = _ui(t);
  return textAt(member(ui, "notes"), peer.toStdString());
}

QCoro::Task<Json> DeskPrefs::setNote(Tolva& t, QString peer, QString text) {
  const QString trimmed = text.trimmed();
  std::function<Json(const Json&)> edit = [peer, trimmed](const Json& old) {
    Json notes = old.is_object() ? old : Json::object();
    if (trimmed.isEmpty())
      notes.erase(peer.toStdString());
    else
      notes[peer.toStdString()] = js(trimmed);
    return notes;
  };
  co_return co_await t.updateUi(QStringLiteral("notes"), std::move(edit));
}

DeskPrefsQml* DeskPrefsQml::create(QQmlEngine* qml, QJSEngine*) { return new DeskPrefsQml(qml); }

QString DeskPrefsQml::note(const QString& peer) const { return DeskPrefs::note(Tolva::I(), peer); }

void DeskPrefsQml::setNote(const QString& peer, const QString& text) {
  DeskPrefs::setNote(Tolva::I(), peer, text);
}

QString DeskPrefsQml::codec(const QString& peer) const {
  return DeskPrefs::codec(Tolva::I(), peer);
}

QString DeskPrefsQml::qualityName(const QString& peer) const {
  return DeskPrefs::qualityName(Tolva::I(), peer);
}

}  // namespace tolva::ui
