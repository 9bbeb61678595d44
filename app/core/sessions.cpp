// The session list.
#include "app/core/sessions.hpp"

#include <algorithm>

#include <QGuiApplication>
#include <QJSEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantMap>

#include "app/core/app_context.hpp"
#include "app/core/app_window.hpp"
#include "app/core/format.hpp"
#include "app/core/tolva.hpp"

namespace tolva::ui {

Sessions* Sessions::create(QQmlEngine*, QJSEngine* js) {
  Sessions* s = &AppContext::of(js).sessions();
  QJSEngine::setObjectOwnership(s, QJSEngine::CppOwnership);
  return s;
}

int Sessions::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant Sessions::data(const QModelIndex& index, int role) const {
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
    return {};
  }
  const OpenSession& s = sessions_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case PeerRole:
      return s.peer;
    case NameRole:
      return s.name;
    case TabRole:
      return s.tab;
    case RequestsRole:
      return s.tabRequests;
    default:
      return {};
  }
}

QHash<int, QByteArray> Sessions::roleNames() const {
  return {{PeerRole, "peer"}, {NameRole, "name"}, {TabRole, "tab"}, {RequestsRole, "requests"}};
}

void Sessions::setSelected(int index) {
  if (index == selected_) return;
  selected_ = index;
  emit selectedChanged();
}

void Sessions::open(const QString& peer, const QString& name, std::optional<int> tab) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const OpenSession& s) { return s.peer == peer; });
  if (it == sessions_.end()) {
    const int row = count();
    beginInsertRows({}, row, row);
    sessions_.push_back(OpenSession{peer, name, tab.value_or(0), 0});
    endInsertRows();
    emit countChanged();
    setSelected(row);
    return;
  }
  QList<int> roles;
  if (!name.isEmpty() && name != it->name) {
    it->name = name;
    roles << NameRole;
  }
  if (tab) {
    if (it->tab != *tab) roles << TabRole;
    it->tab = *tab;
    ++it->tabRequests;
    roles << RequestsRole;
  }
  const int row = static_cast<int>(it - sessions_.begin());
  if (!roles.isEmpty()) emit dataChanged(index(row), index(row), roles);
  setSelected(row);
}

void Sessions::openVariant(const QString& peer, const QString& name, const QVariant& tab) {
  bool number = false;
  const int t = tab.toInt(&number);
  open(peer, name, number && tab.isValid() && !tab.isNull() ? std::optional<int>(t) : std::nullopt);
}

void Sessions::close(const QString& peer) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(),
                         [&](const OpenSession& s) { return s.peer == peer; });
  if (it == sessions_.end()) return;
  const int row = static_cast<int>(it - sessions_.begin());
  beginRemoveRows({}, row, row);
  sessions_.erase(it);
  endRemoveRows();
  emit countChanged();
  if (row == selected_) {
    setSelected(count() == 0 ? -1 : std::min(row, count() - 1));
    if (window_.full()) window_.setFull(false);
  } else if (row < selected_) {
    setSelected(selected_ - 1);
  }
}

void Sessions::select(int index) {
  if (index < -1 || index >= static_cast<int>(sessions_.size()) || index == selected_) return;
  if (auto* window = qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow())) {
    if (QQuickItem* item = window->activeFocusItem()) item->setFocus(false);
  }
  setSelected(index);
}

int Sessions::indexOf(const QString& peer) const {
  for (std::size_t i = 0; i < sessions_.size(); ++i) {
    if (sessions_[i].peer == peer) return static_cast<int>(i);
  }
  return -1;
}

QString Sessions::labelOf(const QString& peer, const QString& name) const {
  const QString known = state_.nameOf(peer);
  if (!known.isEmpty()) return known;
  return name.isEmpty() ? fmtId(peer) : name;
}

QString Sessions::presenceOf(const QString& peer) const { return state_.presence(peer); }

void openSession(const QString& peer, const QString& name, std::optional<int> tab) {
  AppContext::I().sessions().open(peer, name, tab);
}

}  // namespace tolva::ui
