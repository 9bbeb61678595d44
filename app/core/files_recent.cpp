// The recent folders and copies: the cache, its limits and its saves.
#include "app/core/files_recent.hpp"

#include <map>

#include <QDateTime>

#include "app/core/json_qt.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

namespace {

struct Lists {
  QStringList d;
  Json f = Json::array();
};

std::map<QString, Lists>& cache() {
  static std::map<QString, Lists> c;
  return c;
}

Lists& of(Tolva& state, const QString& peer) {
  auto it = cache().find(peer);
  if (it != cache().end()) return it->second;
  Lists l;
  const Json& saved =
      member(member(member(state.lastSettings(), "ui"), "files_recent"), peer.toStdString());
  for (const Json& d : member(saved, "d").is_array() ? member(saved, "d") : Json::array()) {
    if (d.is_string() && l.d.size() < FilesRecent::kMax) l.d << asText(d);
  }
  for (const Json& f : member(saved, "f").is_array() ? member(saved, "f") : Json::array()) {
    if (f.is_object() && l.f.size() < FilesRecent::kMax) l.f.push_back(f);
  }
  return cache().emplace(peer, std::move(l)).first->second;
}

}  // namespace

QStringList FilesRecent::dirs(Tolva& state, const QString& peer) { return of(state, peer).d; }

Json FilesRecent::files(Tolva& state, const QString& peer) { return of(state, peer).f; }

void FilesRecent::addDir(Tolva& state, const QString& peer, const QString& dir) {
  Lists& l = of(state, peer);
  l.d.removeAll(dir);
  l.d.prepend(dir);
  while (l.d.size() > kMax) l.d.removeLast();
  _save(state, peer);
}

void FilesRecent::addFile(Tolva& state, const QString& peer, const QString& dst,
                          const QString& name, const QString& src, bool up) {
  Lists& l = of(state, peer);
  Json kept = Json::array();
  kept.push_back(Json{{"up", up},
                      {"name", js(name)},
                      {"src", js(src)},
                      {"dst", js(dst)},
                      {"at", QDateTime::currentSecsSinceEpoch()}});
  for (const Json& r : l.f) {
    const bool same =
        member(r, "up") == Json(up) && textAt(r, "src") == src && textAt(r, "dst") == dst;
    if (!same && kept.size() < kMax) kept.push_back(r);
  }
  l.f = std::move(kept);
  _save(state, peer);
}

QCoro::Task<void> FilesRecent::_save(Tolva& state, QString peer) {
  const Lists& l = of(state, peer);
  Json mine = Json{{"d", Json::array()}, {"f", l.f}};
  for (const QString& d : l.d) mine["d"].push_back(js(d));
  std::function<Json(const Json&)> edit = [peer, mine](const Json& old) {
    Json map = old.is_object() ? old : Json::object();
    map[peer.toStdString()] = mine;
    return map;
  };
  // A failed save is dropped: the next one writes the whole cache of the peer again.
  co_await state.updateUi(QStringLiteral("files_recent"), std::move(edit));
}

void FilesRecent::_reset() { cache().clear(); }

}  // namespace tolva::ui
